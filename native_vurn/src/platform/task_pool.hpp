// Runs independent tasks on a bounded number of threads. Tasks are handed out in index order and
// each result belongs to its index, so how many threads run never changes what is produced.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace vurn {

// Threads for parallel work: the processor count, or VURN_THREADS when set to a number >= 1.
unsigned worker_count();

// Runs task(i) for every i in [0, count) on at most `workers` threads (the calling thread is one
// of them). A task that throws does not stop the others; its exception is returned at its index
// (null where the task succeeded).
std::vector<std::exception_ptr> run_tasks(std::size_t count, unsigned workers,
                                          const std::function<void(std::size_t)>& task);

}  // namespace vurn
