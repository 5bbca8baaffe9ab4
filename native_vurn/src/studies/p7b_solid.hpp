// The solid small-file bundling study: five grouping variants of the bundle packer, the current
// full profile and four solid-style ones, each packed under all eight schedules on the P7B
// real-like corpora, beside ZIP and tar.gz. Guarded by a cached pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P7B_SOLID_COMMAND = "--run-p7b-solid";
inline constexpr std::string_view P7B_SOLID_PARAMETERS = "variants=5;schedules=8;backend=STORE_OR_LZ_RANGE;tar_gz=true";
inline constexpr std::string_view P7B_SOLID_MATRIX_NAME = "native_vurn_p7b_solid_matrix.csv";
inline constexpr std::string_view P7B_SOLID_SCHEDULE_MATRIX_NAME = "native_vurn_p7b_solid_schedule_matrix.csv";
inline constexpr std::string_view P7B_SOLID_SUMMARY_NAME = "native_vurn_p7b_solid_summary.md";
inline constexpr std::string_view P7B_SOLID_ARCHIVES_DIR = "p7b_solid_archives";
inline constexpr std::string_view P7B_SOLID_BASELINES_DIR = "p7b_solid_baselines";
inline constexpr std::string_view MSG_P7B_SOLID_ACCEPTANCE_FAILED = "P7B-solid acceptance failed";

// The study on the standard P7B real-like corpora.
void run_p7b_solid(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under <output>/p7b_real_corpora.
void run_p7b_solid_on(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
