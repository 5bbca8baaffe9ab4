// Lookups on a study table and the start of one study.
#include "commands/study_commands.hpp"

#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace vurn {

std::string study_not_built_message(std::string_view flag) {
    return std::string(MSG_STUDY_NOT_BUILT) + std::string(flag);
}

std::size_t study_index(StudyTable table, std::string_view flag) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].flag == flag) return i;
    return table.size();
}

void remove_status_file(const std::filesystem::path& path) { remove_work_path(path); }

void run_study(const StudyCommand& study, const StudyArguments& arguments) {
    if (study.run == nullptr) fail(study_not_built_message(study.flag));
    const auto each_status_file = [&](auto action) {
        for (const std::string_view name : study.status_files)
            if (!name.empty()) action(arguments.output / name);
    };
    if (study.cached_pass == CachedPass::never) {
        each_status_file(remove_status_file);
        study.run(arguments);
        return;
    }
    try {
        study.run(arguments);
    } catch (...) {
        // A failure before the study could test its cache (a prerequisite run, its fingerprints)
        // must not leave the last run's passed summary behind.
        each_status_file([](const std::filesystem::path& path) {
            if (file_contains_text(path, STATUS_PASSED)) remove_status_file(path);
        });
        throw;
    }
}

}  // namespace vurn
