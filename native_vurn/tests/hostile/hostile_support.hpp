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

#include "format/bytes.hpp"
#include "format/file_io.hpp"

namespace vurn::hostile {

namespace fs = std::filesystem;

struct ProgramRun {
    int exit_code = -1;  // -1 when the program did not end by itself (a signal: a crash)
    std::string out;
    std::string err;
};

inline std::string text_of_file(const fs::path& path) {
    const Bytes bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs an executable with the arguments in `working`, standard input from `input`, with the
// extra environment variables set; the two output streams go to files beside `working`
// (outside it), so they never count as something the process wrote.
inline ProgramRun run_process(const std::string& executable, const std::vector<std::string>& arguments,
                              const fs::path& working, const fs::path& input = "/dev/null",
                              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const fs::path out_path = working.string() + ".stdout";
    const fs::path err_path = working.string() + ".stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(working.c_str()) != 0) ::_exit(126);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<std::string> copies = arguments;
        std::string program = executable;
        std::vector<char*> argv{program.data()};
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ProgramRun result;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = text_of_file(out_path);
    result.err = text_of_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

// The built vurn-native with the arguments, in `working`.
inline ProgramRun run_program(const std::vector<std::string>& arguments, const fs::path& working) {
    return run_process(VURN_NATIVE_PATH, arguments, working);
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
