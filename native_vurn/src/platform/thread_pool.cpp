// The process's worker pool. Threads start on first use and only as many as the largest limit
// asked for; they wait on one queue of helper tasks. A parallel_for hands out indices through one
// atomic counter, so whichever thread is free takes the next index and no index runs twice.
#include "platform/thread_pool.hpp"
#include "platform/memory_tracker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hardware.hpp"
#include "platform/thread_costs.hpp"

namespace vurn {
namespace {

// More helpers than this only add switching; a larger VURN_THREADS is read as this.
constexpr std::size_t MAX_WORKERS = 256;

std::atomic<std::size_t> explicit_limit{0};
thread_local bool in_pool_thread = false;

std::size_t environment_limit() {
    static const std::size_t limit = [] {
        std::size_t workers = usable_cpu_count();
        if (const char* text = std::getenv(std::string(THREADS_ENV).c_str())) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text, &end, 10);
            if (end != text && *end == '\0' && value >= 1) {
                workers = static_cast<std::size_t>(std::min<unsigned long long>(value, MAX_WORKERS));
            }
        }
        return workers;
    }();
    return limit;
}

class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool pool;
        return pool;
    }

    ~WorkerPool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Starts threads until there are `copies` of them or the budget holds no more, and queues a
    // run of task for each of up to `copies` of them; returns how many were queued (0: the
    // caller runs the work alone).
    std::size_t post(const std::function<void()>& task, std::size_t copies) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Room for every id first: a starting thread records its own without allocating.
            if (thread_ids_.capacity() < copies) thread_ids_.reserve(copies);
            if (ended_.capacity() < copies) ended_.reserve(copies);
            if (costs_.capacity() < copies) costs_.reserve(copies);
            while (threads_.size() < copies) {
                // A pool thread lives until the process ends or the pool ends it: its cost stays
                // charged until then.
                const std::uint64_t cost = try_charge_thread();
                if (cost == 0) break;
                try {
                    threads_.emplace_back([this] { serve(); });
                } catch (...) {
                    // No room for another thread's stack: the run goes on with the threads it has.
                    give_back_thread(cost);
                    break;
                }
                costs_.push_back(cost);
            }
            copies = std::min(copies, threads_.size());
            if (copies == 0) return 0;
            // Every copy or none: a copy left queued after a failure would run a loop whose
            // caller has already left it.
            const std::size_t queued = tasks_.size();
            try {
                for (std::size_t i = 0; i < copies; ++i) tasks_.push_back(task);
            } catch (...) {
                while (tasks_.size() > queued) tasks_.pop_back();
                throw;
            }
        }
        if (copies == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
        return copies;
    }

private:
    WorkerPool() = default;

    void serve() {
        in_pool_thread = true;
        {
            // A thread is idle only once it has started: until then it may be inside the start-up
            // of the thread library or the sanitizer runtime, holding one of their locks.
            const std::lock_guard<std::mutex> lock(mutex_);
            thread_ids_.push_back(static_cast<int>(::gettid()));
            ++started_;
            if (started_ == threads_.size()) idle_.notify_all();
        }
        for (;;) {
            {
                std::function<void()> task;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty() || ending_ > 0; });
                    if (tasks_.empty()) {
                        // Stopping, nothing left; or asked to end: the caller joins it.
                        if (!stopping_ && ending_ > 0) {
                            --ending_;
                            ended_.push_back(std::this_thread::get_id());
                            const auto own = std::find(thread_ids_.begin(), thread_ids_.end(), static_cast<int>(::gettid()));
                            if (own != thread_ids_.end()) thread_ids_.erase(own);
                            idle_.notify_all();
                        }
                        return;
                    }
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                    ++running_;
                }
                task();
            }  // the task and all it held are gone before the thread counts as idle
            // What the task took or freed is in the count before the thread waits: a block
            // freed here that another thread took would otherwise stand in the count for as
            // long as the thread is idle.
            report_memory_counted_here();
            const std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0 && tasks_.empty()) idle_.notify_all();
        }
    }

public:
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return started_ == threads_.size() && running_ == 0 && tasks_.empty(); });
    }

    void end_beyond(std::size_t keep) {
        // A pool thread waiting for the pool to be idle would wait on itself.
        if (in_pool_thread) return;
        std::unique_lock<std::mutex> lock(mutex_);
        // Helpers of a stage that has ended may still be leaving it.
        idle_.wait(lock, [this] { return started_ == threads_.size() && running_ == 0 && tasks_.empty(); });
        if (threads_.size() <= keep) return;
        ending_ = threads_.size() - keep;
        wake_.notify_all();
        idle_.wait(lock, [this] { return ending_ == 0 || stopping_; });
        // A thread that has left serve() takes no lock of the pool's again: it is joined here.
        for (const std::thread::id id : ended_) {
            for (std::size_t i = 0; i < threads_.size(); ++i) {
                if (threads_[i].get_id() != id) continue;
                threads_[i].join();
                give_back_thread(costs_[i]);
                threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
                costs_.erase(costs_.begin() + static_cast<std::ptrdiff_t>(i));
                --started_;
                break;
            }
        }
        ended_.clear();
    }

    std::vector<int> thread_ids() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return thread_ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::vector<std::uint64_t> costs_;  // what each of threads_ was charged
    std::vector<std::thread::id> ended_;  // threads that left serve() to be joined, room for all
    std::size_t ending_ = 0;  // threads still to end
    std::vector<int> thread_ids_;  // of the threads that have reached serve(), room for every thread
    std::size_t started_ = 0;  // threads that have reached serve()
    std::size_t running_ = 0;
    bool stopping_ = false;
};

// The state of one parallel_for, shared with helper tasks that may start after the loop is over
// (they then find no index left and return without touching the body).
struct LoopState {
    explicit LoopState(std::size_t n, const std::function<void(std::size_t)>& f) : count(n), body(&f) {}

    const std::size_t count;
    const std::function<void(std::size_t)>* body;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // under mutex
    std::exception_ptr error;  // of first_failure, under mutex

    void run() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            std::exception_ptr caught;
            if (i < first_failure.load()) {
                try {
                    (*body)(i);
                } catch (...) {
                    caught = std::current_exception();
                }
            }
            const std::lock_guard<std::mutex> lock(mutex);
            if (caught && i < first_failure.load()) {
                first_failure.store(i);
                error = caught;
            }
            if (++done == count) finished.notify_all();
        }
    }
};

}  // namespace

std::size_t parallel_worker_limit() {
    const std::size_t limit = explicit_limit.load();
    return limit != 0 ? limit : environment_limit();
}

void wait_for_idle_workers() { WorkerPool::shared().wait_idle(); }

std::vector<int> worker_thread_ids() { return WorkerPool::shared().thread_ids(); }

void end_workers_beyond(std::size_t keep) { WorkerPool::shared().end_beyond(keep); }

void set_parallel_worker_limit(std::size_t workers) { explicit_limit.store(std::min(workers, MAX_WORKERS)); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, std::uint64_t worker_bytes) {
    const std::size_t workers = std::min(parallel_worker_limit(), count);
    const std::size_t helpers =
        workers <= 1 ? 0 : workers_the_budget_holds(workers, worker_bytes) - 1;
    const auto serial = [&] {
        for (std::size_t i = 0; i < count; ++i) body(i);
    };
    if (helpers == 0) return serial();
    const auto state = std::make_shared<LoopState>(count, body);
    if (WorkerPool::shared().post([state] { state->run(); }, helpers) == 0) return serial();
    state->run();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->finished.wait(lock, [&] { return state->done == count; });
    if (state->error) std::rethrow_exception(state->error);
}

std::vector<std::exception_ptr> parallel_for_each_outcome(std::size_t count,
                                                          const std::function<void(std::size_t)>& body,
                                                          std::uint64_t worker_bytes) {
    std::vector<std::exception_ptr> failures(count);
    parallel_for(
        count,
        [&](std::size_t i) {
            try {
                body(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        },
        worker_bytes);
    return failures;
}

void rethrow_first_failure(const std::vector<std::exception_ptr>& failures, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < failures.size(); ++i)
        if (failures[i]) std::rethrow_exception(failures[i]);
}

ScopedWorkerLimit::ScopedWorkerLimit(std::size_t workers) : previous_(explicit_limit.load()) {
    set_parallel_worker_limit(workers);
}

ScopedWorkerLimit::~ScopedWorkerLimit() { explicit_limit.store(previous_); }

std::size_t run_with_helper_threads(std::size_t helpers, const std::function<void()>& work) {
    std::vector<std::thread> threads;
    // Joined however this ends: a thread destroyed while it runs would end the process.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } join_all{threads};
    std::uint64_t charged = 0;
    try {
        threads.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) {
            const std::uint64_t cost = try_charge_thread();
            if (cost == 0) break;
            try {
                threads.emplace_back(work);
            } catch (...) {
                give_back_thread(cost);
                throw;
            }
            charged += cost;
        }
    } catch (...) {
        // Fewer threads only make the run slower; the caller's share covers the rest.
    }
    work();
    const std::size_t ran = threads.size();
    for (std::thread& thread : threads) thread.join();
    give_back_thread(charged);
    return ran;
}

JoinedThreads::JoinedThreads(std::size_t most, std::function<void()> stop) : stop_(std::move(stop)) {
    threads_.reserve(most);
}

JoinedThreads::~JoinedThreads() { stop_and_join(); }

void JoinedThreads::start(std::function<void()> work) {
    if (!try_start(std::move(work))) refuse_memory();
}

bool JoinedThreads::try_start(std::function<void()> work) {
    if (threads_.size() == threads_.capacity()) refuse_memory();  // more than the room taken
    const std::uint64_t cost = try_charge_thread();
    if (cost == 0) return false;
    auto body = [this, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    };
    try {
        threads_.emplace_back(std::move(body));
    } catch (const std::system_error&) {
        // No room for another thread's stack: memory, as an allocation refused.
        give_back_thread(cost);
        return false;
    }
    charged_ += cost;
    return true;
}

void JoinedThreads::join() {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    give_back_thread(std::exchange(charged_, 0));
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

void JoinedThreads::stop_and_join() noexcept {
    bool running = false;
    for (const std::thread& thread : threads_) running = running || thread.joinable();
    if (!running) return;
    // The stop may take a lock or build nothing at all; it must not be refused into a terminate.
    const UnrefusedStretch must_not_fail;
    if (stop_) stop_();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    give_back_thread(std::exchange(charged_, 0));
}

}  // namespace vurn
