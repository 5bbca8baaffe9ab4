// The payload-preconditioner study: on the P7B real-like corpora, the opt-in byte-plane payload
// preconditioners of the bundle packer against the p9-v3 and p9-v5 metadata baselines, ZIP and
// tar.gz. Only decoding, schedule stability and the negative guard decide its status; the sizes
// are reported. No prerequisite, no cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "harness/baselines.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

inline constexpr std::string_view P22_MATRIX_NAME = "native_vurn_p22_payload_preconditioner_matrix.csv";
inline constexpr std::string_view P22_SUMMARY_NAME = "native_vurn_p22_payload_preconditioner_summary.md";
inline constexpr std::string_view P22_ARCHIVES_DIR = "p22_payload_preconditioner_archives";
inline constexpr std::string_view P22_BASELINES_DIR = "p22_baselines";
inline constexpr std::string_view MSG_P22_ATTENTION = "P22 payload preconditioner gate requires attention";

inline constexpr std::string_view P22_MATRIX_HEADER =
    "dataset_id,variant,input_bytes,file_count,archive_bytes,payload_bytes,manifest_bytes,"
    "delta_vs_locked_p9v3_percent,delta_vs_current_p9v5_percent,delta_vs_zip_percent,delta_vs_tar_gz_percent,"
    "pack_ms,decode_ms,decoded_ok,schedule_hash_unique_count,negative_clean,method_counts,semantic_plan_hash,"
    "zip_deflate_bytes,tar_gz_bytes,notes";

// One pack variant: every one starts from the "auto-mixed" pack-folder options and changes only the
// label and the two switches.
struct P22Variant {
    std::string_view name;
    std::string_view archive_file;
    std::string_view ablation;
    bool prefix_offset_metadata;
    bool payload_preconditioners;
    std::string_view note;
};

inline constexpr std::array<P22Variant, 3> P22_VARIANTS = {{
    {"locked_p9_v3", "locked_p9v3.vurn", "P22_locked_p9_v3_metadata_baseline", false, false,
     "locked_previous_metadata_layout_no_payload_preconditioners"},
    {"current_p9_v5", "current_p9v5.vurn", "P22_current_p9_v5_metadata_baseline", true, false,
     "current_metadata_layout_no_payload_preconditioners"},
    {"p22_preconditioned", "p22_preconditioned.vurn", "P22_payload_preconditioners_opt_in", true, true,
     "opt_in_payload_preconditioner_sweep;default_not_changed"},
}};

// The visit orders of the schedule probe; each probe archive is "p22_" + order + ".vurn".
inline constexpr std::array<std::string_view, 3> P22_PROBE_SCHEDULES = {"original", "reversed", "path_hash"};

BundleOptions p22_variant_options(const P22Variant& variant);

// What one corpus gave: its dataset facts, the two baselines, the three variant packs in table
// order and the number of distinct plan hashes of the schedule probe.
struct P22CorpusResult {
    std::string dataset_id;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    BaselineResult zip;
    BaselineResult tar_gz;
    std::array<PackResult, 3> packs;
    std::size_t schedule_hash_unique_count = 0;
};

// The run's counters and flags.
struct P22Tally {
    std::uint64_t corpora = 0;
    std::uint64_t rows_passed = 0;
    std::uint64_t wins_over_current = 0;
    std::uint64_t wins_over_locked = 0;
    std::uint64_t wins_over_zip = 0;
    std::uint64_t wins_over_tar_gz = 0;
    std::uint64_t preconditioner_selected = 0;
    bool all_schedules_stable = true;
    bool all_candidates_negative_clean = true;

    bool passed() const {
        return rows_passed == corpora && all_schedules_stable && all_candidates_negative_clean;
    }
};

// Counts one corpus into the tally: a row passes when all three packs decoded, the probe found one
// plan hash and the candidate is negative-clean; a win needs a strictly smaller candidate.
void tally_p22_corpus(P22Tally& tally, const P22CorpusResult& corpus);

// One matrix row (without its line break), compared with the locked and current packs of its
// corpus; write_p22_row adds it to the matrix.
std::string p22_row(const P22CorpusResult& corpus, std::size_t variant, std::size_t schedule_hash_unique_count);
void write_p22_row(StudyCsv& matrix, const P22CorpusResult& corpus, std::size_t variant,
                   std::size_t schedule_hash_unique_count);

std::string p22_summary_text(const P22Tally& tally, const std::filesystem::path& matrix);

// Writes the summary, prints the report lines and, when the tally did not pass, then raises
// MSG_P22_ATTENTION.
void finish_p22(const P22Tally& tally, const std::filesystem::path& matrix, const std::filesystem::path& summary);

// The study on the standard P7B real-like corpora.
void run_p22_payload_preconditioners(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under the output folder.
void run_p22_payload_preconditioners_on(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
