// Container framing and manifest encodings: magics, sizes and flag values shared by the
// writers and readers of every manifest encoding, and the JSON manifest writers of the chunked
// variants with the stream record they write from and the offset rounds every packer runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "format/json.hpp"

namespace vurn {

inline constexpr char CONTAINER_MAGIC[] = "VURNQDX";  // 7 bytes, no terminator on disk
inline constexpr char FOOTER_MAGIC[] = "VURNEND";     // 7 bytes, no terminator on disk
inline constexpr std::uint16_t CONTAINER_HEADER_VERSION = 1;
inline constexpr std::uint64_t CONTAINER_HEADER_SIZE = 125;
inline constexpr std::uint64_t CONTAINER_FOOTER_SIZE = 103;
inline constexpr std::uint64_t MIN_ARCHIVE_SIZE = 228;
inline constexpr std::uint32_t MANIFEST_FLAG_COMPACT = 1;
inline constexpr std::uint32_t MANIFEST_FLAG_P7B = 2;

inline constexpr char COMPACT_MANIFEST_MAGIC[] = "VURNCMP1";  // 8 bytes
inline constexpr char P7B_MANIFEST_MAGIC[] = "VURNP7B1";      // 8 bytes
inline constexpr std::uint64_t P7B_FLAG_RAW64_OFFSETS = 1;

inline constexpr int MANIFEST_OFFSET_MAX_ROUNDS = 8;
inline constexpr std::uint64_t PLAN_CHUNK_SIZE = 4096;

// ---- the manifest document
inline constexpr std::string_view MANIFEST_FORMAT_NAME = "VURN-QDX";
inline constexpr std::string_view VARIANT_CHECKPOINTED = "checkpointed_qdx";
inline constexpr std::string_view VARIANT_GREEDY = "greedy_event_local";
inline constexpr std::uint64_t JSON_MANIFEST_VERSION = 1;

// A greedy chunk whose stream record is missing; the greedy packer never hands one over. The
// text avoids the words that would class it as archive corruption: it is an internal fault.
inline constexpr std::string_view MSG_GREEDY_CHUNK_WITHOUT_STREAM = "greedy chunk has no stream record: ";

// One checkpoint row: an object with exactly checkpoint_id, member_chunk_ids, scope_key, scope_type.
using CheckpointEntry = Json;

// One encoded payload stream as a packer hands it to the manifest writers.
struct PayloadStreamRecord {
    std::uint64_t payload_stream_id = 0;  // streams lie in the payload in ascending id
    std::uint64_t chunk_id = 0;           // the chunk the stream restores (not written)
    std::string method;                   // payload method name
    Bytes encoded_bytes;                  // the writers read only its length
    std::uint64_t uncompressed_logical_byte_count = 0;
    std::string decoded_sha256;           // 64 lower-case hex
    std::optional<std::uint64_t> base_chunk_id;  // delta base of a DELTA_BASE_RESIDUAL stream
};

// The greedy packer's records. They live here, not with the packer, because the greedy
// manifest writer of this layer reads them.
struct GreedyFile {
    std::uint64_t file_id = 0;  // position in the visit order
    std::string path;
    Bytes bytes;
    std::vector<std::uint64_t> chunk_ids;  // in offset order; empty for an empty file
};

struct GreedyChunk {
    std::uint64_t chunk_id = 0;  // position among all chunks in visit order
    std::uint64_t file_id = 0;
    std::string path;
    std::uint64_t offset = 0;  // within the file
    Bytes bytes;
    std::string sha256;  // 64 lower-case hex of bytes
};

// The checkpointed variant's manifest, one line of JSON, from the support-cut plan document.
// start_offset is the absolute archive position of the first stream.
std::string write_json_manifest(const Json& plan, std::span<const PayloadStreamRecord> streams,
                                std::uint64_t start_offset, const std::string& sha256_original,
                                const std::string& compression_plan_hash);

// The greedy variant's manifest; streams[k] holds the stream of chunk id k.
std::string write_greedy_manifest_json(std::span<const CheckpointEntry> checkpoint_rows,
                                       std::span<const GreedyChunk> chunks,
                                       std::span<const PayloadStreamRecord> streams,
                                       const std::map<std::uint64_t, std::uint64_t>& support_ids_by_chunk,
                                       const std::string& compression_plan_hash,
                                       std::span<const GreedyFile> files, const std::string& sha256_original,
                                       std::span<const Json> support_rows, std::uint64_t start_offset);

// The payload section: every stream's encoded bytes, in record order.
Bytes join_payload(std::span<const PayloadStreamRecord> records);

// Compact JSON text of a stream's method_specific_flags ("{}" for methods without parameters).
std::string method_flags_json(const PayloadStreamRecord& record);
std::string greedy_method_flags_json(std::string_view method, std::uint64_t uncompressed_logical_byte_count);

// ---- offset rounds
// Every manifest records absolute stream positions, yet the payload starts behind the manifest.
// A manifest is therefore encoded first with its first stream at 0, then again at 125 plus the
// previous length, until two successive lengths agree, at most MANIFEST_OFFSET_MAX_ROUNDS
// re-encodings. The result keeps the last encoding either way; callers decide whether a
// non-converged manifest is an error (the compact path) or is kept (the JSON and bundle paths).
template <typename Manifest>
struct ConvergedManifest {
    Manifest manifest;
    bool converged = false;
};

template <typename EncodeAt>
auto converge_manifest_offsets(EncodeAt&& encode_at)
    -> ConvergedManifest<std::decay_t<std::invoke_result_t<EncodeAt&, std::uint64_t>>> {
    using Manifest = std::decay_t<std::invoke_result_t<EncodeAt&, std::uint64_t>>;
    ConvergedManifest<Manifest> result{encode_at(std::uint64_t{0}), false};
    for (int round = 0; round < MANIFEST_OFFSET_MAX_ROUNDS; ++round) {
        Manifest next = encode_at(CONTAINER_HEADER_SIZE + static_cast<std::uint64_t>(result.manifest.size()));
        const bool agreed = next.size() == result.manifest.size();
        result.manifest = std::move(next);
        if (agreed) {
            result.converged = true;
            break;
        }
    }
    return result;
}

}  // namespace vurn
