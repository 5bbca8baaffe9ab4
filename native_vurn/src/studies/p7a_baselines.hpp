// The P7A baselines study (--run-p7a-baselines): on the P5 corpora the archive's own checkpointed
// pack (timed without verification) and the greedy pack (the schedule-sensitive negative control)
// beside the outside archivers ZIP, tar+zstd, tar+brotli and 7z, in one matrix. Its gate: every
// checkpointed archive restores to its dataset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corpora/corpus_primitives.hpp"
#include "harness/baselines.hpp"
#include "harness/study_files.hpp"
#include "harness/study_files.hpp"
#include "studies/p5_p6_stress.hpp"

namespace vurn {

inline constexpr std::string_view P7A_MATRIX_NAME = "native_vurn_p7a_baseline_matrix.csv";
inline constexpr std::string_view P7A_SUMMARY_NAME = "native_vurn_p7a_baseline_summary.md";
inline constexpr std::string_view P7A_PLANS_DIR = "p7a_plans";
inline constexpr std::string_view P7A_ARCHIVES_DIR = "p7a_archives";
inline constexpr std::string_view P7A_DECODED_DIR = "p7a_decoded";

inline constexpr std::string_view BASELINE_VURN_CHECKPOINTED = "VURN_checkpointed_compact";
inline constexpr std::string_view BASELINE_VURN_GREEDY = "VURN_greedy_event_local";
// The negative control of the P5 list: never counted as a promising dataset.
inline constexpr std::string_view P7A_NEGATIVE_CONTROL_ID = "p5_negative_precompressed_random";

inline constexpr std::string_view MSG_P7A_DECODE_GATE_FAILED = "P7A VURN decoded SHA gate failed";

void run_p7a_baselines(const std::filesystem::path& output);

// The same study over another corpus list (tests use small ones).
void run_p7a_baselines_on(const std::filesystem::path& output, const CorpusListMaker& make_corpora);

// One matrix row: phase, dataset, the result's name and outcome, the ratio and times with six
// decimals, an empty size and path where the result has none.
std::string p7a_matrix_row(const CorpusEntry& entry, std::uint64_t input_bytes, const BaselineResult& result,
                           bool deterministic);
void write_p7a_matrix_row(StudyCsv& matrix, const CorpusEntry& entry, std::uint64_t input_bytes,
                          const BaselineResult& result, bool deterministic);

}  // namespace vurn
