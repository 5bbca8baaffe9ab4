// Runs external tools with an argument vector, never through a shell, so no file name can
// change what a command does. Output goes to a log file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vurn {

struct CommandResult {
    bool started = false;    // false when the program could not be started at all
    int exit_code = -1;      // the tool's exit status; -1 when it did not exit normally
    bool timed_out = false;  // ended by the runner when its time limit passed
};

struct CommandOptions {
    std::string log_path;     // standard output and error of the tool; "" discards them
    bool replace_log = false; // truncate the log first instead of appending to it
    // A held folder the tool works in, entered by its handle in the child, never by a name: a
    // name on the way could lead elsewhere by then. -1 keeps the current folder. A program named
    // with a "/" is then looked for from that folder.
    int working_folder_fd = -1;
    // An open file the tool's output goes to, in place of log_path; -1 for none.
    int log_fd = -1;
    // 0 waits as long as the tool runs; otherwise the tool and every process it started in its
    // process group are killed when the limit passes.
    std::chrono::milliseconds time_limit{0};
};

// Runs argv[0] (searched in PATH when it holds no "/") with the given arguments, standard
// input from /dev/null, and waits for it to end.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options);
// Output appended to log_path, without a time limit.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& log_path);

// The full path of an executable named `name` found in PATH, or nothing.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace vurn
