// The greedy schedules and the plan-hash lookup of the pack studies.
#include "harness/study_packs.hpp"

namespace vurn {

std::vector<PackSchedule> list_greedy_schedules() {
    std::vector<PackSchedule> schedules = list_pack_schedules();
    schedules.resize(5);
    for (PackSchedule& schedule : schedules) schedule.threads = 1;
    return schedules;
}

const std::string& plan_compression_hash(const Json& plan) {
    return json_as_string_ref(json_at(json_at(plan, "canonical_archive"), "compression_plan_hash"));
}

}  // namespace vurn
