// Helpers of the hostile-input suites: running the built program in a folder with its two output
// streams caught, listing what a folder holds, and judging one failure report of the program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.hpp"
#include "platform/bytes.hpp"
#include "platform/file_io.hpp"

namespace vurn::hostile {

namespace fs = std::filesystem;

inline std::string text_of_file(const fs::path& path) {
    const Bytes bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

using testing::ProgramRun;
using testing::run_process;

// The built vurn-native with the arguments, in `working`.
inline ProgramRun run_program(const std::vector<std::string>& arguments, const fs::path& working) {
    return run_process(VURN_NATIVE_PATH, arguments, working);
}

// The built program's archive "a.vurn" in `working` of a folder holding one small file; its bytes.
inline Bytes pack_small_archive(const fs::path& working) {
    write_file_from_string(working / "data/a.txt", "alpha\n");
    const ProgramRun pack = run_program({"--pack-folder", "data", "--archive", "a.vurn"}, working);
    EXPECT_EQ(pack.exit_code, 0) << pack.err;
    return read_file_bytes(working / "a.vurn");
}

// Every entry below the folder (links not followed), as "/"-separated relative paths.
inline std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(fs::symlink_status(folder))) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).generic_string());
    return names;
}

// The message of a failure report: standard error must be exactly one "error=" line.
// Returns the message, or an explanation prefixed with "!" when the report has another shape.
inline std::string single_error_message(const std::string& err) {
    if (!err.starts_with("error=")) return "!stderr does not begin with error=: " + err;
    if (err.empty() || err.back() != '\n') return "!stderr does not end with a line feed: " + err;
    const std::string message = err.substr(6, err.size() - 7);
    if (message.find('\n') != std::string::npos) return "!stderr holds more than one line: " + err;
    return message;
}

}  // namespace vurn::hostile
