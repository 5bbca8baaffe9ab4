// Reader of the small-file-bundle manifest, versions 1 to 5: one pass over untrusted bytes that
// rebuilds the manifest document every other reader of an archive works from. Every count, length
// and index is checked against what is left before it is used.
#include "format/bundle_manifest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "format/error.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// Fewest bytes a record can take; a count is never trusted to reserve more records than the
// bytes left could hold.
constexpr std::uint64_t MIN_FILE_RECORD_BYTES = 40;    // version 5: seven 1-byte fields and the digest
constexpr std::uint64_t MIN_BUNDLE_RECORD_BYTES = 7;   // no members
constexpr std::uint64_t MIN_STREAM_RECORD_BYTES = 37;  // five 1-byte fields and the digest

constexpr std::uint64_t MAX_RUNNING_VALUE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

class ManifestCursor {
public:
    explicit ManifestCursor(ByteView bytes)
        : bytes_(bytes),
          text_budget_(bytes.size() > (std::numeric_limits<std::uint64_t>::max() - P7B_TEXT_BYTES_ALLOWANCE) /
                                          P7B_TEXT_BYTES_PER_MANIFEST_BYTE
                           ? std::numeric_limits<std::uint64_t>::max()
                           : bytes.size() * P7B_TEXT_BYTES_PER_MANIFEST_BYTE + P7B_TEXT_BYTES_ALLOWANCE) {}

    std::uint64_t remaining() const { return bytes_.size() - cursor_; }
    bool at_end() const { return cursor_ == bytes_.size(); }
    void skip(std::uint64_t count) { cursor_ += count; }

    std::uint64_t uvarint() { return read_uvarint(bytes_, cursor_); }
    std::int64_t svarint() { return read_svarint(bytes_, cursor_); }
    std::string packed_string() { return read_packed_string(bytes_, cursor_); }
    Bytes packed_bytes() { return read_packed_bytes(bytes_, cursor_); }
    std::vector<std::uint64_t> id_list(std::uint64_t count) { return read_id_list(bytes_, cursor_, count); }

    std::uint64_t u64le() {
        const std::uint64_t value = read_u64le_at(bytes_, cursor_);
        cursor_ += 8;
        return value;
    }

    std::uint8_t byte(std::string_view truncated_message) {
        if (remaining() < 1) fail(std::string(truncated_message));
        return bytes_[cursor_++];
    }

    // The 32 raw bytes of a record digest, as lower-case hex.
    std::string digest(std::string_view truncated_message) {
        if (remaining() < P7B_DIGEST_SIZE) fail(std::string(truncated_message));
        std::string hex = to_hex(bytes_.data() + cursor_, P7B_DIGEST_SIZE);
        cursor_ += P7B_DIGEST_SIZE;
        return hex;
    }

    // Every text copied out of the string table is charged here, so that the document stays
    // proportional to the manifest however often a record refers to a long string.
    void charge_text(std::uint64_t bytes) {
        if (bytes > text_budget_) fail(std::string(MSG_P7B_TEXT_BUDGET));
        text_budget_ -= bytes;
    }

private:
    ByteView bytes_;
    std::uint64_t cursor_ = 0;
    std::uint64_t text_budget_;
};

const std::string& string_at(const std::vector<std::string>& table, std::uint64_t index) {
    if (index >= table.size()) fail(std::string(MSG_P7B_STRING_INDEX));
    return table[static_cast<std::size_t>(index)];
}

// running + delta, failing when the exact sum leaves 0 .. 2^63 - 1 (running is never above that).
std::uint64_t add_running_delta(std::uint64_t running, std::int64_t delta, std::string_view message) {
    if (delta < 0) {
        // -(delta + 1) cannot overflow; the sum is negative exactly when running <= that.
        const std::uint64_t magnitude_minus_one = static_cast<std::uint64_t>(-(delta + 1));
        if (running <= magnitude_minus_one) fail(std::string(message));
        return running - magnitude_minus_one - 1;
    }
    const std::uint64_t positive = static_cast<std::uint64_t>(delta);
    if (positive > MAX_RUNNING_VALUE - running) fail(std::string(message));
    return running + positive;
}

std::uint64_t reservable(std::uint64_t count, std::uint64_t remaining, std::uint64_t min_record_bytes) {
    return std::min(count, remaining / min_record_bytes);
}

// Bundles name the backend of LZ_RANGE and of the preconditioned methods, the latter with their
// layout; every other method has empty flags.
Json method_flags_for(const std::string& method_name, std::uint64_t uncompressed_size) {
    JsonObject flags;
    const PayloadMethodInfo* method = find_payload_method(method_name);
    if (method == nullptr) return json_from_object(std::move(flags));
    if (method->name == PAYLOAD_METHOD_LZ_RANGE) {
        flags.emplace("backend", method->backend);
        flags.emplace("scope", P7B_SMALL_FILE_BUNDLE);
    } else if (!method->preconditioner.empty()) {
        flags.emplace("backend", method->backend);
        flags.emplace("original_size", json_from_u64(uncompressed_size));
        flags.emplace("preconditioner", method->preconditioner);
        flags.emplace("scope", P7B_SMALL_FILE_BUNDLE);
        flags.emplace("word_size", json_from_u64(method->word_size));
    }
    return json_from_object(std::move(flags));
}

Json file_entry(P7BFileRow&& row) {
    JsonObject flags;
    flags.emplace("family", std::move(row.family));
    flags.emplace("folder_layer", std::move(row.folder));
    flags.emplace("selected_family", std::move(row.selected_family));
    flags.emplace("selection_reason", std::move(row.selection_reason));

    JsonObject entry;
    entry.emplace("bundle_id", json_from_u64(row.bundle_id));
    entry.emplace("bundle_offset", json_from_u64(row.bundle_offset));
    entry.emplace("bundle_payload_stream_id", json_from_u64(row.payload_stream_id));
    entry.emplace("bundle_size", json_from_u64(row.original_size));
    entry.emplace("chunk_ids", json_from_array({}));
    entry.emplace("file_id", json_from_u64(row.file_id));
    entry.emplace("file_sha256", std::move(row.file_sha256));
    entry.emplace("metadata_flags", json_from_object(std::move(flags)));
    entry.emplace("original_file_size", json_from_u64(row.original_size));
    entry.emplace("path_hash", sha256_hex_string(row.canonical_path));
    entry.emplace("canonical_path", std::move(row.canonical_path));
    return json_from_object(std::move(entry));
}

struct FileTableState {
    std::uint64_t previous_file_id = 0;
    std::uint64_t previous_stream_id = 0;
    std::uint64_t previous_bundle_id = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> last_offset_of_stream;
};

P7BFileRow read_file_record(ManifestCursor& in, std::uint64_t version, bool raw64_offsets,
                            const std::vector<std::string>& strings, FileTableState& state) {
    const bool delta_coded = version >= P7B_VERSION_COMPACT;
    P7BFileRow row;

    // Indexes are only taken once the whole record is read, in the order the format fixes.
    std::uint64_t folder_index = 0;
    std::uint64_t name_index = 0;
    std::uint64_t extension_index = 0;
    std::uint64_t family_index = 0;
    if (!delta_coded) {
        row.file_id = in.uvarint();
        folder_index = in.uvarint();
        name_index = in.uvarint();
        extension_index = in.uvarint();
        family_index = in.uvarint();
    } else {
        row.file_id = add_running_delta(state.previous_file_id, in.svarint(), MSG_P7B_INVALID_V4_FILE_ID);
        folder_index = in.uvarint();
        name_index = in.uvarint();
    }

    row.original_size = in.uvarint();
    row.file_sha256 = in.digest(MSG_P7B_TRUNCATED_FILE_SHA);

    if (!delta_coded) {
        row.payload_stream_id = in.uvarint();
        row.bundle_offset = raw64_offsets ? in.u64le() : in.uvarint();
        row.bundle_id = in.uvarint();
    } else {
        row.payload_stream_id =
            add_running_delta(state.previous_stream_id, in.svarint(), MSG_P7B_INVALID_V4_STREAM_ID);
        std::uint64_t& last_offset = state.last_offset_of_stream[row.payload_stream_id];
        row.bundle_offset = add_running_delta(last_offset, in.svarint(), MSG_P7B_INVALID_V4_BUNDLE_OFFSET);
        last_offset = row.bundle_offset;
        row.bundle_id = add_running_delta(state.previous_bundle_id, in.svarint(), MSG_P7B_INVALID_V4_BUNDLE_ID);
        state.previous_file_id = row.file_id;
        state.previous_stream_id = row.payload_stream_id;
        state.previous_bundle_id = row.bundle_id;
    }

    if (version >= P7B_VERSION_AUTO_MIXED) {
        const std::string& selected = string_at(strings, in.uvarint());
        in.charge_text(selected.size());
        row.selected_family = selected;
        if (version < P7B_VERSION_PREFIX_OFFSET) {
            const std::string& reason = string_at(strings, in.uvarint());
            in.charge_text(reason.size());
            row.selection_reason = reason;
        } else {
            in.charge_text(P7B_V5_REASON_PREFIX.size() + selected.size());
            row.selection_reason.reserve(P7B_V5_REASON_PREFIX.size() + selected.size());
            row.selection_reason.append(P7B_V5_REASON_PREFIX).append(selected);
        }
    }

    const std::string& folder = string_at(strings, folder_index);
    const std::string& name = string_at(strings, name_index);
    // The folder text is kept twice: as the folder layer and inside the canonical path.
    in.charge_text(2 * folder.size() + name.size() + 1);
    if (folder == ".") {
        row.canonical_path = name;
    } else {
        row.canonical_path.reserve(folder.size() + 1 + name.size());
        row.canonical_path.append(folder).append(1, '/').append(name);
    }
    row.folder = folder;

    if (!delta_coded) {
        string_at(strings, extension_index);  // checked, not kept
        const std::string& family = string_at(strings, family_index);
        in.charge_text(family.size());
        row.family = family;
    } else {
        in.charge_text(row.selected_family.size());
        row.family = row.selected_family;
    }

    if (row.selected_family.empty()) {
        in.charge_text(row.family.size());
        row.selected_family = row.family;
    }
    if (row.selection_reason.empty()) row.selection_reason = P7B_LEGACY_REASON;
    return row;
}

P7BBundleRow read_bundle_record(ManifestCursor& in, const std::vector<std::string>& strings) {
    P7BBundleRow row;
    row.bundle_id = in.uvarint();
    row.scope_key = string_at(strings, in.uvarint());
    row.folder = string_at(strings, in.uvarint());
    row.extension = string_at(strings, in.uvarint());
    row.support_family = string_at(strings, in.uvarint());
    // Bundle, checkpoint and support entries each keep their own copies of these texts.
    in.charge_text(2 * row.scope_key.size() + 2 * row.folder.size() + row.extension.size() +
                   row.support_family.size());
    row.payload_stream_id = in.uvarint();
    const std::uint64_t member_count = in.uvarint();
    row.member_file_ids = in.id_list(member_count);
    return row;
}

Json bundle_entry(const P7BBundleRow& row) {
    JsonObject entry;
    entry.emplace("bundle_id", json_from_u64(row.bundle_id));
    entry.emplace("extension", row.extension);
    entry.emplace("folder_layer", row.folder);
    entry.emplace("member_file_ids", json_array_from_u64s(row.member_file_ids));
    entry.emplace("payload_stream_id", json_from_u64(row.payload_stream_id));
    entry.emplace("scope_key", row.scope_key);
    entry.emplace("support_family", row.support_family);
    return json_from_object(std::move(entry));
}

bool is_small_file_bundle(const P7BBundleRow& row) { return row.support_family == P7B_SMALL_FILE_BUNDLE; }

Json checkpoint_entry(const P7BBundleRow& row) {
    JsonObject entry;
    entry.emplace("checkpoint_id", json_from_u64(row.bundle_id));
    entry.emplace("member_file_ids", json_array_from_u64s(row.member_file_ids));
    entry.emplace("scope_key", row.scope_key);
    entry.emplace("scope_type", is_small_file_bundle(row) ? "bundle" : "file");
    return json_from_object(std::move(entry));
}

Json support_entry(P7BBundleRow&& row, std::uint64_t support_id) {
    JsonObject entry;
    entry.emplace("canonical_medoid_file_id",
                  json_from_u64(row.member_file_ids.empty() ? 0 : row.member_file_ids.front()));
    entry.emplace("content_family", P7B_SMALL_FILE_BUNDLE);
    entry.emplace("folder_layer", std::move(row.folder));
    entry.emplace("pressure_score", json_from_u64(row.member_file_ids.size()));
    entry.emplace("member_file_ids", json_array_from_u64s(row.member_file_ids));
    entry.emplace("selected", true);
    entry.emplace("selected_method_candidate", "bundle_payload");
    entry.emplace("support_family_id", P7B_SMALL_FILE_BUNDLE);
    entry.emplace("support_id", json_from_u64(support_id));
    return json_from_object(std::move(entry));
}

Json read_stream_record(ManifestCursor& in) {
    const std::uint64_t payload_stream_id = in.uvarint();
    std::string method = compact_method_name(in.byte(MSG_P7B_TRUNCATED_PAYLOAD_METHOD));
    const std::uint64_t uncompressed_size = in.uvarint();
    const std::uint64_t encoded_size = in.uvarint();
    std::string decoded_sha256 = in.digest(MSG_P7B_TRUNCATED_PAYLOAD_SHA);
    const std::uint64_t byte_offset = in.uvarint();

    JsonObject entry;
    entry.emplace("base_chunk_id", json_null());
    entry.emplace("byte_length", json_from_u64(encoded_size));
    entry.emplace("byte_offset", json_from_u64(byte_offset));
    entry.emplace("decoded_sha256", std::move(decoded_sha256));
    entry.emplace("encoded_byte_count", json_from_u64(encoded_size));
    entry.emplace("method_specific_flags", method_flags_for(method, uncompressed_size));
    entry.emplace("method_id", std::move(method));
    entry.emplace("payload_stream_id", json_from_u64(payload_stream_id));
    entry.emplace("uncompressed_logical_byte_count", json_from_u64(uncompressed_size));
    return json_from_object(std::move(entry));
}

}  // namespace

Json read_p7b_manifest(ByteView manifest) {
    if (manifest.size() < P7B_MAGIC_SIZE || std::memcmp(manifest.data(), P7B_MANIFEST_MAGIC, P7B_MAGIC_SIZE) != 0) {
        fail(std::string(MSG_P7B_BAD_MAGIC));
    }
    ManifestCursor in(manifest);
    in.skip(P7B_MAGIC_SIZE);

    const std::uint64_t version = in.uvarint();
    if (version < P7B_VERSION_LEGACY || version > P7B_VERSION_PREFIX_OFFSET) {
        fail(std::string(MSG_P7B_UNSUPPORTED_VERSION));
    }

    std::string sha256_original = to_hex_vector(in.packed_bytes());
    std::string compression_plan_hash = to_hex_vector(in.packed_bytes());
    const std::uint64_t threshold = in.uvarint();
    const std::uint64_t path_table_bytes = in.uvarint();
    const std::uint64_t file_table_bytes = in.uvarint();
    const std::uint64_t flags = version >= P7B_VERSION_PLAIN ? in.uvarint() : 0;
    // Versions 4 and 5 carry the bit but always delta-code their offsets.
    const bool raw64_offsets = (version == P7B_VERSION_PLAIN || version == P7B_VERSION_AUTO_MIXED) &&
                               (flags & P7B_FLAG_RAW64_OFFSETS) != 0;

    const std::uint64_t string_count = in.uvarint();
    std::vector<std::string> strings;
    strings.reserve(static_cast<std::size_t>(reservable(string_count, in.remaining(), 1)));
    for (std::uint64_t i = 0; i < string_count; ++i) strings.push_back(in.packed_string());

    const std::uint64_t file_count = in.uvarint();
    JsonArray file_table;
    file_table.reserve(static_cast<std::size_t>(reservable(file_count, in.remaining(), MIN_FILE_RECORD_BYTES)));
    FileTableState state;
    for (std::uint64_t i = 0; i < file_count; ++i) {
        file_table.push_back(file_entry(read_file_record(in, version, raw64_offsets, strings, state)));
    }

    const std::uint64_t bundle_count = in.uvarint();
    const std::size_t bundle_reserve =
        static_cast<std::size_t>(reservable(bundle_count, in.remaining(), MIN_BUNDLE_RECORD_BYTES));
    JsonArray bundle_table;
    JsonArray checkpoint_table;
    JsonArray support_cut_table;
    bundle_table.reserve(bundle_reserve);
    checkpoint_table.reserve(bundle_reserve);
    for (std::uint64_t i = 0; i < bundle_count; ++i) {
        P7BBundleRow row = read_bundle_record(in, strings);
        bundle_table.push_back(bundle_entry(row));
        checkpoint_table.push_back(checkpoint_entry(row));
        if (is_small_file_bundle(row)) {
            support_cut_table.push_back(support_entry(std::move(row), support_cut_table.size()));
        }
    }

    const std::uint64_t stream_count = in.uvarint();
    JsonArray payload_stream_directory;
    payload_stream_directory.reserve(
        static_cast<std::size_t>(reservable(stream_count, in.remaining(), MIN_STREAM_RECORD_BYTES)));
    for (std::uint64_t i = 0; i < stream_count; ++i) payload_stream_directory.push_back(read_stream_record(in));

    if (!in.at_end()) fail(std::string(MSG_P7B_TRAILING_BYTES));

    JsonObject tables;
    tables.emplace("file_table_bytes_estimate", json_from_u64(file_table_bytes));
    tables.emplace("path_table_bytes_estimate", json_from_u64(path_table_bytes));
    tables.emplace("threshold_bytes", json_from_u64(threshold));

    JsonObject document;
    document.emplace("bundle_table", json_from_array(std::move(bundle_table)));
    document.emplace("checkpoint_table", json_from_array(std::move(checkpoint_table)));
    document.emplace("chunk_table", json_from_array({}));
    document.emplace("compression_plan_hash", std::move(compression_plan_hash));
    document.emplace("file_table", json_from_array(std::move(file_table)));
    document.emplace("format", "VURN-QDX");
    document.emplace("manifest_encoding", P7B_MANIFEST_ENCODING);
    document.emplace("no_delta_estimated_payload_bytes", json_from_u64(0));
    document.emplace("p7b_tables", json_from_object(std::move(tables)));
    document.emplace("payload_stream_directory", json_from_array(std::move(payload_stream_directory)));
    document.emplace("sha256_decoded", sha256_original);
    document.emplace("sha256_original", std::move(sha256_original));
    document.emplace("support_cut_table", json_from_array(std::move(support_cut_table)));
    document.emplace("variant", P7B_MANIFEST_VARIANT);
    document.emplace("version", json_from_u64(version));
    return json_from_object(std::move(document));
}

}  // namespace vurn
