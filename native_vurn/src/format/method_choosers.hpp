// The two payload choosers: the checkpointed planner's per-chunk best encoding (smallest wins,
// ties by method name) and the bundle packer's per-stream encoding (STORE unless a candidate
// saves more than a fixed margin).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "format/deflate.hpp"
#include "format/payload_methods.hpp"

namespace vurn {

// LZ_RANGE is kept for a bundle only when deflated size + 16 < input size (unless forced).
inline constexpr std::uint64_t BUNDLE_LZ_MARGIN = 16;
// A preconditioned candidate replaces the current best only when its size + 8 < the best's size.
inline constexpr std::uint64_t PRECONDITIONER_MARGIN = 8;
// Smallest inputs for which the two choosers try BYTE_SHUFFLE_RANGE and the 16-bit delta methods.
inline constexpr std::uint64_t CHUNK_SHUFFLE_MIN_SIZE = 16;
inline constexpr std::uint64_t BUNDLE_DELTA16_MIN_SIZE = 4;

inline constexpr std::string_view PARAMS_EMPTY = "{}";
inline constexpr std::string_view PARAMS_CHUNK_RANGE0 = R"({"backend":"stdlib_deflate_huffman_only"})";
inline constexpr std::string_view PARAMS_CHUNK_LZ_RANGE = R"({"backend":"stdlib_deflate_raw"})";
inline constexpr std::string_view PARAMS_BUNDLE_LZ_RANGE =
    R"({"backend":"stdlib_deflate_raw","scope":"small_file_bundle"})";
inline constexpr std::string_view PARAMS_BUNDLE_BYTEPLANE2 =
    R"({"backend":"stdlib_deflate_raw","scope":"small_file_bundle","preconditioner":"byteplane2","word_size":2})";
inline constexpr std::string_view PARAMS_BUNDLE_DELTA16 =
    R"({"backend":"stdlib_deflate_raw","scope":"small_file_bundle","preconditioner":"delta16_byteplane","word_size":2})";
inline constexpr std::string_view PARAMS_BUNDLE_ZIGZAG_DELTA16 =
    R"({"backend":"stdlib_deflate_raw","scope":"small_file_bundle","preconditioner":"zigzag_delta16_byteplane","word_size":2})";
// BYTE_SHUFFLE_RANGE of a chunk: {"original_size":L,"word_size":4}
std::string chunk_byte_shuffle_params(std::uint64_t original_size);

// Smallest of STORE, RLE, RANGE0, LZ_RANGE and (16 bytes or more, round trip proved)
// BYTE_SHUFFLE_RANGE; equal sizes go to the method name first in byte order. The candidates are
// encoded at the same time on the worker pool and compared in that fixed order.
EncodedPayload encode_chunk_best(ByteView input, const ZlibApi& api);

// input_sha256, when given, is the caller's digest of exactly these bytes and is used instead of
// hashing them again. The candidates are encoded at the same time on the worker pool.
EncodedPayload encode_bundle_payload(ByteView input, bool store_forced, bool lz_range_forced,
                                     bool payload_preconditioners, const ZlibApi& api,
                                     std::string_view input_sha256 = {});

// Deflates `preconditioned` and takes it as `best` (method, bytes, params) when it beats the
// current best by more than PRECONDITIONER_MARGIN.
void keep_smaller_bundle_candidate(EncodedPayload& best, std::string_view method, ByteView preconditioned,
                                   std::string_view params_json, const ZlibApi& api);

}  // namespace vurn
