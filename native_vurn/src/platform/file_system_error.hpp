// The standard library's file-system errors as this program's one failure type. Their text is
// printed as the library wrote it, but only the operation and the system's reason are the
// program's words: the paths the library appends are detail, so a folder named "corrupt" or
// "requires" cannot move a failure into another exit class.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace vurn {

// The same text as error.what(); its trailing " [path]" parts are detail.
inline VurnError file_system_failure(const std::filesystem::filesystem_error& error) {
    const std::string_view text = error.what();
    const std::string one = " [" + error.path1().string() + "]";
    const std::string two = one + " [" + error.path2().string() + "]";
    for (const std::string& paths : {two, one}) {
        if (text.ends_with(paths)) return VurnError(text.substr(0, text.size() - paths.size()), paths);
    }
    return VurnError(std::string(text));
}

[[noreturn]] inline void fail_file_system(const std::filesystem::filesystem_error& error) {
    throw file_system_failure(error);
}

// The library's failure of `operation` at `path`, as the library itself would have raised it.
[[noreturn]] inline void fail_file_system(const char* operation, const std::filesystem::path& path,
                                          std::error_code error) {
    fail_file_system(std::filesystem::filesystem_error(operation, path, error));
}

// Runs the action; a std::filesystem::filesystem_error leaves it as the program's failure above.
template <typename Action>
auto with_file_system_errors(Action&& action) -> decltype(action()) {
    try {
        return action();
    } catch (const std::filesystem::filesystem_error& error) {
        fail_file_system(error);
    }
}

}  // namespace vurn
