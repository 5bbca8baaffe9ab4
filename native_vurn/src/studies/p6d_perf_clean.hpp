// The P6D perf-clean study (--run-p6d-perf-clean): on the P5 corpora it packs one plan three
// times (verification off, checksums only, full) to separate the practical pack time from its
// verification, times a separate restore of the unverified archive as the decode benchmark and
// records the process's peak memory. Its gate: every restore matches the plan's dataset digest.
#pragma once

#include <filesystem>
#include <string_view>

#include "studies/p5_p6_stress.hpp"

namespace vurn {

inline constexpr std::string_view P6D_MATRIX_NAME = "native_vurn_p6d_perf_clean_matrix.csv";
inline constexpr std::string_view P6D_SUMMARY_NAME = "native_vurn_p6d_perf_summary.md";
inline constexpr std::string_view P6D_PLANS_DIR = "p6d_plans";
inline constexpr std::string_view P6D_ARCHIVES_DIR = "p6d_archives";
inline constexpr std::string_view P6D_DECODED_DIR = "p6d_decoded";

inline constexpr std::string_view MSG_P6D_DECODE_FAILED = "P6D decode benchmark failed";

void run_p6d_perf_clean(const std::filesystem::path& output);

// The same study over another corpus list (tests use small ones).
void run_p6d_perf_clean_on(const std::filesystem::path& output, const CorpusListMaker& make_corpora);

}  // namespace vurn
