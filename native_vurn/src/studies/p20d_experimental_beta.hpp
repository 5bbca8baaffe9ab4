// The experimental beta smoke of the p9-v5 metadata writer: on the P14 beta corpora and a negative
// corpus of random and precompressed files, the default archive beside the same plan written with
// the p9-v5 manifest; the p9-v5 archive is verified, sample-restored, packed under three schedules
// and guard-counted, and its plan must equal the default's. No external archiver runs.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view P20D_MATRIX_NAME = "native_vurn_p20d_experimental_beta_matrix.csv";
inline constexpr std::string_view P20D_SUMMARY_NAME = "native_vurn_p20d_summary.md";
inline constexpr std::string_view P20D_ARCHIVES_DIR = "p20d_archives";
inline constexpr std::string_view P20D_EXTRACT_DIR = "p20d_extract_file";
inline constexpr std::string_view P20D_BETA_CORPORA_DIR = "p20d_beta_corpora";
inline constexpr std::string_view MSG_P20D_REQUIRES = "P20D requires passed P20C outputs";
inline constexpr std::string_view MSG_P20D_FAILED = "P20D experimental beta smoke failed";

void run_p20d_experimental_beta(const std::filesystem::path& output);

}  // namespace vurn
