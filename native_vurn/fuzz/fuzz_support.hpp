// What every fuzz target shares: the property each one checks (a hostile input is either read or
// refused with VurnError; any other exception, crash or sanitizer report reaches libFuzzer as a
// finding) and the output bounds under which its memory limits mean something.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn::fuzz {

// Largest logical size a target lets a decoder produce for one stream. Archives may declare any
// size; memory in proportion to a declared size is expected, so the targets stay below this and
// an allocation past -malloc_limit_mb then means a decoder went beyond what it was asked for.
inline constexpr std::uint64_t MAX_STREAM_BYTES = std::uint64_t{16} << 20;
// Largest sum of declared sizes a whole restore may hold at once.
inline constexpr std::uint64_t MAX_RESTORE_BYTES = std::uint64_t{64} << 20;

// The memory every target runs with unless VURN_MEMORY_AVAILABLE says otherwise: the counting
// allocator holds each input's parse to the budget made of it (most of it), so every allocation
// stays below -malloc_limit_mb, and one that passes that limit is memory taken outside the
// count: a finding rather than a slow success.
inline constexpr const char* FUZZ_MEMORY_AVAILABLE = "536870912";  // 512 MiB
inline const bool budget_is_set = [] { return ::setenv("VURN_MEMORY_AVAILABLE", FUZZ_MEMORY_AVAILABLE, 0) == 0; }();

// Runs one parse as a run of the program runs, every allocation held to the budget; a refusal
// with the system's own error, or the budget's, is an accepted outcome.
template <class Action>
bool accepts(Action&& action) {
    try {
        const MemoryScope scope{"fuzzing one input"};
        action();
        return true;
    } catch (const VurnError&) {
        return false;
    } catch (const MemoryLimitExceeded&) {
        return false;
    }
}

// A broken property of a successful parse (wrong size, failed round trip): a finding.
[[noreturn]] inline void report_finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) report_finding(what);
}

inline ByteView input_view(const std::uint8_t* data, std::size_t size) { return ByteView(data, size); }

}  // namespace vurn::fuzz
