// The built program killed at one system call of a restore (strace's fault injection), then run
// again: whatever call the kill met, the next successful run of the same command leaves nothing of
// the program's own in the output folder or beside the output path, and every file of the user's
// stays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "format/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;

constexpr const char* STRACE = "/usr/bin/strace";
// One worker: the calls come in the same order on every run, so a count names one call.
const std::vector<std::pair<std::string, std::string>> ONE_WORKER = {{"VURN_THREADS", "1"}};
// Kills per kind of call: enough to meet each step of a small restore. A sanitizer build, traced,
// starts many times slower; it checks the same code at fewer points.
#if defined(__SANITIZE_ADDRESS__)
constexpr int CALLS_PER_KIND = 1;
constexpr int CLEARING_KILLS = 2;
#else
constexpr int CALLS_PER_KIND = 6;
constexpr int CLEARING_KILLS = 4;
#endif

// The file-system calls a restore makes, each killed at every one of its calls in turn.
const std::vector<std::string> KILLED_CALLS = {"mkdirat", "openat", "flock",     "write",    "fsync",   "fchmod",
                                               "linkat",  "rename", "renameat",  "renameat2", "unlinkat"};

// Every entry below root, folders and links included, as "/"-separated relative names.
std::vector<std::string> entries_below(const fs::path& root) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(it->path().lexically_relative(root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// The user's output folder before any restore: files of its own, some named like the program's
// temporaries, in the folders the archive writes into.
const DatasetFiles USER_FILES = {
    {"keep/mine.txt", bytes_of("mine")},
    {"keep/new.txt", bytes_of("the old new.txt")},
    {".vurn-0123456789abcdef.tmp", bytes_of("a user's file")},
    {"keep/.vurn-00000000000000aa.tmp", bytes_of("another")},
    {".vurn-fedcba9876543210.tmp/note", bytes_of("a user's folder")},
};

struct Command {
    const char* label;
    std::vector<std::string> arguments;  // run in the working folder, which holds x.vurn and o
    DatasetFiles written;                // what a successful run adds to o or replaces there
};

class KilledRestores : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        archive_.add_bundle({{"top.txt", bytes_of("top")},
                             {"keep/new.txt", bytes_of("new in an old folder")},
                             {"keep/inner/d.txt", bytes_of("deeper")},
                             {"fresh/a.txt", bytes_of("a")},
                             {"fresh/deep/b.txt", bytes_of("b")}},
                            "STORE");
    }

    // A fresh working folder: the archive and the user's output folder.
    fs::path prepare(const std::string& name) {
        const fs::path work = scratch_ / name;
        archive_.write(work / "x.vurn");
        testing::write_tree(work / "o", USER_FILES);
        return work;
    }

    testing::ProgramRun run(const fs::path& work, const Command& command, const std::string& kill = {}) {
        if (kill.empty()) return testing::run_process(VURN_NATIVE_PATH, command.arguments, work, "/dev/null", ONE_WORKER);
        const std::string call = kill.substr(0, kill.find(':'));
        return traced(work, command, {"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + kill});
    }

    testing::ProgramRun traced(const fs::path& work, const Command& command, std::vector<std::string> options) {
        std::vector<std::string> arguments = {"-f", "-qq"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("--");
        arguments.push_back(VURN_NATIVE_PATH);
        arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
        // The leak checker of a sanitizer build cannot run under a tracer.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::vector<std::pair<std::string, std::string>> environment = ONE_WORKER;
        environment.emplace_back("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0");
        return testing::run_process(STRACE, arguments, work, "/dev/null", environment);
    }

    // Which calls of each kind a successful run makes once it has opened the archive (those
    // before are the loader's and the start's, which touch no output): the first and the last
    // count, at most CALLS_PER_KIND of them.
    std::map<std::string, std::pair<int, int>> calls_of(const Command& command) {
        const fs::path work = prepare("count");
        std::string calls;
        for (const std::string& call : KILLED_CALLS) calls += (calls.empty() ? "" : ",") + call;
        EXPECT_EQ(traced(work, command, {"-o", (scratch_ / "trace.txt").string(), "-e", "trace=" + calls}).exit_code, 0);
        std::map<std::string, std::pair<int, int>> counts;
        std::ifstream trace(scratch_ / "trace.txt");
        const std::regex call_start(R"(^\d+\s+([a-z0-9_]+)\()");
        std::smatch match;
        bool archive_open = false;
        for (std::string line; std::getline(trace, line);) {
            if (!std::regex_search(line, match, call_start)) continue;
            auto& [first, last] = counts[match[1]];
            archive_open = archive_open || line.find("\"x.vurn\"") != std::string::npos;
            ++last;
            if (!archive_open) first = last + 1;
        }
        for (auto& [call, range] : counts) {
            if (range.first == 0) range.first = 1;
            range.second = std::min(range.second, range.first + CALLS_PER_KIND - 1);
        }
        EXPECT_TRUE(archive_open);
        fs::remove_all(work);
        return counts;
    }

    // After the last successful run: the user's files (one maybe replaced) and the restored ones,
    // no other entry.
    void expect_clean(const fs::path& work, const Command& command) {
        DatasetFiles expected = USER_FILES;
        for (const auto& [path, bytes] : command.written) expected[path] = bytes;
        EXPECT_EQ(testing::read_tree(work / "o"), expected);
        std::vector<std::string> entries;
        for (const auto& [path, bytes] : expected)
            for (fs::path p = path; !p.empty(); p = p.parent_path()) entries.push_back(p.generic_string());
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        EXPECT_EQ(entries_below(work / "o"), entries);
    }

    void kill_then_rerun(const Command& command) {
        for (const auto& [call, range] : calls_of(command)) {
            for (int nth = range.first; nth <= range.second; ++nth) {
                const std::string kill = call + ":signal=KILL:when=" + std::to_string(nth);
                SCOPED_TRACE(kill);
                const fs::path work = prepare("kill");
                EXPECT_EQ(run(work, command, kill).exit_code, -1);
                const testing::ProgramRun rerun = run(work, command);
                EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
                expect_clean(work, command);
                fs::remove_all(work);
            }
        }
    }

    testing::ArchiveBuilder archive_;
    testing::ScratchDir scratch_;
};

const Command EXTRACT = {"--extract into an existing folder",
                         {"--extract", "x.vurn", "--output", "o"},
                         {{"top.txt", bytes_of("top")},
                          {"keep/new.txt", bytes_of("new in an old folder")},
                          {"keep/inner/d.txt", bytes_of("deeper")},
                          {"fresh/a.txt", bytes_of("a")},
                          {"fresh/deep/b.txt", bytes_of("b")}}};
const Command EXTRACT_FILE_REPLACING = {"--extract-file over a file",
                                        {"--extract-file", "x.vurn", "--path", "keep/new.txt", "--output", "o/keep/new.txt"},
                                        {{"keep/new.txt", bytes_of("new in an old folder")}}};
const Command EXTRACT_FILE_NEW = {"--extract-file to a new name",
                                  {"--extract-file", "x.vurn", "--path", "fresh/a.txt", "--output", "o/keep/a.txt"},
                                  {{"keep/a.txt", bytes_of("a")}}};
const Command* const COMMANDS[] = {&EXTRACT, &EXTRACT_FILE_REPLACING, &EXTRACT_FILE_NEW};

// Regression: --extract into an existing folder killed at its first flock or first write left its
// staging folder unproven, and --extract-file killed at its rename left a whole temporary file
// beside the path; no later run removed either.
TEST_P(KilledRestores, TheNextRunLeavesNoEntryOfItsOwnAndEveryUserFile) {
    const Command& command = *COMMANDS[GetParam()];
    SCOPED_TRACE(command.label);
    kill_then_rerun(command);
}

// A run that clears a killed run's leftovers may itself be killed while it does: the run after it
// still finds them proven and clears them.
TEST_P(KilledRestores, ARunKilledWhileClearingLeftoversLeavesThemForTheNext) {
    const Command& command = *COMMANDS[GetParam()];
    SCOPED_TRACE(command.label);
    // Killed at its last rename, a run leaves all it made under temporary names or in staging;
    // a file extracted to a free name is linked there at once and has nothing to leave.
    std::string first_kill;
    for (const auto& [call, range] : calls_of(command))
        if (call.rfind("rename", 0) == 0) first_kill = call + ":signal=KILL:when=" + std::to_string(range.second);
    if (first_kill.empty()) return;
    for (int nth = 1; nth <= CLEARING_KILLS; ++nth) {
        SCOPED_TRACE("unlinkat " + std::to_string(nth));
        const fs::path work = prepare("clear");
        EXPECT_EQ(run(work, command, first_kill).exit_code, -1);
        run(work, command, "unlinkat:signal=KILL:when=" + std::to_string(nth));
        const testing::ProgramRun rerun = run(work, command);
        EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
        expect_clean(work, command);
        fs::remove_all(work);
    }
}

std::string command_name(const ::testing::TestParamInfo<int>& param) {
    static const char* const NAMES[] = {"Extract", "ExtractFileReplacing", "ExtractFileNew"};
    return NAMES[param.param];
}

INSTANTIATE_TEST_SUITE_P(Commands, KilledRestores, ::testing::Range(0, 3), command_name);

}  // namespace
}  // namespace vurn
