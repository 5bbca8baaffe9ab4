// The solid-backend gap study: after the fast CI gate, four bundle variants (the current full
// profile, solid-by-extension with the adaptive backend, and the same grouping with the bundle
// backend forced to raw deflate or to STORE), each under all eight schedules on the P7B real-like
// corpora, beside ZIP and tar.gz. Diagnostic; guarded by a cached pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P8A_COMMAND = "--run-p8a-solid-backend";
inline constexpr std::string_view P8A_PARAMETERS = "variants=4;baselines=zip,tar_gz;backend_gap=v1";
inline constexpr std::string_view P8A_MATRIX_NAME = "native_vurn_p8a_solid_backend_matrix.csv";
inline constexpr std::string_view P8A_SUMMARY_NAME = "native_vurn_p8a_solid_backend_summary.md";
inline constexpr std::string_view P8A_ARCHIVES_DIR = "p8a_solid_backend_archives";
inline constexpr std::string_view P8A_BASELINES_DIR = "p8a_solid_backend_baselines";
inline constexpr std::string_view MSG_P8A_ACCEPTANCE_FAILED = "P8A solid backend gap acceptance failed";

// The study on the standard P7B real-like corpora, after run_ci_fast(input, output, oracle plan).
void run_p8a_solid_backend(const std::filesystem::path& output, const std::filesystem::path& input,
                           const std::filesystem::path& oracle_plan);

}  // namespace vurn
