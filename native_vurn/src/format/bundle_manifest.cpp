// Reader of the small-file-bundle manifest, versions 1 to 5: one pass over untrusted bytes that
// rebuilds the manifest document every other reader of an archive works from. Every count, length
// and index is checked against what is left before it is used.
#include "format/bundle_manifest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// Fewest bytes a record can take; a count is never trusted to reserve more records than the
// bytes left could hold.
constexpr std::uint64_t P7B_MIN_FILE_RECORD_BYTES = 40;    // version 5: seven 1-byte fields and the digest
constexpr std::uint64_t P7B_MIN_BUNDLE_RECORD_BYTES = 7;   // no members
constexpr std::uint64_t P7B_MIN_STREAM_RECORD_BYTES = 37;  // five 1-byte fields and the digest

constexpr std::uint64_t MAX_RUNNING_VALUE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

class ManifestCursor {
public:
    explicit ManifestCursor(ByteView bytes, const MappedFile* source = nullptr)
        : bytes_(bytes),
          source_(source),
          text_budget_(manifest_text_budget(bytes.size())) {}

    std::uint64_t remaining() const { return bytes_.size() - cursor_; }

    // Between records: hands back the pages of a mapped manifest that lie behind the cursor.
    void release_behind() {
        if (!source_ || cursor_ - released_ < MAPPED_RELEASE_WINDOW) return;
        const auto offset = static_cast<std::size_t>(bytes_.data() - source_->data());
        source_->release(offset + static_cast<std::size_t>(released_), static_cast<std::size_t>(cursor_ - released_));
        released_ = cursor_;
    }
    bool at_end() const { return cursor_ == bytes_.size(); }
    void skip(std::uint64_t count) { cursor_ += count; }

    std::uint64_t uvarint() { return read_uvarint(bytes_, cursor_); }
    std::int64_t svarint() { return read_svarint(bytes_, cursor_); }
    StringTable string_table(std::uint64_t count) {
        return read_string_table(bytes_, cursor_, count, READING_THE_MANIFEST);
    }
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

    // The 32 raw bytes of a record digest.
    Sha256Digest digest(std::string_view truncated_message) {
        if (remaining() < P7B_DIGEST_SIZE) fail(std::string(truncated_message));
        Sha256Digest digest;
        std::memcpy(digest.data(), bytes_.data() + cursor_, P7B_DIGEST_SIZE);
        cursor_ += P7B_DIGEST_SIZE;
        return digest;
    }

    // Every text copied out of the string table is charged here, so that the document stays
    // proportional to the manifest however often a record refers to a long string.
    void charge_text(std::uint64_t bytes) {
        if (bytes > text_budget_) fail(std::string(MSG_P7B_TEXT_BUDGET));
        text_budget_ -= bytes;
    }

private:
    ByteView bytes_;
    const MappedFile* source_;
    std::uint64_t cursor_ = 0;
    std::uint64_t released_ = 0;
    std::uint64_t text_budget_;
};

std::size_t checked_index(const StringTable& table, std::uint64_t index) {
    if (index >= table.size()) fail(std::string(MSG_P7B_STRING_INDEX));
    return static_cast<std::size_t>(index);
}

std::string digest_hex(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

// The document holds its numbers as doubles, and a value within 1024 of 2^64 becomes 2^64 there,
// which no reader takes for an unsigned integer: refused here, the tables fail as the document does.
std::uint64_t document_number(std::uint64_t value, std::string_view key) {
    if (!is_manifest_u64(static_cast<double>(value))) fail(corrupt_manifest_number_message(key));
    return value;
}

// Which strings of the table hold a control byte, found once for all the records that refer to them.
std::vector<bool> strings_with_control_bytes(const StringTable& strings) {
    std::vector<bool> marked(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) marked[i] = has_control_byte(strings[i]);
    return marked;
}

// A text that a report prints must not hold a control byte (P7B_NO_TEXT: the version has none).
void require_plain_text(const std::vector<bool>& marked, std::size_t index, std::string_view key) {
    if (index != P7B_NO_TEXT && marked[index]) fail(corrupt_manifest_text_message(key));
}

// running + delta, failing when the exact sum leaves 0 .. 2^63 - 1 (running is never above that).
// Such an id or offset is a damaged manifest, whatever the words of its message.
std::uint64_t add_running_delta(std::uint64_t running, std::int64_t delta, std::string_view message) {
    if (delta < 0) {
        // -(delta + 1) cannot overflow; the sum is negative exactly when running <= that.
        const std::uint64_t magnitude_minus_one = static_cast<std::uint64_t>(-(delta + 1));
        if (running <= magnitude_minus_one) fail_damaged(message);
        return running - magnitude_minus_one - 1;
    }
    const std::uint64_t positive = static_cast<std::uint64_t>(delta);
    if (positive > MAX_RUNNING_VALUE - running) fail_damaged(message);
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

// Members are added in key order, each object sized for them up front: a manifest holds
// millions of these.
Json file_entry(const P7BManifest& manifest, const P7BFileRecord& file) {
    JsonObject flags;
    flags.reserve(4);
    flags.emplace("family", manifest.family(file));
    flags.emplace("folder_layer", manifest.folder_layer(file));
    flags.emplace("selected_family", manifest.selected_family(file));
    flags.emplace("selection_reason", manifest.selection_reason(file));

    std::string canonical_path = manifest.canonical_path(file);
    std::string path_hash = sha256_hex_string(canonical_path);
    JsonObject entry;
    entry.reserve(11);
    entry.emplace("bundle_id", json_from_u64(file.bundle_id));
    entry.emplace("bundle_offset", json_from_u64(file.bundle_offset));
    entry.emplace("bundle_payload_stream_id", json_from_u64(file.payload_stream_id));
    entry.emplace("bundle_size", json_from_u64(file.original_size));
    entry.emplace("canonical_path", std::move(canonical_path));
    entry.emplace("chunk_ids", json_from_array({}));
    entry.emplace("file_id", json_from_u64(file.file_id));
    entry.emplace("file_sha256", digest_hex(file.file_sha256));
    entry.emplace("metadata_flags", json_from_object(std::move(flags)));
    entry.emplace("original_file_size", json_from_u64(file.original_size));
    entry.emplace("path_hash", std::move(path_hash));
    return json_from_object(std::move(entry));
}

struct FileTableState {
    std::uint64_t previous_file_id = 0;
    std::uint64_t previous_stream_id = 0;
    std::uint64_t previous_bundle_id = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> last_offset_of_stream;
};

// The string indexes of a record, taken only once the whole record is read.
struct FileRecordIndexes {
    std::uint64_t folder = 0;
    std::uint64_t name = 0;
    std::uint64_t extension = 0;
    std::uint64_t family = 0;
};

// The file id and the name indexes; a delta-coded record names no extension or family of its own.
FileRecordIndexes read_id_and_name_indexes(ManifestCursor& in, bool delta_coded, const FileTableState& state,
                                           P7BFileRecord& row) {
    FileRecordIndexes indexes;
    if (!delta_coded) {
        row.file_id = in.uvarint();
        indexes.folder = in.uvarint();
        indexes.name = in.uvarint();
        indexes.extension = in.uvarint();
        indexes.family = in.uvarint();
    } else {
        row.file_id = add_running_delta(state.previous_file_id, in.svarint(), MSG_P7B_INVALID_V4_FILE_ID);
        indexes.folder = in.uvarint();
        indexes.name = in.uvarint();
    }
    return indexes;
}

// Where the file's bytes lie: its stream, its offset in it and its bundle. Delta-coded ids follow
// the record before, and an offset follows the last one in the same stream.
void read_stream_placement(ManifestCursor& in, bool delta_coded, bool raw64_offsets, FileTableState& state,
                           P7BFileRecord& row) {
    if (!delta_coded) {
        row.payload_stream_id = in.uvarint();
        row.bundle_offset = raw64_offsets ? in.u64le() : in.uvarint();
        row.bundle_id = in.uvarint();
        return;
    }
    row.payload_stream_id = add_running_delta(state.previous_stream_id, in.svarint(), MSG_P7B_INVALID_V4_STREAM_ID);
    std::uint64_t& last_offset = state.last_offset_of_stream[row.payload_stream_id];
    row.bundle_offset = add_running_delta(last_offset, in.svarint(), MSG_P7B_INVALID_V4_BUNDLE_OFFSET);
    last_offset = row.bundle_offset;
    row.bundle_id = add_running_delta(state.previous_bundle_id, in.svarint(), MSG_P7B_INVALID_V4_BUNDLE_ID);
    state.previous_file_id = row.file_id;
    state.previous_stream_id = row.payload_stream_id;
    state.previous_bundle_id = row.bundle_id;
}

// The selected family and reason of an auto-mixed record; returns the selected family's size
// (0 when the version has none). A version 5 reason is not stored: it is the selected family
// behind a fixed prefix, charged as the document will spell it.
std::size_t read_selection(ManifestCursor& in, std::uint64_t version, const StringTable& strings,
                           P7BFileRecord& row) {
    if (version < P7B_VERSION_AUTO_MIXED) return 0;
    row.selected_family = checked_index(strings, in.uvarint());
    const std::size_t selected_size = strings[row.selected_family].size();
    in.charge_text(selected_size);
    if (version < P7B_VERSION_PREFIX_OFFSET) {
        row.selection_reason = checked_index(strings, in.uvarint());
        in.charge_text(strings[row.selection_reason].size());
    } else {
        in.charge_text(P7B_V5_REASON_PREFIX.size() + selected_size);
    }
    return selected_size;
}

void take_path_texts(ManifestCursor& in, const StringTable& strings, const FileRecordIndexes& indexes,
                     P7BFileRecord& row) {
    row.folder = checked_index(strings, indexes.folder);
    row.name = checked_index(strings, indexes.name);
    // The folder text is kept twice: as the folder layer and inside the canonical path.
    in.charge_text(2 * strings[row.folder].size() + strings[row.name].size() + 1);
}

// A delta-coded record's family is its selected family; where no family was selected, the
// family text stands in for the selection and is charged again.
void take_family_text(ManifestCursor& in, bool delta_coded, const StringTable& strings,
                      const FileRecordIndexes& indexes, std::size_t selected_size, P7BFileRecord& row) {
    std::size_t family_size = 0;
    if (!delta_coded) {
        checked_index(strings, indexes.extension);  // checked, not kept
        row.family = checked_index(strings, indexes.family);
        family_size = strings[row.family].size();
    } else {
        row.family = row.selected_family;
        family_size = selected_size;
    }
    in.charge_text(family_size);
    if (selected_size == 0) in.charge_text(family_size);
}

// Checked once the format's own checks of the record have passed, in the order the texts are
// stored. A version 5 reason is the selected family behind a fixed prefix, and a version 4 or 5
// family is the selected family: checking that covers them.
void require_record_fits_document(const std::vector<bool>& control_texts, const P7BFileRecord& row) {
    require_plain_text(control_texts, row.selected_family, "selected_family");
    require_plain_text(control_texts, row.selection_reason, "selection_reason");
    require_plain_text(control_texts, row.family, "family");
    document_number(row.file_id, "file_id");
    document_number(row.original_size, "original_file_size");
    document_number(row.payload_stream_id, "bundle_payload_stream_id");
    document_number(row.bundle_offset, "bundle_offset");
    document_number(row.bundle_id, "bundle_id");
}

// Every index is checked and every text the document will copy is charged here, in the order the
// format fixes, so that the document built later cannot fail.
P7BFileRecord read_file_record(ManifestCursor& in, std::uint64_t version, bool raw64_offsets,
                               const StringTable& strings, const std::vector<bool>& control_texts,
                               FileTableState& state) {
    const bool delta_coded = version >= P7B_VERSION_COMPACT;
    P7BFileRecord row;
    const FileRecordIndexes indexes = read_id_and_name_indexes(in, delta_coded, state, row);
    row.original_size = in.uvarint();
    row.file_sha256 = in.digest(MSG_P7B_TRUNCATED_FILE_SHA);
    read_stream_placement(in, delta_coded, raw64_offsets, state, row);
    const std::size_t selected_size = read_selection(in, version, strings, row);
    take_path_texts(in, strings, indexes, row);
    take_family_text(in, delta_coded, strings, indexes, selected_size, row);
    require_record_fits_document(control_texts, row);
    return row;
}

P7BBundleRecord read_bundle_record(ManifestCursor& in, const StringTable& strings,
                                   const std::vector<bool>& control_texts,
                                   std::vector<std::uint64_t>& member_file_ids) {
    P7BBundleRecord row;
    row.bundle_id = in.uvarint();
    row.scope_key = checked_index(strings, in.uvarint());
    row.folder = checked_index(strings, in.uvarint());
    row.extension = checked_index(strings, in.uvarint());
    row.support_family = checked_index(strings, in.uvarint());
    // Bundle, checkpoint and support entries each keep their own copies of these texts.
    in.charge_text(2 * strings[row.scope_key].size() + 2 * strings[row.folder].size() +
                   strings[row.extension].size() + strings[row.support_family].size());
    row.payload_stream_id = in.uvarint();
    const std::uint64_t member_count = in.uvarint();
    const std::vector<std::uint64_t> members = in.id_list(member_count);
    require_plain_text(control_texts, row.support_family, "support_family");
    document_number(row.bundle_id, "bundle_id");
    document_number(row.payload_stream_id, "payload_stream_id");
    for (const std::uint64_t member : members) document_number(member, "member_file_ids");
    row.first_member = member_file_ids.size();
    row.member_count = members.size();
    member_file_ids.insert(member_file_ids.end(), members.begin(), members.end());
    return row;
}

std::span<const std::uint64_t> members_of(const P7BManifest& manifest, const P7BBundleRecord& row) {
    return std::span<const std::uint64_t>(manifest.member_file_ids).subspan(row.first_member, row.member_count);
}

Json bundle_entry(const P7BManifest& manifest, const P7BBundleRecord& row) {
    JsonObject entry;
    entry.reserve(7);
    entry.emplace("bundle_id", json_from_u64(row.bundle_id));
    entry.emplace("extension", manifest.strings[row.extension]);
    entry.emplace("folder_layer", manifest.strings[row.folder]);
    entry.emplace("member_file_ids", json_array_from_u64s(members_of(manifest, row)));
    entry.emplace("payload_stream_id", json_from_u64(row.payload_stream_id));
    entry.emplace("scope_key", manifest.strings[row.scope_key]);
    entry.emplace("support_family", manifest.strings[row.support_family]);
    return json_from_object(std::move(entry));
}

bool is_small_file_bundle(const P7BManifest& manifest, const P7BBundleRecord& row) {
    return manifest.strings[row.support_family] == P7B_SMALL_FILE_BUNDLE;
}

Json checkpoint_entry(const P7BManifest& manifest, const P7BBundleRecord& row) {
    JsonObject entry;
    entry.reserve(4);
    entry.emplace("checkpoint_id", json_from_u64(row.bundle_id));
    entry.emplace("member_file_ids", json_array_from_u64s(members_of(manifest, row)));
    entry.emplace("scope_key", manifest.strings[row.scope_key]);
    entry.emplace("scope_type", is_small_file_bundle(manifest, row) ? "bundle" : "file");
    return json_from_object(std::move(entry));
}

Json support_entry(const P7BManifest& manifest, const P7BBundleRecord& row, std::uint64_t support_id) {
    const std::span<const std::uint64_t> members = members_of(manifest, row);
    JsonObject entry;
    entry.emplace("canonical_medoid_file_id", json_from_u64(members.empty() ? 0 : members.front()));
    entry.emplace("content_family", P7B_SMALL_FILE_BUNDLE);
    entry.emplace("folder_layer", manifest.strings[row.folder]);
    entry.emplace("pressure_score", json_from_u64(members.size()));
    entry.emplace("member_file_ids", json_array_from_u64s(members));
    entry.emplace("selected", true);
    entry.emplace("selected_method_candidate", "bundle_payload");
    entry.emplace("support_family_id", P7B_SMALL_FILE_BUNDLE);
    entry.emplace("support_id", json_from_u64(support_id));
    return json_from_object(std::move(entry));
}

P7BStreamRecord read_stream_record(ManifestCursor& in) {
    P7BStreamRecord row;
    row.payload_stream_id = in.uvarint();
    row.method = compact_method_name(in.byte(MSG_P7B_TRUNCATED_PAYLOAD_METHOD));
    row.uncompressed_size = in.uvarint();
    row.encoded_size = in.uvarint();
    row.decoded_sha256 = in.digest(MSG_P7B_TRUNCATED_PAYLOAD_SHA);
    row.byte_offset = in.uvarint();
    document_number(row.payload_stream_id, "payload_stream_id");
    document_number(row.uncompressed_size, "uncompressed_logical_byte_count");
    document_number(row.encoded_size, "encoded_byte_count");
    document_number(row.byte_offset, "byte_offset");
    return row;
}

Json stream_entry(const P7BStreamRecord& row) {
    JsonObject entry;
    entry.reserve(9);
    entry.emplace("base_chunk_id", json_null());
    entry.emplace("byte_length", json_from_u64(row.encoded_size));
    entry.emplace("byte_offset", json_from_u64(row.byte_offset));
    entry.emplace("decoded_sha256", digest_hex(row.decoded_sha256));
    entry.emplace("encoded_byte_count", json_from_u64(row.encoded_size));
    entry.emplace("method_id", row.method);
    entry.emplace("method_specific_flags", method_flags_for(row.method, row.uncompressed_size));
    entry.emplace("payload_stream_id", json_from_u64(row.payload_stream_id));
    entry.emplace("uncompressed_logical_byte_count", json_from_u64(row.uncompressed_size));
    return json_from_object(std::move(entry));
}

}  // namespace

std::string P7BManifest::canonical_path(const P7BFileRecord& file) const {
    std::string path;
    canonical_path_into(file, path);
    return path;
}

void P7BManifest::canonical_path_into(const P7BFileRecord& file, std::string& out) const {
    const std::string_view folder = strings[file.folder];
    const std::string_view name = strings[file.name];
    out.clear();
    if (folder != ".") {
        out.reserve(folder.size() + 1 + name.size());
        out.append(folder).append(1, '/');
    }
    out.append(name);
}

bool P7BManifest::has_path(const P7BFileRecord& file, std::string_view path) const {
    const std::string_view folder = strings[file.folder];
    const std::string_view name = strings[file.name];
    if (folder == ".") return path == name;
    return path.size() == folder.size() + 1 + name.size() && path.starts_with(folder) && path[folder.size()] == '/' &&
           path.ends_with(name);
}

const P7BFileRecord* P7BManifest::find_file(std::string_view path) const {
    for (const P7BFileRecord& file : files)
        if (has_path(file, path)) return &file;
    return nullptr;
}

std::string_view P7BManifest::family(const P7BFileRecord& file) const {
    return file.family == P7B_NO_TEXT ? std::string_view() : std::string_view(strings[file.family]);
}

std::string_view P7BManifest::selected_family(const P7BFileRecord& file) const {
    if (file.selected_family != P7B_NO_TEXT && !strings[file.selected_family].empty())
        return strings[file.selected_family];
    return family(file);
}

std::string P7BManifest::selection_reason(const P7BFileRecord& file) const {
    if (version >= P7B_VERSION_PREFIX_OFFSET) {
        // The selected family as recorded, even when empty.
        std::string reason(P7B_V5_REASON_PREFIX);
        if (file.selected_family != P7B_NO_TEXT) reason.append(strings[file.selected_family]);
        return reason;
    }
    if (file.selection_reason != P7B_NO_TEXT && !strings[file.selection_reason].empty())
        return std::string(strings[file.selection_reason]);
    return std::string(P7B_LEGACY_REASON);
}

P7BManifest read_p7b_tables(ByteView manifest, const MappedFile* source, bool keep_bundles) {
    if (manifest.size() < P7B_MAGIC_SIZE || std::memcmp(manifest.data(), P7B_MANIFEST_MAGIC, P7B_MAGIC_SIZE) != 0) {
        fail(std::string(MSG_P7B_BAD_MAGIC));
    }
    ManifestCursor in(manifest, source);
    in.skip(P7B_MAGIC_SIZE);

    P7BManifest tables;
    const std::uint64_t version = in.uvarint();
    if (version < P7B_VERSION_LEGACY || version > P7B_VERSION_PREFIX_OFFSET) {
        fail(std::string(MSG_P7B_UNSUPPORTED_VERSION));
    }
    tables.version = version;

    tables.sha256_original = to_hex_vector(in.packed_bytes());
    tables.compression_plan_hash = to_hex_vector(in.packed_bytes());
    tables.threshold = document_number(in.uvarint(), "threshold_bytes");
    tables.path_table_bytes = document_number(in.uvarint(), "path_table_bytes_estimate");
    tables.file_table_bytes = document_number(in.uvarint(), "file_table_bytes_estimate");
    const std::uint64_t flags = version >= P7B_VERSION_PLAIN ? in.uvarint() : 0;
    // Versions 4 and 5 carry the bit but always delta-code their offsets.
    const bool raw64_offsets = (version == P7B_VERSION_PLAIN || version == P7B_VERSION_AUTO_MIXED) &&
                               (flags & P7B_FLAG_RAW64_OFFSETS) != 0;

    const std::uint64_t string_count = in.uvarint();
    tables.strings = in.string_table(string_count);
    const StringTable& strings = tables.strings;
    const std::vector<bool> control_texts = strings_with_control_bytes(strings);

    const std::uint64_t file_count = in.uvarint();
    tables.files.reserve(static_cast<std::size_t>(reservable(file_count, in.remaining(), P7B_MIN_FILE_RECORD_BYTES)));
    FileTableState state;
    for (std::uint64_t i = 0; i < file_count; ++i) {
        tables.files.push_back(read_file_record(in, version, raw64_offsets, strings, control_texts, state));
        in.release_behind();
    }

    const std::uint64_t bundle_count = in.uvarint();
    if (keep_bundles)
        tables.bundles.reserve(
            static_cast<std::size_t>(reservable(bundle_count, in.remaining(), P7B_MIN_BUNDLE_RECORD_BYTES)));
    std::vector<std::uint64_t> dropped_members;
    for (std::uint64_t i = 0; i < bundle_count; ++i) {
        if (keep_bundles) {
            tables.bundles.push_back(read_bundle_record(in, strings, control_texts, tables.member_file_ids));
            if (is_small_file_bundle(tables, tables.bundles.back())) ++tables.small_file_bundle_count;
        } else {
            dropped_members.clear();
            if (is_small_file_bundle(tables, read_bundle_record(in, strings, control_texts, dropped_members)))
                ++tables.small_file_bundle_count;
        }
        ++tables.bundle_count;
        in.release_behind();
    }

    const std::uint64_t stream_count = in.uvarint();
    tables.streams.reserve(
        static_cast<std::size_t>(reservable(stream_count, in.remaining(), P7B_MIN_STREAM_RECORD_BYTES)));
    for (std::uint64_t i = 0; i < stream_count; ++i) {
        tables.streams.push_back(read_stream_record(in));
        in.release_behind();
    }

    if (!in.at_end()) fail(std::string(MSG_P7B_TRAILING_BYTES));
    return tables;
}

Json p7b_manifest_document(const P7BManifest& manifest) {
    JsonArray file_table;
    file_table.reserve(manifest.files.size());
    for (const P7BFileRecord& file : manifest.files) file_table.push_back(file_entry(manifest, file));

    JsonArray bundle_table;
    JsonArray checkpoint_table;
    JsonArray support_cut_table;
    bundle_table.reserve(manifest.bundles.size());
    checkpoint_table.reserve(manifest.bundles.size());
    for (const P7BBundleRecord& row : manifest.bundles) {
        bundle_table.push_back(bundle_entry(manifest, row));
        checkpoint_table.push_back(checkpoint_entry(manifest, row));
        if (is_small_file_bundle(manifest, row))
            support_cut_table.push_back(support_entry(manifest, row, support_cut_table.size()));
    }

    JsonArray payload_stream_directory;
    payload_stream_directory.reserve(manifest.streams.size());
    for (const P7BStreamRecord& row : manifest.streams) payload_stream_directory.push_back(stream_entry(row));

    JsonObject tables;
    tables.emplace("file_table_bytes_estimate", json_from_u64(manifest.file_table_bytes));
    tables.emplace("path_table_bytes_estimate", json_from_u64(manifest.path_table_bytes));
    tables.emplace("threshold_bytes", json_from_u64(manifest.threshold));

    JsonObject document;
    document.reserve(15);
    document.emplace("bundle_table", json_from_array(std::move(bundle_table)));
    document.emplace("checkpoint_table", json_from_array(std::move(checkpoint_table)));
    document.emplace("chunk_table", json_from_array({}));
    document.emplace("compression_plan_hash", manifest.compression_plan_hash);
    document.emplace("file_table", json_from_array(std::move(file_table)));
    document.emplace("format", "VURN-QDX");
    document.emplace("manifest_encoding", P7B_MANIFEST_ENCODING);
    document.emplace("no_delta_estimated_payload_bytes", json_from_u64(0));
    document.emplace("p7b_tables", json_from_object(std::move(tables)));
    document.emplace("payload_stream_directory", json_from_array(std::move(payload_stream_directory)));
    document.emplace("sha256_decoded", manifest.sha256_original);
    document.emplace("sha256_original", manifest.sha256_original);
    document.emplace("support_cut_table", json_from_array(std::move(support_cut_table)));
    document.emplace("variant", P7B_MANIFEST_VARIANT);
    document.emplace("version", json_from_u64(manifest.version));
    return json_from_object(std::move(document));
}

Json read_p7b_manifest(ByteView manifest, const MappedFile* source) {
    return p7b_manifest_document(read_p7b_tables(manifest, source));
}

}  // namespace vurn
