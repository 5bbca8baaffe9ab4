// The metadata-layout simulator study: the eight simulated layouts of every P20 profile, each
// layout's savings against the p9-v4 archives summed over the profiles, a recommendation per
// layout by its risks and totals, and the best low-risk layout. Simulation only: no new writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "studies/p20_study_profiles.hpp"
#include "vurn/metadata_layout.hpp"

namespace vurn {

inline constexpr std::string_view P20B_SIMULATOR_MATRIX_NAME = "native_vurn_p20b_layout_simulator_matrix.csv";
inline constexpr std::string_view P20B_RISK_MATRIX_NAME = "native_vurn_p20b_layout_risk_matrix.csv";
inline constexpr std::string_view P20B_SUMMARY_NAME = "native_vurn_p20b_summary.md";
inline constexpr std::string_view P20B_ARCHIVES_DIR = "p20b_archives";
inline constexpr std::string_view MSG_P20B_REQUIRES = "P20B requires passed P20A outputs";

inline constexpr std::string_view RECOMMEND_CONSERVATIVE = "conservative_candidate";
inline constexpr std::string_view RECOMMEND_FUTURE_AGGRESSIVE = "future_aggressive_only";
inline constexpr std::string_view RECOMMEND_NO_GO = "no_go_low_roi";

// A low-risk layout's total must exceed this (and be positive in more than
// CONSERVATIVE_MIN_POSITIVE_PROFILES profiles) to be a conservative candidate; any layout above
// AGGRESSIVE_MIN_SAVINGS is at least a future experiment.
inline constexpr std::uint64_t CONSERVATIVE_MIN_SAVINGS = 4095;
inline constexpr std::int32_t CONSERVATIVE_MIN_POSITIVE_PROFILES = 2;
inline constexpr std::uint64_t AGGRESSIVE_MIN_SAVINGS = 8191;

// One layout summed over all profiles.
struct LayoutAggregate {
    std::int32_t profiles_positive_vs_p9_v4 = 0;
    std::uint64_t total_savings_vs_p9_v4 = 0;
    LayoutScenario last_scenario;  // of the last profile; its risks are the same in every profile
};
// By layout name, in byte order.
using LayoutAggregates = std::map<std::string, LayoutAggregate>;

// Adds one profile's scenarios to the aggregates.
void add_layout_scenarios(LayoutAggregates& aggregates, const std::vector<LayoutScenario>& scenarios);

// Implementation, reader, extract-file and path-safety risks all "low" (backward compatibility is
// not looked at).
bool is_low_risk_layout(const LayoutScenario& scenario);

std::string_view layout_recommendation(const LayoutAggregate& aggregate);

// The simulator matrix, the risk matrix and the summary of simulated profiles (the scenarios of
// each profile in simulator order), then the report lines.
void write_p20b_reports(const std::filesystem::path& output, const std::vector<std::string>& profile_ids,
                        const std::vector<std::vector<LayoutScenario>>& scenarios);

void run_p20b_metadata_layout_simulator(const std::filesystem::path& output);

}  // namespace vurn
