// Independent per-item work of a study run side by side as study tasks, with its report rows
// written afterwards in item order: the rows, and the failure a run ends with, are those a serial loop
// would give, whatever the number of workers.
#pragma once

#include <cstddef>
#include <functional>

namespace vurn {

// Runs work(i) for every i in [0, count) as study tasks (untimed units that may open timed spans;
// each item keeps its result in a slot of its own), then emit(i) in index order. When work failed
// for some items, emit runs for every index below the lowest failed one and that failure is
// rethrown.
void run_then_emit_in_order(std::size_t count, const std::function<void(std::size_t)>& work,
                            const std::function<void(std::size_t)>& emit);

}  // namespace vurn
