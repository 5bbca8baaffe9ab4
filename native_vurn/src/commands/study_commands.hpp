// The study commands as the command line sees them: one record per study (its flag, whether it
// works on the input dataset, its runner) and the lookups on a table of them. The one study table
// is defined above every study runner (studies/study_table.hpp) and handed in by main, so the
// command line names no study and no study is named twice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vurn {

inline constexpr std::size_t STUDY_COUNT = 44;

// A study that is in the table but whose runner is not in the tree yet fails with this + flag.
inline constexpr std::string_view MSG_STUDY_NOT_BUILT = "study not built yet: ";

// What a study runner may be handed: the input dataset, the output folder (its default already
// applied) and the oracle plan.
struct StudyArguments {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path oracle_plan;
};

using StudyRunner = void (*)(const StudyArguments& arguments);

struct StudyCommand {
    std::string_view flag;
    bool takes_input;            // an input study; the others work on the output folder alone
    StudyRunner run = nullptr;   // null until the study is built
};

// The studies in the order in which the requested ones run.
using StudyTable = std::span<const StudyCommand>;

std::string study_not_built_message(std::string_view flag);

// Position of the flag in the table, or table.size() when it names no study.
std::size_t study_index(StudyTable table, std::string_view flag);

// Runs one study: its runner, or the not-built failure.
void run_study(const StudyCommand& study, const StudyArguments& arguments);

}  // namespace vurn
