// Writer of the small-file-bundle manifest. The packer calls it up to nine times per pack while
// the payload offsets settle, so one call is a single pass that appends to one byte vector.
#include "format/bundle_manifest_writer.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

template <typename Map, typename Key>
const typename Map::mapped_type& lookup(const Map& map, const Key& key) {
    const auto found = map.find(key);
    if (found == map.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return found->second;
}

void put_string_index(Bytes& out, const P7BManifestInput& input, std::string_view text) {
    put_uvarint(out, lookup(input.string_index, text));
}

// Record digests go in raw and have room for exactly 32 bytes.
void put_raw_digest(Bytes& out, const std::string& hex) {
    const Bytes digest = hex_to_bytes(hex);
    if (digest.size() != P7B_DIGEST_SIZE) fail(MSG_P7B_DIGEST_LENGTH, hex);
    out.insert(out.end(), digest.begin(), digest.end());
}

std::string_view name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Deltas of the compact layouts are taken in wrapping 64-bit arithmetic.
std::int64_t wrapping_delta(std::uint64_t value, std::uint64_t previous) {
    return static_cast<std::int64_t>(value - previous);
}

// ---- the manifest's sections, in the order they are written

// Which optional fields the file records of a version carry, and how.
struct P7BRecordLayout {
    std::uint64_t version = 0;
    bool delta_coded = false;           // ids and offsets as differences from the previous record
    bool with_selected_family = false;  // the family the auto-mixed planner chose
    bool with_reason = false;           // and why
};

P7BRecordLayout p7b_record_layout(std::uint64_t version) {
    P7BRecordLayout layout;
    layout.version = version;
    layout.delta_coded = version >= P7B_VERSION_COMPACT;
    layout.with_selected_family = version >= P7B_VERSION_AUTO_MIXED;
    layout.with_reason = version == P7B_VERSION_AUTO_MIXED || version == P7B_VERSION_COMPACT;
    return layout;
}

// Magic, version, digests, thresholds, flags and the string table.
void put_p7b_header(Bytes& out, const P7BManifestInput& input, std::uint64_t version) {
    const P7BManifestOptions& options = input.options;
    for (std::size_t i = 0; i < P7B_MAGIC_SIZE; ++i) out.push_back(static_cast<std::uint8_t>(P7B_MANIFEST_MAGIC[i]));
    put_uvarint(out, version);
    put_packed_bytes(out, hex_to_bytes(input.sha256_original));
    put_packed_bytes(out, hex_to_bytes(input.compression_plan_hash));
    put_uvarint(out, options.small_file_threshold);
    put_uvarint(out, input.path_table_bytes);
    put_uvarint(out, input.file_table_bytes);
    put_uvarint(out, options.raw64_offsets ? P7B_FLAG_RAW64_OFFSETS : 0);

    put_uvarint(out, input.string_table.size());
    for (const std::string& text : input.string_table) put_packed_string(out, text);
}

void put_p7b_file_table(Bytes& out, const P7BManifestInput& input, const P7BRecordLayout& layout) {
    const P7BManifestOptions& options = input.options;
    put_uvarint(out, input.files.size());
    std::uint64_t previous_file_id = 0;
    std::uint64_t previous_stream_id = 0;
    std::uint64_t previous_bundle_id = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> last_offset_of_stream;
    for (const P7BManifestFile& file : input.files) {
        const std::uint64_t stream_position = lookup(input.stream_of_path, file.path);
        if (stream_position >= input.streams.size()) fail(std::string(MSG_INVALID_MAP_KEY));
        const P7BManifestStream& stream = input.streams[static_cast<std::size_t>(stream_position)];
        const std::uint64_t bundle_id = stream.index;
        const std::uint64_t payload_stream_id = lookup(input.payload_stream_ids, stream.index);
        const std::uint64_t bundle_offset = lookup(stream.member_offsets, file.path);

        const std::string_view folder = options.path_string_table ? std::string_view(file.folder) : ".";
        const std::string_view name = options.path_string_table ? name_of(file.path) : std::string_view(file.path);

        if (!layout.delta_coded) {
            put_uvarint(out, file.index);
            put_string_index(out, input, folder);
            put_string_index(out, input, name);
            put_string_index(out, input, file.extension);
            put_string_index(out, input, file.content_family);
            put_uvarint(out, file.original_size);
            put_raw_digest(out, file.data_sha256);
            put_uvarint(out, payload_stream_id);
            if (options.raw64_offsets) {
                put_u64le(out, bundle_offset);
            } else {
                put_uvarint(out, bundle_offset);
            }
            put_uvarint(out, bundle_id);
        } else {
            put_svarint(out, wrapping_delta(file.index, previous_file_id));
            put_string_index(out, input, folder);
            put_string_index(out, input, name);
            put_uvarint(out, file.original_size);
            put_raw_digest(out, file.data_sha256);
            put_svarint(out, wrapping_delta(payload_stream_id, previous_stream_id));
            std::uint64_t& last_offset = last_offset_of_stream[payload_stream_id];
            put_svarint(out, wrapping_delta(bundle_offset, last_offset));
            put_svarint(out, wrapping_delta(bundle_id, previous_bundle_id));
            last_offset = bundle_offset;
            previous_file_id = file.index;
            previous_stream_id = payload_stream_id;
            previous_bundle_id = bundle_id;
        }
        if (layout.with_selected_family) put_string_index(out, input, file.route);
        if (layout.with_reason) put_string_index(out, input, file.reason);
    }
}

// One record per bundle: its scope, folder, extension, route, stream and member file ids.
void put_p7b_bundle_table(Bytes& out, const P7BManifestInput& input) {
    put_uvarint(out, input.streams.size());
    std::vector<std::uint64_t> sorted_members;
    for (const P7BManifestStream& stream : input.streams) {
        put_uvarint(out, stream.index);
        put_string_index(out, input, stream.scope_key);
        put_string_index(out, input, input.options.path_string_table ? std::string_view(stream.folder) : ".");
        put_string_index(out, input, stream.extension);
        put_string_index(out, input, stream.route);
        put_uvarint(out, lookup(input.payload_stream_ids, stream.index));
        put_uvarint(out, stream.members.size());
        sorted_members.assign(stream.members.begin(), stream.members.end());
        std::sort(sorted_members.begin(), sorted_members.end());
        put_id_list(out, sorted_members);
    }
}

// One record per payload stream; the streams lie in the payload in this order from the offset on.
void put_p7b_stream_table(Bytes& out, const P7BManifestInput& input, std::uint64_t first_stream_offset) {
    put_uvarint(out, input.streams.size());
    std::uint64_t stream_offset = first_stream_offset;
    for (const P7BManifestStream& stream : input.streams) {
        put_uvarint(out, lookup(input.payload_stream_ids, stream.index));
        out.push_back(compact_method_code(stream.payload.method));
        put_uvarint(out, stream.payload.original_size);
        put_uvarint(out, stream.payload.encoded_size);
        put_raw_digest(out, stream.payload.decoded_sha256);
        put_uvarint(out, stream_offset);
        stream_offset += stream.payload.encoded_size;
    }
}

}  // namespace

std::uint64_t p7b_manifest_version(const P7BManifestOptions& options) {
    if (options.prefix_offset_metadata) return P7B_VERSION_PREFIX_OFFSET;
    if (options.metadata_compaction) return P7B_VERSION_COMPACT;
    if (options.auto_mixed_mode) return P7B_VERSION_AUTO_MIXED;
    return P7B_VERSION_PLAIN;
}

Bytes write_p7b_manifest(const P7BManifestInput& input, std::uint64_t first_stream_offset) {
    const P7BRecordLayout layout = p7b_record_layout(p7b_manifest_version(input.options));
    Bytes out;
    // Upper sizes, so the vector seldom grows while it is written: the header (magic, version,
    // two packed digests of 33 bytes, five varints) within 64 bytes plus the digest texts' slack,
    // the string table within the path table bytes the packer measured, a file record within 56
    // bytes (a 32-byte digest and up to nine varints), and a stream's bundle and stream records
    // within 64 bytes (one 32-byte digest, the rest varints; member ids counted with the files).
    out.reserve(64 + 2 * input.sha256_original.size() + input.path_table_bytes + 56 * input.files.size() +
                64 * input.streams.size());
    put_p7b_header(out, input, layout.version);
    put_p7b_file_table(out, input, layout);
    put_p7b_bundle_table(out, input);
    put_p7b_stream_table(out, input, first_stream_offset);
    return out;
}

}  // namespace vurn
