// The product-polish study: after the decode-throughput study it states the verify policy as a
// fixed table, then packs every P13 corpus with the default auto-mixed profile, verifies it
// without writing, looks up, explains and restores one representative per content family with
// its output written, and fully restores the two heaviest corpora.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P13_VERIFY_POLICY_MATRIX_NAME = "native_vurn_p13_verify_policy_matrix.csv";
inline constexpr std::string_view P13_EXTRACT_FILE_MATRIX_NAME = "native_vurn_p13_extract_file_perf_matrix.csv";
inline constexpr std::string_view P13_FULL_EXTRACT_MATRIX_NAME = "native_vurn_p13_full_extract_write_matrix.csv";
inline constexpr std::string_view P13_SMOKE_MATRIX_NAME = "native_vurn_p13_large_folder_smoke_matrix.csv";
inline constexpr std::string_view P13_SUMMARY_NAME = "native_vurn_p13_summary.md";
inline constexpr std::string_view P13_ARCHIVES_DIR = "p13_product_archives";
inline constexpr std::string_view P13_ARCHIVE_NAME = "auto_mixed_safe.vurn";
inline constexpr std::string_view P13_EXTRACT_FILE_DIR = "p13_extract_file_outputs";
inline constexpr std::string_view P13_FULL_EXTRACT_DIR = "p13_full_extract";
inline constexpr std::string_view MSG_P13_ACCEPTANCE_FAILED = "P13 product polish acceptance failed";

// The corpora that are also restored whole, with writing.
inline constexpr std::string_view P13_FULL_EXTRACT_CORPORA[] = {"p11_many_small_files", "p11_large_text_logs"};

// The measurements without the decode-throughput study before them: writes the policy table,
// makes the corpora and checks each, then writes the summary; returns whether every row passed.
// A pack, read, verify, restore or write failure ends it with that failure and no summary.
bool measure_p13_product_polish(const std::filesystem::path& output, const CorpusMaker& make_corpora);

// --run-p13-product-polish: run_p12_decode_throughput, then measure_p13_product_polish on
// make_p13_corpora. Prints its report lines, or fails with MSG_P13_ACCEPTANCE_FAILED after
// writing every output.
void run_p13_product_polish(const std::filesystem::path& output, const std::filesystem::path& input,
                            const std::filesystem::path& oracle_plan);

}  // namespace vurn
