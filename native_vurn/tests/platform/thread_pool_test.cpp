// The worker pool: every index runs exactly once whatever the limit, results land in their own
// slots, nested stages finish, and a failure is the one of the lowest failing index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

constexpr std::size_t LIMITS[] = {1, 2, 3, 8, 64};

TEST(ThreadPool, EveryIndexRunsOnceIntoItsOwnSlot) {
    for (const std::size_t limit : LIMITS) {
        SCOPED_TRACE(limit);
        const ScopedWorkerLimit scoped(limit);
        EXPECT_EQ(parallel_worker_limit(), limit);
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(count);
            std::vector<std::size_t> squares(count, 0);
            parallel_for(count, [&](std::size_t i) {
                runs[i].fetch_add(1);
                squares[i] = i * i;
            });
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << i;
                EXPECT_EQ(squares[i], i * i) << i;
            }
        }
    }
}

TEST(ThreadPool, ALimitOfOneRunsOnTheCallingThreadInOrder) {
    const ScopedWorkerLimit scoped(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    parallel_for(50, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    ASSERT_EQ(order.size(), 50u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, NestedStagesFinishAtEveryLimit) {
    for (const std::size_t limit : LIMITS) {
        SCOPED_TRACE(limit);
        const ScopedWorkerLimit scoped(limit);
        std::vector<std::vector<std::size_t>> grid(40, std::vector<std::size_t>(40, 0));
        parallel_for(grid.size(), [&](std::size_t row) {
            parallel_for(grid[row].size(), [&](std::size_t column) { grid[row][column] = row * 100 + column; });
        });
        for (std::size_t row = 0; row < grid.size(); ++row)
            for (std::size_t column = 0; column < grid[row].size(); ++column)
                EXPECT_EQ(grid[row][column], row * 100 + column);
    }
}

TEST(ThreadPool, TheLowestFailingIndexIsReported) {
    for (const std::size_t limit : LIMITS) {
        SCOPED_TRACE(limit);
        const ScopedWorkerLimit scoped(limit);
        std::atomic<int> ran_below{0};
        try {
            parallel_for(200, [&](std::size_t i) {
                if (i == 37 || i == 150 || i == 199) throw std::runtime_error("index " + std::to_string(i));
                if (i < 37) ran_below.fetch_add(1);
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "index 37");
        }
        // Every index below the failure still ran, as a serial loop would have run them.
        EXPECT_EQ(ran_below.load(), 37);
        // The pool is usable after a failure.
        std::atomic<std::size_t> sum{0};
        parallel_for(10, [&](std::size_t i) { sum.fetch_add(i); });
        EXPECT_EQ(sum.load(), 45u);
    }
}

TEST(ThreadPool, EveryOutcomeIsKeptInItsSlot) {
    for (const std::size_t limit : LIMITS) {
        SCOPED_TRACE(limit);
        const ScopedWorkerLimit scoped(limit);
        std::atomic<int> ran{0};
        const std::vector<std::exception_ptr> failures = parallel_for_each_outcome(50, [&](std::size_t i) {
            ran.fetch_add(1);
            if (i == 7 || i == 30) throw std::runtime_error("index " + std::to_string(i));
        });
        EXPECT_EQ(ran.load(), 50) << "a failure skips no other index";
        ASSERT_EQ(failures.size(), 50u);
        for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i] != nullptr, i == 7 || i == 30) << i;
        const auto first_failure = [&](std::size_t begin, std::size_t end) {
            try {
                rethrow_first_failure(failures, begin, end);
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
            return std::string("none");
        };
        EXPECT_EQ(first_failure(0, 7), "none");
        EXPECT_EQ(first_failure(31, 50), "none");
        EXPECT_EQ(first_failure(8, 50), "index 30");
        EXPECT_EQ(first_failure(0, 50), "index 7");
    }
}

TEST(ThreadPool, ScopedLimitRestoresTheEarlierOne) {
    const std::size_t outer = parallel_worker_limit();
    EXPECT_GE(outer, 1u);
    {
        const ScopedWorkerLimit first(3);
        {
            const ScopedWorkerLimit second(5);
            EXPECT_EQ(parallel_worker_limit(), 5u);
        }
        EXPECT_EQ(parallel_worker_limit(), 3u);
    }
    EXPECT_EQ(parallel_worker_limit(), outer);
}

// Regression: the wait before a fork counted only the workers that had taken a task, so a fork just
// after a stage that started new workers could copy a lock one of them held while it was still
// starting (the sanitizer runtime's allocator, the thread library's), and the child hung at its
// first allocation of that size or its first thread. Each round starts new workers and forks at
// once; the child allocates and frees blocks of every size class and starts a thread. A hang is
// ended by the alarm.
TEST(ThreadPool, AChildForkedOnceTheWorkersAreIdleCanAllocateAndStartThreads) {
    for (const std::size_t limit : {16, 32, 48, 64}) {
        SCOPED_TRACE(limit);
        const ScopedWorkerLimit scoped(limit);
        std::atomic<std::size_t> ran{0};
        parallel_for(limit, [&](std::size_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), limit);
        const testing::ChildEnd end = testing::run_in_child([] {
            ::alarm(20);
            std::vector<void*> blocks;
            for (std::size_t size = 16; size < (std::size_t{1} << 18); size = size * 5 / 4 + 16) {
                blocks.push_back(std::malloc(size));
                if (blocks.back() == nullptr) std::_Exit(3);
                static_cast<volatile char*>(blocks.back())[size - 1] = 1;
            }
            for (void* block : blocks) std::free(block);
            std::thread([] {
                void* block = std::malloc(1000);
                if (block != nullptr) static_cast<volatile char*>(block)[0] = 1;
                std::free(block);
            }).join();
        });
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.exit_code, 0);
    }
}

// The owner of a command's own threads stops and joins them however it ends: when the second of
// two cannot start, the first (waiting on a condition variable of the same object) is woken and
// joined before that variable goes, and the failure is the budget's refusal. A hang is ended by
// the alarm and an abort by its signal; both fail the test.
TEST(JoinedThreads, AFailedStartStopsAndJoinsTheThreadsAlreadyStarted) {
    const testing::ChildEnd end = testing::run_in_child([] {
        ::alarm(20);
        struct Waiter {
            std::mutex mutex;
            std::condition_variable changed;
            bool stopping = false;
            JoinedThreads threads{1, [this] {
                                      {
                                          const std::lock_guard<std::mutex> lock(mutex);
                                          stopping = true;
                                      }
                                      changed.notify_all();
                                  }};
            Waiter() {
                for (int k = 0; k < 2; ++k)
                    threads.start([this] {
                        std::unique_lock<std::mutex> lock(mutex);
                        changed.wait(lock, [this] { return stopping; });
                    });
            }
        };
        try {
            const Waiter waiter;
        } catch (const std::bad_alloc& refusal) {
            if (std::string(refusal.what()).starts_with(MSG_NOT_ENOUGH_MEMORY)) std::_Exit(0);
        }
        std::_Exit(3);
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
}

// What a thread throws is kept for the join, not a terminate.
TEST(JoinedThreads, AThreadsFailureIsRethrownByTheJoin) {
    JoinedThreads threads(2, [] {});
    std::atomic<int> ran{0};
    threads.start([&] { ran.fetch_add(1); });
    threads.start([&] {
        ran.fetch_add(1);
        throw std::runtime_error("the check failed");
    });
    EXPECT_THROW(threads.join(), std::runtime_error);
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vurn
