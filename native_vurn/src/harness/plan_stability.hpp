// The plan-stability check of the beta smokes and metadata studies: the auto-mixed plan of a folder
// walked in three visit orders must be one plan.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::array<std::string_view, 3> PLAN_STABILITY_SCHEDULES = {"original", "reversed", "path_hash"};

// The number of distinct semantic plan hashes among the auto-mixed plans (bundle threshold
// AUTO_MIXED_THRESHOLD) of the folder under the three schedules; 1 when the plan is stable. The
// three plans are built side by side.
std::size_t count_auto_mixed_plan_hashes(const std::filesystem::path& root);

}  // namespace vurn
