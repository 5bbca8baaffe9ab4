// The metadata-layout module: how much of a bundle manifest other metadata layouts could save.
// A manifest's file table becomes flat file rows; the rows give deep repetition statistics; the
// statistics and eight measured sizes give the estimates of eight candidate layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.hpp"

namespace vurn {

// One manifest file entry flattened, every text and number the statistics count already derived.
struct MetadataFileRow {
    std::string canonical_path;
    std::string parent_dir;        // text before the last "/", "." at the top level
    std::string file_name;         // text after the last "/" or "\"
    std::string extension;         // from the last "." of the whole path, lower-cased; "" without one
    std::string family;            // selected family, else content family, else "unknown"
    std::string method;            // the stream's method, "chunked" or "unknown"
    std::string restore_mode;      // RESTORE_MODE_BUNDLE_SLICE or RESTORE_MODE_CHUNKS
    std::string selection_reason;  // "" when the entry records none
    std::uint64_t original_file_size = 0;
    std::uint64_t bundle_payload_stream_id = 0;  // 0 without the key
    std::uint64_t bundle_offset = 0;             // 0 without the key
};

inline constexpr std::string_view RESTORE_MODE_BUNDLE_SLICE = "bundle_stream_slice";
inline constexpr std::string_view RESTORE_MODE_CHUNKS = "chunk_sequence";

// One row per entry of the manifest's "file_table", in table order. Numbers must be whole,
// non-negative and below 2^64 (else the corrupt manifest number failure).
std::vector<MetadataFileRow> collect_metadata_file_rows(const Json& manifest);

struct DeepMetadataStats {
    std::uint64_t total_path_chars = 0;
    std::uint64_t unique_prefix_count = 0;
    std::uint64_t repeated_prefix_bytes = 0;
    std::uint64_t extension_repetition_bytes = 0;
    std::uint64_t filename_stem_repetition_score = 0;
    std::uint64_t estimated_prefix_dict_savings = 0;
    std::uint64_t repeated_family_id_bytes = 0;
    std::uint64_t repeated_method_id_bytes = 0;
    std::uint64_t repeated_restore_mode_bytes = 0;
    std::uint64_t repeated_size_class_bytes = 0;
    std::uint64_t estimated_row_template_savings = 0;
    std::uint64_t monotonic_offset_delta_bytes = 0;
    std::uint64_t varint_length_bytes = 0;
    std::uint64_t repeated_small_length_bucket_bytes = 0;
    std::uint64_t estimated_offset_table_savings = 0;
    std::uint64_t bundle_count = 0;
    std::uint64_t bundle_header_bytes = 0;
    std::uint64_t family_table_bytes = 0;
    std::uint64_t restore_segment_bytes = 0;
    std::uint64_t selection_reason_bytes = 0;
    std::uint64_t largest_potential_component_bytes = 0;
    std::string largest_potential_component;  // "" when no candidate is above 0
};

// The repetition statistics of one archive's rows; stream_count is its payload stream count.
DeepMetadataStats attribute_deep_metadata(const std::vector<MetadataFileRow>& rows, std::uint64_t stream_count);

// What a redesign of one metadata component could win, by the component's name.
struct MetadataPotential {
    std::string_view name;
    std::uint64_t bytes = 0;
};
inline constexpr std::size_t METADATA_POTENTIAL_COUNT = 5;
// The five candidates of largest_potential_component in byte order of their names: bundle_header
// (a quarter of the bundle headers), file_row_template, offset_layout, path_prefix (the three
// estimated savings) and selection_reason (half the selection-reason bytes).
std::array<MetadataPotential, METADATA_POTENTIAL_COUNT> metadata_potentials(const DeepMetadataStats& stats);

// The name template: the text before the last ".", trailing digits removed, "_" when nothing is
// left ("module12.js" -> "module", "2024" -> "_"). Compare file_name_stem, which strips digits first.
std::string file_name_template(std::string_view file_name);

// 64, 256, 1024, 4096, or 65536 for every larger size.
std::uint64_t metadata_size_class(std::uint64_t original_file_size);

// Sum of unit * (n - 1) over the keys counted n > 1 times.
std::uint64_t sum_repeat_savings(const std::map<std::string, std::uint64_t>& counts, std::uint64_t unit);
std::uint64_t sum_size_class_repeat_savings(const std::map<std::uint64_t, std::uint64_t>& counts, std::uint64_t unit);

inline constexpr std::string_view LAYOUT_RISK_LOW = "low";
inline constexpr std::string_view LAYOUT_RISK_MEDIUM = "medium";
inline constexpr std::string_view LAYOUT_RISK_HIGH = "high";

struct LayoutScenario {
    std::string layout_name;
    std::uint64_t estimated_archive_bytes = 0;
    std::uint64_t estimated_manifest_bytes = 0;
    std::uint64_t estimated_path_table_bytes = 0;
    std::uint64_t estimated_file_table_bytes = 0;
    std::uint64_t estimated_offset_table_bytes = 0;
    std::uint64_t estimated_family_table_bytes = 0;
    std::uint64_t estimated_bundle_header_bytes = 0;
    std::uint64_t estimated_savings_vs_p9_v3 = 0;
    std::uint64_t estimated_savings_vs_p9_v4 = 0;
    std::string implementation_risk = std::string(LAYOUT_RISK_LOW);
    std::string reader_complexity = std::string(LAYOUT_RISK_LOW);
    std::string extract_file_risk = std::string(LAYOUT_RISK_LOW);
    std::string path_safety_risk = std::string(LAYOUT_RISK_LOW);
    std::string backward_compatibility_risk = std::string(LAYOUT_RISK_LOW);
};

// The eight measured sizes one simulation is set against, in the order the callers pass them.
struct LayoutBaseSizes {
    std::uint64_t p9_v3_archive_bytes = 0;
    std::uint64_t p9_v4_archive_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t file_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
    std::uint64_t family_table_bytes = 0;
    std::uint64_t bundle_header_bytes = 0;
};

// The savings a layout claims per table, each capped at its table.
struct LayoutSavings {
    std::uint64_t path = 0;
    std::uint64_t file_row = 0;
    std::uint64_t offset = 0;
    std::uint64_t family = 0;
    std::uint64_t bundle_header = 0;
};

inline constexpr std::array<std::string_view, 8> LAYOUT_NAMES = {
    "current_p9_v3",
    "p9_v4_file_row_compaction",
    "p9_v5_prefix_dict_sim",
    "p9_v5_prefix_dict_plus_offset_delta_sim",
    "p9_v5_prefix_dict_plus_file_row_templates_sim",
    "p7b_v3_bundle_offset_table_sim",
    "p9_v5_aggressive_sim",
    "guarded_store_minimal_metadata_sim",
};

LayoutScenario make_layout_scenario(const LayoutBaseSizes& base, std::string_view layout_name,
                                    const LayoutSavings& savings, std::string_view implementation_risk,
                                    std::string_view reader_complexity);

// The eight layouts in the order of LAYOUT_NAMES.
std::vector<LayoutScenario> simulate_metadata_layouts(const DeepMetadataStats& stats, const LayoutBaseSizes& base);

}  // namespace vurn
