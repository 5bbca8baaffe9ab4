// Tasks run side by side with results in task order and the serial run's failure; summaries
// replaced without following a link and without leaving a temporary file.
#include "harness/bundle_study_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::failure_of;
using testing::read_text;

TEST(BundleStudyRuns, ResultsAndFailuresDoNotDependOnTheWorkerCount) {
    for (std::size_t workers : {1u, 3u, 16u}) {
        std::vector<std::size_t> squares(40);
        run_tasks_in_order(squares.size(), [&](std::size_t i) { squares[i] = i * i; }, workers);
        for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i) << workers;

        // Tasks 7 and 23 fail: every task still runs, and task 7's failure is the one raised.
        std::atomic<std::size_t> ran{0};
        EXPECT_EQ(failure_of([&] {
                      run_tasks_in_order(
                          30,
                          [&](std::size_t i) {
                              ++ran;
                              if (i == 23) fail("task 23");
                              if (i == 7) fail("task 7");
                          },
                          workers);
                  }),
                  "task 7")
            << workers;
        EXPECT_EQ(ran.load(), 30u) << workers;
    }
    run_tasks_in_order(0, [](std::size_t) { FAIL() << "no task to run"; });
}

TEST(BundleStudyRuns, SummaryReplacesALinkInsteadOfWritingThroughIt) {
    ScratchDir scratch;
    write_file_from_string(scratch / "elsewhere.md", "keep me");
    fs::create_symlink(scratch / "elsewhere.md", scratch / "summary.md");
    write_summary_file(scratch / "summary.md", "# New\n");
    EXPECT_EQ(read_text(scratch / "elsewhere.md"), "keep me");
    EXPECT_FALSE(fs::is_symlink(scratch / "summary.md"));
    EXPECT_EQ(read_text(scratch / "summary.md"), "# New\n");
    write_summary_file(scratch / "summary.md", "# Newer\n");
    EXPECT_EQ(read_text(scratch / "summary.md"), "# Newer\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file stays beside the summary";
}

TEST(BundleStudyRuns, SummaryThatCannotBeReplacedFailsAndLeavesNothing) {
    ScratchDir scratch;
    // A folder at the summary's path cannot be replaced by a file.
    fs::create_directories(scratch / "summary.md" / "inside");
    EXPECT_EQ(failure_of([&] { write_summary_file(scratch / "summary.md", "text"); }),
              "cannot write file: " + (scratch / "summary.md").string());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(failure_of([&] { write_summary_file(scratch / "missing/summary.md", "text"); }),
              "cannot write file: " + (scratch / "missing/summary.md").string());
}

}  // namespace
}  // namespace vurn
