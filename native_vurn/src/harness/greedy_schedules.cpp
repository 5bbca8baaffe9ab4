// The greedy schedules, taken from the pack schedule table so the two lists cannot drift apart.
#include "harness/greedy_schedules.hpp"

#include <cstddef>

namespace vurn {

namespace {
constexpr std::size_t GREEDY_SCHEDULE_COUNT = 5;
}  // namespace

std::vector<PackSchedule> list_greedy_schedules() {
    std::vector<PackSchedule> schedules = list_pack_schedules();
    schedules.resize(GREEDY_SCHEDULE_COUNT);
    return schedules;
}

}  // namespace vurn
