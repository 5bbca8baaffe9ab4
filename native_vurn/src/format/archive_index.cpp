// The archive index and the direct manifest helpers. Streams are placed by directory order and
// encoded sizes alone; the offsets a manifest records are never trusted for reading.
#include "format/archive_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "format/manifest_fields.hpp"
#include "format/payload_methods.hpp"

namespace vurn {

namespace {

// True when `hex` is exactly the lower-case text of the digest; compared in place, since every
// restored file is checked this way and a text per file would cost an allocation each.
bool digest_is_hex(const Sha256Digest& digest, std::string_view hex) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (hex.size() != digest.size() * 2) return false;
    for (std::size_t i = 0; i < digest.size(); ++i)
        if (hex[2 * i] != HEX[digest[i] >> 4] || hex[2 * i + 1] != HEX[digest[i] & 15]) return false;
    return true;
}

// Fails as ArchiveFileIndex does on the first repeated path in table order.
void require_unique_paths(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string_view, std::size_t>> sorted;
    sorted.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) sorted.emplace_back(paths[i], i);
    std::sort(sorted.begin(), sorted.end());
    const std::pair<std::string_view, std::size_t>* first_repeat = nullptr;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first != sorted[i - 1].first) continue;
        if (first_repeat == nullptr || sorted[i].second < first_repeat->second) first_repeat = &sorted[i];
    }
    if (first_repeat != nullptr) fail(MSG_DUPLICATE_ARCHIVE_PATH, first_repeat->first);
}

// Fails as require_unique_paths does, holding a hash and a place per file instead of its path:
// only files whose paths hash alike have their paths built and compared, a run of them at a time,
// so even paths made to collide cost a sort of their run, never a comparison of every pair.
void require_unique_table_paths(const P7BManifest& tables) {
    std::vector<std::pair<std::uint64_t, std::size_t>> hashed;
    hashed.reserve(tables.files.size());
    std::string path;
    for (std::size_t i = 0; i < tables.files.size(); ++i) {
        tables.canonical_path_into(tables.files[i], path);
        hashed.emplace_back(std::hash<std::string_view>{}(path), i);
    }
    std::sort(hashed.begin(), hashed.end());
    std::size_t first_repeat = SIZE_MAX;  // the earliest file in table order whose path came before
    std::vector<std::pair<std::string, std::size_t>> run;
    for (std::size_t begin = 0; begin < hashed.size();) {
        std::size_t end = begin + 1;
        while (end < hashed.size() && hashed[end].first == hashed[begin].first) ++end;
        if (end - begin > 1) {
            run.clear();
            for (std::size_t k = begin; k < end; ++k)
                run.emplace_back(tables.canonical_path(tables.files[hashed[k].second]), hashed[k].second);
            std::sort(run.begin(), run.end());
            for (std::size_t k = 1; k < run.size(); ++k)
                if (run[k].first == run[k - 1].first) first_repeat = std::min(first_repeat, run[k].second);
        }
        begin = end;
    }
    if (first_repeat != SIZE_MAX) fail(MSG_DUPLICATE_ARCHIVE_PATH, tables.canonical_path(tables.files[first_repeat]));
}

// A record with its numbers as the document holds them.
P7BFileRecord with_document_numbers(P7BFileRecord file) {
    file.file_id = p7b_document_number(file.file_id);
    file.original_size = p7b_document_number(file.original_size);
    file.payload_stream_id = p7b_document_number(file.payload_stream_id);
    file.bundle_offset = p7b_document_number(file.bundle_offset);
    file.bundle_id = p7b_document_number(file.bundle_id);
    return file;
}

P7BStreamRecord with_document_numbers(P7BStreamRecord stream) {
    stream.payload_stream_id = p7b_document_number(stream.payload_stream_id);
    stream.uncompressed_size = p7b_document_number(stream.uncompressed_size);
    stream.encoded_size = p7b_document_number(stream.encoded_size);
    stream.byte_offset = p7b_document_number(stream.byte_offset);
    return stream;
}

// The index of bundle tables: the same checks, in the same order, as an index of their document.
ArchiveIndex build_tables_index(const LoadedArchive& archive) {
    const P7BManifest& tables = *archive.bundle_tables;
    ArchiveIndex index;
    index.tables = &tables;

    std::uint64_t running_total = 0;
    bool total_overflowed = false;
    std::vector<IdTable<const P7BStreamRecord*>::Entry> streams;
    std::vector<IdTable<std::uint64_t>::Entry> offsets;
    streams.reserve(tables.streams.size());
    offsets.reserve(tables.streams.size());
    for (const P7BStreamRecord& stream : tables.streams) {
        streams.emplace_back(stream.payload_stream_id, &stream);
        offsets.emplace_back(stream.payload_stream_id, running_total);
        if (stream.encoded_size > std::numeric_limits<std::uint64_t>::max() - running_total) total_overflowed = true;
        running_total += stream.encoded_size;
    }
    if (total_overflowed || running_total > archive.payload_bytes.size()) fail(MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD);
    index.table_streams = IdTable<const P7BStreamRecord*>(std::move(streams));
    index.stream_offsets = IdTable<std::uint64_t>(std::move(offsets));

    index.table_paths.reserve(tables.files.size());
    for (const P7BFileRecord& file : tables.files) index.table_paths.push_back(tables.canonical_path(file));
    require_unique_paths(index.table_paths);
    return index;
}

// A member of the object as an unsigned integer, when it is one.
std::optional<std::uint64_t> u64_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const JsonObject& members = json_as_object(object);
    const auto found = members.find(key);
    if (found == members.end() || !found->second.is_number()) return std::nullopt;
    const double number = json_as_number(found->second);
    if (!is_manifest_u64(number)) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

// A stream entry with the size it declares, when that is a number a decoder reads. Taken while the
// directory is walked, when the entry is at hand: a manifest of a million chunks is far larger than
// any cache, and coming back to each entry later costs a miss.
struct DeclaredStream {
    const Json* entry = nullptr;
    std::optional<std::uint64_t> size;
};

IndexedChunk indexed_chunk(const Json& entry, const IdTable<DeclaredStream>& streams) {
    IndexedChunk chunk;
    chunk.entry = &entry;
    const std::optional<std::uint64_t> stream_id = u64_member(entry, manifest_key::payload_stream_id);
    const auto stream = stream_id ? streams.find(*stream_id) : streams.end();
    if (stream == streams.end() || !stream->second.size) return chunk;
    chunk.stream = stream->second.entry;
    chunk.declared_size = *stream->second.size;
    return chunk;
}

// The chunks of every file whose chunk list the decoders accept whole: each chunk and its stream
// known, their declared sizes adding up to the file's recorded size. Other files are passed over
// here; the decoders refuse them, with their own message, when their turn comes.
std::vector<std::uint64_t> sound_file_chunks(const JsonArray& file_table, const IdTable<IndexedChunk>& chunks) {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> file_ids;
    for (const Json& entry : file_table) {
        if (!entry.is_object() || json_contains(entry, manifest_key::bundle_payload_stream_id)) continue;
        const std::optional<std::uint64_t> size = u64_member(entry, manifest_key::original_file_size);
        const JsonObject& fields = json_as_object(entry);
        const auto list = fields.find(manifest_key::chunk_ids);
        if (!size || list == fields.end() || !list->second.is_array()) continue;
        file_ids.clear();
        std::uint64_t total = 0;
        bool sound = true;
        auto chunk = chunks.end();
        for (const Json& value : json_as_array(list->second)) {
            sound = false;
            if (!value.is_number() || !is_manifest_u64(json_as_number(value))) break;
            const auto chunk_id = static_cast<std::uint64_t>(json_as_number(value));
            // The writers number a file's chunks one after another: the next entry is tried first.
            if (chunk == chunks.end() || ++chunk == chunks.end() || chunk->first != chunk_id)
                chunk = chunks.find(chunk_id);
            if (chunk == chunks.end() || chunk->second.stream == nullptr) break;
            const std::uint64_t declared = chunk->second.declared_size;
            if (declared > *size - total) break;
            total += declared;
            file_ids.push_back(chunk_id);
            sound = true;
        }
        if (sound && total == *size) ids.insert(ids.end(), file_ids.begin(), file_ids.end());
    }
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
    return ids;
}

}  // namespace

bool ManifestFileRef::in_bundle() const {
    return record_ != nullptr || json_contains(*json_, manifest_key::bundle_payload_stream_id);
}

std::uint64_t ManifestFileRef::bundle_stream_id() const {
    return record_ ? record_->payload_stream_id : manifest_u64(*json_, manifest_key::bundle_payload_stream_id);
}

std::uint64_t ManifestFileRef::bundle_offset() const {
    return record_ ? record_->bundle_offset : manifest_u64(*json_, manifest_key::bundle_offset);
}

// A bundle record's slice is as long as its file.
std::uint64_t ManifestFileRef::bundle_size() const {
    return record_ ? record_->original_size : manifest_u64(*json_, manifest_key::bundle_size);
}

std::uint64_t ManifestFileRef::original_size() const {
    return record_ ? record_->original_size : manifest_u64(*json_, manifest_key::original_file_size);
}

bool ManifestFileRef::digest_is(const Sha256Digest& digest) const {
    if (record_) return digest == record_->file_sha256;
    return digest_is_hex(digest, json_as_string_ref(json_at(*json_, manifest_key::file_sha256)));
}

std::span<const Json> ManifestFileRef::chunk_ids() const {
    if (record_) return {};
    return json_as_array(json_at(*json_, manifest_key::chunk_ids));
}

std::uint64_t ManifestStreamRef::id() const {
    return record_ ? record_->payload_stream_id : manifest_u64(*json_, manifest_key::payload_stream_id);
}

std::string_view ManifestStreamRef::method() const {
    if (record_) return record_->method;
    return json_as_string_ref(json_at(*json_, manifest_key::method_id));
}

std::uint64_t ManifestStreamRef::declared_size() const {
    return record_ ? record_->uncompressed_size
                   : manifest_u64(*json_, manifest_key::uncompressed_logical_byte_count);
}

// A bundle record's stream has one length, recorded once.
std::uint64_t ManifestStreamRef::byte_length() const {
    return record_ ? record_->encoded_size : manifest_u64(*json_, manifest_key::byte_length);
}

bool ManifestStreamRef::digest_is(const Sha256Digest& digest) const {
    if (record_) return digest == record_->decoded_sha256;
    return digest_is_hex(digest, json_as_string_ref(json_at(*json_, manifest_key::decoded_sha256)));
}

// Bundle tables give a byte-shuffled stream empty flags: the declared size and the default word.
std::uint64_t ManifestStreamRef::shuffle_original_size() const {
    if (record_) return record_->uncompressed_size;
    const Json& flags = json_at(*json_, manifest_key::method_specific_flags);
    static_cast<void>(json_as_object(flags));
    return json_contains(flags, manifest_key::original_size) ? manifest_u64(flags, manifest_key::original_size)
                                                             : declared_size();
}

std::uint64_t ManifestStreamRef::shuffle_word_size() const {
    if (record_) return SHUFFLE_WORD_SIZE;
    const Json& flags = json_at(*json_, manifest_key::method_specific_flags);
    return json_contains(flags, manifest_key::word_size) ? manifest_u64(flags, manifest_key::word_size)
                                                         : SHUFFLE_WORD_SIZE;
}

ManifestStreamRef ArchiveIndex::find_stream(std::uint64_t payload_stream_id) const {
    if (tables) {
        const auto found = table_streams.find(payload_stream_id);
        return found == table_streams.end() ? ManifestStreamRef() : ManifestStreamRef(*found->second);
    }
    const auto found = streams.find(payload_stream_id);
    return found == streams.end() ? ManifestStreamRef() : ManifestStreamRef(*found->second);
}

TableFileLookup lookup_table_file(const LoadedArchive& archive, std::string_view path) {
    const P7BManifest& tables = *archive.bundle_tables;
    // Finding the file fails in no way, so the checks below still come in the index's order.
    const P7BFileRecord* file = tables.find_file(path);
    const std::uint64_t stream_id = file ? p7b_document_number(file->payload_stream_id) : 0;

    const P7BStreamRecord* stream = nullptr;
    std::uint64_t stream_offset = 0;
    std::uint64_t running_total = 0;
    bool total_overflowed = false;
    for (const P7BStreamRecord& record : tables.streams) {
        if (file && p7b_document_number(record.payload_stream_id) == stream_id) {
            stream = &record;
            stream_offset = running_total;
        }
        const std::uint64_t encoded = p7b_document_number(record.encoded_size);
        if (encoded > std::numeric_limits<std::uint64_t>::max() - running_total) total_overflowed = true;
        running_total += encoded;
    }
    if (total_overflowed || running_total > archive.payload_bytes.size()) fail(MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD);
    require_unique_table_paths(tables);

    TableFileLookup lookup;
    if (!file) return lookup;
    lookup.found = true;
    lookup.file = with_document_numbers(*file);
    lookup.index.tables = &tables;
    if (stream) {
        lookup.stream = std::make_unique<P7BStreamRecord>(with_document_numbers(*stream));
        lookup.index.table_streams = IdTable<const P7BStreamRecord*>({{stream_id, lookup.stream.get()}});
        lookup.index.stream_offsets = IdTable<std::uint64_t>({{stream_id, stream_offset}});
    }
    return lookup;
}

const std::string& manifest_sha256_original(const LoadedArchive& archive) {
    if (archive.bundle_tables) return archive.bundle_tables->sha256_original;
    return json_as_string_ref(json_at(archive.manifest, manifest_key::sha256_original));
}

ArchiveIndex build_archive_index(const LoadedArchive& archive, DecodeTiming* timing) {
    const auto start = MonotonicClock::now();
    if (archive.bundle_tables) {
        ArchiveIndex index = build_tables_index(archive);
        if (timing) timing->index_build_ms += elapsed_ms(start);
        return index;
    }
    const Json& manifest = archive.manifest;
    ArchiveIndex index;

    // Held without wrap-around: once the sum passes 2^64 - 1 it exceeds any payload anyway.
    std::uint64_t running_total = 0;
    bool total_overflowed = false;
    const JsonArray& directory = json_as_array(json_at(manifest, manifest_key::payload_stream_directory));
    std::vector<IdTable<const Json*>::Entry> streams;
    std::vector<IdTable<std::uint64_t>::Entry> offsets;
    std::vector<IdTable<DeclaredStream>::Entry> declared;
    streams.reserve(directory.size());
    offsets.reserve(directory.size());
    declared.reserve(directory.size());
    for (const Json& entry : directory) {
        const std::uint64_t id = manifest_u64(entry, manifest_key::payload_stream_id);
        streams.emplace_back(id, &entry);
        offsets.emplace_back(id, running_total);
        declared.emplace_back(id,
                              DeclaredStream{&entry, u64_member(entry, manifest_key::uncompressed_logical_byte_count)});
        const std::uint64_t encoded = manifest_u64(entry, manifest_key::encoded_byte_count);
        if (encoded > std::numeric_limits<std::uint64_t>::max() - running_total) total_overflowed = true;
        running_total += encoded;
    }
    if (total_overflowed || running_total > archive.payload_bytes.size()) fail(MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD);
    index.streams = IdTable<const Json*>(std::move(streams));
    index.stream_offsets = IdTable<std::uint64_t>(std::move(offsets));

    const JsonArray& chunk_table = json_as_array(json_at(manifest, manifest_key::chunk_table));
    std::vector<IdTable<IndexedChunk>::Entry> chunks;
    chunks.reserve(chunk_table.size());
    {
        const IdTable<DeclaredStream> declared_streams(std::move(declared));
        for (const Json& entry : chunk_table)
            chunks.emplace_back(manifest_u64(entry, manifest_key::chunk_id), indexed_chunk(entry, declared_streams));
    }
    index.chunks = IdTable<IndexedChunk>(std::move(chunks));

    const JsonArray& file_table = json_as_array(json_at(manifest, manifest_key::file_table));
    index.files = ArchiveFileIndex(file_table);
    index.file_chunks = sound_file_chunks(file_table, index.chunks);

    if (timing) timing->index_build_ms += elapsed_ms(start);
    return index;
}

ArchiveFileIndex::ArchiveFileIndex(const JsonArray& file_table) {
    entries_.reserve(file_table.size());
    try {
        for (const Json& entry : file_table)
            entries_.emplace_back(json_as_string_ref(json_at(entry, manifest_key::canonical_path)), &entry);
    } catch (...) {
        sort_checking_repeats();  // a repeat before the damaged entry is met first
        throw;
    }
    sort_checking_repeats();
}

void ArchiveFileIndex::sort_checking_repeats() {
    // Sorted by path, then by place in the table (entries are elements of one array, so their
    // addresses follow the table): the second entry of each run of one path is that path's
    // first repeat, and the earliest of those is the one a reader in table order meets first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    const Entry* first_repeat = nullptr;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].first != entries_[i - 1].first) continue;
        if (first_repeat == nullptr || entries_[i].second < first_repeat->second) first_repeat = &entries_[i];
    }
    if (first_repeat != nullptr) fail(MSG_DUPLICATE_ARCHIVE_PATH, first_repeat->first);
}

const Json* ArchiveFileIndex::find(std::string_view path) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                     [](const Entry& entry, std::string_view p) { return entry.first < p; });
    return it != entries_.end() && it->first == path ? it->second : nullptr;
}

ByteView slice_payload_stream(const LoadedArchive& archive, const ArchiveIndex& index, ManifestStreamRef stream,
                              DecodeTiming* timing) {
    const auto start = MonotonicClock::now();
    const std::uint64_t id = stream.id();
    const auto found = index.stream_offsets.find(id);
    if (found == index.stream_offsets.end()) fail(MSG_STREAM_MISSING_FROM_INDEX);
    const std::uint64_t offset = found->second;
    const std::uint64_t byte_length = stream.byte_length();
    const std::uint64_t payload_size = archive.payload_bytes.size();
    // An index built from another archive could hold an offset past this payload.
    if (offset > payload_size || byte_length > payload_size - offset) fail(MSG_STREAM_OUTSIDE_PAYLOAD);
    const ByteView slice = archive.payload_bytes.view().subspan(offset, byte_length);
    if (timing) timing->payload_seek_ms += elapsed_ms(start);
    return slice;
}

const Json* lookup_indexed_file(const ArchiveIndex& index, const std::string& canonical_path, DecodeTiming* timing) {
    const auto start = MonotonicClock::now();
    const Json* entry = index.files.find(canonical_path);
    if (timing) timing->path_lookup_ms += elapsed_ms(start);
    return entry;
}

const Json* find_file_entry(const Json& manifest, const std::string& canonical_path) {
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        if (json_as_string_ref(json_at(entry, manifest_key::canonical_path)) == canonical_path) return &entry;
    }
    return nullptr;
}

const Json* find_payload_stream_entry(const Json& manifest, std::uint64_t payload_stream_id) {
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::payload_stream_directory))) {
        if (manifest_u64(entry, manifest_key::payload_stream_id) == payload_stream_id) return &entry;
    }
    return nullptr;
}

std::string metadata_flag_or(const Json& file_entry, std::string_view key, const std::string& fallback) {
    const JsonObject& entry = json_as_object(file_entry);
    const auto flags = entry.find(manifest_key::metadata_flags);
    if (flags == entry.end()) return fallback;
    const JsonObject& flag_object = json_as_object(flags->second);
    const auto value = flag_object.find(key);
    if (value == flag_object.end()) return fallback;
    return json_as_string(value->second);
}

std::string get_file_method(const Json& manifest, const Json& file_entry) {
    const JsonObject& entry = json_as_object(file_entry);
    const auto stream_id = entry.find(manifest_key::bundle_payload_stream_id);
    if (stream_id == entry.end()) return std::string(CHUNKED_METHOD);
    return get_stream_method(manifest, manifest_u64_value(stream_id->second, manifest_key::bundle_payload_stream_id));
}

std::string get_stream_method(const Json& manifest, std::uint64_t payload_stream_id) {
    const Json* entry = find_payload_stream_entry(manifest, payload_stream_id);
    if (!entry) return "unknown";
    return json_as_string(json_at(*entry, manifest_key::method_id));
}

std::uint64_t sum_original_file_sizes(const Json& manifest) {
    std::uint64_t total = 0;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        total += manifest_u64(entry, manifest_key::original_file_size);  // wraps, as the report expects
    }
    return total;
}

}  // namespace vurn
