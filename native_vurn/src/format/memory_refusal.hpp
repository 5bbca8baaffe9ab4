// The one refusal of a holding that does not fit in the run's memory budget, in the user's class
// (exit 1): the run could succeed with more memory, and nothing has been written or changed yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/memory_budget.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {

// What needed the memory, as the refusal names it.
inline constexpr std::string_view READING_A_JSON_DOCUMENT = "reading a JSON document";
inline constexpr std::string_view READING_THE_MANIFEST = "reading the manifest";

// "not enough memory: <what> requires more than <budget> of the <available> available".
inline std::string not_enough_memory_for(std::string_view what, std::uint64_t available_bytes) {
    return not_enough_memory_text(what, memory_limit_for(available_bytes), available_bytes);
}

// Ends the run naming `what` unless `bytes` more fit in the budget (`draw` notes them).
inline void draw_or_fail(MemoryDraw& draw, std::uint64_t bytes, std::string_view what) {
    if (!draw.try_grow(bytes)) fail(not_enough_memory_for(what, MemoryBudget::run().available()));
}

}  // namespace vurn
