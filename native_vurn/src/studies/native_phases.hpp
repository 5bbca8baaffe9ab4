// The native follow-up phases in one run: 2B, 2C, 2D, 3A and 3B in that order, each printing its
// own lines, then a fixed summary. A failing phase ends the run; the summary is then not written.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view NATIVE_PHASES_SUMMARY_FILE = "native_vurn_phase2b_3b_summary.md";
inline constexpr std::string_view NATIVE_PHASE_STUDIES[] = {"--phase2b-schedule-qa", "--phase2c-greedy",
                                                           "--phase2d-parity", "--phase3a-avx2-probe",
                                                           "--phase3b-binary-manifest"};

void run_native_phases(const std::filesystem::path& input, const std::filesystem::path& output,
                       const std::filesystem::path& oracle_plan);

}  // namespace vurn
