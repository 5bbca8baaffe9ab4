// The combined P6D+P7A study (--run-p6d-p7a): the perf-clean study, then the baselines study, on
// one output folder, with their joint pass recorded in a short summary keyed by a cache identity,
// so a repeated run with nothing changed answers from that pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "studies/p5_p6_stress.hpp"

namespace vurn {

inline constexpr std::string_view P6D_P7A_COMMAND = "--run-p6d-p7a";
inline constexpr std::string_view P6D_P7A_PARAMETERS =
    "p6d_verify_modes=off,checksums-only,full;p7a_baselines=vurn,greedy,zip,optional";
inline constexpr std::string_view P6D_P7A_SUMMARY_NAME = "native_vurn_p6d_p7a_summary.md";

void run_p6d_p7a(const std::filesystem::path& output);

// The same study over another corpus list, whose datasets must lie under <output>/p5_corpora.
void run_p6d_p7a_on(const std::filesystem::path& output, const CorpusListMaker& make_corpora);

}  // namespace vurn
