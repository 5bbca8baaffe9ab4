// A small bounded pool of worker threads shared by the whole process, and parallel_for over a range
// of indices on it. Callers keep each index's result in its own slot and assemble the slots in index
// order, so the number of workers decides only how fast the work is done, never what it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vurn {

// The environment variable that caps the workers of every parallel stage (a whole number >= 1);
// unset, empty or unreadable means one worker per hardware thread.
inline constexpr std::string_view THREADS_ENV = "VURN_THREADS";

// Workers a parallel stage may use now: the limit set by set_parallel_worker_limit, else VURN_THREADS,
// else the hardware threads (at least 1).
std::size_t parallel_worker_limit();

// Returns once every pool thread has started and none is running a task (nor about to take one):
// every worker then waits on the pool, holding no lock. A process that forks and goes on working
// in the child calls this first, so the child inherits no lock a worker held at the fork (a thread
// still starting holds the allocator's and the thread library's locks for a while).
void wait_for_idle_workers();

// The kernel's thread ids of the pool's threads that have started. A process that forks and goes
// on working in the child compares them, after wait_for_idle_workers, with the threads it has: any
// other thread may hold a lock at the fork that nobody in the child releases.
std::vector<int> worker_thread_ids();

// Waits until no parallel stage is running, then ends the pool's threads past the first `keep`
// and gives back what they were charged (does nothing when called from a pool thread): a command
// that has settled on fewer workers than an earlier stage of it started keeps no idle thread, nor
// what each kept of its own.
void end_workers_beyond(std::size_t keep);

// Caps every later parallel stage at `workers` (0 restores the environment's or hardware's count).
// Meant for tests and benchmarks comparing worker counts inside one process.
void set_parallel_worker_limit(std::size_t workers);

// Runs body(i) once for every i in [0, count). The calling thread takes part, and up to
// parallel_worker_limit() - 1 pool threads help; a call made from inside a body runs the same way,
// so nested stages never wait on a thread that waits on them. Returns when every body has returned.
// When bodies throw, the exception of the lowest failing index is rethrown (the one a serial loop
// would have met first); bodies above that index may be skipped. Only as many threads help as the
// run's budget holds with its cost and `worker_bytes` (what one worker holds of its own at once: a
// buffer kept from body to body, the copies one body makes); with room for none the caller runs
// every body itself.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, std::uint64_t worker_bytes = 0);

// Runs body(i) for every i in [0, count) as parallel_for does, but every body runs even when
// others throw: the failure of each index is kept in its own slot (empty when body(i) returned),
// so a caller can use the results in index order and raise a failure only where a serial loop
// would have met it.
std::vector<std::exception_ptr> parallel_for_each_outcome(std::size_t count,
                                                          const std::function<void(std::size_t)>& body,
                                                          std::uint64_t worker_bytes = 0);

// Runs `work` on the calling thread and on up to `helpers` threads started for it alone (not the
// pool's, so work that waits on the pool never waits on itself), and returns once every one of them
// has returned. A thread that cannot be started is done without: `work` takes its share from what
// is left (a shared counter), so fewer threads only make the run slower; so is a thread the
// budget has no room for. `work` must not throw. Returns how many helpers ran.
std::size_t run_with_helper_threads(std::size_t helpers, const std::function<void()>& work);

// The threads a command starts for itself (a relay's consumers, a check beside the decoding). The
// owner is declared after everything its threads use, so it ends first: it calls `stop` (which
// must wake every thread and make it return soon) and joins each thread before anything a thread
// waits on is destroyed, whether the owner ends in order or unwinds, a failure to start one of
// the threads included. A thread the system cannot start is a memory refusal.
class JoinedThreads {
public:
    // Room for `most` threads is taken here, so starting one allocates only the thread's own state.
    JoinedThreads(std::size_t most, std::function<void()> stop);
    ~JoinedThreads();
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;

    // Starts a thread running `work` (at most `most` in all), its cost charged to the budget until
    // it is joined. What `work` throws is kept for join().
    void start(std::function<void()> work);
    // The same, but false when the budget or the system has no room for the thread (the caller
    // then does the work itself).
    bool try_start(std::function<void()> work);
    // Waits for every thread to return (without calling stop), then rethrows the first failure
    // any of them kept.
    void join();

private:
    void stop_and_join() noexcept;

    std::function<void()> stop_;
    std::vector<std::thread> threads_;
    std::uint64_t charged_ = 0;  // the threads' costs, given back once they are joined
    std::mutex mutex_;
    std::exception_ptr failure_;  // under mutex_
};

// Rethrows the failure of the lowest index in [begin, end) of such slots, if there is one.
void rethrow_first_failure(const std::vector<std::exception_ptr>& failures, std::size_t begin, std::size_t end);

// Sets the limit for the lifetime of a scope and restores the earlier one after it.
class ScopedWorkerLimit {
public:
    explicit ScopedWorkerLimit(std::size_t workers);
    ~ScopedWorkerLimit();
    ScopedWorkerLimit(const ScopedWorkerLimit&) = delete;
    ScopedWorkerLimit& operator=(const ScopedWorkerLimit&) = delete;

private:
    std::size_t previous_;
};

}  // namespace vurn
