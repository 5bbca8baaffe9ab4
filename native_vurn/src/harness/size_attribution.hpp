// Splits the bytes of one archive file into payload, estimated manifest tables, the fixed
// container overhead and the manifest bytes no table claims, and proves that the parts add up to
// the file on disk. Only the three totals are exact; the tables are estimates capped at the
// manifest, and what they leave over is reported openly as unknown_or_unattributed_bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/container.hpp"
#include "format/json.hpp"

namespace vurn {

// The 125-byte container header plus the 103-byte footer.
inline constexpr std::uint64_t CONTAINER_OVERHEAD_ATTRIBUTED_BYTES = 228;
// Per-file estimates of manifests that store no table sizes of their own (JSON and compact).
inline constexpr std::uint64_t PATH_ESTIMATE_BYTES_PER_FILE = 16;
inline constexpr std::uint64_t FILE_ROW_ESTIMATE_BYTES_PER_FILE = 48;
inline constexpr std::uint64_t BUNDLE_HEADER_BYTES_PER_ENTRY = 24;
inline constexpr std::uint64_t CHECKPOINT_HEADER_BYTES_PER_ENTRY = 12;
inline constexpr std::uint64_t METHOD_METADATA_BYTES_PER_STREAM = 42;

struct ArchiveSizeAttribution {
    std::string profile_name;  // the caller's label (case or corpus name)
    std::filesystem::path archive_path;
    std::uint64_t manifest_version = 0;  // "version", 0 when absent
    std::string selected_profile;        // get_manifest_profile_name
    std::uint64_t total_input_bytes = 0;
    std::uint64_t total_archive_bytes = 0;  // the file's size on disk when attributed
    std::uint64_t payload_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::uint64_t family_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
    std::uint64_t bundle_header_bytes = 0;
    std::uint64_t method_metadata_bytes = 0;
    std::uint64_t checksum_footer_bytes = 0;    // always CONTAINER_OVERHEAD_ATTRIBUTED_BYTES once attributed
    std::uint64_t alignment_padding_bytes = 0;  // the container has none
    std::uint64_t unknown_or_unattributed_bytes = 0;
    std::uint64_t attributed_bytes_total = 0;
    std::int64_t attribution_error_bytes = 0;  // total_archive_bytes - attributed_bytes_total
};

// The component names the rankings use, in byte order; alignment padding has none.
inline constexpr std::array<std::string_view, 9> SIZE_COMPONENT_NAMES = {
    "bundle_header", "checksum_footer", "family_table",    "file_table",             "method_metadata",
    "offset_table",  "path_table",      "payload",         "unknown_or_unattributed",
};

// "selected_profile" when the manifest has it, else "variant", else "unknown".
std::string get_manifest_profile_name(const Json& manifest);

// The attribution of an archive already read from archive_path; the file is asked for its size
// now, so bytes appended after the read show as attribution_error_bytes.
ArchiveSizeAttribution attribute_archive_size(const std::string& profile_name,
                                              const std::filesystem::path& archive_path, const LoadedArchive& archive);
// The same for an archive whose file held `file_bytes` when it was read (an image read through a
// descriptor), touching no file.
ArchiveSizeAttribution attribute_archive_size(const std::string& profile_name,
                                              const std::filesystem::path& archive_path, const LoadedArchive& archive,
                                              std::uint64_t file_bytes);

// The same from the manifest, the two section lengths and the file size, touching no file.
ArchiveSizeAttribution attribute_manifest_size(const std::string& profile_name,
                                               const std::filesystem::path& archive_path, const Json& manifest,
                                               std::uint64_t manifest_bytes, std::uint64_t payload_bytes,
                                               std::uint64_t total_archive_bytes);

// The estimated tables as they stand before the cap, in the order the cap gives bytes back.
struct ManifestTableEstimate {
    std::uint64_t method_metadata_bytes = 0;
    std::uint64_t bundle_header_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t family_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
};

// Caps the tables at the manifest: the excess over manifest_bytes is taken back from method,
// bundle, file, path, family and offset tables in that order. Tables that fit are unchanged.
ManifestTableEstimate cap_tables_at_manifest(ManifestTableEstimate tables, std::uint64_t manifest_bytes);

// The component with the most bytes; on equal bytes the name first in byte order.
std::string largest_size_component(const ArchiveSizeAttribution& attribution);
// The field a component name stands for (exact, case-sensitive); 0 for any other name.
std::uint64_t size_component_bytes(const ArchiveSizeAttribution& attribution, std::string_view name);
// Largest first by bytes alone; equal bytes keep their incoming order.
void sort_components_by_bytes(std::vector<std::pair<std::string, std::uint64_t>>& pairs);

}  // namespace vurn
