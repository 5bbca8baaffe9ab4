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

// Runs the study of the flag from the table, as the command line would: a study that re-runs its
// predecessors calls them here, so it runs whatever the table holds for them and each one starts
// as its own command does (its old summaries removed unless it may answer from a cached pass). A flag that names
// no study is a fault of the caller ("study not in the table: " + flag, internal).
void run_listed_study(std::string_view flag, const StudyArguments& arguments);

}  // namespace vurn
