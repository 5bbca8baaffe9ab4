// The SHA-256 compression loop on the x86 SHA extensions, kept in its own file because it is
// compiled for instructions the baseline target lacks; sha256.cpp calls it only after detection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurn::sha256_x86 {

// True when the processor has the SHA extensions and SSE4.1 (and this is an x86 build).
bool supported();
// Compresses block_count consecutive 64-byte blocks into state; call only when supported().
void compress_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t block_count);

}  // namespace vurn::sha256_x86
