// The timing gate of the studies: a timed figure is what its operation costs on its own, so a
// timed span holds the process's gate alone, while the study's untimed work (corpus generation,
// outside tools whose time is not reported, checks) holds it shared and may run side by side.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace vurn {

// Holds the gate alone for its lifetime. It waits until the untimed units in flight have ended,
// and while it waits no new unit starts, so timed work is never starved. A span opened inside a
// span of the same thread is part of it; a span opened inside an untimed unit of the same thread
// lays the unit's share down for the span and takes it up again after it.
class TimedSpan {
public:
    TimedSpan();
    ~TimedSpan();
    TimedSpan(const TimedSpan&) = delete;
    TimedSpan& operator=(const TimedSpan&) = delete;

private:
    bool owner_ = false;
    std::size_t laid_down_shares_ = 0;
};

// Holds the gate shared for its lifetime: a piece of untimed work. Inside a timed span of the same
// thread it is part of the timed operation and takes nothing; inside a unit it only nests.
class UntimedUnit {
public:
    UntimedUnit();
    ~UntimedUnit();
    UntimedUnit(const UntimedUnit&) = delete;
    UntimedUnit& operator=(const UntimedUnit&) = delete;

private:
    enum class Hold { None, Nested, Owner };
    Hold hold_ = Hold::None;
};

// What the gate holds now, for tests of its order.
struct TimingGateState {
    std::size_t untimed_units = 0;
    std::size_t untimed_units_waiting = 0;
    std::size_t spans_waiting = 0;
    bool span_running = false;
};
TimingGateState timing_gate_state();

// Runs operation() inside a timed span and returns what it returns.
template <typename Operation>
decltype(auto) run_timed(Operation&& operation) {
    const TimedSpan span;
    return std::forward<Operation>(operation)();
}

// Runs body(i) for every i in [0, count), each as an untimed unit, side by side on threads of the
// studies' own (the calling thread takes part; all study task runs together use no more threads than
// parallel_worker_limit()); a body may open timed spans. The study threads are not the worker
// pool's, so a timed operation has every pool worker while the study threads wait at the gate.
// Called inside an untimed unit, the unit lays its share down until the tasks are done; called
// inside a timed span, the bodies are part of the span and run on the worker pool.
// A timed span must not be opened in work that an untimed unit hands to the worker pool itself
// (plain parallel_for): the unit keeps its share until that work is done, so the span would wait
// for ever. Such work goes through run_study_tasks.
// When bodies throw, the failure of the lowest index is rethrown; bodies above it may be skipped.
void run_study_tasks(std::size_t count, const std::function<void(std::size_t)>& body);

// As run_study_tasks, but every body runs and the failure of each index is kept in its own slot.
std::vector<std::exception_ptr> run_study_tasks_each_outcome(std::size_t count,
                                                             const std::function<void(std::size_t)>& body);

}  // namespace vurn
