// The study commands as the command line sees them: one record per study (its flag, whether it
// works on the input dataset, its runner, the files that hold its verdict) and the lookups on a
// table of them. The one study table is defined above every study runner (studies/study_table.hpp)
// and handed in by main, so the command line names no study and no study is named twice.
#pragma once

#include <array>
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

// The status lines of a study summary. Later studies accept an earlier one's outputs by the
// passed line, found anywhere in the text, not only as a line.
inline constexpr std::string_view STATUS_PASSED = "Status: `passed`";
inline constexpr std::string_view STATUS_FAILED = "Status: `failed`";
inline constexpr std::string_view STATUS_ATTENTION = "Status: `attention`";

// The summaries that carry a study's status, by name in the output folder (at most two; unused
// places stay empty).
using StatusFiles = std::array<std::string_view, 2>;

// Whether a study answers from its passed summary when nothing it depends on has changed.
enum class CachedPass { never, checked_by_study };

struct StudyCommand {
    std::string_view flag;
    bool takes_input;            // an input study; the others work on the output folder alone
    StudyRunner run = nullptr;   // null until the study is built
    StatusFiles status_files{};
    CachedPass cached_pass = CachedPass::never;
};

// The studies in the order in which the requested ones run.
using StudyTable = std::span<const StudyCommand>;

std::string study_not_built_message(std::string_view flag);

// Position of the flag in the table, or table.size() when it names no study.
std::size_t study_index(StudyTable table, std::string_view flag);

// Removes a summary so that no earlier status outlives the run about to begin: a link is removed,
// never followed, and nothing there (or no folder there) is no error.
void remove_status_file(const std::filesystem::path& path);

// Runs one study: its runner, or the not-built failure. A run that could not have been a cached
// pass first removes the study's status files, so a run that fails or is killed leaves no earlier
// passed status for a later study to accept; a study that checks for a cached pass removes them
// itself once it finds none, and when it fails, a passed status left in them goes too.
void run_study(const StudyCommand& study, const StudyArguments& arguments);

}  // namespace vurn
