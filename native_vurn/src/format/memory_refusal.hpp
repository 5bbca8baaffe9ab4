// The one refusal of a holding that does not fit in the run's memory budget, in the user's class
// (exit 1): the run could succeed with more memory, and nothing has been written or changed yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/memory_budget.hpp"

namespace vurn {

inline constexpr std::string_view MSG_NOT_ENOUGH_MEMORY = "not enough memory: ";
// What needed the memory, as the refusal names it.
inline constexpr std::string_view READING_A_JSON_DOCUMENT = "reading a JSON document";
inline constexpr std::string_view READING_THE_MANIFEST = "reading the manifest";

// "not enough memory: <what> requires more than <N> MiB, half of the <M> MiB available".
inline std::string not_enough_memory_for(std::string_view what, std::uint64_t available_bytes) {
    constexpr std::uint64_t MIB = 1024 * 1024;
    return std::string(MSG_NOT_ENOUGH_MEMORY)
        .append(what)
        .append(" requires more than ")
        .append(std::to_string(available_bytes / 2 / MIB))
        .append(" MiB, half of the ")
        .append(std::to_string(available_bytes / MIB))
        .append(" MiB available");
}

// Draws `bytes` more into `draw`, or ends the run naming `what` needed them.
inline void draw_or_fail(MemoryDraw& draw, std::uint64_t bytes, std::string_view what) {
    if (!draw.try_grow(bytes)) fail(not_enough_memory_for(what, MemoryBudget::run().available()));
}

}  // namespace vurn
