// The small-file-bundle manifest ("VURNP7B1"): its versions, failure texts and decoded rows, and
// the reader that rebuilds the manifest document from any version 1 to 5. The writer lives in
// bundle_manifest_writer.hpp; both share the constants here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "format/string_table.hpp"
#include "platform/mapped_file.hpp"

namespace vurn {

// ---- versions. 1 is read only (no flags varint); the writer picks 2 to 5 from its options.
inline constexpr std::uint64_t P7B_VERSION_LEGACY = 1;
inline constexpr std::uint64_t P7B_VERSION_PLAIN = 2;          // "p7b-v2"
inline constexpr std::uint64_t P7B_VERSION_AUTO_MIXED = 3;     // "p9-v3": selected family and reason
inline constexpr std::uint64_t P7B_VERSION_COMPACT = 4;        // "p9-v4-experimental": delta records
inline constexpr std::uint64_t P7B_VERSION_PREFIX_OFFSET = 5;  // "p9-v5-experimental": no reason
// Names of versions 2 to 5, in that order.
inline constexpr std::array<std::string_view, 4> P7B_VERSION_NAMES = {
    "p7b-v2", "p9-v3", "p9-v4-experimental", "p9-v5-experimental"};

inline constexpr std::size_t P7B_MAGIC_SIZE = 8;
inline constexpr std::size_t P7B_DIGEST_SIZE = 32;  // record digests are raw, without a length

// ---- fixed texts of the rebuilt document
inline constexpr std::string_view P7B_MANIFEST_ENCODING = "p7b-bundle-varint-v1";
inline constexpr std::string_view P7B_MANIFEST_VARIANT = "checkpointed_qdx_p7b_small_file_bundle";
inline constexpr std::string_view P7B_SMALL_FILE_BUNDLE = "small_file_bundle";
inline constexpr std::string_view P7B_V5_REASON_PREFIX = "p9_v5_experimental_reason_elided:";
inline constexpr std::string_view P7B_LEGACY_REASON = "legacy_manifest_no_selection_reason";

// ---- failure texts (each is the whole message unless it ends in ": ")
inline constexpr std::string_view MSG_P7B_BAD_MAGIC = "bad P7B bundle manifest magic";
inline constexpr std::string_view MSG_P7B_UNSUPPORTED_VERSION = "unsupported P7B bundle manifest version";
inline constexpr std::string_view MSG_P7B_INVALID_V4_FILE_ID = "invalid P7B v4 file id";
inline constexpr std::string_view MSG_P7B_INVALID_V4_STREAM_ID = "invalid P7B v4 stream id";
inline constexpr std::string_view MSG_P7B_INVALID_V4_BUNDLE_OFFSET = "invalid P7B v4 bundle offset";
inline constexpr std::string_view MSG_P7B_INVALID_V4_BUNDLE_ID = "invalid P7B v4 bundle id";
inline constexpr std::string_view MSG_P7B_TRUNCATED_FILE_SHA = "truncated P7B file sha";
inline constexpr std::string_view MSG_P7B_TRUNCATED_PAYLOAD_METHOD = "truncated P7B payload method";
inline constexpr std::string_view MSG_P7B_TRUNCATED_PAYLOAD_SHA = "truncated P7B payload sha";
inline constexpr std::string_view MSG_P7B_TRAILING_BYTES = "P7B manifest has trailing bytes";
// A string index beyond the table fails with the runtime's text for an index outside a vector.
inline constexpr std::string_view MSG_P7B_STRING_INDEX = MSG_INVALID_VECTOR_SUBSCRIPT;
// A few hundred bytes of strings referenced by every record would otherwise rebuild into a
// document many gigabytes large; no manifest the writer makes comes near this bound.
inline constexpr std::string_view MSG_P7B_TEXT_BUDGET = "corrupt P7B manifest: texts exceed manifest size";

// One file record as decoded, held compactly: numbers, the raw digest and the places of its texts
// in the string table (P7B_NO_TEXT where the version has no such text). The texts of the file
// entry are derived by P7BManifest below.
inline constexpr std::size_t P7B_NO_TEXT = SIZE_MAX;

struct P7BFileRecord {
    std::uint64_t file_id = 0;
    std::uint64_t original_size = 0;
    std::uint64_t payload_stream_id = 0;
    std::uint64_t bundle_offset = 0;  // where the file begins inside its stream's decoded bytes
    std::uint64_t bundle_id = 0;
    Sha256Digest file_sha256{};
    std::size_t folder = 0;
    std::size_t name = 0;
    std::size_t family = P7B_NO_TEXT;            // versions 4 and 5: the selected family's text
    std::size_t selected_family = P7B_NO_TEXT;   // versions 3 to 5
    std::size_t selection_reason = P7B_NO_TEXT;  // versions 3 and 4
};

// One bundle record as decoded: the places of its texts in the string table and of its member
// ids in P7BManifest::member_file_ids. It becomes bundle, checkpoint and support entries.
struct P7BBundleRecord {
    std::uint64_t bundle_id = 0;
    std::size_t scope_key = 0;
    std::size_t folder = 0;
    std::size_t extension = 0;
    std::size_t support_family = 0;
    std::uint64_t payload_stream_id = 0;
    std::size_t first_member = 0;
    std::size_t member_count = 0;
};

// One payload stream record as decoded.
struct P7BStreamRecord {
    std::uint64_t payload_stream_id = 0;
    std::string method;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t encoded_size = 0;
    Sha256Digest decoded_sha256{};
    std::uint64_t byte_offset = 0;
};

// A bundle manifest decoded and checked whole, before any document is built: about a tenth of
// the memory of the document, for readers that walk the file table once (the list report).
struct P7BManifest {
    std::uint64_t version = 0;
    std::string sha256_original;        // lower-case hex
    std::string compression_plan_hash;  // lower-case hex
    std::uint64_t threshold = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    StringTable strings;
    std::vector<P7BFileRecord> files;
    std::vector<P7BBundleRecord> bundles;
    std::vector<std::uint64_t> member_file_ids;  // of every bundle, laid end to end
    std::vector<P7BStreamRecord> streams;
    // Counted whether or not the bundle records are kept: the document holds a checkpoint entry
    // for every bundle and a support entry for every small-file bundle, and the inspect report
    // counts them without building either.
    std::uint64_t bundle_count = 0;
    std::uint64_t small_file_bundle_count = 0;

    // The texts of a file entry, as the document holds them.
    std::string canonical_path(const P7BFileRecord& file) const;
    // The same path written over `out`, whose buffer is reused from call to call.
    void canonical_path_into(const P7BFileRecord& file, std::string& out) const;
    // True when the file's canonical path is exactly `path`; no path is built.
    bool has_path(const P7BFileRecord& file, std::string_view path) const;
    // The first file record whose canonical path is exactly `path`, as a search of the document's
    // file table from the top finds it; nullptr when none is.
    const P7BFileRecord* find_file(std::string_view path) const;
    std::string_view folder_layer(const P7BFileRecord& file) const { return strings[file.folder]; }
    std::string_view family(const P7BFileRecord& file) const;
    std::string_view selected_family(const P7BFileRecord& file) const;
    std::string selection_reason(const P7BFileRecord& file) const;
};

// A number of the tables as the document built from them holds it: a double, read back as an
// unsigned integer (above 2^53 it rounds), so that a reader of the tables finds, prints and names
// exactly what a reader of the document would.
inline std::uint64_t p7b_document_number(std::uint64_t value) {
    return json_number_to_u64(static_cast<double>(value));
}

// Decodes and checks every record of a bundle manifest of version 1 to 5. Throws VurnError with
// the texts above, those of the byte readers, and "unknown compact method id: " for a method code.
// When the bytes lie in a mapped file, the pages already read are handed back as the reader goes,
// so a manifest of hundreds of megabytes is never resident whole. Without keep_bundles the bundle
// records are checked all the same but not kept (bundles and member_file_ids stay empty): the
// list report and whole restores never read them, and a manifest may hold one per file.
P7BManifest read_p7b_tables(ByteView manifest, const MappedFile* source = nullptr, bool keep_bundles = true);

// The manifest document (15 keys) of decoded tables; never fails.
Json p7b_manifest_document(const P7BManifest& manifest);

// read_p7b_tables, then the document.
Json read_p7b_manifest(ByteView manifest, const MappedFile* source = nullptr);

}  // namespace vurn
