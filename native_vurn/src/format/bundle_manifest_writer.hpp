// Writer of the small-file-bundle manifest: turns the state of one bundle pack into manifest bytes
// that read_p7b_manifest reads back. The input records carry only what the manifest needs from the
// packer's routed files and streams (no file or payload bytes), so the format layer stays below it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/bundle_manifest.hpp"
#include "platform/bytes.hpp"

namespace vurn {

// A record digest has room for exactly 32 bytes; anything else would make an unreadable manifest.
inline constexpr std::string_view MSG_P7B_DIGEST_LENGTH = "P7B record digest is not 32 bytes: ";

// The bundle options the writer reads; the packer copies them from its BundleOptions.
struct P7BManifestOptions {
    std::uint64_t small_file_threshold = 4096;
    bool path_string_table = true;
    bool raw64_offsets = false;
    bool auto_mixed_mode = false;
    bool metadata_compaction = false;
    bool prefix_offset_metadata = false;
};

// Hash of a text that also takes views, so names cut out of a path are looked up without a copy.
struct P7BTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// Text -> number. The writer only looks texts up (several times per file, on every offset
// round) and never walks these maps, so their order cannot reach the manifest.
using P7BTextMap = std::unordered_map<std::string, std::uint64_t, P7BTextHash, std::equal_to<>>;

// What the writer reads of one routed file.
struct P7BManifestFile {
    std::uint64_t index = 0;  // position in path-hash order: the manifest's file id
    std::string path;
    std::string folder;  // parent folder, "." for a top-level file
    std::string extension;
    std::string content_family;
    std::string route;   // the selected family
    std::string reason;  // the selection reason
    std::uint64_t original_size = 0;  // length of the file's bytes
    std::string data_sha256;          // 64 lower-case hex
};

// What the writer reads of one stream's chosen encoding.
struct P7BManifestPayload {
    std::string method;  // payload method name
    std::uint64_t encoded_size = 0;
    std::uint64_t original_size = 0;
    std::string decoded_sha256;  // 64 lower-case hex
};

// What the writer reads of one bundle or passthrough stream.
struct P7BManifestStream {
    std::uint64_t index = 0;  // position in stream order
    std::string scope_key;
    std::string folder;
    std::string extension;
    std::string route;
    std::vector<std::uint64_t> members;  // member file indexes, in the order of their bytes
    P7BTextMap member_offsets;  // member path -> offset in decoded bytes
    P7BManifestPayload payload;
};

struct P7BManifestInput {
    P7BManifestOptions options;
    std::string sha256_original;        // hex of the dataset digest
    std::string compression_plan_hash;  // hex of the plan hash
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::vector<std::string> string_table;               // texts in index order
    P7BTextMap string_index;                             // text -> its index
    std::vector<P7BManifestFile> files;                  // manifest order
    P7BTextMap stream_of_path;                           // file path -> position in `streams`
    std::map<std::uint64_t, std::uint64_t> payload_stream_ids;  // stream index -> payload stream id
    std::vector<P7BManifestStream> streams;              // manifest order
};

// The manifest version the options select: 5, 4, 3 or 2, first match wins.
std::uint64_t p7b_manifest_version(const P7BManifestOptions& options);

// The manifest bytes; the first payload stream record carries first_stream_offset and each later
// one adds the encoded sizes before it. Fails with MSG_INVALID_MAP_KEY for a text, path or stream
// index the input's maps lack, "unknown method id for compact manifest: " for a method without a
// code, and the hex failures of a digest.
Bytes write_p7b_manifest(const P7BManifestInput& input, std::uint64_t first_stream_offset);

}  // namespace vurn
