// The built program killed at one system call of a restore (strace's fault injection), then run
// again: whatever call the kill met, the next successful run of the same command leaves nothing of
// the program's own in the output folder or beside the output path, and every file of the user's
// stays. The same with an error injected at a call: a run that fails leaves what its output held
// (extract-file), one that succeeds has put everything in place, and the next run leaves nothing.
// Each runs with unnamed files (O_TMPFILE) and without them, as on a file system that has none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "platform/file_io.hpp"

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
constexpr std::size_t CALLS_PER_KIND = 1;
constexpr int CLEARING_KILLS = 2;
#else
constexpr std::size_t CALLS_PER_KIND = 6;
constexpr int CLEARING_KILLS = 4;
#endif

// The file-system calls a restore makes, each killed at every one of its calls in turn.
const std::vector<std::string> KILLED_CALLS = {"mkdirat",  "openat",   "flock",     "write",    "fsync",
                                               "fchmod",   "linkat",   "rename",    "renameat", "renameat2",
                                               "unlinkat", "close",    "newfstatat"};
// The calls whose failure a restore must survive, each failed at every one of its calls in turn.
const std::vector<std::string> FAILED_CALLS = {"write", "fsync", "close", "linkat", "renameat", "renameat2", "unlinkat"};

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

// Which command, and whether the file system offers unnamed files.
using RestoreCase = std::tuple<int, bool>;

class KilledRestores : public ::testing::TestWithParam<RestoreCase> {
protected:
    void SetUp() override {
        if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        unnamed_files_ = std::get<1>(GetParam());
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

    // The program's environment: one worker, and without unnamed files the preloaded library that
    // takes them away (which a sanitizer build must allow to load before its own runtime).
    std::vector<std::pair<std::string, std::string>> environment(bool traced) const {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::string sanitizer_options = sanitizer ? sanitizer : "";
        // The leak checker of a sanitizer build cannot run under a tracer.
        if (traced) sanitizer_options += ":detect_leaks=0";
        if (!unnamed_files_) sanitizer_options += ":verify_asan_link_order=0";
        std::vector<std::pair<std::string, std::string>> variables = ONE_WORKER;
        variables.emplace_back("ASAN_OPTIONS", sanitizer_options);
        if (!unnamed_files_ && !traced) variables.emplace_back("LD_PRELOAD", VURN_NO_TMPFILE_PRELOAD);
        return variables;
    }

    testing::ProgramRun run(const fs::path& work, const Command& command, const std::string& inject = {}) {
        if (inject.empty())
            return testing::run_process(VURN_NATIVE_PATH, command.arguments, work, "/dev/null", environment(false));
        const std::string call = inject.substr(0, inject.find(':'));
        return traced(work, command, {"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + inject});
    }

    testing::ProgramRun traced(const fs::path& work, const Command& command, std::vector<std::string> options) {
        std::vector<std::string> arguments = {"-f", "-qq"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // Only the traced program loses its unnamed files, not the tracer.
        if (!unnamed_files_) arguments.insert(arguments.end(), {"-E", std::string("LD_PRELOAD=") + VURN_NO_TMPFILE_PRELOAD});
        arguments.push_back("--");
        arguments.push_back(VURN_NATIVE_PATH);
        arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
        return testing::run_process(STRACE, arguments, work, "/dev/null", environment(true));
    }

    // Which calls of each kind a successful run makes once it has opened the archive (those
    // before are the loader's and the start's, which touch no output), by their number among the
    // calls of that kind: the first and the last CALLS_PER_KIND of them, where a restore begins
    // and where it puts things in place. Writes of its report lines are left out, and so are
    // calls on pipes (a sanitizer build probes memory by writing to one). strace counts the calls
    // of `when=` in each thread apart, so a call's number is its number among its own thread's:
    // counted across threads, a call of another thread's (a runtime's, a worker's) that comes
    // earlier in one run than in another moves every number after it, and a kill meant for the
    // last call never strikes.
    std::map<std::string, std::vector<int>> calls_of(const Command& command,
                                                     const std::vector<std::string>& kinds = KILLED_CALLS) {
        const fs::path work = prepare("count");
        // openat always: its opening of the archive tells where the restore begins.
        std::string calls = "openat";
        for (const std::string& call : kinds) calls += "," + call;
        EXPECT_EQ(traced(work, command, {"-y", "-o", (scratch_ / "trace.txt").string(), "-e", "trace=" + calls}).exit_code,
                  0);
        std::map<std::pair<std::string, std::string>, int> seen;  // by thread and call
        std::map<std::string, std::vector<int>> candidates;
        std::ifstream trace(scratch_ / "trace.txt");
        const std::regex call_start(R"(^(\d+)\s+([a-z0-9_]+)\(([^,)]*))");
        std::smatch match;
        bool archive_open = false;
        for (std::string line; std::getline(trace, line);) {
            if (!std::regex_search(line, match, call_start)) continue;
            const std::string call = match[2];
            const int number = ++seen[{match[1], call}];
            const std::string first = match[3];
            const bool report = call == "write" && (first.rfind("1<", 0) == 0 || first.rfind("2<", 0) == 0);
            const bool pipe = first.find("<pipe:") != std::string::npos;
            if (archive_open && !report && !pipe) candidates[call].push_back(number);
            archive_open = archive_open || line.find("\"x.vurn\"") != std::string::npos;
        }
        EXPECT_TRUE(archive_open);
        std::map<std::string, std::vector<int>> chosen;
        for (const std::string& call : kinds) {
            const std::vector<int>& all = candidates[call];
            std::vector<int>& picked = chosen[call];
            for (std::size_t i = 0; i < all.size(); ++i)
                if ((i < CALLS_PER_KIND || i + CALLS_PER_KIND >= all.size()) &&
                    std::find(picked.begin(), picked.end(), all[i]) == picked.end())
                    picked.push_back(all[i]);
        }
        fs::remove_all(work);
        return chosen;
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
        for (const auto& [call, numbers] : calls_of(command)) {
            for (const int nth : numbers) {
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

    // Each call of each kind failed in turn: a failing extract-file leaves its output as it was,
    // a run that reports success has put everything in place, and the next run leaves nothing.
    void fail_then_rerun(const Command& command, bool all_or_nothing) {
        int failures = 0;
        for (const auto& [call, numbers] : calls_of(command, FAILED_CALLS)) {
            for (const int nth : numbers) {
                const std::string error = call + ":error=EIO:when=" + std::to_string(nth);
                SCOPED_TRACE(error);
                const fs::path work = prepare("fail");
                const testing::ProgramRun failed = run(work, command, error);
                if (failed.exit_code == 0) {
                    // Everything in place; what a failed clean-up left is the next run's to remove.
                    DatasetFiles expected = USER_FILES;
                    for (const auto& [path, bytes] : command.written) expected[path] = bytes;
                    for (const auto& [path, bytes] : expected) EXPECT_EQ(read_file_bytes(work / "o" / path), bytes) << path;
                } else {
                    ++failures;
                    EXPECT_EQ(failed.err.rfind("error=", 0), 0u) << failed.err;
                    if (all_or_nothing) {
                        EXPECT_EQ(testing::read_tree(work / "o"), USER_FILES);
                    }
                }
                const testing::ProgramRun rerun = run(work, command);
                EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
                expect_clean(work, command);
                fs::remove_all(work);
            }
        }
        EXPECT_GT(failures, 0) << "no injected error ever failed the command";
    }

    testing::ArchiveBuilder archive_;
    testing::ScratchDir scratch_;
    bool unnamed_files_ = true;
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
// beside the path; no later run removed either. Without unnamed files, --extract-file killed at its
// first write, rename, close or look left its named temporary for good, and --extract killed while
// writing its staging folder's marker left a folder whose marker proved nothing.
TEST_P(KilledRestores, TheNextRunLeavesNoEntryOfItsOwnAndEveryUserFile) {
    const Command& command = *COMMANDS[std::get<0>(GetParam())];
    SCOPED_TRACE(command.label);
    kill_then_rerun(command);
}

// A run that clears a killed run's leftovers may itself be killed while it does: the run after it
// still finds them proven and clears them.
TEST_P(KilledRestores, ARunKilledWhileClearingLeftoversLeavesThemForTheNext) {
    const Command& command = *COMMANDS[std::get<0>(GetParam())];
    SCOPED_TRACE(command.label);
    // Killed at its last rename, a run leaves all it made under temporary names or in staging;
    // a file extracted to a free name is linked there at once and has nothing to leave.
    std::string first_kill;
    for (const auto& [call, numbers] : calls_of(command))
        if (call.rfind("rename", 0) == 0 && !numbers.empty())
            first_kill = call + ":signal=KILL:when=" + std::to_string(numbers.back());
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

// Regression: --extract whose removal of its staging journal failed (EIO) exited 0 but left the
// journal in a staging folder whose marker was already gone, so no later run could prove it; and
// --extract-file whose close failed after the file was in place reported a failure though the
// output held the new bytes. Now the marker goes last, and only from an otherwise empty folder,
// and the file is flushed and closed before it takes its place.
TEST_P(KilledRestores, AFailedCallLeavesTheOldOrTheNewAndTheNextRunNothingOfItsOwn) {
    const int which = std::get<0>(GetParam());
    const Command& command = *COMMANDS[which];
    SCOPED_TRACE(command.label);
    // A whole restore that fails while renaming into place keeps what it placed already.
    fail_then_rerun(command, which != 0);
}

std::string case_name(const ::testing::TestParamInfo<RestoreCase>& param) {
    static const char* const NAMES[] = {"Extract", "ExtractFileReplacing", "ExtractFileNew"};
    return std::string(NAMES[std::get<0>(param.param)]) + (std::get<1>(param.param) ? "" : "WithoutUnnamedFiles");
}

INSTANTIATE_TEST_SUITE_P(Commands, KilledRestores, ::testing::Combine(::testing::Range(0, 3), ::testing::Bool()),
                         case_name);

}  // namespace
}  // namespace vurn
