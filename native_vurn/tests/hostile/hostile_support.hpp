// Helpers of the hostile-input suites: running the built program in a folder with its two output
// streams caught, listing what a folder holds, and judging one failure report of the program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A memory cgroup made below this process's own for one test, and removed after it; empty when
// the cgroup file system cannot be written here.
class ChildMemoryCgroup {
public:
    // `name` tells apart the groups one test makes at once.
    explicit ChildMemoryCgroup(std::uint64_t limit, const std::string& name = "") {
        std::ifstream lines("/proc/self/cgroup");
        for (std::string line; std::getline(lines, line);) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string own = line.substr(second + 1);
            if (controllers == "memory") {
                try_make(fs::path("/sys/fs/cgroup/memory" + own), "memory.limit_in_bytes", limit, name);
            } else if (controllers.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
                try_make(fs::path("/sys/fs/cgroup" + own), "memory.max", limit, name);
            }
            if (!folder_.empty()) return;
        }
    }
    ~ChildMemoryCgroup() {
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    ChildMemoryCgroup(const ChildMemoryCgroup&) = delete;
    ChildMemoryCgroup& operator=(const ChildMemoryCgroup&) = delete;
    const fs::path& folder() const { return folder_; }
    // A shell command line that moves its shell into the group, then runs `command_line` there.
    std::string enter(const std::string& command_line) const {
        return "echo $$ > '" + (folder_ / "cgroup.procs").string() + "' && exec " + command_line;
    }

private:
    void try_make(const fs::path& parent, const char* limit_file, std::uint64_t limit, const std::string& name) {
        const fs::path folder = parent / ("vurn-test-" + std::to_string(::getpid()) + name);
        if (::mkdir(folder.c_str(), 0700) != 0) return;
        std::ofstream out(folder / limit_file);
        out << limit;
        out.close();
        if (!out) {
            ::rmdir(folder.c_str());
            return;
        }
        folder_ = folder;
    }
    fs::path folder_;
};

}  // namespace vurn::hostile
