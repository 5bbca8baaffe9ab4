// Report texts: the old text is replaced whole, a link at the name is replaced and never written
// through, and a failed write fails loudly and leaves no file behind.
#include "harness/report_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/file_io.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::read_text;

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReportText, ReplacesWhatIsAtTheNameWhole) {
    ScratchDir scratch;
    write_report_text(scratch / "s.md", "first, longer text\n");
    write_report_text(scratch / "s.md", "second\n");
    EXPECT_EQ(read_text(scratch / "s.md"), "second\n");

    // A link is replaced by the new file; its target keeps its bytes. A FIFO is replaced too,
    // without blocking.
    fs::create_directories(scratch / "outside");
    write_file_from_string(scratch / "outside/victim.txt", "keep");
    fs::create_symlink(scratch / "outside/victim.txt", scratch / "link.md");
    ASSERT_EQ(::mkfifo((scratch / "fifo.md").c_str(), 0600), 0);
    for (const char* name : {"link.md", "fifo.md"}) {
        write_report_text(scratch / name, "summary\n");
        EXPECT_FALSE(fs::is_symlink(scratch / name)) << name;
        EXPECT_EQ(read_text(scratch / name), "summary\n") << name;
    }
    EXPECT_EQ(read_text(scratch / "outside/victim.txt"), "keep");
    EXPECT_EQ(entries_in(scratch.path()), 4u) << "no temporary file stays behind";
}

TEST(ReportText, WhatCannotBeWrittenFailsAndLeavesNothing) {
    ScratchDir scratch;
    fs::create_directories(scratch / "folder.md");
    for (const char* name : {"folder.md", "missing_parent/s.md"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::failure_of([&] { write_report_text(scratch / name, "x"); }),
                  "cannot write file: " + (scratch / name).generic_string());
    }
    EXPECT_EQ(entries_in(scratch.path()), 1u) << "no temporary file stays behind";
}

TEST(ReportText, RawOutputsAndPrintedReportUseGenericPaths) {
    EXPECT_EQ(raw_outputs_lines({fs::path("out") / "a.csv", "out/b.md"}), "- `out/a.csv`\n- `out/b.md`\n");
    EXPECT_EQ(raw_outputs_lines({}), "");
    ::testing::internal::CaptureStdout();
    print_study_report("x_ok=true", {{"matrix", fs::path("out") / "m.csv"}, {"summary", "out/s.md"}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "x_ok=true\nmatrix=out/m.csv\nsummary=out/s.md\n");
}

}  // namespace
}  // namespace vurn
