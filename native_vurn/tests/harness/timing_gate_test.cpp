// The timing gate: a timed span runs with no untimed unit beside it, a waiting span keeps new units
// out, and nested use on one thread or through the worker pool never waits on itself. Order is
// shown with flags and the gate's own counters, never with sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/timing_gate.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

// Spins until ready() holds; the tests only wait for what a correct gate reaches at once.
template <typename Ready>
void wait_until(Ready ready) {
    while (!ready()) std::this_thread::yield();
}

void expect_gate_idle() {
    const TimingGateState state = timing_gate_state();
    EXPECT_EQ(state.untimed_units, 0u);
    EXPECT_EQ(state.untimed_units_waiting, 0u);
    EXPECT_EQ(state.spans_waiting, 0u);
    EXPECT_FALSE(state.span_running);
}

class OrderLog {
public:
    void add(std::string event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(TimingGate, SpanWaitsForUnitsInFlightAndKeepsNewUnitsOutUntilItEnds) {
    OrderLog log;
    std::atomic<bool> release_unit{false};
    std::atomic<bool> unit_held{false};
    std::atomic<bool> span_entered{false};
    std::atomic<bool> late_unit_entered{false};

    std::jthread holder([&] {
        const UntimedUnit unit;
        unit_held = true;
        wait_until([&] { return release_unit.load(); });
        log.add("unit out");
    });
    wait_until([&] { return unit_held.load(); });

    std::jthread timed([&] {
        run_timed([&] {
            span_entered = true;
            log.add("span in");
            log.add("span out");
        });
    });
    wait_until([&] { return timing_gate_state().spans_waiting == 1 || span_entered; });
    EXPECT_FALSE(span_entered) << "a timed span ran beside an untimed unit";

    // A unit asked for while the span waits must not start before the span has run.
    std::jthread late([&] {
        const UntimedUnit unit;
        late_unit_entered = true;
        log.add("late unit in");
    });
    wait_until([&] { return timing_gate_state().untimed_units_waiting == 1 || late_unit_entered; });
    EXPECT_FALSE(late_unit_entered) << "a new unit overtook a waiting timed span";

    release_unit = true;
    holder.join();
    timed.join();
    late.join();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"unit out", "span in", "span out", "late unit in"}));
    expect_gate_idle();
}

TEST(TimingGate, NestedUseOnOneThreadNeverWaitsOnItself) {
    {
        const TimedSpan outer;
        const TimedSpan inner;
        const UntimedUnit part_of_the_span;
        EXPECT_TRUE(timing_gate_state().span_running);
        EXPECT_EQ(timing_gate_state().untimed_units, 0u);
    }
    expect_gate_idle();
    {
        const UntimedUnit outer;
        const UntimedUnit inner;
        EXPECT_EQ(timing_gate_state().untimed_units, 1u);
        {
            // The span lays the unit's share down and takes it up again when it ends.
            const TimedSpan span;
            EXPECT_TRUE(timing_gate_state().span_running);
            EXPECT_EQ(timing_gate_state().untimed_units, 0u);
        }
        EXPECT_EQ(timing_gate_state().untimed_units, 1u);
    }
    expect_gate_idle();
}

TEST(TimingGate, WorkASpanHandsToThePoolBelongsToTheSpan) {
    const ScopedWorkerLimit workers(4);
    std::atomic<int> ran{0};
    run_timed([&] {
        run_study_tasks(8, [&](std::size_t) {
            const UntimedUnit unit;
            run_timed([&] { ++ran; });
        });
        parallel_for(8, [&](std::size_t) { ++ran; });
    });
    EXPECT_EQ(ran.load(), 16);
    expect_gate_idle();
}

TEST(TimingGate, StudyTasksNeverRunUntimedWorkBesideATimedSpan) {
    const ScopedWorkerLimit workers(4);
    std::atomic<int> untimed_running{0};
    std::atomic<int> spans_running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> spans{0};
    run_study_tasks(32, [&](std::size_t i) {
        ++untimed_running;
        std::this_thread::yield();
        --untimed_running;
        run_timed([&] {
            if (untimed_running.load() != 0 || ++spans_running != 1) ++overlaps;
            // The span's own pool work may run beside it.
            parallel_for(4, [&](std::size_t) { std::this_thread::yield(); });
            if (untimed_running.load() != 0) ++overlaps;
            --spans_running;
            ++spans;
        });
        if (i % 2 == 0) {
            // Study tasks started inside a unit may time their own spans.
            run_study_tasks(2, [&](std::size_t) { run_timed([&] { ++spans; }); });
        }
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(spans.load(), 32 + 16 * 2);
    expect_gate_idle();
}

TEST(TimingGate, StudyTaskFailuresFollowIndexOrder) {
    const ScopedWorkerLimit workers(4);
    const auto fail_odd = [](std::size_t i) {
        if (i % 2 == 1) throw std::runtime_error("task " + std::to_string(i));
    };
    try {
        run_study_tasks(9, fail_odd);
        FAIL() << "no failure raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "task 1");
    }
    const std::vector<std::exception_ptr> outcomes = run_study_tasks_each_outcome(9, fail_odd);
    ASSERT_EQ(outcomes.size(), 9u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i] != nullptr, i % 2 == 1) << i;
    expect_gate_idle();
}

}  // namespace
}  // namespace vurn
