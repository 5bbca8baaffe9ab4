// The P5/P6 stress study (--run-p5-p6-stress): on the P5 corpora the checkpointed planner, run
// without an oracle plan, must give one plan hash under all eight pack schedules and archives
// that decode to the dataset; the greedy packer is the schedule-sensitive negative control. It
// also records each pack's timing breakdown (P6A), compares the vector and scalar byte counters
// (P6B) and the threaded probe sums at 1, 4 and 8 threads with the serial ones (P6C).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"

namespace vurn {

inline constexpr std::string_view P5_P6_COMMAND = "--run-p5-p6-stress";
inline constexpr std::string_view P5_P6_PARAMETERS =
    "profiles=6;schedules=8;greedy=5;p6b;p6c;verify=original-full-others-checksum";

inline constexpr std::string_view P5_CORPUS_MATRIX_NAME = "native_vurn_p5_corpus_matrix.csv";
inline constexpr std::string_view P5_SCHEDULE_MATRIX_NAME = "native_vurn_p5_schedule_matrix.csv";
inline constexpr std::string_view P5_TIMING_MATRIX_NAME = "native_vurn_p5_timing_matrix.csv";
inline constexpr std::string_view P6B_MATRIX_NAME = "native_vurn_p6b_avx2_probe_matrix.csv";
inline constexpr std::string_view P6C_MATRIX_NAME = "native_vurn_p6c_threading_matrix.csv";
inline constexpr std::string_view P5_P6_SUMMARY_NAME = "native_vurn_p5_p6_summary.md";

inline constexpr std::string_view P5_PLANS_DIR = "p5_plans";
inline constexpr std::string_view P5_ARCHIVES_DIR = "p5_archives";
inline constexpr std::string_view P5_PYTHON_DECODE_LOGS_DIR = "p5_python_decode_logs";
inline constexpr std::string_view P5_PYTHON_DECODED_DIR = "p5_python_decoded";

inline constexpr std::string_view MSG_P5_P6_ACCEPTANCE_FAILED = "P5/P6 stress acceptance failed";

// Regenerates a study's corpus list under the output folder and returns its rows.
using CorpusListMaker = std::function<std::vector<CorpusEntry>(const std::filesystem::path& output)>;

void run_p5_p6_stress(const std::filesystem::path& output);

// The same study over another corpus list, whose datasets must lie under <output>/p5_corpora
// (the folder the cache identity fingerprints).
void run_p5_p6_stress_on(const std::filesystem::path& output, const CorpusListMaker& make_corpora);

}  // namespace vurn
