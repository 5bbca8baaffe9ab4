// Metadata-layout module: file rows from a manifest, deep repetition statistics and the layout
// simulator. Everything here reads values and returns values; nothing is written or packed.
#include "vurn/metadata_layout.hpp"

#include <algorithm>
#include <utility>

#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "harness/manifest_values.hpp"
#include "planner/content_families.hpp"

namespace vurn {
namespace {

// Compares against the range directly rather than calling std::isdigit, which depends on the
// locale and is undefined for negative char values such as the bytes of a UTF-8 name.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Saturating, so hostile base sizes cannot wrap a total below its parts.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Stops at 0 because the operands are unsigned: 3 minus 5 would otherwise wrap to a huge size.
std::uint64_t floor_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- file rows

std::vector<MetadataFileRow> collect_metadata_file_rows(const Json& manifest) {
    // Rows come out in the order of the manifest's file table, one per entry.
    const JsonArray& file_table = json_as_array(json_at(manifest, manifest_key::file_table));
    std::vector<MetadataFileRow> rows;
    rows.reserve(file_table.size());
    // Built once from the whole manifest before the loop, then asked for each entry.
    StreamMethodLookup methods(manifest);
    for (const Json& entry : file_table) {
        MetadataFileRow row;
        row.canonical_path = json_as_string(json_at(entry, manifest_key::canonical_path));
        row.parent_dir = parent_folder_of(row.canonical_path);
        // Either separator ends the folder part, so "a\b/c.txt" gives "c.txt". A path with no
        // separator is its own file name.
        const std::size_t slash = row.canonical_path.find_last_of("/\\");
        row.file_name = slash == std::string::npos ? row.canonical_path : row.canonical_path.substr(slash + 1);
        row.extension = lower_extension(row.canonical_path);
        row.family = file_entry_family(entry);
        row.method = methods.method_of(entry);
        // The presence of the stream id key, not its value, marks a bundled file, so a stream id
        // of 0 still counts as bundled. The same flag decides below whether the id is read at all.
        const bool in_bundle = json_contains(entry, manifest_key::bundle_payload_stream_id);
        row.restore_mode = std::string(in_bundle ? RESTORE_MODE_BUNDLE_SLICE : RESTORE_MODE_CHUNKS);
        row.selection_reason = metadata_flag_or(entry, manifest_key::selection_reason, "");
        row.original_file_size = manifest_u64(entry, manifest_key::original_file_size);
        if (in_bundle) row.bundle_payload_stream_id = manifest_u64(entry, manifest_key::bundle_payload_stream_id);
        // An entry without an offset gets 0, so it still takes part in the offset statistics
        // later.
        row.bundle_offset = manifest_u64_or(entry, manifest_key::bundle_offset, 0);
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- deep statistics

std::string file_name_template(std::string_view file_name) {
    // Drops the last extension, then any trailing digits, so numbered siblings fall together:
    // "img_0042.png" and "img_7.png" both give "img_". Only the last dot counts, so "a.tar.gz"
    // gives "a.tar".
    std::string_view stem = file_name;
    if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    while (!stem.empty() && is_ascii_digit(stem.back())) stem.remove_suffix(1);
    // Names that reduce to nothing, such as "001.bin" or ".profile", share the one template "_".
    return stem.empty() ? std::string("_") : std::string(stem);
}

// Returns the upper bound of the class, and the bounds are inclusive: 0 and 64 give 64, 65 gives
// 256, 4096 gives 4096. Whatever is larger than 4096 gives 65536, even a file bigger than that, so
// the result is a label and not a limit on the size.
std::uint64_t metadata_size_class(std::uint64_t original_file_size) {
    for (const std::uint64_t bound : {64ULL, 256ULL, 1024ULL, 4096ULL}) {
        if (original_file_size <= bound) return bound;
    }
    return 65536;
}

// The first use of a key is paid for and each further use saves one unit. With counts {a: 3, b: 1}
// and unit 2 the result is 2 * (3 - 1) = 4; b adds nothing.
std::uint64_t sum_repeat_savings(const std::map<std::string, std::uint64_t>& counts, std::uint64_t unit) {
    std::uint64_t total = 0;
    for (const auto& [key, n] : counts) {
        if (n > 1) total += unit * (n - 1);
    }
    return total;
}

// Same rule as sum_repeat_savings for numeric keys. The size class only separates the groups; its
// value does not enter the sum.
std::uint64_t sum_size_class_repeat_savings(const std::map<std::uint64_t, std::uint64_t>& counts,
                                            std::uint64_t unit) {
    std::uint64_t total = 0;
    for (const auto& [size_class, n] : counts) {
        if (n > 1) total += unit * (n - 1);
    }
    return total;
}

// Works in two passes over the rows, because whether a folder or extension repeats is known only
// once all rows are counted. The estimates after that are built from the byte counts, so their
// order matters. stream_count comes from the caller and is not checked against the stream ids in
// the rows.
DeepMetadataStats attribute_deep_metadata(const std::vector<MetadataFileRow>& rows, std::uint64_t stream_count) {
    DeepMetadataStats stats;
    stats.bundle_count = stream_count;

    std::map<std::string, std::uint64_t> folders;
    std::map<std::string, std::uint64_t> extensions;
    std::map<std::string, std::uint64_t> templates;
    std::map<std::string, std::uint64_t> families;
    std::map<std::string, std::uint64_t> methods;
    std::map<std::string, std::uint64_t> restore_modes;
    std::map<std::uint64_t, std::uint64_t> size_classes;
    std::map<std::uint64_t, std::vector<std::uint64_t>> offsets_by_stream;

    for (const MetadataFileRow& row : rows) {
        stats.total_path_chars += row.canonical_path.size();
        ++folders[row.parent_dir];
        ++extensions[row.extension];
        ++templates[file_name_template(row.file_name)];
        ++families[row.family];
        ++methods[row.method];
        ++restore_modes[row.restore_mode];
        ++size_classes[metadata_size_class(row.original_file_size)];
        // Every row adds an offset, including rows outside a bundle, which go under the id their
        // row was created with.
        offsets_by_stream[row.bundle_payload_stream_id].push_back(row.bundle_offset);
        stats.selection_reason_bytes += row.selection_reason.size();
        // The original size is counted here as part of a three-number segment and again by itself
        // in varint_length_bytes, so the two totals overlap and should not be added together.
        stats.restore_segment_bytes += varint_bytes(row.bundle_payload_stream_id) + varint_bytes(row.bundle_offset) +
                                       varint_bytes(row.original_file_size);
        stats.varint_length_bytes += varint_bytes(row.original_file_size);
    }
    stats.unique_prefix_count = folders.size();

    for (const MetadataFileRow& row : rows) {
        // Here every copy counts, the first one too, unlike in sum_repeat_savings: a 3-byte folder
        // text shared by three rows adds 9, not 6. The lookups cannot fail because the first pass
        // entered each key.
        if (folders.at(row.parent_dir) > 1) stats.repeated_prefix_bytes += row.parent_dir.size();
        if (extensions.at(row.extension) > 1) stats.extension_repetition_bytes += row.extension.size();
    }
    stats.filename_stem_repetition_score = sum_repeat_savings(templates, 2);
    // The byte totals count at half weight, each halved on its own. With a stem score of 4, 13
    // extension bytes and 9 prefix bytes this gives 4 + 6 + 4 = 14.
    stats.estimated_prefix_dict_savings = stats.filename_stem_repetition_score +
                                          stats.extension_repetition_bytes / 2 + stats.repeated_prefix_bytes / 2;

    stats.repeated_family_id_bytes = sum_repeat_savings(families, 1);
    stats.repeated_method_id_bytes = sum_repeat_savings(methods, 1);
    stats.repeated_restore_mode_bytes = sum_repeat_savings(restore_modes, 1);
    stats.repeated_size_class_bytes = sum_size_class_repeat_savings(size_classes, 1);
    // The four counts are added before the single halving, so odd parts are not rounded away one
    // by one: 3 + 3 + 3 + 2 = 11 gives 5.
    stats.estimated_row_template_savings = (stats.repeated_family_id_bytes + stats.repeated_method_id_bytes +
                                            stats.repeated_restore_mode_bytes + stats.repeated_size_class_bytes) /
                                           2;

    for (auto& [stream_id, offsets] : offsets_by_stream) {
        // Sorting keeps offset - previous from wrapping, since both are unsigned. Offsets 350, 0,
        // 100 become the deltas 0, 100, 250, and a duplicate offset gives a delta of 0.
        std::sort(offsets.begin(), offsets.end());
        // Starts again at 0 for each stream, so the first offset of a stream is measured whole.
        std::uint64_t previous = 0;
        for (const std::uint64_t offset : offsets) {
            stats.monotonic_offset_delta_bytes += varint_bytes(offset - previous);
            previous = offset;
        }
    }

    // Same value as repeated_size_class_bytes, so repeated size classes feed both the row template
    // estimate and the offset table estimate.
    stats.repeated_small_length_bucket_bytes = sum_size_class_repeat_savings(size_classes, 1);
    const std::uint64_t row_count = rows.size();
    stats.estimated_offset_table_savings = stats.repeated_small_length_bucket_bytes / 2;
    if (row_count > stats.monotonic_offset_delta_bytes) {
        stats.estimated_offset_table_savings += (row_count - stats.monotonic_offset_delta_bytes) / 2;
    }

    // Eight bytes per stream. The limit is tested by division before the multiplication, so a huge
    // count gives UINT64_MAX instead of wrapping.
    stats.bundle_header_bytes = stream_count > UINT64_MAX / 8 ? UINT64_MAX : 8 * stream_count;
    // One byte per distinct method and four per distinct family: 3 methods and 5 families give 23.
    stats.family_table_bytes = methods.size() + 4 * families.size();

    // Visited in byte order of the names; only a strictly larger value takes over.
    for (const MetadataPotential& candidate : metadata_potentials(stats)) {
        if (candidate.bytes > stats.largest_potential_component_bytes) {
            stats.largest_potential_component = std::string(candidate.name);
            stats.largest_potential_component_bytes = candidate.bytes;
        }
    }
    return stats;
}

// Reads finished estimates only, so attribute_deep_metadata calls it after filling them in.
std::array<MetadataPotential, METADATA_POTENTIAL_COUNT> metadata_potentials(const DeepMetadataStats& stats) {
    // The entries stand in byte order of their names. The search for the largest one relies on
    // this: on a tie the earlier name wins.
    return {{
        {"bundle_header", stats.bundle_header_bytes / 4},
        {"file_row_template", stats.estimated_row_template_savings},
        {"offset_layout", stats.estimated_offset_table_savings},
        {"path_prefix", stats.estimated_prefix_dict_savings},
        {"selection_reason", stats.selection_reason_bytes / 2},
    }};
}

// ---- layout simulator

LayoutScenario make_layout_scenario(const LayoutBaseSizes& base, std::string_view layout_name,
                                    const LayoutSavings& savings, std::string_view implementation_risk,
                                    std::string_view reader_complexity) {
    // Each saving is capped at the size of its own table, so a saving of 500 on a 300-byte table
    // counts as 300. The table estimates below stop at 0 in the same way, which keeps the total
    // equal to the sum of their reductions.
    std::uint64_t total = std::min(savings.path, base.path_table_bytes);
    total = add_saturating(total, std::min(savings.file_row, base.file_table_bytes));
    total = add_saturating(total, std::min(savings.offset, base.offset_table_bytes));
    total = add_saturating(total, std::min(savings.family, base.family_table_bytes));
    total = add_saturating(total, std::min(savings.bundle_header, base.bundle_header_bytes));

    LayoutScenario scenario;
    scenario.layout_name = std::string(layout_name);
    scenario.estimated_path_table_bytes = floor_difference(base.path_table_bytes, savings.path);
    scenario.estimated_file_table_bytes = floor_difference(base.file_table_bytes, savings.file_row);
    scenario.estimated_offset_table_bytes = floor_difference(base.offset_table_bytes, savings.offset);
    scenario.estimated_family_table_bytes = floor_difference(base.family_table_bytes, savings.family);
    scenario.estimated_bundle_header_bytes = floor_difference(base.bundle_header_bytes, savings.bundle_header);
    // A total that reaches the manifest or the archive leaves that size as it was, not 0.
    scenario.estimated_manifest_bytes = total < base.manifest_bytes ? base.manifest_bytes - total : base.manifest_bytes;
    scenario.estimated_archive_bytes =
        total < base.p9_v3_archive_bytes ? base.p9_v3_archive_bytes - total : base.p9_v3_archive_bytes;
    // With a v3 archive of 1000 and a total of 300 the estimate is 700 and the saving 300. Against
    // a v4 archive of 650 the same estimate saves 0, as a layout that comes out larger is not
    // shown as a loss.
    scenario.estimated_savings_vs_p9_v3 = floor_difference(base.p9_v3_archive_bytes, scenario.estimated_archive_bytes);
    scenario.estimated_savings_vs_p9_v4 = floor_difference(base.p9_v4_archive_bytes, scenario.estimated_archive_bytes);
    scenario.implementation_risk = std::string(implementation_risk);
    scenario.reader_complexity = std::string(reader_complexity);
    // Only a high reader complexity raises this, and then to medium; a medium one still gives low.
    scenario.extract_file_risk = std::string(reader_complexity == LAYOUT_RISK_HIGH ? LAYOUT_RISK_MEDIUM : LAYOUT_RISK_LOW);
    scenario.path_safety_risk = std::string(LAYOUT_RISK_LOW);
    scenario.backward_compatibility_risk =
        std::string(implementation_risk == LAYOUT_RISK_HIGH ? LAYOUT_RISK_MEDIUM : LAYOUT_RISK_LOW);
    return scenario;
}

std::vector<LayoutScenario> simulate_metadata_layouts(const DeepMetadataStats& stats, const LayoutBaseSizes& base) {
    const std::uint64_t p = stats.estimated_prefix_dict_savings;
    const std::uint64_t r = stats.estimated_row_template_savings;
    const std::uint64_t o = stats.estimated_offset_table_savings;
    // Unlike the three estimates above, this and the next value are full table sizes, which is why
    // the layouts use only a half or a quarter of them.
    const std::uint64_t f = stats.family_table_bytes;
    const std::uint64_t b = stats.bundle_header_bytes;
    struct Layout {
        LayoutSavings savings;
        std::string_view risk;  // both the implementation risk and the reader complexity
    };
    // Row i belongs to LAYOUT_NAMES[i], and the braces fill LayoutSavings by position. Moving a
    // row or a field changes the meaning without an error. The first row saves nothing and so
    // shows the base sizes.
    const Layout layouts[] = {
        {{0, 0, 0, 0, 0}, LAYOUT_RISK_LOW},
        {{0, r / 2, o / 4, 0, 0}, LAYOUT_RISK_LOW},
        {{p, 0, 0, 0, 0}, LAYOUT_RISK_LOW},
        {{p, 0, o, 0, 0}, LAYOUT_RISK_MEDIUM},
        {{p, r, 0, f / 4, 0}, LAYOUT_RISK_MEDIUM},
        {{0, 0, o, 0, b / 4}, LAYOUT_RISK_LOW},
        {{p, r, o, f / 2, b / 2}, LAYOUT_RISK_HIGH},
        {{p / 2, r / 2, o / 2, f / 4, b / 4}, LAYOUT_RISK_MEDIUM},
    };
    // Compares the number of rows with the number of names only; their order has to be kept by
    // hand.
    static_assert(sizeof(layouts) / sizeof(layouts[0]) == LAYOUT_NAMES.size());
    std::vector<LayoutScenario> scenarios;
    scenarios.reserve(LAYOUT_NAMES.size());
    for (std::size_t i = 0; i < LAYOUT_NAMES.size(); ++i) {
        scenarios.push_back(make_layout_scenario(base, LAYOUT_NAMES[i], layouts[i].savings, layouts[i].risk,
                                                 layouts[i].risk));
    }
    return scenarios;
}

}  // namespace vurn
