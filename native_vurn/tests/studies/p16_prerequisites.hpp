// Prepared outputs of the studies that the metadata studies require (P16A, P16B) and a small set
// of golden archives in the release candidate's folder, so the later studies can be run on their
// own; plus two small profiled corpora in place of the P16 list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle_study_test_support.hpp"
#include "corpora/corpus_lists.hpp"
#include "harness/bundle_study_runs.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn::testing {

// A summary with the given status line and the listed outputs, each a one-line file.
inline void write_study_outputs(const std::filesystem::path& output, const std::string& summary,
                                std::string_view status, const std::vector<std::string>& outputs) {
    std::filesystem::create_directories(output);
    write_file_from_string(output / summary, "# Native VURN prepared\n\nStatus: `" + std::string(status) + "`\n");
    for (const std::string& name : outputs) write_file_from_string(output / name, "prepared\n");
}

inline void write_passed_p16a_outputs(const std::filesystem::path& output, std::string_view status = "passed") {
    write_study_outputs(output, "native_vurn_p16a_summary.md", status,
                        {"native_vurn_p16a_metadata_compaction_matrix.csv", "native_vurn_p16a_family_metadata_matrix.csv"});
}

inline void write_passed_p16b_outputs(const std::filesystem::path& output, std::string_view status = "passed") {
    write_study_outputs(output, "native_vurn_p16b_summary.md", status,
                        {"native_vurn_p16b_payload_partition_matrix.csv", "native_vurn_p16b_ordering_diagnostics.csv"});
}

// The two small bundle corpora under <output>/p16_corpora: text files with the small-file profile
// and random files with the auto-mixed profile.
inline std::vector<ProfiledCorpusEntry> make_small_profiled_corpora(const std::filesystem::path& output) {
    std::vector<ProfiledCorpusEntry> entries;
    for (const CorpusEntry& entry : make_small_bundle_corpora(output, P16_CORPORA_DIR)) {
        entries.push_back({entry.id, entry.root, entry.id.find("negative") == 0 ? "auto-mixed" : "small-files"});
    }
    return entries;
}

// Four golden archives under <output>/p14_golden_archives, made from the small corpora: a compact
// checkpointed archive, a p7b-v2 and a p9-v3 bundle archive, and the auto-mixed archive of the
// random files.
inline void write_small_golden_archives(const std::filesystem::path& output) {
    const std::filesystem::path scratch = output / "golden_sources";
    const std::vector<CorpusEntry> corpora = make_small_bundle_corpora(scratch, "corpora");
    const std::filesystem::path golden = output / "p14_golden_archives";
    std::filesystem::create_directories(golden);
    run_checkpointed_reference(corpora[0].root, scratch / "plan.json", golden / "golden_compact_v1.vurn",
                               scratch / "restored");
    pack_p7b_archive_scheduled(corpora[0].root, golden / "golden_p7b_bundle_v2.vurn",
                               make_pack_folder_options("small-files"), "original", false, nullptr);
    pack_p7b_archive_scheduled(corpora[0].root, golden / "golden_p9_auto_mixed_v3.vurn",
                               make_pack_folder_options("auto-mixed"), "original", false, nullptr);
    pack_p7b_archive_scheduled(corpora[1].root, golden / "golden_negative_guarded.vurn",
                               make_pack_folder_options("auto-mixed"), "original", false, nullptr);
    std::filesystem::remove_all(scratch);
}

}  // namespace vurn::testing
