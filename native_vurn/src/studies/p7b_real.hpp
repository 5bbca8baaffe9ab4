// The real-like small-file study: on the P7B real-like corpora the bundle packer's full profile
// at a 4096-byte threshold under every schedule, a sweep of thresholds by grouping modes and the
// bundle-option ablations, beside the checkpointed compact reference, ZIP and tar.gz. Guarded by
// a cached pass.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P7B_REAL_COMMAND = "--run-p7b-real";
inline constexpr std::string_view P7B_REAL_PARAMETERS = "profiles=7;thresholds=9;groupings=4;ablations=8;tar_gz=true";
inline constexpr std::string_view P7B_REAL_MATRIX_NAME = "native_vurn_p7b_real_matrix.csv";
inline constexpr std::string_view P7B_THRESHOLD_SWEEP_NAME = "native_vurn_p7b_threshold_sweep.csv";
inline constexpr std::string_view P7B_ABLATION_MATRIX_NAME = "native_vurn_p7b_ablation_matrix.csv";
inline constexpr std::string_view P7B_REAL_SUMMARY_NAME = "native_vurn_p7b_real_summary.md";
inline constexpr std::string_view P7B_REAL_ARCHIVES_DIR = "p7b_real_archives";
inline constexpr std::string_view P7B_REAL_PLANS_DIR = "p7b_real_plans";
inline constexpr std::string_view P7B_REAL_DECODED_DIR = "p7b_real_decoded";
inline constexpr std::string_view P7B_REAL_BASELINES_DIR = "p7b_real_baselines";
inline constexpr std::string_view MSG_P7B_REAL_ACCEPTANCE_FAILED = "P7B-real acceptance failed";

inline constexpr std::array<std::uint64_t, 9> P7B_SWEEP_THRESHOLDS = {256,  512,   1024,  2048, 4096,
                                                                      8192, 16384, 32768, 65536};

// The study on the standard P7B real-like corpora.
void run_p7b_real(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under <output>/p7b_real_corpora.
void run_p7b_real_on(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
