// Lookups on a study table and the start of one study.
#include "commands/study_commands.hpp"

#include "format/error.hpp"

namespace vurn {

std::string study_not_built_message(std::string_view flag) {
    return std::string(MSG_STUDY_NOT_BUILT) + std::string(flag);
}

std::size_t study_index(StudyTable table, std::string_view flag) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].flag == flag) return i;
    return table.size();
}

void run_study(const StudyCommand& study, const StudyArguments& arguments) {
    if (study.run == nullptr) fail(study_not_built_message(study.flag));
    study.run(arguments);
}

}  // namespace vurn
