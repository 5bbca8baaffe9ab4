// The archive index: lookups of a read archive's streams, chunks and files by id and path,
// and where each stream's encoded bytes lie in the payload. Also the small helpers that read
// the manifest document directly, without an index, for reports and studies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/bundle_manifest.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"

namespace vurn {

inline constexpr char MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD[] = "payload stream directory exceeds payload blob";
inline constexpr char MSG_STREAM_MISSING_FROM_INDEX[] = "payload stream missing from index";
inline constexpr char MSG_STREAM_OUTSIDE_PAYLOAD[] = "payload stream outside payload blob";
inline constexpr char MSG_DUPLICATE_ARCHIVE_PATH[] = "duplicate archive path: ";  // + path

// canonical_path -> file entry: one sorted array of views of the paths the manifest holds, a
// fraction of the memory of a tree that copies every path.
class ArchiveFileIndex {
public:
    using Entry = std::pair<std::string_view, const Json*>;

    ArchiveFileIndex() = default;
    // Every entry of a file table. Fails as a reader in table order would: with the failure of
    // the first entry without a path string, or "duplicate archive path: " and the path of the
    // first entry whose path an earlier entry already has, whichever comes first.
    explicit ArchiveFileIndex(const JsonArray& file_table);

    // The entry with exactly that path, or nullptr.
    const Json* find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    // The entries in path order.
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    // Sorts the entries so far; fails on a repeated path among them.
    void sort_checking_repeats();

    std::vector<Entry> entries_;  // sorted by path
};

// id -> value as one array sorted by id: a tree node per id costs four times the memory, and an
// archive of a million files can hold a million streams. Built from (id, value) pairs in table
// order; of a repeated id the last pair counts. Looked up like the std::map it replaces.
template <class Value>
class IdTable {
public:
    using Entry = std::pair<std::uint64_t, Value>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    IdTable() = default;
    explicit IdTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
        // The writers give ids in ascending order: such a table is only checked, never moved.
        const auto by_id = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        if (!std::is_sorted(entries_.begin(), entries_.end(), by_id))
            std::stable_sort(entries_.begin(), entries_.end(), by_id);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const bool last_of_id = i + 1 == entries_.size() || entries_[i + 1].first != entries_[i].first;
            if (last_of_id) entries_[kept++] = std::move(entries_[i]);
        }
        entries_.resize(kept);
        entries_.shrink_to_fit();
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    const_iterator find(std::uint64_t id) const {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                         [](const Entry& entry, std::uint64_t key) { return entry.first < key; });
        return it != entries_.end() && it->first == id ? it : entries_.end();
    }
    bool contains(std::uint64_t id) const { return find(id) != end(); }
    // std::out_of_range, as std::map::at, when the id is absent.
    const Value& at(std::uint64_t id) const {
        const auto it = find(id);
        if (it == end()) throw std::out_of_range("map::at");
        return it->second;
    }

private:
    std::vector<Entry> entries_;
};

// A file of the manifest as a whole restore reads it: an entry of the manifest document, whose
// values are read (and fail) only when asked, exactly as the document's accessors do; or a record
// of the bundle tables, checked whole when they were read, which holds every value. The entry or
// record must outlive the reference. Made from an entry implicitly, so that the document's
// callers pass their entries as they always did.
class ManifestFileRef {
public:
    ManifestFileRef() = default;
    ManifestFileRef(const Json& entry) : json_(&entry) {}
    explicit ManifestFileRef(const P7BFileRecord& record) : record_(&record) {}

    const Json* json() const { return json_; }
    bool in_bundle() const;
    std::uint64_t bundle_stream_id() const;
    std::uint64_t bundle_offset() const;
    std::uint64_t bundle_size() const;
    std::uint64_t original_size() const;
    bool digest_is(const Sha256Digest& digest) const;
    // The ids of the chunks a file is restored from; a bundle record has none.
    std::span<const Json> chunk_ids() const;

private:
    const Json* json_ = nullptr;
    const P7BFileRecord* record_ = nullptr;
};

// A payload stream of the manifest, read from a document entry or a bundle table record, as above.
// A default one refers to no stream.
class ManifestStreamRef {
public:
    ManifestStreamRef() = default;
    ManifestStreamRef(const Json& entry) : json_(&entry) {}
    explicit ManifestStreamRef(const P7BStreamRecord& record) : record_(&record) {}

    explicit operator bool() const { return json_ != nullptr || record_ != nullptr; }
    const Json* json() const { return json_; }
    std::uint64_t id() const;
    std::string_view method() const;
    std::uint64_t declared_size() const;  // the decoded size its entry declares
    std::uint64_t byte_length() const;    // its encoded bytes in the payload
    bool digest_is(const Sha256Digest& digest) const;
    // The layout of a byte-shuffled stream: its flags must be an object even when both members are
    // absent; a missing original size is the declared size, a missing word size the default.
    std::uint64_t shuffle_original_size() const;
    std::uint64_t shuffle_word_size() const;

private:
    const Json* json_ = nullptr;
    const P7BStreamRecord* record_ = nullptr;
};

// A chunk of the chunk table with its stream and the size that stream declares, read once when the
// index is built, so the decoders' size checks need not search the document again. `stream` is
// null when the chunk's stream cannot be found or a number of the two entries is not what a decoder
// reads; the decoders then read the document themselves and fail with its own message.
struct IndexedChunk {
    const Json* entry = nullptr;
    const Json* stream = nullptr;
    std::uint64_t declared_size = 0;  // the stream's decoded length
};

// Entries point into the manifest document of the LoadedArchive the index was built from:
// the index must not outlive that archive, nor may the manifest change while it is in use.
// An archive read as bundle tables (ManifestForm::bundle_tables) has no document: its index
// refers to the tables instead, and holds no file lookup (only whole restores read it, and
// lookup_table_file below, whose index knows one stream).
struct ArchiveIndex {
    IdTable<const Json*> streams;                  // payload_stream_id -> stream entry
    IdTable<IndexedChunk> chunks;                  // chunk_id -> chunk entry and its stream
    ArchiveFileIndex files;                        // canonical_path -> file entry
    IdTable<std::uint64_t> stream_offsets;         // payload_stream_id -> payload offset

    // The ids of the chunks of every file restored from chunks whose declared sizes add up to its
    // recorded size, ascending, each once. Every delta base of an archive the packers write is one
    // of them, so what a base costs a reader is part of what the files declare.
    std::vector<std::uint64_t> file_chunks;

    const P7BManifest* tables = nullptr;               // the bundle tables, when read as such
    IdTable<const P7BStreamRecord*> table_streams;     // payload_stream_id -> stream record
    std::vector<std::string> table_paths;              // the canonical path of each file record

    // The stream with that id, from whichever form the manifest was read in; none when absent.
    ManifestStreamRef find_stream(std::uint64_t payload_stream_id) const;
    bool is_file_chunk(std::uint64_t chunk_id) const {
        return std::binary_search(file_chunks.begin(), file_chunks.end(), chunk_id);
    }
};

ArchiveIndex build_archive_index(const LoadedArchive& archive, DecodeTiming* timing = nullptr);

// One file of an archive read as bundle tables, found by its path for a reader of that file alone
// (extract-file), the way --list reads the tables: no document, and no path held per file. The
// archive is checked as the index of its document would check it, in the same order (the payload
// stream directory within the payload, then no path twice), and the file is the one that index
// would find, with the stream it would find for it. Their numbers are the document's, so a failure
// names a stream as a reader of the document names it.
struct TableFileLookup {
    bool found = false;
    P7BFileRecord file;
    // The file's stream (the last record with its id, as the index keeps), when there is one.
    std::unique_ptr<P7BStreamRecord> stream;
    // Places that one stream in the payload; find_stream knows no other.
    ArchiveIndex index;
};

TableFileLookup lookup_table_file(const LoadedArchive& archive, std::string_view path);

// The dataset digest the manifest records (lower-case hex), from whichever form it was read in.
const std::string& manifest_sha256_original(const LoadedArchive& archive);

// The stream's encoded bytes: a view into the archive's payload, valid while the archive lives.
ByteView slice_payload_stream(const LoadedArchive& archive, const ArchiveIndex& index, ManifestStreamRef stream,
                              DecodeTiming* timing = nullptr);

// The file entry with exactly that path, or nullptr; the find's time goes to path_lookup_ms.
const Json* lookup_indexed_file(const ArchiveIndex& index, const std::string& canonical_path,
                                DecodeTiming* timing = nullptr);

// The method the reports name for a file restored from its chunks rather than from a bundle stream.
inline constexpr std::string_view CHUNKED_METHOD = "chunked";

// Linear helpers over the manifest document (first match wins), for one-off reports.
const Json* find_file_entry(const Json& manifest, const std::string& canonical_path);
const Json* find_payload_stream_entry(const Json& manifest, std::uint64_t payload_stream_id);
std::string metadata_flag_or(const Json& file_entry, std::string_view key, const std::string& fallback);
std::string get_file_method(const Json& manifest, const Json& file_entry);             // method, "chunked" or "unknown"
std::string get_stream_method(const Json& manifest, std::uint64_t payload_stream_id);  // method or "unknown"
std::uint64_t sum_original_file_sizes(const Json& manifest);

}  // namespace vurn
