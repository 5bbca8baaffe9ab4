// Tasks run side by side with results in task order and the failure a serial run meets first.
#include "harness/bundle_study_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::failure_of;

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

}  // namespace
}  // namespace vurn
