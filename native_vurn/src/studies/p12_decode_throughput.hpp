// The decode-throughput study: after the performance study it packs every P12 corpus once with
// the auto-mixed profile and measures a full restore broken down into its decode phases, the
// three verification depths, a single-file restore of one representative per content family and
// the reuse of one read manifest and index for many lookups.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P12_BREAKDOWN_MATRIX_NAME = "native_vurn_p12_decode_breakdown_matrix.csv";
inline constexpr std::string_view P12_VERIFY_MODES_MATRIX_NAME = "native_vurn_p12_verify_modes_matrix.csv";
inline constexpr std::string_view P12_EXTRACT_FILE_MATRIX_NAME = "native_vurn_p12_extract_file_matrix.csv";
inline constexpr std::string_view P12_INDEX_CACHE_MATRIX_NAME = "native_vurn_p12_index_cache_matrix.csv";
inline constexpr std::string_view P12_BREAKDOWN_SUMMARY_NAME = "native_vurn_p12_decode_breakdown_summary.md";
inline constexpr std::string_view P12_SUMMARY_NAME = "native_vurn_p12_summary.md";
inline constexpr std::string_view P12_ARCHIVES_DIR = "p12_decode_archives";
inline constexpr std::string_view P12_ARCHIVE_NAME = "auto_mixed_p12.vurn";
inline constexpr std::string_view P12_DECODED_DIR = "p12_decoded";
inline constexpr std::string_view MSG_P12_ACCEPTANCE_FAILED = "P12 decode throughput acceptance failed";
inline constexpr std::string_view MSG_P12_LOOKUP_FAILED = "P12 representative file lookup failed: ";  // + path

// The measurements without the performance study before them: opens the four matrices, makes the
// corpora and measures each, then writes both summaries; returns whether every row passed. A
// pack, read, verify or restore failure ends it with that failure and writes no summary.
bool measure_p12_decode_throughput(const std::filesystem::path& output, const CorpusMaker& make_corpora);

// --run-p12-decode-throughput: run_p11_perf, then measure_p12_decode_throughput on
// make_p12_corpora. Prints its report lines, or fails with MSG_P12_ACCEPTANCE_FAILED after
// writing every output.
void run_p12_decode_throughput(const std::filesystem::path& output, const std::filesystem::path& input,
                               const std::filesystem::path& oracle_plan);

}  // namespace vurn
