// Positional byte similarity on the planner's hot path: the equal-position count taken 16 or 32
// bytes at a time. The counts are exact integers, so every result equals byte_similarity.
#pragma once

#include <cstdint>

#include "platform/bytes.hpp"

namespace vurn {

// Positions i below the shorter length where a[i] == b[i].
std::uint64_t count_equal_bytes(ByteView a, ByteView b);

// byte_similarity(a, b), bit for bit: equal positions over the longer length, 0 when either is empty.
double chunk_byte_similarity(ByteView a, ByteView b);

}  // namespace vurn
