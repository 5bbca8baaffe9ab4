// Report files: rows reach the disk at each flush, a link at the report's name is replaced and
// never written through, and a failed write fails loudly and leaves no file behind.
#include "harness/report_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "format/file_io.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::read_text;

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReportFile, TruncatesThenWritesEachFlush) {
    ScratchDir scratch;
    const fs::path csv = scratch / "m.csv";
    write_file_from_string(csv, "old contents that must go\n");
    ReportFile file(csv);
    EXPECT_EQ(read_text(csv), "");
    file.write_line("a,b");
    EXPECT_EQ(read_text(csv), "") << "nothing is written before the flush";
    file.flush();
    file.write_line("1,2");
    file.flush();
    file.flush();
    EXPECT_EQ(read_text(csv), "a,b\n1,2\n");
}

TEST(ReportFile, LinkAtTheNameIsReplacedNotFollowed) {
    ScratchDir scratch;
    fs::create_directories(scratch / "outside");
    write_file_from_string(scratch / "outside/victim.txt", "keep");
    fs::create_symlink(scratch / "outside/victim.txt", scratch / "m.csv");
    fs::create_symlink(scratch / "outside/victim.txt", scratch / "s.md");
    {
        ReportFile file(scratch / "m.csv");
        file.write_line("row");
        file.flush();
    }
    write_report_text(scratch / "s.md", "summary\n");
    EXPECT_EQ(read_text(scratch / "outside/victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(scratch / "m.csv"));
    EXPECT_FALSE(fs::is_symlink(scratch / "s.md"));
    EXPECT_EQ(read_text(scratch / "m.csv"), "row\n");
    EXPECT_EQ(read_text(scratch / "s.md"), "summary\n");
}

TEST(ReportFile, WhatCannotBeWrittenFailsAndLeavesNothing) {
    ScratchDir scratch;
    fs::create_directories(scratch / "folder.csv");
    ASSERT_EQ(::mkfifo((scratch / "fifo.csv").c_str(), 0600), 0);
    for (const char* name : {"folder.csv", "fifo.csv", "missing_parent/m.csv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::failure_of([&] { ReportFile file(scratch / name); }),
                  "cannot write file: " + (scratch / name).generic_string());
    }
    for (const char* name : {"folder.csv", "missing_parent/m.csv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::failure_of([&] { write_report_text(scratch / name, "x"); }),
                  "cannot write file: " + (scratch / name).generic_string());
    }
    EXPECT_EQ(entries_in(scratch.path()), 2u) << "no temporary file stays behind";
    // A whole text takes the place of what was at its name, a FIFO included, and never blocks.
    write_report_text(scratch / "fifo.csv", "x");
    EXPECT_EQ(read_text(scratch / "fifo.csv"), "x");
}

TEST(ReportFile, SummaryReplacesTheOldTextWhole) {
    ScratchDir scratch;
    write_report_text(scratch / "s.md", "first, longer text\n");
    write_report_text(scratch / "s.md", "second\n");
    EXPECT_EQ(read_text(scratch / "s.md"), "second\n");
    EXPECT_EQ(entries_in(scratch.path()), 1u);
}

}  // namespace
}  // namespace vurn
