// Helpers every suite shares: a scratch folder that removes itself, whole trees read from and
// written to disk, bytes and text of each other, deterministic noise, and the message of a call
// that fails. Fixtures that belong to one subsystem stay beside its suites.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory_tracker.hpp"
#include "platform/bytes.hpp"
#include "format/dataset.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/thread_pool.hpp"
#include "build_paths.hpp"

extern char** environ;  // the environment a started program inherits, with changes

namespace vurn::testing {

// Moves the current folder for the lifetime of the object, so what the code under test names
// relative to it resolves there.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(saved_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path saved_;
};

// Sets PATH for the lifetime of the object: to `path`, or with `folder` put first by first_on_path.
class PathSetting {
public:
    explicit PathSetting(const std::string& path) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    static std::string first_on_path(const std::filesystem::path& folder) {
        const char* old = std::getenv("PATH");
        return folder.string() + ":" + (old ? old : "/usr/local/bin:/usr/bin:/bin");
    }
    ~PathSetting() {
        if (had_)
            ::setenv("PATH", old_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    PathSetting(const PathSetting&) = delete;
    PathSetting& operator=(const PathSetting&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A fresh folder under the system temporary folder, named after the running test and this
// process so parallel suites never share one; removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "vurn_test_";
        if (info) name.append(info->test_suite_name()).append(".").append(info->name());
        name.append("_").append(std::to_string(::getpid())).append("_").append(std::to_string(counter++));
        for (char& c : name)
            if (c == '/') c = '_';  // parameterised names hold slashes
        // Canonical, so paths the code under test resolves compare equal to the ones built here.
        path_ = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path()) / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        // A test may have taken the owner's rights away; without them nothing inside can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A path as the user names it on the command line, for calls that take the user's archive path.
inline UserPath user_path(const std::filesystem::path& path) { return UserPath::named_on_command_line(path); }

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string read_text(const std::filesystem::path& file) { return text_of(read_file_bytes(file)); }

// Every regular file below root, keyed by its "/"-separated relative path.
inline DatasetFiles read_tree(const std::filesystem::path& root) {
    DatasetFiles files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.emplace(entry.path().lexically_relative(root).generic_string(), read_file_bytes(entry.path()));
        }
    }
    return files;
}

// Writes each file below root, creating folders as needed.
inline void write_tree(const std::filesystem::path& root, const DatasetFiles& files) {
    std::filesystem::create_directories(root);
    for (const auto& [path, bytes] : files) write_binary_file(root / path, bytes);
}

// Noise from a 64-bit xorshift generator started at `state`; each byte is the state shifted
// right by `shift`. A suite whose thresholds were tuned on other noise passes its own state and
// shift.
inline Bytes xorshift_bytes(std::size_t size, std::uint64_t state = 0x9E3779B97F4A7C15ull, int shift = 24) {
    Bytes bytes(size);
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state >> shift);
    }
    return bytes;
}

// The message of the VurnError the action throws, or nothing when it throws none. Any other
// exception passes through and fails the test.
inline std::optional<std::string> failure_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const VurnError& error) {
        return std::string(error.what());
    } catch (const MemoryLimitExceeded& refusal) {
        return std::string(refusal.what());
    }
    return std::nullopt;
}

// The user other users are shown as in the tests that act as one (as root, which may give entries
// away or run a command as that user through setpriv).
inline constexpr uid_t SECOND_USER = 65534;
inline constexpr const char* SETPRIV = "/usr/bin/setpriv";
// setpriv's arguments that run `command` as the second user.
inline std::vector<std::string> as_second_user(const std::vector<std::string>& command) {
    std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Where strace is installed, or "" where it is not (the tests that trace the program's calls skip).
inline std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// Shell lines for a stand-in tool: appends "cwd <folder>" for the folder it works in, as the
// kernel names it, to `record`, then "open <folder>" for each folder from there up to "/" that a
// user other than root and the one running could change (owned by another user, or writable by
// group or others).
inline std::string record_open_folders_above_cwd(const std::filesystem::path& record) {
    const std::string to = " >> '" + record.string() + "'";
    return "d=$(pwd -P); echo \"cwd $d\"" + to + "\n"
           "while :; do\n"
           "  u=$(stat -c %u \"$d\")\n"
           "  if { [ \"$u\" != 0 ] && [ \"$u\" != \"$(id -u)\" ]; } || [ -n \"$(find \"$d\" -maxdepth 0 -perm /022)\" ]; "
           "then echo \"open $d\"" + to + "; fi\n"
           "  [ \"$d\" = / ] && break\n"
           "  d=$(dirname \"$d\")\n"
           "done";
}

inline constexpr std::string_view NO_FAILURE = "<no failure>";

// As failure_message, with NO_FAILURE for a call that succeeds, for comparing with a message.
inline std::string failure_of(const std::function<void()>& action) {
    return failure_message(action).value_or(std::string(NO_FAILURE));
}

// The environment that gives a program run of the sanitizer build the leak checker's pass at exit
// back (the test programs there take it away from the runs they start: see
// sanitizer_children.cpp); empty elsewhere.
inline std::vector<std::pair<std::string, std::string>> leak_checked_run() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options == nullptr) return {};
    return {{"ASAN_OPTIONS", std::string(options) + ":detect_leaks=1"}};
}

// A program's path, argument vector and environment as the arrays posix_spawn takes, all made
// before the program starts. The environment is this process's with each of `environment`'s
// variables set. Neither copied nor moved: the arrays point into the object's own strings.
class ExecArrays {
public:
    ExecArrays(const std::string& executable, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        texts_.reserve(arguments.size() + 1);
        texts_.push_back(executable);
        texts_.insert(texts_.end(), arguments.begin(), arguments.end());
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            if (std::none_of(environment.begin(), environment.end(), [&](const auto& set) { return set.first == name; }))
                variables_.emplace_back(text);
        }
        for (const auto& [name, value] : environment) variables_.push_back(name + "=" + value);
        for (std::string& text : texts_) argv_.push_back(text.data());
        argv_.push_back(nullptr);
        for (std::string& text : variables_) envp_.push_back(text.data());
        envp_.push_back(nullptr);
    }
    ExecArrays(const ExecArrays&) = delete;
    ExecArrays& operator=(const ExecArrays&) = delete;

    // Starts the program with posix_spawn and `actions`; 0, or the error number when it could not.
    int spawn(pid_t& child, const posix_spawn_file_actions_t& actions) const noexcept {
        return ::posix_spawn(&child, texts_.front().c_str(), &actions, nullptr, argv_.data(), envp_.data());
    }

private:
    std::vector<std::string> texts_;
    std::vector<std::string> variables_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// The threads of this process other than the calling one and the pool's workers, each as
// "<id> (<name>)", joined by ", "; empty when there are none.
inline std::string threads_beside_the_pool() {
    const std::vector<int> workers = worker_thread_ids();
    const std::string self = std::to_string(::gettid());
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = entry.path().filename().string();
        if (id == self || std::find(workers.begin(), workers.end(), std::atoi(id.c_str())) != workers.end()) continue;
        std::string name;
        const int fd = ::open((entry.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[64];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) name.assign(buffer, static_cast<std::size_t>(got));
            ::close(fd);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        others.push_back(id + " (" + name + ")");
    }
    std::sort(others.begin(), others.end());
    std::string text;
    for (const std::string& other : others) text += (text.empty() ? "" : ", ") + other;
    return text;
}

inline constexpr std::string_view MSG_FORK_BESIDE_THREADS =
    "a child that goes on working without exec was to be forked beside threads that may hold a lock it needs: ";

// Forks a child that goes on working in a copy of this process without exec. Only the pool's idle
// workers may run beside the fork: they wait on the pool holding no lock, while any other thread
// may hold one (the allocator's, the thread library's) that nobody in the child would release, so
// the child would hang at random. Such a thread fails the test here, named (a std::logic_error of
// MSG_FORK_BESIDE_THREADS and the threads), and nothing is forked.
inline pid_t fork_working_child() {
    wait_for_idle_workers();
    std::string others = threads_beside_the_pool();
    // A thread just joined can stay listed for a moment while the kernel ends it (it holds no lock
    // by then); a thread still listed after a while is running.
    for (int tries = 0; !others.empty() && tries < 100; ++tries) {
        ::usleep(2000);
        others = threads_beside_the_pool();
    }
    if (!others.empty()) throw std::logic_error(std::string(MSG_FORK_BESIDE_THREADS) + others);
    return ::fork();
}

struct ProgramRun {
    int exit_code = -1;  // -1 when the program did not end by itself (a signal: a crash)
    std::string out;
    std::string err;
};

// Runs an executable with the arguments in `working`, standard input from `input`, with the
// extra environment variables set; the two output streams go to files beside `working`
// (outside it), so they never count as something the process wrote.
// posix_spawn starts it: until it execs, the child shares this process's memory and runs none of
// its code, so nothing copies this process's page tables (a sanitizer build's test program maps a
// great many) and no lock another thread holds can stop it. It moves to `working`, then opens its
// streams.
inline ProgramRun run_process(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working, const std::filesystem::path& input = "/dev/null",
                              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const std::filesystem::path out_path = working.string() + ".stdout";
    const std::filesystem::path err_path = working.string() + ".stderr";
    const ExecArrays program(executable, arguments, environment);
    ProgramRun result;
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        result.err = "cannot start " + executable + "\n";
        return result;
    }
    int failed = ::posix_spawn_file_actions_addchdir_np(&actions, working.c_str());
    if (failed == 0) failed = ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (failed == 0)
        failed = ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (failed == 0)
        failed = ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    if (failed == 0) failed = program.spawn(child, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // The exit code of a shell that could not start the command.
        result.exit_code = 127;
        result.err = "cannot start " + executable + ": " + std::strerror(failed) + "\n";
        std::error_code ignored;
        std::filesystem::remove(out_path, ignored);
        std::filesystem::remove(err_path, ignored);
        return result;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

// A forked copy of this process that runs `action` and ends: exit code 0 when it returned, 1 when
// it threw. Tests kill it mid-way (a seam that raises SIGKILL) or run two at once.
inline pid_t start_child(const std::function<void()>& action) {
    const pid_t child = fork_working_child();
    if (child == 0) {
        // The pool's threads do not survive the fork: the child does all its work itself.
        set_parallel_worker_limit(1);
        int code = 0;
        try {
            action();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    return child;
}

struct ChildEnd {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;      // the signal that ended it, 0 when it exited
};

inline ChildEnd wait_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildEnd end;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

inline ChildEnd run_in_child(const std::function<void()>& action) { return wait_child(start_child(action)); }

// The names directly inside a folder.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True when the text is the pattern with each "<ms6>" standing for a duration with six decimals
// ("12.345678"), each "<ms3>" for one with three, and a trailing "<rest>" for anything.
inline bool matches_timed(std::string_view text, std::string_view pattern) {
    while (!pattern.empty()) {
        if (pattern == "<rest>") return true;
        if (pattern.starts_with("<ms6>") || pattern.starts_with("<ms3>")) {
            const std::size_t decimals = pattern[3] == '6' ? 6 : 3;
            std::size_t whole = 0;
            while (whole < text.size() && std::isdigit(static_cast<unsigned char>(text[whole]))) ++whole;
            if (whole == 0 || whole + 1 + decimals > text.size() || text[whole] != '.') return false;
            for (std::size_t i = whole + 1; i <= whole + decimals; ++i)
                if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            text.remove_prefix(whole + 1 + decimals);
            pattern.remove_prefix(5);
            continue;
        }
        if (text.empty() || text.front() != pattern.front()) return false;
        text.remove_prefix(1);
        pattern.remove_prefix(1);
    }
    return text.empty();
}


}  // namespace vurn::testing
