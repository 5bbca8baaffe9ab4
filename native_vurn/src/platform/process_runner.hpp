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
    std::string working_dir;  // "" keeps the current folder
    // A held folder the tool works in (the child enters it by its handle, never by a name), in
    // place of working_dir; -1 for none. A program named with a "/" is then looked for from there.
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
// Output appended to log_path, optionally in working_dir, without a time limit.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& log_path,
                          const std::string& working_dir = "");

// The full path of an executable named `name` found in PATH, or nothing.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace vurn
