// The study commands of the command line: their flags in the order the requested studies run,
// which of them work on an input dataset, and the one call that starts each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace vurn {

inline constexpr std::size_t STUDY_COUNT = 44;

// What a study runner may be handed: the input dataset, the output folder (its default already
// applied) and the oracle plan.
struct StudyArguments {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path oracle_plan;
};

struct StudyCommand {
    std::string_view flag;
    bool takes_input;  // an input study; the others work on the output folder alone
    void (*run)(const StudyArguments& arguments);
};

// All 44 studies in run order.
std::span<const StudyCommand> study_commands();

// Position of the flag in study_commands(), or STUDY_COUNT when it names no study.
std::size_t study_index(std::string_view flag);

}  // namespace vurn
