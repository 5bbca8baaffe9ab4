// Parallel item work, rows in item order.
#include "harness/ordered_rows.hpp"

#include <exception>
#include <vector>

#include "platform/thread_pool.hpp"

namespace vurn {

void run_then_emit_in_order(std::size_t count, const std::function<void(std::size_t)>& work,
                            const std::function<void(std::size_t)>& emit) {
    std::vector<std::exception_ptr> failures(count);
    // Each body catches its own failure, so the pool never skips an item.
    parallel_for(count, [&](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        emit(i);
    }
}

}  // namespace vurn
