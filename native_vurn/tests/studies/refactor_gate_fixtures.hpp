// What the refactor-gate suites share: passed summaries and outputs of the studies a gate
// requires, written straight into an output folder, and small archives in the places where the
// release candidate and the metadata-writer study leave theirs.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bundle_study_test_support.hpp"
#include "harness/refactor_gate_checks.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn::testing {

inline constexpr std::string_view PASSED_SUMMARY = "# Study\n\nStatus: `passed`\n";

// A passed summary and each named output (an empty file) in the output folder.
inline void write_passed_study(const std::filesystem::path& output, std::string_view summary,
                               std::initializer_list<std::string_view> outputs) {
    std::filesystem::create_directories(output);
    write_file_from_string(output / summary, PASSED_SUMMARY);
    for (std::string_view name : outputs) write_file_from_string(output / name, "");
}

inline void write_p15r_prerequisites(const std::filesystem::path& output) {
    write_passed_study(output, "native_vurn_p15a_summary.md",
                       {"native_vurn_p15a_size_attribution_matrix.csv", "native_vurn_p15a_family_attribution_matrix.csv",
                        "native_vurn_p15a_overhead_rankings.csv"});
    write_passed_study(output, "native_vurn_p15b_summary.md",
                       {"native_vurn_p15b_real_beta_matrix.csv", "native_vurn_p15b_family_breakdown_matrix.csv",
                        "native_vurn_p15b_why_examples.md"});
    write_passed_study(output, "native_vurn_p14_summary.md",
                       {"native_vurn_p14_cli_matrix.csv", "native_vurn_p14_golden_compat_matrix.csv",
                        "native_vurn_p14_beta_corpus_matrix.csv"});
    write_passed_study(output, "native_vurn_p145_release_package_summary.md", {});
    write_file_from_string(output / "native_vurn_p145_release_package_matrix.csv",
                           "package,check,passed,notes\n"
                           "avx2,version_reported,true,avx2_build=true\n"
                           "avx2,smoke_test_passed,true,\n"
                           "scalar,version_reported,true,avx2_build=false\n"
                           "scalar,smoke_test_passed,true,\n");
}

inline void write_p16r2_prerequisites(const std::filesystem::path& output) {
    write_passed_study(output, "native_vurn_p16a_summary.md",
                       {"native_vurn_p16a_metadata_compaction_matrix.csv", "native_vurn_p16a_family_metadata_matrix.csv"});
    write_passed_study(output, "native_vurn_p16b_summary.md",
                       {"native_vurn_p16b_payload_partition_matrix.csv", "native_vurn_p16b_ordering_diagnostics.csv"});
}

inline void write_p20r_prerequisites(const std::filesystem::path& output) {
    write_passed_study(output, "native_vurn_p20c_summary.md",
                       {"native_vurn_p20c_physical_writer_matrix.csv", "native_vurn_p20c_prediction_gap_matrix.csv"});
}

inline void write_p17r_prerequisites(const std::filesystem::path& output) {
    write_passed_study(output, "native_vurn_p17c_summary.md",
                       {"native_vurn_p17c_beta_experimental_matrix.csv", "native_vurn_p17c_why_examples.md"});
}

// A small project at root: text of several families, a large log, and random blobs; returns root.
inline std::filesystem::path write_small_project(const std::filesystem::path& root) {
    DatasetFiles files;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        files.emplace("src/module" + n + ".js", bytes_of("export function f" + n + "() { return " + n + "; }\n"));
        files.emplace("docs/page" + n + ".md", bytes_of("# Page " + n + "\n\nSome words about page " + n + ".\n"));
        files.emplace("config/app" + n + ".json", bytes_of("{\"id\": " + n + ", \"name\": \"app\"}\n"));
    }
    std::string log;
    for (int line = 0; line < 3000; ++line) log += "2024-01-01 12:00:" + std::to_string(line % 60) + " INFO step\n";
    files.emplace("logs/server.log", bytes_of(log));
    files.emplace("media/photo.jpg", random_bytes(50000, 11));
    files.emplace("negative/blob.bin", random_bytes(3000, 12));
    write_tree(root, files);
    return root;
}

// Packs the folder with a pack-folder profile (and the manifest switches given) into the archive.
inline PackResult pack_folder_into(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                   std::string_view profile, bool metadata_compaction = false) {
    BundleOptions options = make_pack_folder_options(profile);
    options.metadata_compaction = metadata_compaction;
    std::filesystem::create_directories(archive.parent_path());
    return pack_p7b_archive_scheduled(folder, archive, options, "original", false, nullptr);
}

// The golden auto-mixed p9-v3 archive where the release candidate leaves it.
inline std::filesystem::path write_golden_p9(const std::filesystem::path& scratch, const std::filesystem::path& output) {
    const std::filesystem::path archive = golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    pack_folder_into(write_small_project(scratch / "golden_project"), archive, "auto-mixed");
    return archive;
}

}  // namespace vurn::testing
