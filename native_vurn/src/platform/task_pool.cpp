// The bounded task runner: workers take the next index from one shared counter.
#include "platform/task_pool.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace vurn {

unsigned worker_count() {
    if (const char* text = std::getenv("VURN_THREADS")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        // Text with trailing characters, zero or a value above 1024 is ignored rather than
        // clamped: "8x" and "2000" both fall through to the processor count.
        if (end != text && *end == '\0' && value >= 1 && value <= 1024) return static_cast<unsigned>(value);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

std::vector<std::exception_ptr> run_tasks(std::size_t count, unsigned workers,
                                          const std::function<void(std::size_t)>& task) {
    // Sized up front so that each thread writes only the slot of the index it took, which needs no
    // lock.
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    // The calling thread takes a share too: 8 workers for 3 tasks start 2 threads, and 0 workers
    // still runs everything here.
    const std::size_t extra = workers <= 1 || count <= 1 ? 0 : std::min<std::size_t>(workers, count) - 1;
    std::vector<std::thread> threads;
    threads.reserve(extra);
    for (std::size_t i = 0; i < extra; ++i) threads.emplace_back(work);
    work();
    // The threads use this frame's counter and errors by reference, so they must end before it
    // returns.
    for (std::thread& thread : threads) thread.join();
    return errors;
}

}  // namespace vurn
