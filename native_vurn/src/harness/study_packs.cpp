// The plan-hash lookup and the greedy schedules of the pack studies.
#include "harness/study_packs.hpp"

#include <cstddef>

namespace vurn {

namespace {
constexpr std::size_t GREEDY_SCHEDULE_COUNT = 5;
}  // namespace

// The first rows of the pack schedule table, so the two lists cannot drift apart.
std::vector<PackSchedule> list_greedy_schedules() {
    std::vector<PackSchedule> schedules = list_pack_schedules();
    schedules.resize(GREEDY_SCHEDULE_COUNT);
    return schedules;
}

const std::string& plan_compression_hash(const Json& plan) {
    return json_as_string_ref(json_at(json_at(plan, "canonical_archive"), "compression_plan_hash"));
}

}  // namespace vurn
