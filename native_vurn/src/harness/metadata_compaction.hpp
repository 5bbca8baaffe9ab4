// What the path, file and offset tables of a bundle manifest would weigh in a compacted encoding
// (a string table of distinct folders, extensions and name stems, fixed-size file rows, per-stream
// delta-coded offsets), and the negative guard that every file of an archive sits in a store-like
// family. Both read the manifest only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "harness/size_attribution.hpp"

namespace vurn {

// The fixed part of one compact file row.
inline constexpr std::uint64_t FILE_ROW_FIXED_BYTES = 35;

struct MetadataCompactionEstimate {
    std::uint64_t path_table_bytes_after = 0;    // string table, capped by the attributed path table
    std::uint64_t file_table_bytes_after = 0;    // compact rows, capped by the attributed file table
    std::uint64_t offset_table_bytes_after = 0;  // delta offsets, capped by the attributed offset table
    std::uint64_t archive_bytes_after = 0;
    std::uint64_t bytes_saved_estimate = 0;  // attributed tables minus the uncapped estimate, floored at 0
};

// The set stored as a count followed by length-prefixed texts.
std::uint64_t serialized_string_set_size(const std::set<std::string>& texts);

// The name stem the string table stores: the file name with trailing digits removed, then cut
// before its last "."; the whole file name when that leaves nothing ("module12.js" -> "module12").
std::string file_name_stem(std::string_view path);

MetadataCompactionEstimate estimate_metadata_compaction(const Json& manifest,
                                                        const ArchiveSizeAttribution& attribution);

// True when the family or class name contains "store", "entropy" or "compressed" (case-sensitive):
// the families that keep random and precompressed files as they are.
bool is_store_class_name(std::string_view name);

// True when every file's selected family (else content family, else "unknown") contains "store",
// "entropy" or "compressed"; true for an empty file table.
bool all_files_store_class(const Json& manifest);
// The number of file entries whose family, taken the same way, is store-like.
std::uint64_t count_store_class_files(const Json& manifest);

}  // namespace vurn
