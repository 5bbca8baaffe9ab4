// The hardening gate: after the fast CI gate and the P9C study, six realistic folders are packed
// with the default auto-mixed profile under every schedule and restored (one plan whatever the
// order, the exact tree back, every family explained and extractable alone), sixteen damaged and
// hostile archives must fail cleanly without writing, and the older manifest encodings and the
// default policies must hold. Three matrices and a summary; fails after writing them when any row
// did not pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "format/container.hpp"
#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P10_REAL_MATRIX_NAME = "native_vurn_p10_real_folder_matrix.csv";
inline constexpr std::string_view P10_REAL_MATRIX_HEADER =
    "dataset_id,input_bytes,file_count,archive_bytes,zip_bytes,tar_gz_bytes,bytes_by_family,files_by_family,"
    "payload_bytes_by_family,methods_by_family,store_bytes,useful_savings_on_compressible_families_percent,"
    "total_savings_percent,schedule_unique_hashes,extracted_sha_ok,why_ok,extract_file_ok,notes";
inline constexpr std::string_view P10_SUMMARY_NAME = "native_vurn_p10_summary.md";
inline constexpr std::string_view P10_DECODED_DIR = "p10_decoded";
inline constexpr std::string_view P10_BASELINES_DIR = "p10_real_folder_baselines";
inline constexpr std::string_view P10_REAL_NOTES = "synthetic_realistic_fallback_readonly_originals_untouched";
inline constexpr std::string_view MSG_P10_ACCEPTANCE_FAILED = "P10 hardening acceptance failed";

// The predecessor run through the study table, and the archive of it the cases are derived from.
inline constexpr std::string_view P9C_COMMAND = "--run-p9c-inspect-extract";
std::filesystem::path p9_base_archive_path(const std::filesystem::path& output);

// The archive of one hardening dataset packed under one schedule.
std::filesystem::path p10_schedule_archive_path(const std::filesystem::path& output, std::string_view dataset_id,
                                                std::string_view schedule_name);

// The first file of each family (by selected family, in file-table order) must carry a selection
// reason (why_ok) and restore alone to its recorded digest (extract_file_ok).
struct FamilyChecks {
    bool why_ok = true;
    bool extract_file_ok = true;
};
FamilyChecks check_family_examples(const LoadedArchive& archive);

// Savings percentages of a real-folder row. The useful savings count only what the families can
// compress: input in store-like families is taken as stored (0 when that is all of the input).
// Both may be negative.
double useful_savings_percent(std::uint64_t input_bytes, std::uint64_t store_bytes, std::uint64_t archive_bytes);
double total_savings_percent(std::uint64_t input_bytes, std::uint64_t archive_bytes);

// The study: P9C through the study table (it runs the fast CI gate and P9 before its own checks),
// then run_p10_hardening_phases on the six hardening datasets.
void run_p10_hardening(const std::filesystem::path& output, const std::filesystem::path& input,
                       const std::filesystem::path& oracle_plan);

// Everything after the gates, on the datasets the maker regenerates (its first two also serve the
// format rows). Needs the compact golden archive and the P9 base archive in the output folder.
void run_p10_hardening_phases(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
