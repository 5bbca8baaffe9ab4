// One gate for the whole process, writer-preferring: a waiting timed span stops new untimed units
// from starting. What each thread holds is kept per thread, so nested use on one thread never waits
// on itself.
#include "harness/timing_gate.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t shared_holders = 0;
    std::size_t spans_waiting = 0;
    std::size_t units_waiting = 0;
    bool span_running = false;
};

Gate& gate() {
    static Gate instance;
    return instance;
}

// Depth of the timed spans (and of the work lent to them) the thread is inside, and of its untimed units.
thread_local std::size_t span_depth = 0;
thread_local std::size_t unit_depth = 0;

void take_share(Gate& g, std::unique_lock<std::mutex>& lock) {
    ++g.units_waiting;
    g.changed.wait(lock, [&] { return !g.span_running && g.spans_waiting == 0; });
    --g.units_waiting;
    ++g.shared_holders;
}

// The thread's share is laid down while it waits for something that may need the gate alone (its
// own timed span, or the study tasks it started) and taken up again afterwards.
std::size_t lay_down_share() {
    if (unit_depth == 0) return 0;
    Gate& g = gate();
    const std::lock_guard<std::mutex> lock(g.mutex);
    const std::size_t depth = unit_depth;
    unit_depth = 0;
    --g.shared_holders;
    g.changed.notify_all();
    return depth;
}

void take_up_share(std::size_t depth) {
    if (depth == 0) return;
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    take_share(g, lock);
    unit_depth = depth;
}

class LaidDownShare {
public:
    LaidDownShare() : depth_(lay_down_share()) {}
    ~LaidDownShare() { take_up_share(depth_); }
    LaidDownShare(const LaidDownShare&) = delete;
    LaidDownShare& operator=(const LaidDownShare&) = delete;

private:
    std::size_t depth_;
};

// Study threads beyond the callers, across all nested study task runs: never more than the worker
// limit asks for, so nesting does not multiply the threads.
std::atomic<std::size_t> study_helpers{0};

std::size_t reserve_study_helpers(std::size_t wanted) {
    const std::size_t cap = parallel_worker_limit() - 1;
    std::size_t current = study_helpers.load();
    for (;;) {
        const std::size_t granted = current >= cap ? 0 : std::min(wanted, cap - current);
        if (granted == 0) return 0;
        if (study_helpers.compare_exchange_weak(current, current + granted)) return granted;
    }
}

// Work that a timed span hands to the worker pool belongs to the span, on whichever thread it runs.
class LentToSpan {
public:
    LentToSpan() { ++span_depth; }
    ~LentToSpan() { --span_depth; }
    LentToSpan(const LentToSpan&) = delete;
    LentToSpan& operator=(const LentToSpan&) = delete;
};

void run_on_study_threads(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto worker = [&] {
        for (;;) {
            // The share is taken before the index, so a thread waiting at the gate holds no work.
            const UntimedUnit unit;
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            if (i > first_failure.load()) continue;
            try {
                body(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (i < first_failure.load()) {
                    first_failure.store(i);
                    failure = std::current_exception();
                }
            }
        }
    };
    const std::size_t reserved = reserve_study_helpers(count - 1);
    // Fewer threads than reserved only make the run slower; the caller still does every index.
    static_cast<void>(run_with_helper_threads(reserved, worker));
    study_helpers -= reserved;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TimingGateState timing_gate_state() {
    Gate& g = gate();
    const std::lock_guard<std::mutex> lock(g.mutex);
    return {g.shared_holders, g.units_waiting, g.spans_waiting, g.span_running};
}

TimedSpan::TimedSpan() {
    if (span_depth > 0) {
        ++span_depth;
        return;
    }
    laid_down_shares_ = lay_down_share();
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    ++g.spans_waiting;
    g.changed.wait(lock, [&] { return !g.span_running && g.shared_holders == 0; });
    --g.spans_waiting;
    g.span_running = true;
    owner_ = true;
    span_depth = 1;
}

TimedSpan::~TimedSpan() {
    --span_depth;
    if (!owner_) return;
    {
        Gate& g = gate();
        const std::lock_guard<std::mutex> lock(g.mutex);
        g.span_running = false;
        g.changed.notify_all();
    }
    take_up_share(laid_down_shares_);
}

UntimedUnit::UntimedUnit() {
    if (span_depth > 0) return;
    if (unit_depth > 0) {
        ++unit_depth;
        hold_ = Hold::Nested;
        return;
    }
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    take_share(g, lock);
    unit_depth = 1;
    hold_ = Hold::Owner;
}

UntimedUnit::~UntimedUnit() {
    if (hold_ == Hold::Nested) {
        --unit_depth;
    } else if (hold_ == Hold::Owner) {
        Gate& g = gate();
        const std::lock_guard<std::mutex> lock(g.mutex);
        unit_depth = 0;
        --g.shared_holders;
        g.changed.notify_all();
    }
}

void run_study_tasks(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (span_depth > 0) {
        parallel_for(count, [&](std::size_t i) {
            const LentToSpan lent;
            body(i);
        });
        return;
    }
    // A unit that starts study tasks waits for them; its tasks take shares of their own.
    const LaidDownShare laid_down;
    run_on_study_threads(count, body);
}

std::vector<std::exception_ptr> run_study_tasks_each_outcome(std::size_t count,
                                                             const std::function<void(std::size_t)>& body) {
    std::vector<std::exception_ptr> failures(count);
    run_study_tasks(count, [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    return failures;
}

}  // namespace vurn
