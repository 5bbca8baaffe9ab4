// The native follow-up phases in one run: 2B, 2C, 2D, 3A and 3B in that order, each printing its
// own lines, then a fixed summary. A failing phase ends the run; the summary is then not written.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view NATIVE_PHASES_SUMMARY_FILE = "native_vurn_phase2b_3b_summary.md";

void run_native_phases(const std::filesystem::path& input, const std::filesystem::path& output,
                       const std::filesystem::path& oracle_plan);

}  // namespace vurn
