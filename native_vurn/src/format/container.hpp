// The archive container: a 125-byte header, the manifest, the payload and a 103-byte footer.
// One writer for every packer and one validating reader that every archive road goes through
// before anything else looks at an archive's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "format/bundle_manifest.hpp"
#include "platform/bytes.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/shared_bytes.hpp"
#include "format/timing.hpp"
#include "platform/mapped_file.hpp"

namespace vurn {

// Failure texts of the container, in the order the reader applies its checks.
inline constexpr char MSG_ARCHIVE_TOO_SHORT[] = "archive too short";
inline constexpr char MSG_BAD_VURN_MAGIC[] = "bad VURN magic";
inline constexpr char MSG_UNSUPPORTED_VURN_VERSION[] = "unsupported VURN version";
inline constexpr char MSG_UNSUPPORTED_VURN_FLAGS[] = "unsupported VURN flags";
inline constexpr char MSG_LENGTH_FIELDS_OUTSIDE_BLOB[] = "archive length fields outside blob";
inline constexpr char MSG_MANIFEST_LENGTH_OUTSIDE_BLOB[] = "manifest length outside blob";
inline constexpr char MSG_PAYLOAD_LENGTH_OUTSIDE_BLOB[] = "payload length outside blob";
inline constexpr char MSG_TRUNCATED_ARCHIVE_BODY[] = "truncated archive body";
inline constexpr char MSG_BAD_FOOTER_MAGIC[] = "bad footer magic";
inline constexpr char MSG_MANIFEST_CHECKSUM_MISMATCH[] = "manifest checksum mismatch";
inline constexpr char MSG_PAYLOAD_CHECKSUM_MISMATCH[] = "payload checksum mismatch";
inline constexpr char MSG_HEADER_ORIGINAL_SHA_MISMATCH[] = "header original sha mismatch";
inline constexpr char MSG_HEADER_PLAN_HASH_MISMATCH[] = "header plan hash mismatch";
inline constexpr char MSG_FOOTER_PLAN_HASH_MISMATCH[] = "footer plan hash mismatch";
inline constexpr char MSG_HEADER_DECODED_SHA_GUARD_MISMATCH[] = "header decoded sha guard mismatch";
// A JSON manifest nested beyond the reader's bound: no writer makes one, so the archive is damaged.
inline constexpr char MSG_MANIFEST_NESTING_TOO_DEEP[] = "corrupt manifest: JSON nesting too deep";
// The writer refuses a digest text it could not store as 32 raw bytes. The wording keeps the
// failure in the internal class: a caller handed over a malformed digest, the archive is fine.
inline constexpr char MSG_CONTAINER_DIGEST_NOT_HEX64[] = "container digest is not 64 lower-case hex characters: ";

// An archive read whole and validated. The manifest and payload bytes are views into the archive
// file, mapped read-only (or buffers of their own when the image came from memory); they keep
// their source alive for as long as any copy of them lives.
struct LoadedArchive {
    Json manifest;                      // the manifest document, whatever the encoding was
    // Read with ManifestForm::bundle_tables from a bundle manifest: its decoded tables without
    // the bundle records, while `manifest` stays null. Empty otherwise.
    std::shared_ptr<const P7BManifest> bundle_tables;
    SharedBytes manifest_bytes;         // the manifest bytes as stored
    SharedBytes payload_bytes;          // the payload bytes as stored
    std::string sha256_original;        // header digest 1, lower-case hex
    std::string decoded_sha_guard;      // header digest 2, lower-case hex
    std::string compression_plan_hash;  // header plan hash, lower-case hex
    std::shared_ptr<const MappedFile> mapped_file;  // the file the bytes lie in, when mapped
};

// Hands back the resident pages of a part of the archive already used (a hint for mapped
// archives, nothing for archives in memory), so reading a large archive once keeps memory low.
void release_archive_pages(const LoadedArchive& archive, ByteView used) noexcept;

// Puts the archive at a name the program chose (a study's archive) with put_file_in_place
// (file_replace.hpp): whatever stands at the name, a link included, is replaced atomically by a
// flushed new file, never written through, so a failed write leaves neither a truncated archive nor
// loses an existing one. The user's archive path is written through a held PendingFile instead.
// Both digest texts must be 64 lower-case hex characters.
void write_container(const std::filesystem::path& archive_path, ByteView manifest_bytes, ByteView payload_bytes,
                     const std::string& sha256_original_hex, const std::string& plan_hash_hex,
                     std::uint32_t manifest_flags);

// Where a writer puts an archive: a name the program chose, replaced by put_file_in_place, or a
// new file a command holds until its check has passed, written through its descriptor (`path`
// then only names it in results and messages). The archive path a user names reaches a writer
// only as a held file: a plain path here is always the program's own name.
struct ArchiveDestination {
    ArchiveDestination(const std::filesystem::path& own_name) : path(own_name) {}  // NOLINT: a path is a destination
    ArchiveDestination(const std::filesystem::path& shown, PendingFile& file) : path(shown), held(&file) {}
    // What names the written archive where it is read back: the held file's own path, or the path.
    const std::filesystem::path& read_path() const { return held ? held->held_path() : path; }
    std::filesystem::path path;
    PendingFile* held = nullptr;
};

// The same archive with its payload given as pieces laid end to end, written as they are without
// building an image. Returns the SHA-256 (lower-case hex) of the archive file as written.
std::string write_container_pieces(const ArchiveDestination& archive, ByteView manifest_bytes,
                                   std::span<const ByteView> payload_pieces, const std::string& sha256_original_hex,
                                   const std::string& plan_hash_hex, std::uint32_t manifest_flags);

// The archive image write_container would write, without touching the file system.
Bytes build_container_image(ByteView manifest_bytes, ByteView payload_bytes, const std::string& sha256_original_hex,
                            const std::string& plan_hash_hex, std::uint32_t manifest_flags);

// The second name under which older builds kept the old archive while an edit swapped the new one
// in ("<archive>.update.bak"); an interrupted edit of such a build could leave the archive path
// empty with the backup beside it, so readers still point to it.
inline constexpr std::string_view ARCHIVE_BACKUP_SUFFIX = ".update.bak";
// A missing archive whose backup is there: the failure goes on with this, the backup path, the
// second text and the archive path.
inline constexpr std::string_view MSG_ARCHIVE_LEFT_AS_BACKUP = "; an interrupted edit left the previous archive at ";
inline constexpr std::string_view MSG_ARCHIVE_BACKUP_RESTORE = ": rename it back to ";

// The archive's own text with ARCHIVE_BACKUP_SUFFIX.
std::filesystem::path archive_backup_path(const std::filesystem::path& archive);
// When nothing is at the archive path (links followed) but its backup is a file, the note the
// failure goes on with; otherwise "".
std::string archive_backup_note(const std::filesystem::path& archive_path);

// Reads the whole file and validates it; timing phases are added when a record is given. A
// missing archive with its backup beside it fails with "cannot open file: " + path and the note.
// The path is resolved by the shared-folder rules (platform/safe_reads): a link another user put
// in a sticky folder on its way fails with that rule's refusal (class 3) naming the link.
// How a bundle manifest is held once read. Every check runs either way, in the same order, with
// the same failures; readers that walk the file table once (the list report) and whole restores
// (extract, verify) take the tables, a tenth the memory. Other manifests are read as documents.
enum class ManifestForm { document, bundle_tables };

LoadedArchive read_archive_timed(const std::filesystem::path& archive_path, DecodeTiming* timing = nullptr,
                                 ManifestForm form = ManifestForm::document);
LoadedArchive read_archive(const std::filesystem::path& archive_path);
// The same for an archive in a file already open for reading (one a writer or a lock holds),
// mapped through its descriptor, never reached by a name; `archive_path` names it in every message.
LoadedArchive read_archive_held(int fd, const std::filesystem::path& archive_path, DecodeTiming* timing = nullptr,
                                ManifestForm form = ManifestForm::document);
// The archive written at a destination, read back: through the descriptor of the file the writer
// holds (named `shown` in every message), or for a path written by name, as read_archive_timed
// reads a user's path.
LoadedArchive read_written_archive(const ArchiveDestination& destination, const std::filesystem::path& shown,
                                   DecodeTiming* timing = nullptr, ManifestForm form = ManifestForm::document);

// Validates an archive image already in memory (the part of the reader after the file read).
LoadedArchive read_archive_image(ByteView image, DecodeTiming* timing = nullptr);

// Called between the digest of a mapped manifest and its parse; only tests set it, to rewrite the
// archive in that window.
using ManifestParseHook = void (*)();
void set_manifest_parse_hook(ManifestParseHook hook);

// Writes a flags-0 archive whose manifest is the serialised document and whose payload is the
// loaded archive's; header digests come from the document. Returns the output path.
std::filesystem::path reseal_archive_with_json_manifest(const LoadedArchive& archive,
                                                        const std::filesystem::path& output_path, const Json& manifest);

}  // namespace vurn
