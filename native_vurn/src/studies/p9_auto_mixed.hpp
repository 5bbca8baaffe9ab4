// The auto-mixed acceptance study (--run-p9-auto-mixed): after the fast CI gate, each P9 dataset
// gets its analyze-only plan, ZIP and tar.gz baselines, a generic checkpointed compact archive,
// and auto-mixed packs under all eight schedules; the original-order archive is restored. Every
// dataset must decode, give one plan hash over the schedules, and (negative ones) keep its files
// in STORE passthrough streams. The archives stay for the inspect/extract study.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "harness/bundle_study_runs.hpp"
#include "harness/report_helpers.hpp"

namespace vurn {

inline constexpr std::string_view P9_PLAN_MATRIX_NAME = "native_vurn_p9_auto_mixed_plan_matrix.csv";
inline constexpr std::string_view P9_SCHEDULE_MATRIX_NAME = "native_vurn_p9_auto_mixed_schedule_matrix.csv";
inline constexpr std::string_view P9_SUMMARY_NAME = "native_vurn_p9_auto_mixed_summary.md";
inline constexpr std::string_view P9_EXAMPLE_PLAN_NAME = "example_auto_mixed_plan.json";
inline constexpr std::string_view P9_ARCHIVES_DIR = "p9_auto_mixed_archives";
inline constexpr std::string_view P9_PLANS_DIR = "p9_auto_mixed_plans";
inline constexpr std::string_view P9_DECODED_DIR = "p9_auto_mixed_decoded";
inline constexpr std::string_view P9_BASELINES_DIR = "p9_auto_mixed_baselines";
inline constexpr std::string_view P9_ARCHIVE_PREFIX = "auto_mixed_";  // + schedule name + ".vurn"
inline constexpr std::string_view P9_MIXED_DATASET = "p9_mixed_project_snapshot";
inline constexpr std::string_view P9_NEGATIVE_DATASET = "p9_negative_heterogeneous";
inline constexpr std::string_view MSG_P9_ACCEPTANCE_FAILED = "P9 auto-mixed acceptance failed";

// <output>/p9_auto_mixed_archives/<dataset>/auto_mixed_<schedule>.vurn
std::filesystem::path p9_schedule_archive_path(const std::filesystem::path& output, std::string_view dataset,
                                               std::string_view schedule);

// The size figures of a schedule-matrix row. Stored bytes are the plan's bytes in the two store
// families; the compressible figures are input and archive less those (0 when not larger); the
// savings are (I - A) * 100 / I and (CI - CA) * 100 / CI, 0 when the divisor is 0.
struct P9SizeFigures {
    std::uint64_t stored_bytes = 0;
    std::uint64_t compressible_input_bytes = 0;
    std::uint64_t compressible_archive_bytes = 0;
    double total_savings_percent = 0;
    double useful_savings_percent = 0;
};
P9SizeFigures p9_size_figures(const TotalMap& bytes_by_family, std::uint64_t input_bytes,
                              std::uint64_t archive_bytes);

// The study on the P9 corpora, after run_ci_fast(input, output, oracle plan).
void run_p9_auto_mixed(const std::filesystem::path& output, const std::filesystem::path& input,
                       const std::filesystem::path& oracle_plan);

// The study's own work (no CI gate) over another corpus list.
void run_p9_auto_mixed_on(const std::filesystem::path& output, const CorpusMaker& make_corpora);

}  // namespace vurn
