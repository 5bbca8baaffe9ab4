// The small-file-bundle packer behind every pack-folder profile, the update engine's repacks and
// most packing studies: routes each file, gathers small files into bundle streams, gives every
// other file a stream of its own, encodes the payload and writes the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/payload_methods.hpp"
#include "format/timing.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {

// Route and reason texts the packer sets itself (outside auto-mixed mode).
inline constexpr std::string_view ROUTE_SMALL_FILE_BUNDLE = "small_file_bundle";
inline constexpr std::string_view REASON_P7B_SMALL_FILE_THRESHOLD = "p7b_small_file_threshold";
inline constexpr std::string_view ROUTE_SMALL_FILE_PASSTHROUGH = "small_file_passthrough";
inline constexpr std::string_view ROUTE_NEGATIVE_PASSTHROUGH = "negative_passthrough";

inline constexpr std::string_view SCOPE_KEY_BUNDLE_PREFIX = "small_file_bundle:";
inline constexpr std::string_view SCOPE_KEY_PASSTHROUGH_PREFIX = "file_passthrough:";
// Characters of the group key's digest that end a bundle stream's scope key.
inline constexpr std::size_t SCOPE_KEY_HASH_CHARS = 12;

// A size sum of the pack left the 64-bit range; no dataset held in memory can get there.
inline constexpr std::string_view MSG_PACK_SIZE_OVERFLOW = "bundle pack size overflow";

// One input file as the packer routed it.
struct RoutedFile {
    std::uint64_t index = 0;  // position in path-hash order: the manifest's file id
    std::string path;         // relative, "/" separators
    std::string path_hash;    // sha256_hex_string(path)
    std::string folder;       // parent_folder_of(path), "." at the top level
    std::string extension;    // lower_extension(path)
    std::string content_family;
    std::string route;   // the family that routed the file
    std::string reason;  // why it was routed so
    std::string method;  // auto-mixed only: the method the family decision names
    // The file's bytes, a view into the pack's own dataset map. The packer drops the bytes once
    // the file's stream is encoded and empties the view then; `size` keeps the byte count.
    ByteView data;
    std::uint64_t size = 0;
    std::string data_sha256;
    bool bundle_eligible = false;
    bool negative_guarded = false;  // is_negative_guarded(path, bytes), taken once while routing
};

// One payload stream: a bundle of two or more files or one file passed through alone.
struct BundleStream {
    std::uint64_t index = 0;  // position in stream order = payload stream id = bundle id
    std::string scope_key;
    std::string folder;     // of the first member
    std::string extension;  // of the first member
    std::string route;
    // Member files as RoutedFile indexes, in the order of their bytes inside the stream, and the
    // offset of each member's first byte inside the decoded stream (same positions).
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> member_offsets;
    // The chosen encoding. Its `bytes` move into the pack's payload once the stream is encoded;
    // `encoded_size` keeps their length.
    EncodedPayload payload;
    std::uint64_t encoded_size = 0;
    bool is_bundle = false;
};

struct PackResult {
    std::filesystem::path archive_path;  // as the caller gave it
    std::string decoded_sha256;          // dataset digest of the input
    std::string semantic_plan_hash;      // SHA-256 of the plan text
    std::string container_bytes_hash;    // SHA-256 of the archive file as read back
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t small_file_threshold = 0;
    std::uint64_t bundle_input_bytes = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t archive_bytes = 0;  // from the file system
    std::uint64_t bundle_count = 0;   // every payload stream, passthrough streams included
    std::uint64_t bundle_file_count = 0;
    std::map<std::string, std::uint32_t> method_counts;  // method name -> streams
    double pack_ms = 0;    // from the caller's start time, self-check included
    double decode_ms = 0;  // the self-check restore; 0 without it
    bool decoded_ok = false;
    bool negative_clean = true;
    // Auto-mixed packs only: every file as routed (bytes gone), in path-hash order, so that the
    // plan report can be made without reading the folder again.
    std::vector<RoutedFile> routed_files;
};

// Packs the entries (moved in: the packer frees each file's bytes once they are encoded) into a
// bundle archive at archive_path. With verify the written archive is restored, with writing,
// into its verification folder (p7b_verify_folder). The archive bytes depend only on the set of
// (path, bytes) pairs and the options, never on the order of the entries.
// An edit hands in the temporary file it holds as the destination; verify is for user paths only.
PackResult pack_p7b_archive(std::vector<DatasetEntry> entries, const ArchiveDestination& archive,
                            const BundleOptions& options, bool verify, PackTiming* timing,
                            MonotonicClock::time_point start);

// Walks the folder under the schedule's order key, then packs it; pack_ms counts the walk.
PackResult pack_p7b_archive_scheduled(const std::filesystem::path& dataset_root, const ArchiveDestination& archive,
                                      const BundleOptions& options, std::string_view order_key, bool verify,
                                      PackTiming* timing);

// The auto-mixed plan report of the folder an auto-mixed pack (threshold AUTO_MIXED_THRESHOLD)
// has just routed: the routing made every decision the plan reports, so the folder is not read
// again. Equal to build_auto_mixed_plan of the same folder.
AutoMixedPlan auto_mixed_plan_of_pack(const PackResult& result);

// ---- the orders and keys of a pack
// Ascending by path_hash, then by path (byte strings).
void sort_routed_files_by_path_hash(std::vector<RoutedFile>& files);
// Ascending by sha256_hex_string(scope_key), then by scope_key.
void sort_bundle_streams_by_key_hash(std::vector<BundleStream>& streams);
// The key under which a bundle-eligible file is grouped with others.
std::string bundle_group_key(const RoutedFile& file, const BundleOptions& options);

}  // namespace vurn
