// Exit-code classification of failure messages. The order of the table is part of the
// contract: a message that holds texts of several classes takes the first one listed.
#include "commands/exit_codes.hpp"

#include <string>

#include "platform/error.hpp"
#include "platform/file_system_error.hpp"

namespace vurn {
namespace {

struct ClassRule {
    std::string_view text;
    int code;
};

constexpr ClassRule CLASS_RULES[] = {
    {"unsupported verify mode", 1},
    {"unsupported pack-folder profile", 1},
    {"unsupported variant", 1},
    {"unknown argument", 1},
    {"requires", 1},
    {"path not found in archive", 1},
    {"cannot open file", 1},
    {"cannot write file", 1},
    {"unsafe", 3},
    {"outside output dir", 3},
    {"reserved", 3},
    {"path traversal", 3},
    {"absolute archive path", 3},
    {"backslash archive path", 3},
    {"trailing dot", 3},
    {"trailing space", 3},
    {"archive path too long", 3},
    {"duplicate archive path", 3},
    {"unsupported compact manifest version", 4},
    {"unsupported p7b bundle manifest version", 4},
    {"unsupported manifest version", 4},
    {"unsupported format", 4},
    {"unsupported archive version", 4},
    {"unknown method", 4},
    {"unsupported method", 4},
    {"archive too short", 2},
    {"bad vurn magic", 2},
    {"bad footer magic", 2},
    {"bad compact manifest magic", 2},
    {"bad p7b bundle manifest magic", 2},
    {"checksum mismatch", 2},
    {"sha mismatch", 2},
    {"payload", 2},
    {"corrupt", 2},
    {"truncated", 2},
    {"manifest parse", 2},
    {"bundle offset", 2},
    {"decode failed", 2},
};

}  // namespace

int exit_code_for_error(std::string_view message) {
    // Only ASCII letters are lowered, as the "C" locale does; other bytes stay as they are.
    std::string lowered(message);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const ClassRule& rule : CLASS_RULES) {
        if (lowered.find(rule.text) != std::string::npos) return rule.code;
    }
    return static_cast<int>(ExitCode::internal);
}

int exit_code_for_error(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const VurnError*>(&failure)) {
        if (own->is_archive_damage()) return static_cast<int>(ExitCode::archive_corruption);
        return exit_code_for_error(own->own_words());
    }
    // One that reached here unconverted is still classed without the paths it names.
    if (const auto* file_system = dynamic_cast<const std::filesystem::filesystem_error*>(&failure))
        return exit_code_for_error(file_system_failure(*file_system));
    return exit_code_for_error(std::string_view(failure.what()));
}

}  // namespace vurn
