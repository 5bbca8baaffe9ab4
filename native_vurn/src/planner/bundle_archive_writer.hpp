// The last stretch of a bundle pack: string table and table-size counts, the bundle manifest with
// its payload-offset rounds, the container, the archive digest, the self-check restore into the
// verification folder, the negative-guard check and the closing timing totals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/bundle_manifest_writer.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/timing.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

// The self-check restores into <base>/p7b_vd/<first 16 hex of the archive path's digest>.
inline constexpr std::string_view VERIFY_FOLDER_NAME = "p7b_vd";
inline constexpr std::size_t VERIFY_FOLDER_HASH_CHARS = 16;

// Bytes of a file record that the table-size counts take as fixed: the 32-byte digest plus the
// fixed fields of each record layout.
inline constexpr std::uint64_t P7B_COMPACT_ROW_FIXED_BYTES = 35;
inline constexpr std::uint64_t P7B_PLAIN_ROW_FIXED_BYTES = 32;
inline constexpr std::uint64_t P7B_RAW64_OFFSET_BYTES = 8;

struct P7BStringTable {
    std::vector<std::string> strings;  // distinct texts, ascending byte order
    P7BTextMap index;                  // text -> position
};

struct P7BTableSizes {
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
};

// Folder and name texts of a file as the string table and the manifest carry them: with the path
// string table the parent folder and the part after the last "/", without it "." and the path.
std::string_view p7b_folder_text(std::string_view folder, const BundleOptions& options);
std::string_view p7b_name_text(std::string_view path, const BundleOptions& options);

P7BStringTable build_p7b_string_table(std::span<const RoutedFile> files, std::span<const BundleStream> streams,
                                      const BundleOptions& options);

// `files` in index order; each file's offset is looked up in its stream's member offsets.
P7BTableSizes count_p7b_table_sizes(const P7BStringTable& table, std::span<const RoutedFile> files,
                                    std::span<const BundleStream> streams, const BundleOptions& options);

// The writer's input: files in index order, streams in stream order.
P7BManifestInput assemble_p7b_manifest_input(const BundleOptions& options, const std::string& dataset_sha256,
                                             const std::string& plan_hash, const P7BTableSizes& sizes,
                                             P7BStringTable table, std::span<const RoutedFile> files,
                                             std::span<const BundleStream> streams);

// Writes the manifest at offset 0, then at 125 + the length in hand until two lengths agree (at
// most MANIFEST_OFFSET_MAX_ROUNDS rewrites); a manifest that never settles is kept as last written.
Bytes write_p7b_manifest_with_offsets(const P7BManifestInput& input);

// <base>/p7b_vd/<16 hex>, base being two folder levels above the archive's folder (fewer when the
// path has fewer), but never the file-system root itself: where the climb would end there, the
// archive's own folder is the base. The hash is over the path as given, "\" read as "/".
std::filesystem::path p7b_verify_folder(const std::filesystem::path& archive_path);

// Restores the archive written at `archive` (read back as read_written_archive reads it, named by
// its read_path) into a folder of this run's own beside p7b_verify_folder(`named_by`)
// (PrivateFolder: "<16 hex>_<16 hex>", mode 0700), and when the restored digest is `expected`, puts
// it at p7b_verify_folder(`named_by`) in place of the copy an earlier check left there; a copy that
// does not match goes. Returns the restore's elapsed milliseconds. The folder p7b_vd is made 0700
// when missing and must be a folder of this user's, never a link (else MSG_UNSAFE_VERIFY_FOLDER);
// the copy goes nowhere else, so it is always where it is looked for.
double restore_into_p7b_verify_folder(const std::filesystem::path& named_by, const ArchiveDestination& archive,
                                      const std::string& expected, std::string* dataset_sha);

// True when every negative-guarded file lies alone in a passthrough stream stored with STORE.
bool p7b_negative_clean(std::span<const RoutedFile> files, std::span<const BundleStream> streams);

// Steps after the payload: string table, counts, manifest, container (written through a temporary
// file, so a failure leaves no partial archive), archive digest, self-check when verify is set,
// negative_clean and the timing totals. Fills the matching fields of `result`. The payload is
// given as the streams' encoded bytes in stream order, written one after the other and released
// once the container is written.
void write_p7b_archive(const ArchiveDestination& archive, const BundleOptions& options,
                       std::span<const RoutedFile> files, std::span<const BundleStream> streams,
                       std::vector<Bytes> payload,
                       bool verify, PackTiming* timing, MonotonicClock::time_point start, PackResult& result);

}  // namespace vurn
