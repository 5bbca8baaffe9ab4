// Process facts and the external-command runner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_handles.hpp"
#include "platform/process_info.hpp"
#include "platform/process_runner.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

TEST(ProcessInfo, ReportsPeakMemoryAndProgramPath) {
    EXPECT_GT(peak_working_set_mib(), 0.0);
    const std::string self = running_program_path();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::exists(self));
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
    const fs::path dir = fs::temp_directory_path() / ("vurn_runner_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string log = (dir / "out.log").string();
    // Shell metacharacters must reach the program as plain text.
    const std::string tricky = "a; touch " + (dir / "pwned").string() + " $(x) `y` | z";
    const CommandResult r = run_command({"echo", tricky}, log);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), tricky + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    fs::remove_all(dir);
}

TEST(ProcessRunner, ReportsExitCodesAndMissingPrograms) {
    EXPECT_EQ(run_command({"false"}, "").exit_code, 1);
    EXPECT_FALSE(run_command({"no-such-tool-vurn-xyz"}, "").started);
    EXPECT_FALSE(find_in_path("no-such-tool-vurn-xyz").has_value());
    EXPECT_TRUE(find_in_path("sh").has_value());
}

// The program ignores SIGPIPE for itself; a tool it runs must not inherit that, or a pipeline of
// the tool's own (say tar into a compressor that stops early) would end with write errors instead
// of the quiet end a shell gives it. A shell that ignored the signal on entry could not die of it.
TEST(ProcessRunner, AToolGetsTheDefaultBrokenPipeSignalEvenWhenTheRunnerIgnoresIt) {
    void (*const before)(int) = std::signal(SIGPIPE, SIG_IGN);
    const CommandResult r = run_command({"sh", "-c", "kill -PIPE $$; exit 7"}, "");
    std::signal(SIGPIPE, before);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, -1) << "the tool outlived SIGPIPE";
}

TEST(ProcessRunner, TimeLimitEndsTheToolAndItsHelpers) {
    const fs::path dir = fs::temp_directory_path() / ("vurn_runner_limit_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    CommandOptions options;
    options.log_path = (dir / "out.log").string();
    options.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The shell waits for a helper of its own; both must go when the limit passes.
    const CommandResult r = run_command({"sh", "-c", "sleep 30; echo late"}, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(elapsed, std::chrono::seconds(10));

    options.time_limit = std::chrono::seconds(30);
    const CommandResult quick = run_command({"true"}, options);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 0);
    fs::remove_all(dir);
}

TEST(ProcessRunner, ReplacesOrAppendsTheLogAndRunsInTheHeldFolder) {
    const fs::path dir = fs::temp_directory_path() / ("vurn_runner_log_" + std::to_string(::getpid()));
    fs::create_directories(dir / "inner");
    const std::string log = (dir / "out.log").string();
    run_command({"echo", "one"}, log);
    run_command({"echo", "two"}, log);
    // The folder is entered by its handle: a folder put at its name meanwhile is not where the
    // tool works, and a program named with a "/" is looked for from the held folder.
    const UniqueFd inner(::open((dir / "inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inner.valid());
    fs::rename(dir / "inner", dir / "moved");
    fs::create_directories(dir / "inner");
    std::ofstream(dir / "moved/tool") << "#!/bin/sh\npwd\n";
    fs::permissions(dir / "moved/tool", fs::perms::owner_all);
    CommandOptions options;
    options.log_path = log;
    options.working_folder_fd = inner.get();
    run_command({"./tool"}, options);
    options.replace_log = true;
    run_command({"echo", "three"}, options);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "three\n");
    options.replace_log = false;
    EXPECT_EQ(run_command({"./tool"}, options).exit_code, 0);
    EXPECT_FALSE(run_command({"./missing"}, options).started);
    std::ifstream again(log);
    std::stringstream appended;
    appended << again.rdbuf();
    EXPECT_EQ(appended.str(), "three\n" + fs::canonical(dir / "moved").string() + "\n");
    fs::remove_all(dir);
}

// A tool's log in a shared folder keeps the rules of every file the program writes: another
// user's link there is not written through to what it points at, nor is their file written into,
// and their FIFO never receives the output. The tool then ends as one that could not start.
TEST(ProcessRunner, ALogInASharedFolderNeverWritesThroughAnotherUsersEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another user needs root";
    constexpr uid_t other = 65534;
    const fs::path dir = fs::temp_directory_path() / ("vurn_runner_shared_log_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "shared");
    fs::create_directories(dir / "private");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    { std::ofstream(dir / "private" / "key") << "secret\n"; }
    fs::create_symlink(dir / "private" / "key", dir / "shared" / "link.log");
    { std::ofstream(dir / "shared" / "theirs.log") << "theirs\n"; }
    ASSERT_EQ(::mkfifo((dir / "shared" / "fifo.log").c_str(), 0666), 0);
    for (const char* name : {"link.log", "theirs.log", "fifo.log"})
        ASSERT_EQ(::lchown((dir / "shared" / name).c_str(), other, static_cast<gid_t>(-1)), 0) << name;
    for (const bool replace : {false, true}) {
        for (const char* name : {"link.log", "theirs.log", "fifo.log"}) {
            SCOPED_TRACE(std::string(name) + (replace ? " replaced" : " appended"));
            CommandOptions options;
            options.log_path = (dir / "shared" / name).string();
            options.replace_log = replace;
            const CommandResult result = run_command({"echo", "ours"}, options);
            EXPECT_NE(result.exit_code, 0);
        }
    }
    auto text = [](const fs::path& file) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    EXPECT_EQ(text(dir / "private" / "key"), "secret\n");
    EXPECT_EQ(text(dir / "shared" / "theirs.log"), "theirs\n");
    // Our own log there is written as before.
    CommandOptions ours;
    ours.log_path = (dir / "shared" / "ours.log").string();
    EXPECT_EQ(run_command({"echo", "ours"}, ours).exit_code, 0);
    EXPECT_EQ(text(dir / "shared" / "ours.log"), "ours\n");
    fs::remove_all(dir);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Regression: every folder of a restore kept its handle until the end, so a tree of a thousand
// folders ran out of descriptors. Far more folders than the cache holds now need no more handles
// than it keeps; a folder let go is opened again through its parent and is the same folder, and one
// swapped for a link meanwhile is refused, never followed.
TEST(FolderHandles, FoldersLetGoAreReopenedThroughTheirParentsNeverThroughALink) {
    const fs::path dir = fs::temp_directory_path() / ("vurn_handles_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "elsewhere");
    const int root = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    constexpr std::size_t CACHE = 8;
    FolderHandles handles{UniqueFd(root), nullptr, CACHE};
    const std::size_t before = open_descriptors();
    constexpr int FOLDERS = 300;
    std::vector<ino_t> first_seen(FOLDERS);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < FOLDERS; ++i) {
            std::shared_ptr<const UniqueFd> fd;
            ASSERT_EQ(handles.open("top/m" + std::to_string(i % 7) + "/f" + std::to_string(i), fd), 0);
            struct stat info {};
            ASSERT_EQ(::fstat(fd->get(), &info), 0);
            if (round == 0) {
                first_seen[static_cast<std::size_t>(i)] = info.st_ino;
            } else {
                EXPECT_EQ(info.st_ino, first_seen[static_cast<std::size_t>(i)]) << "folder " << i;
            }
        }
        EXPECT_LE(open_descriptors(), before + CACHE);
    }
    fs::rename(dir / "root/top/m1", dir / "elsewhere/m1");
    fs::create_directory_symlink(dir / "elsewhere/m1", dir / "root/top/m1");
    for (int i = 0; i < 40; ++i) {
        std::shared_ptr<const UniqueFd> fd;
        ASSERT_EQ(handles.open("top/other" + std::to_string(i), fd), 0);
    }
    std::shared_ptr<const UniqueFd> fd;
    const int refused = handles.open("top/m1/f1", fd);
    EXPECT_TRUE(refused == ELOOP || refused == ENOTDIR) << refused;
    EXPECT_FALSE(fd);
    EXPECT_FALSE(fs::exists(dir / "elsewhere/m1/f1/top"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vurn
