// The nine payload methods: their names, the EncodedPayload record every encoder hands over, and
// the reversible transforms (run pairs, byte planes, 16-bit deltas, delta residuals) behind them.
// Decoders take the size the caller expects, so hostile streams cannot inflate beyond it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "format/deflate.hpp"

namespace vurn {

// Method names as manifests carry them (compared byte for byte). Binary codes 0..8 in this order.
inline constexpr std::string_view PAYLOAD_METHOD_STORE = "STORE";
inline constexpr std::string_view PAYLOAD_METHOD_RLE = "RLE";
inline constexpr std::string_view PAYLOAD_METHOD_RANGE0 = "RANGE0";
inline constexpr std::string_view PAYLOAD_METHOD_LZ_RANGE = "LZ_RANGE";
inline constexpr std::string_view PAYLOAD_METHOD_DELTA_BASE_RESIDUAL = "DELTA_BASE_RESIDUAL";
inline constexpr std::string_view PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE = "BYTE_SHUFFLE_RANGE";
inline constexpr std::string_view PAYLOAD_METHOD_BYTEPLANE2_RANGE = "BYTEPLANE2_RANGE";
inline constexpr std::string_view PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE = "DELTA16_BYTEPLANE_RANGE";
inline constexpr std::string_view PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE =
    "ZIGZAG_DELTA16_BYTEPLANE_RANGE";

inline constexpr std::uint64_t RLE_MAX_RUN = 255;
inline constexpr std::uint64_t SHUFFLE_WORD_SIZE = 4;      // BYTE_SHUFFLE_RANGE
inline constexpr std::uint64_t BYTEPLANE_WORD_SIZE = 2;    // the three bundle preconditioners
inline constexpr std::uint64_t DELTA_RESIDUAL_HEADER_SIZE = 8;
inline constexpr std::uint64_t DELTA_RESIDUAL_CHANGE_SIZE = 5;

// The deflate backends, as a stream's flags name them.
inline constexpr std::string_view DEFLATE_BACKEND_RAW = "stdlib_deflate_raw";
inline constexpr std::string_view DEFLATE_BACKEND_HUFFMAN_ONLY = "stdlib_deflate_huffman_only";

// One payload method, as every manifest writer and reader and the choosers know it.
struct PayloadMethodInfo {
    std::string_view name;            // as JSON manifests carry it
    std::uint8_t code;                // as binary manifests carry it
    std::string_view backend;         // deflate backend its flags name; empty when they name none
    std::string_view preconditioner;  // bundle transform before deflating; empty for none
    std::uint64_t word_size;          // word size of its byte planes; 0 for none
};

// One record per method, in code order (a method's code is its position).
inline constexpr std::array<PayloadMethodInfo, 9> PAYLOAD_METHODS = {{
    {PAYLOAD_METHOD_STORE, 0, {}, {}, 0},
    {PAYLOAD_METHOD_RLE, 1, {}, {}, 0},
    {PAYLOAD_METHOD_RANGE0, 2, DEFLATE_BACKEND_HUFFMAN_ONLY, {}, 0},
    {PAYLOAD_METHOD_LZ_RANGE, 3, DEFLATE_BACKEND_RAW, {}, 0},
    {PAYLOAD_METHOD_DELTA_BASE_RESIDUAL, 4, {}, {}, 0},
    {PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, 5, {}, {}, SHUFFLE_WORD_SIZE},
    {PAYLOAD_METHOD_BYTEPLANE2_RANGE, 6, DEFLATE_BACKEND_RAW, "byteplane2", BYTEPLANE_WORD_SIZE},
    {PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, 7, DEFLATE_BACKEND_RAW, "delta16_byteplane", BYTEPLANE_WORD_SIZE},
    {PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE, 8, DEFLATE_BACKEND_RAW, "zigzag_delta16_byteplane",
     BYTEPLANE_WORD_SIZE},
}};

// The record of a method name, or nullptr for a name no method has.
constexpr const PayloadMethodInfo* find_payload_method(std::string_view name) {
    for (const PayloadMethodInfo& method : PAYLOAD_METHODS)
        if (method.name == name) return &method;
    return nullptr;
}

// The record of a binary method code, or nullptr for a code no method has.
constexpr const PayloadMethodInfo* payload_method_by_code(std::uint8_t code) {
    return code < PAYLOAD_METHODS.size() ? &PAYLOAD_METHODS[code] : nullptr;
}

static_assert([] {
    for (std::size_t code = 0; code < PAYLOAD_METHODS.size(); ++code)
        if (PAYLOAD_METHODS[code].code != code) return false;
    return true;
}());

inline constexpr std::string_view MSG_INVALID_RLE_PAYLOAD = "invalid RLE payload";
inline constexpr std::string_view MSG_BAD_BYTE_SHUFFLE_PAYLOAD = "bad byte shuffle payload";
// A word size of 0, or one beyond both the data and the word size the encoders write, describes
// no layout; followed by the word size in decimal.
inline constexpr std::string_view MSG_BAD_BYTE_SHUFFLE_WORD_SIZE = "bad byte shuffle payload word size: ";
inline constexpr std::string_view MSG_UNSUPPORTED_PRECONDITIONED_METHOD =
    "unsupported preconditioned payload method: ";
inline constexpr std::string_view MSG_INVALID_DELTA_PAYLOAD = "invalid delta payload";
inline constexpr std::string_view MSG_TRUNCATED_DELTA_CHANGES = "truncated delta changes";
inline constexpr std::string_view MSG_DELTA_INDEX_OUTSIDE_TARGET = "delta index outside target";
// The residual names a target longer than the stream's logical size.
inline constexpr std::string_view MSG_DELTA_TARGET_OVER_EXPECTED = "delta payload target exceeds expected size";
// The residual names a target that outruns its base by more positions than it lists: the encoder
// lists every position at or beyond the base's end, so only a damaged stream does this.
inline constexpr std::string_view MSG_DELTA_TARGET_OVER_BASE =
    "delta payload target exceeds its base and listed changes";
// Target lengths and positions are 32-bit fields.
inline constexpr std::string_view MSG_DELTA_TARGET_TOO_LARGE = "delta target too large for 32-bit positions";

// One encoding of one input buffer.
struct EncodedPayload {
    std::string method;
    Bytes bytes;
    std::uint64_t original_size = 0;
    std::string decoded_sha256;
    std::string params_json = "{}";
    std::optional<std::uint64_t> base_chunk_id;  // DELTA_BASE_RESIDUAL only
};

// ---- run pairs (count byte, value byte)
Bytes rle_encode(ByteView input);
Bytes rle_decode(ByteView pairs);

// ---- byte planes: plane k holds the bytes at k, k+N, k+2N, ...
Bytes byte_shuffle(ByteView input, std::uint64_t word_size);
// Exactly original_size bytes; stream bytes after the last plane are ignored.
Bytes byte_unshuffle(ByteView planes, std::uint64_t original_size, std::uint64_t word_size);

// ---- 16-bit little-endian word deltas (optionally zigzag), split into two byte planes
Bytes delta16_byteplane(ByteView input, bool zigzag);
Bytes undo_delta16_byteplane(ByteView transformed, std::uint64_t logical_size, bool zigzag);

// ---- decoders of the deflating methods; each inflates no more than the layout allows
// BYTE_SHUFFLE_RANGE: inflate, then byte_unshuffle with the stream's original size and word size.
Bytes decode_byte_shuffle_range(ByteView stream, std::uint64_t original_size, std::uint64_t word_size,
                                const ZlibApi& api);
// BYTEPLANE2_RANGE, DELTA16_BYTEPLANE_RANGE, ZIGZAG_DELTA16_BYTEPLANE_RANGE; any other name fails
// before anything is inflated.
Bytes decode_preconditioned(std::string_view method, ByteView stream, std::uint64_t logical_size,
                            const ZlibApi& api);

// ---- DELTA_BASE_RESIDUAL: target length, change count, then (u32 position, byte) per change
Bytes encode_delta_residual(ByteView base, ByteView target, const ZlibApi& api);
// `expected_size` is the stream's logical byte count: the residual may not name a longer target,
// nor one longer than the base plus the changes it lists (the encoder's own bound), so the
// result is never larger than what the base and the stream themselves can describe.
Bytes apply_delta_residual(ByteView base, ByteView stream, std::uint64_t expected_size, const ZlibApi& api);

}  // namespace vurn
