// The one study table: every study command of the program, in the order in which the requested
// studies run, with its runner once the study is built. main hands it to the command line.
#pragma once

#include <cstddef>
#include <string_view>

#include "commands/study_commands.hpp"

namespace vurn {

// All 44 studies in run order.
StudyTable study_commands();

// Position of the flag in study_commands(), or STUDY_COUNT when it names no study.
std::size_t study_index(std::string_view flag);

}  // namespace vurn
