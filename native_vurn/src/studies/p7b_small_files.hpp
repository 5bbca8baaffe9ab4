// The many-small-files study: each P7B corpus packed by the small-file bundle packer at up to
// three thresholds under three schedules, beside the checkpointed compact reference, a ZIP
// baseline and the greedy event-local packer as a negative control. Guarded by a cached pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P7B_SMALL_FILES_COMMAND = "--run-p7b-small-files";
inline constexpr std::string_view P7B_SMALL_FILES_PARAMETERS =
    "profiles=5;thresholds=fast;manifest=p7b-bundle-varint-v1";
inline constexpr std::string_view P7B_SMALL_FILES_MATRIX_NAME = "native_vurn_p7b_small_files_matrix.csv";
inline constexpr std::string_view P7B_SCHEDULE_MATRIX_NAME = "native_vurn_p7b_schedule_matrix.csv";
inline constexpr std::string_view P7B_SMALL_FILES_SUMMARY_NAME = "native_vurn_p7b_summary.md";
inline constexpr std::string_view P7B_ARCHIVES_DIR = "p7b_archives";
inline constexpr std::string_view P7B_PLANS_DIR = "p7b_plans";
inline constexpr std::string_view P7B_DECODED_DIR = "p7b_decoded";
inline constexpr std::string_view MSG_P7B_ACCEPTANCE_FAILED = "P7B acceptance failed";

// The study on the standard P7B corpora.
void run_p7b_small_files(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under <output>/p7b_corpora.
void run_p7b_small_files_on(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
