// The compact manifest ("VURNCMP1"): the binary manifest of the checkpointed variant, with its
// writer (from the support-cut plan document), its reader (which rebuilds the manifest document
// that every encoding yields), and the method and scope byte codes the binary manifests share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "format/json.hpp"
#include "vurn/manifest.hpp"

namespace vurn {

inline constexpr std::uint64_t COMPACT_MANIFEST_VERSION = 1;
inline constexpr std::string_view COMPACT_MANIFEST_ENCODING = "compact-varint-v1";
// Support pressure scores are stored as integer thousandths.
inline constexpr double PRESSURE_SCORE_SCALE = 1000.0;
// The raw SHA-256 digest of file, chunk and stream records.
inline constexpr std::size_t COMPACT_DIGEST_SIZE = 32;

// PayloadMethodCode: 0..8 name the payload methods; 255 stands for the support rows' text
// "individual_best", which only the name direction knows.
inline constexpr std::uint8_t INDIVIDUAL_BEST_METHOD_CODE = 255;
inline constexpr std::string_view INDIVIDUAL_BEST_METHOD_NAME = "individual_best";

enum class CheckpointScopeCode : std::uint8_t { file = 0, folder = 1, epoch = 2, similarity_cluster = 3 };

// ---- failure texts (each is the whole message unless it ends in ": ")
inline constexpr std::string_view MSG_BAD_COMPACT_MAGIC = "bad compact manifest magic";
inline constexpr std::string_view MSG_UNSUPPORTED_COMPACT_VERSION = "unsupported compact manifest version";
inline constexpr std::string_view MSG_NEGATIVE_COMPACT_FILE_ID = "negative compact file id";
inline constexpr std::string_view MSG_NEGATIVE_COMPACT_FILE_OFFSET = "negative compact file offset";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_CHUNK_METHOD = "truncated compact chunk method";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_SUPPORT = "truncated compact support";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_CHECKPOINT = "truncated compact checkpoint";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_PAYLOAD_METHOD = "truncated compact payload method";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_FILE_SHA = "truncated compact file sha";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_CHUNK_SHA = "truncated compact chunk sha";
inline constexpr std::string_view MSG_TRUNCATED_COMPACT_PAYLOAD_SHA = "truncated compact payload sha";
inline constexpr std::string_view MSG_COMPACT_TRAILING_BYTES = "compact manifest has trailing bytes";
// A string index beyond the table fails with the runtime's text for an index outside a vector.
inline constexpr std::string_view MSG_COMPACT_STRING_INDEX = MSG_INVALID_VECTOR_SUBSCRIPT;
inline constexpr std::string_view MSG_UNKNOWN_COMPACT_METHOD_ID = "unknown compact method id: ";
inline constexpr std::string_view MSG_UNKNOWN_COMPACT_SCOPE_ID = "unknown compact checkpoint scope id: ";
inline constexpr std::string_view MSG_UNKNOWN_METHOD_FOR_COMPACT = "unknown method id for compact manifest: ";
inline constexpr std::string_view MSG_UNKNOWN_CHECKPOINT_SCOPE = "unknown checkpoint scope: ";
inline constexpr std::string_view MSG_COMPACT_OFFSETS_DID_NOT_CONVERGE =
    "compact manifest payload offsets did not converge";
// Texts copied into the document beyond manifest_text_budget of the manifest's size.
inline constexpr std::string_view MSG_COMPACT_TEXT_BUDGET = "corrupt compact manifest: texts exceed manifest size";
// The format has room for exactly 32 digest bytes; the writer refuses anything else.
inline constexpr std::string_view MSG_COMPACT_DIGEST_NOT_SHA256 =
    "compact manifest digest is not 64 lower-case hex digits: ";

// The writer's string table: the texts in ascending byte order without repeats, and each
// text's position.
struct CompactStringTable {
    std::vector<std::string> strings;
    std::map<std::string, std::uint64_t, std::less<>> index;
};

CompactStringTable build_compact_string_table(const Json& plan);

// The bytes of text a reader of the plan's manifest copies out of its string table, record by
// record: it accepts the manifest only while they stay within manifest_text_budget of its size.
std::uint64_t compact_manifest_copied_text_bytes(const Json& plan);

// start_offset is the absolute archive position of the first stream.
Bytes write_compact_manifest(const Json& plan, std::span<const PayloadStreamRecord> streams,
                             std::uint64_t start_offset, const std::string& sha256_original,
                             const std::string& compression_plan_hash);

// The manifest whose stream offsets are absolute archive positions (the offset rounds run to
// agreement, or fail with MSG_COMPACT_OFFSETS_DID_NOT_CONVERGE).
Bytes write_compact_manifest_converged(const Json& plan, std::span<const PayloadStreamRecord> streams,
                                       const std::string& sha256_original,
                                       const std::string& compression_plan_hash);

// Rebuilds the manifest document from compact manifest bytes; hostile bytes fail cleanly.
Json read_compact_manifest(ByteView manifest);

std::uint8_t compact_method_code(std::string_view method_name);
std::string compact_method_name(std::uint8_t code);
std::uint8_t compact_scope_code(std::string_view scope_type);
std::string compact_scope_name(std::uint8_t code);

}  // namespace vurn
