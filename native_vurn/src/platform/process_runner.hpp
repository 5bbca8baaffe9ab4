// Runs external tools with an argument vector, never through a shell, so no file name can
// change what a command does. Output goes to a log file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vurn {

struct CommandResult {
    bool started = false;  // false when the program could not be started at all
    int exit_code = -1;    // the tool's exit status; -1 when it did not exit normally
};

// Runs argv[0] (searched in PATH when it holds no "/") with the given arguments, standard
// input from /dev/null, standard output and error appended to log_path ("" discards them),
// optionally in working_dir. Waits for it to end.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& log_path,
                          const std::string& working_dir = "");

// The full path of an executable named `name` found in PATH, or nothing.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace vurn
