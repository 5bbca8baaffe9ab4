// The beta smoke with the experimental switches on: on the P14 beta corpora and a negative corpus
// of random and precompressed files, the default archive and three experimental ones (compacted
// metadata, the per-extension solid ordering, both), beside ZIP and tar.gz; the combined archive
// is verified, sample-restored, packed under three schedules, guard-counted and explained.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view P17C_MATRIX_NAME = "native_vurn_p17c_beta_experimental_matrix.csv";
inline constexpr std::string_view P17C_WHY_EXAMPLES_NAME = "native_vurn_p17c_why_examples.md";
inline constexpr std::string_view P17C_SUMMARY_NAME = "native_vurn_p17c_summary.md";
inline constexpr std::string_view P17C_ARCHIVES_DIR = "p17c_archives";
inline constexpr std::string_view P17C_EXTRACT_DIR = "p17c_extract_file";
inline constexpr std::string_view P17C_BASELINES_DIR = "p17c_baselines";
inline constexpr std::string_view P17C_BETA_CORPORA_DIR = "p17c_beta_corpora";
inline constexpr std::string_view MSG_P17C_REQUIRES = "P17C requires passed P17A and P17B outputs";
inline constexpr std::string_view MSG_P17C_FAILED = "P17C beta experimental smoke failed";

void run_p17c_beta_experimental(const std::filesystem::path& output);

}  // namespace vurn
