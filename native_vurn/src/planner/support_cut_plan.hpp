// The checkpointed planner: walks a folder, builds the chunk table, clusters, medoids and
// checkpoints, measures every chunk's best single encoding and each cluster's delta cost, and
// decides per cluster whether storing it as deltas against its medoid pays. The result is the
// support-cut plan document; the planner itself writes no archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.hpp"

namespace vurn {

inline constexpr std::uint64_t EPOCH_BYTE_BUDGET = 1048576;

// Per-stream and per-cluster charges of the support cut.
inline constexpr std::int64_t SUPPORT_STREAM_OVERHEAD = 24;
inline constexpr std::int64_t SUPPORT_DELTA_OVERHEAD = 32;
inline constexpr std::int64_t SUPPORT_DECODE_COST_PER_MEMBER = 4;
inline constexpr std::int64_t SUPPORT_METADATA_COST_PER_MEMBER = 8;
inline constexpr std::int64_t SUPPORT_METADATA_COST_BASE = 64;

struct PlanTimings {
    double scan_ms = 0;
    double probe_ms = 0;
    double selector_ms = 0;
    double total_ms = 0;
};

inline PlanTimings init_plan_timings() { return PlanTimings{}; }

// The arithmetic of one cluster's support cut from encoded sizes in bytes.
struct SupportCutCosts {
    std::int64_t individual = 0;
    std::int64_t delta = 0;
    std::int64_t estimated_gain = 0;
    std::int64_t decode_complexity_cost = 0;
    std::int64_t metadata_cost = 0;
    std::int64_t pressure_score = 0;
    bool selected = false;
};

// member_best_sizes: every member's best encoding size (medoid included); delta_sizes: the delta
// size of every member other than the medoid.
SupportCutCosts support_cut_costs(const std::vector<std::uint64_t>& member_best_sizes,
                                  std::uint64_t medoid_best_size, const std::vector<std::uint64_t>& delta_sizes);

// The plan document of the folder. The thread count is accepted for the schedule rows and not
// used; the document does not depend on it or on the schedule's visit order.
Json build_support_cut_plan(const std::filesystem::path& dataset_dir, std::string_view order_key,
                            std::uint32_t threads, std::uint64_t epoch_byte_budget,
                            PlanTimings* timings = nullptr);

// build_support_cut_plan with EPOCH_BYTE_BUDGET, written as one line without a trailing newline.
void write_support_cut_plan(const std::filesystem::path& dataset_dir, const std::filesystem::path& output_path,
                            std::string_view order_key, std::uint32_t threads, PlanTimings* timings = nullptr);

}  // namespace vurn
