// Layout of one input of the payload-decoder fuzz target, shared with the seed generator:
// byte 0 picks the operation, bytes 1..3 the expected logical size (24 bits, so under the fuzz
// bound), byte 4 a parameter (word size, or the base length of a delta residual), the rest is data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurn::fuzz {

enum class PayloadOperation : std::uint8_t {
    rle = 0,              // rle_decode
    range0 = 1,           // raw inflate
    lz_range = 2,         // raw inflate
    delta_residual = 3,   // apply_delta_residual over the first `parameter` data bytes as base
    byte_shuffle = 4,     // decode_byte_shuffle_range with word size `parameter`
    byteplane2 = 5,       // decode_preconditioned
    delta16 = 6,          // decode_preconditioned
    zigzag_delta16 = 7,   // decode_preconditioned
    not_preconditioned = 8,  // decode_preconditioned with a name it must refuse
    byte_unshuffle = 9,      // byte_unshuffle with word size `parameter`, no inflate
    undo_delta16 = 10,       // undo_delta16_byteplane, zigzag when `parameter` is odd, no inflate
};
inline constexpr std::uint8_t PAYLOAD_OPERATION_COUNT = 11;
inline constexpr std::size_t PAYLOAD_INPUT_HEADER_SIZE = 5;

}  // namespace vurn::fuzz
