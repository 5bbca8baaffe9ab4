// The real beta smoke: the release candidate used the way a beta user would on the beta corpora and
// one negative corpus of random and precompressed files. Per corpus it packs with the generic and
// auto-mixed profiles, verifies without writing, inspects, lists, explains and restores a few
// representative files, checks that the plan does not depend on the visit order, and records the
// sizes beside ZIP and tar.gz.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"

namespace vurn {

inline constexpr std::string_view P15B_SUMMARY_NAME = "native_vurn_p15b_summary.md";
inline constexpr std::string_view P15B_MATRIX_NAME = "native_vurn_p15b_real_beta_matrix.csv";
inline constexpr std::string_view P15B_FAMILY_MATRIX_NAME = "native_vurn_p15b_family_breakdown_matrix.csv";
inline constexpr std::string_view P15B_WHY_EXAMPLES_NAME = "native_vurn_p15b_why_examples.md";
inline constexpr std::string_view P15B_CORPORA_DIR = "p15b_beta_corpora";
inline constexpr std::string_view P15B_ARCHIVES_DIR = "p15b_beta_archives";
inline constexpr std::string_view P15B_BASELINES_DIR = "p15b_baselines";
inline constexpr std::string_view P15B_NEGATIVE_ID = "negative_mixed_precompressed_random";

inline constexpr std::string_view MSG_P15B_REQUIRES_EVIDENCE =
    "P15B requires passed P14/P14.5 RC packaging evidence; run --run-p14-release-package explicitly if needed";
inline constexpr std::string_view MSG_P15B_FAILED = "P15B real beta smoke failed";

inline constexpr std::uint64_t WHY_EXAMPLE_LIMIT = 8;

// The negative corpus entry of this study (not written).
CorpusEntry p15b_negative_corpus(const std::filesystem::path& output);

// The smoke over the corpora given (already written), from the reports onwards: the four reports,
// then the failure or the report lines.
void run_p15b_on_corpora(const std::filesystem::path& output, const std::vector<CorpusEntry>& corpora);

// The whole study: prerequisite, the beta corpora and the negative corpus, the smoke.
void run_p15b_real_beta_smoke(const std::filesystem::path& output);

}  // namespace vurn
