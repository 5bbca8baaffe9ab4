// The performance study: after the safety and determinism gates (CI-fast, P9, P9C, P10) it packs
// each P11 dataset once with the auto-mixed profile under the pack timing collector and measures
// per-family packing throughput, the STORE/media fast path, repeated auto-mixed fact collection,
// full-restore throughput and single-file restore latency. Instrumentation only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"

namespace vurn {

inline constexpr std::string_view P11_PERF_MATRIX_NAME = "native_vurn_p11_perf_matrix.csv";
inline constexpr std::string_view P11_FAMILY_TIMING_MATRIX_NAME = "native_vurn_p11_family_timing_matrix.csv";
inline constexpr std::string_view P11_STORE_FASTPATH_MATRIX_NAME = "native_vurn_p11_store_fastpath_matrix.csv";
inline constexpr std::string_view P11_THREADING_MATRIX_NAME = "native_vurn_p11_threading_matrix.csv";
inline constexpr std::string_view P11_EXTRACT_PERF_MATRIX_NAME = "native_vurn_p11_extract_perf_matrix.csv";
inline constexpr std::string_view P11_SUMMARY_NAME = "native_vurn_p11_perf_summary.md";
inline constexpr std::string_view P11_ARCHIVES_DIR = "p11_perf_archives";
inline constexpr std::string_view P11_ARCHIVE_NAME = "auto_mixed_p11.vurn";
inline constexpr std::string_view P11_EXTRACT_DIR = "p11_extract_perf";
inline constexpr std::string_view MSG_P11_ACCEPTANCE_FAILED = "P11 performance acceptance failed";

// The gates run before the measurements, after run_ci_fast, through the study table.
inline constexpr std::string_view P11_PREREQUISITE_STUDIES[] = {"--run-p9-auto-mixed", "--run-p9c-inspect-extract",
                                                                "--run-p10-hardening"};

// count / (milliseconds / 1000); 0 when milliseconds <= 0.
double bytes_per_second(std::uint64_t count, double milliseconds);
// bytes * 2^-20 / (milliseconds / 1000), MiB per second; 0 when milliseconds <= 0.
double throughput_mib_per_s(std::uint64_t bytes, double milliseconds);

// The measurements without the gates: opens the five matrices, makes the datasets and measures
// each, then writes the summary; returns whether every row passed. A pack, read or restore
// failure ends it with that failure, the matrices keeping their rows and no summary written.
bool measure_p11_perf(const std::filesystem::path& output, const CorpusMaker& make_datasets);

// --run-p11-perf: the four gates, then measure_p11_perf on make_p11_perf_corpora. Prints its
// report lines, or fails with MSG_P11_ACCEPTANCE_FAILED after writing every output.
void run_p11_perf(const std::filesystem::path& output, const std::filesystem::path& input,
                  const std::filesystem::path& oracle_plan);

}  // namespace vurn
