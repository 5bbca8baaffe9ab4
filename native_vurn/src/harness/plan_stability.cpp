// The plan-stability check: three auto-mixed plans, their hashes kept in schedule order.
#include "harness/plan_stability.hpp"

#include <set>
#include <string>

#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {

std::size_t count_auto_mixed_plan_hashes(const std::filesystem::path& root) {
    std::array<std::string, PLAN_STABILITY_SCHEDULES.size()> hashes;
    parallel_for(hashes.size(), [&](std::size_t i) {
        hashes[i] = build_auto_mixed_plan(root, PLAN_STABILITY_SCHEDULES[i], AUTO_MIXED_THRESHOLD).semantic_plan_hash;
    });
    return std::set<std::string>(hashes.begin(), hashes.end()).size();
}

}  // namespace vurn
