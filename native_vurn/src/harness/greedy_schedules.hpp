// The visit orders under which the studies run the greedy event-local packer: the first five
// pack schedules, without the thread-labelled ones (the greedy packer has no threads).
#pragma once

#include <vector>

#include "planner/dataset_walk.hpp"

namespace vurn {

std::vector<PackSchedule> list_greedy_schedules();

}  // namespace vurn
