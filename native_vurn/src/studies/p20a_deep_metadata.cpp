// The deep-metadata attribution study: one row per P20 profile in three matrices, and the
// largest potential summed over all profiles in the summary.
#include "studies/p20a_deep_metadata.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <map>

#include "platform/error.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "platform/report_text.hpp"
#include "studies/p17c_beta_experimental.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The outputs of the index/inspect refactor gate that this study requires.
constexpr std::string_view REQUIRED_P19R_SUMMARY = "native_vurn_p19r_summary.md";
constexpr std::string_view REQUIRED_P19R_MATRIX = "native_vurn_p19r_index_inspect_matrix.csv";

// The columns here and the cells of deep_metadata_row are matched by position alone, 26 of each,
// so a column added, dropped or moved needs the same change in the row.
constexpr std::string_view DEEP_METADATA_HEADER =
    "profile_name,archive_bytes_p9_v3,archive_bytes_p9_v4,manifest_bytes,path_table_bytes,file_table_bytes,"
    "offset_table_bytes,total_path_chars,unique_prefix_count,repeated_prefix_bytes,extension_repetition_bytes,"
    "filename_stem_repetition_score,estimated_prefix_dict_savings,repeated_family_id_bytes,"
    "repeated_method_id_bytes,repeated_restore_mode_bytes,repeated_size_class_bytes,"
    "estimated_row_template_savings,bundle_count,bundle_header_bytes,family_table_bytes,restore_segment_bytes,"
    "selection_reason_bytes,largest_potential_component,largest_potential_component_bytes,notes";
constexpr std::string_view PATH_PREFIX_HEADER =
    "profile_name,total_path_chars,unique_prefix_count,repeated_prefix_bytes,extension_repetition_bytes,"
    "filename_stem_repetition_score,estimated_prefix_dict_savings,notes";
constexpr std::string_view OFFSET_LAYOUT_HEADER =
    "profile_name,monotonic_offset_delta_bytes,varint_length_bytes,repeated_small_length_bucket_bytes,"
    "estimated_offset_table_savings,restore_segment_bytes,notes";

// The table sizes come from the p9-v3 pack result and the redundancy figures from the deep
// statistics of that same archive. The p9-v4 pack contributes just its archive size, so the
// manifest columns must not be read as sizes of the compacted manifest.
std::string deep_metadata_row(const MetadataStudyProfile& p) {
    const DeepMetadataStats& d = p.deep;
    return csv_row({p.id,
                    decimal_text(p.pack_p9_v3.archive_bytes),
                    decimal_text(p.pack_p9_v4.archive_bytes),
                    decimal_text(p.pack_p9_v3.manifest_bytes),
                    decimal_text(p.pack_p9_v3.path_table_bytes),
                    decimal_text(p.pack_p9_v3.file_table_bytes),
                    decimal_text(p.pack_p9_v3.offset_table_bytes),
                    decimal_text(d.total_path_chars),
                    decimal_text(d.unique_prefix_count),
                    decimal_text(d.repeated_prefix_bytes),
                    decimal_text(d.extension_repetition_bytes),
                    decimal_text(d.filename_stem_repetition_score),
                    decimal_text(d.estimated_prefix_dict_savings),
                    decimal_text(d.repeated_family_id_bytes),
                    decimal_text(d.repeated_method_id_bytes),
                    decimal_text(d.repeated_restore_mode_bytes),
                    decimal_text(d.repeated_size_class_bytes),
                    decimal_text(d.estimated_row_template_savings),
                    decimal_text(d.bundle_count),
                    decimal_text(d.bundle_header_bytes),
                    decimal_text(d.family_table_bytes),
                    decimal_text(d.restore_segment_bytes),
                    decimal_text(d.selection_reason_bytes),
                    d.largest_potential_component,
                    decimal_text(d.largest_potential_component_bytes),
                    "p20a_read_only_deep_metadata_attribution"});
}

// Repeats six figures of the deep matrix in a narrower table. Both rows read the same statistics
// object, so the two matrices agree for a profile as long as neither recomputes a value.
std::string path_prefix_row(const MetadataStudyProfile& p) {
    const DeepMetadataStats& d = p.deep;
    return csv_row({p.id, decimal_text(d.total_path_chars), decimal_text(d.unique_prefix_count),
                    decimal_text(d.repeated_prefix_bytes), decimal_text(d.extension_repetition_bytes),
                    decimal_text(d.filename_stem_repetition_score), decimal_text(d.estimated_prefix_dict_savings),
                    "p20a_path_prefix_redundancy"});
}

// Four of these figures, the delta, length, bucket and offset-table savings, appear in no other
// matrix of this study. restore_segment_bytes is also a column of the deep matrix.
std::string offset_layout_row(const MetadataStudyProfile& p) {
    const DeepMetadataStats& d = p.deep;
    return csv_row({p.id, decimal_text(d.monotonic_offset_delta_bytes), decimal_text(d.varint_length_bytes),
                    decimal_text(d.repeated_small_length_bucket_bytes), decimal_text(d.estimated_offset_table_savings),
                    decimal_text(d.restore_segment_bytes), "p20a_offset_layout_redundancy"});
}

// The status is fixed at passed because this text is built after the matrices have been filled.
// P20B hands the resulting summary to has_passed_outputs as its gate, so the status line is more
// than decoration. Apart from the profile count, the largest potential and the matrix paths, the
// wording is constant and does not react to the measurements.
std::string p20a_summary_text(std::size_t profile_count, const AggregatePotential& largest,
                              const std::vector<fs::path>& matrices) {
    std::string text = "# Native VURN P20A Deep Metadata Layout Attribution\n\n";
    text += std::string(STATUS_PASSED) + "\n\n";
    text += "P20A is read-only attribution. It writes no new archive format and changes no default behavior.\n\n";
    text += "## Result\n\n";
    text += "- profiles inspected: `" + decimal_text(profile_count) + "`\n";
    text += "- largest aggregate remaining metadata potential: `" + largest.name + "` (`" +
            decimal_text(largest.bytes) + "` estimated bytes)\n";
    text +=
        "- P17A captured only part of P16A because it compacted file rows conservatively but did not redesign "
        "prefix dictionaries, selection-reason storage, or offset tables deeply.\n\n";
    text += "## Interpretation\n\n";
    text +=
        "A p9-v5 simulation is useful, but another physical writer should be gated by low reader/extract risk and "
        "clear savings over p9-v4. Do not optimise guarded STORE behavior by forcing structure extraction.\n\n";
    text += "Raw outputs:\n\n";
    // generic_string writes forward slashes on every platform, which keeps the listed paths in one
    // form wherever the study runs.
    for (const fs::path& matrix : matrices) text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

// Sums before it compares, so the winner need not lead in any single profile's ranking by much, or
// at all. With potentials A 100, B 80, C 0 in one profile and A 0, B 80, C 100 in the next, the
// totals are 100, 160 and 100, and B is returned although it led in neither.
AggregatePotential largest_aggregate_potential(const std::vector<MetadataStudyProfile>& profiles) {
    // The keys are views that do not own their text. The names behind metadata_potentials must
    // therefore stay alive until the second loop has copied the winner into a std::string. A name
    // seen for the first time starts from a total of 0.
    std::map<std::string_view, std::uint64_t> totals;
    for (const MetadataStudyProfile& profile : profiles) {
        for (const MetadataPotential& potential : metadata_potentials(profile.deep)) {
            totals[potential.name] += potential.bytes;
        }
    }
    AggregatePotential largest{"none", 0};
    // The map walks the names in byte order and the comparison is strict, which together give the
    // documented tie rule. An unordered map would make the winner of a tie unpredictable.
    for (const auto& [name, total] : totals) {
        if (total > largest.bytes) largest = {std::string(name), total};
    }
    return largest;
}

// With an empty profile list the matrices get no data rows and the summary reports 0 profiles and
// the potential "none" with 0 bytes.
void write_p20a_reports(const fs::path& output, const std::vector<MetadataStudyProfile>& profiles) {
    const fs::path deep_path = output / P20A_DEEP_METADATA_MATRIX_NAME;
    const fs::path prefix_path = output / P20A_PATH_PREFIX_MATRIX_NAME;
    const fs::path offset_path = output / P20A_OFFSET_LAYOUT_MATRIX_NAME;
    const fs::path summary_path = output / P20A_SUMMARY_NAME;
    {
        // The inner block destroys the three matrix writers before the summary is written, so the
        // file that carries the passed status comes last. Moving the summary inside the block
        // would lose that order.
        StudyCsv deep(deep_path, DEEP_METADATA_HEADER);
        StudyCsv prefix(prefix_path, PATH_PREFIX_HEADER);
        StudyCsv offset(offset_path, OFFSET_LAYOUT_HEADER);
        // One pass feeds all three matrices, so row n describes the same profile in each of them.
        for (const MetadataStudyProfile& profile : profiles) {
            deep.add_row(deep_metadata_row(profile));
            prefix.add_row(path_prefix_row(profile));
            offset.add_row(offset_layout_row(profile));
        }
    }
    write_report_text(summary_path, p20a_summary_text(profiles.size(), largest_aggregate_potential(profiles),
                                                      {deep_path, prefix_path, offset_path}));
    // These key=value lines come after the matrices and the summary have been written, so a run
    // that throws on the way prints no ok line.
    std::cout << "p20a_deep_metadata_attribution_ok=true\n"
              << "matrix=" << report_path_text(deep_path) << "\n"
              << "path_prefix_matrix=" << report_path_text(prefix_path) << "\n"
              << "offset_layout_matrix=" << report_path_text(offset_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

// Checks the earlier studies first, because measuring generates and packs every P20 corpus and
// would be wasted work if the prerequisites are missing. The profiles are then measured once and
// passed straight to the report writer.
void run_p20a_deep_metadata_attribution(const fs::path& output) {
    make_output_folder(output);
    // P19R is asked only once P17C has passed.
    const bool ready =
        has_passed_outputs(output / P17C_SUMMARY_NAME, {output / P17C_MATRIX_NAME}) &&
        has_passed_outputs(output / REQUIRED_P19R_SUMMARY, {output / REQUIRED_P19R_MATRIX});
    // Nothing below tests ready again, so this relies on fail leaving the function.
    if (!ready) fail(std::string(MSG_P20A_REQUIRES));
    const fs::path archives = output / P20A_ARCHIVES_DIR;
    // measure_p20_profiles expects its archive folder to exist already, so this has to come before
    // the call.
    make_output_folder(archives);
    write_p20a_reports(output, measure_p20_profiles(output, archives));
}

}  // namespace vurn
