// Parallel item work, rows in item order.
#include "harness/ordered_rows.hpp"

#include <exception>
#include <vector>

#include "harness/timing_gate.hpp"

namespace vurn {

void run_then_emit_in_order(std::size_t count, const std::function<void(std::size_t)>& work,
                            const std::function<void(std::size_t)>& emit) {
    const std::vector<std::exception_ptr> failures = run_study_tasks_each_outcome(count, work);
    for (std::size_t i = 0; i < count; ++i) {
        // The check comes before emit, so no row is written for a failed item. If items 2 and 5 of
        // 6 fail, rows 0 and 1 are emitted and the failure of 2 is thrown.
        if (failures[i]) std::rethrow_exception(failures[i]);
        emit(i);
    }
}

}  // namespace vurn
