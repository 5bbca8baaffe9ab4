// External tools started with posix_spawn and an argument vector; the child's output is
// redirected before exec, so nothing of the parent's streams is shared. A time limit is kept
// with a process file descriptor where the kernel has one, by polling otherwise. Everything the
// child needs is made before the spawn, and the child shares this process's memory until it execs
// (no copy of the page tables, no copy-on-write faults here afterwards), doing only what the spawn
// actions name: with other threads running, nothing may run there that could wait on a lock.
#include "platform/process_runner.hpp"

#include "platform/safe_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vurn {
namespace {

// The caller's environment without the variables that name the folder it was started from. A tool
// works in a folder of its own; a shell that meets PWD naming its current folder goes by that name
// (dash's logical `cd`, a script's `$(dirname "$0")`), so a path through another user's link would
// lead the tool there. Without PWD a shell takes its folder from the kernel. Pointers into environ:
// nothing may change the environment between this and the exec.
std::vector<char*> tool_environment() {
    std::vector<char*> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("PWD=") || text.starts_with("OLDPWD=")) continue;
        kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

// What the child does between the spawn and the exec. Standard input from /dev/null, output and
// errors to the log (or /dev/null), the held folder entered by its handle, and every descriptor
// but the three standard ones closed: whatever else this process had open without close-on-exec
// (a caller's log, a held folder) is no business of the tool's. The log is put in place before
// standard input is opened, so a log that took descriptor 0, 1 or 2 itself is never closed first.
// An ignored SIGPIPE stays ignored across exec; a tool gets the default a shell would give. A tool
// with a time limit gets its own process group, so one that overruns is ended with every helper
// it started.
struct ToolSpawn {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_made = false;
    bool attributes_made = false;

    ToolSpawn() = default;
    ToolSpawn(const ToolSpawn&) = delete;
    ToolSpawn& operator=(const ToolSpawn&) = delete;
    ~ToolSpawn() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attributes_made) posix_spawnattr_destroy(&attributes);
    }

    bool ready(bool own_group, int log_fd, int folder_fd) {
        actions_made = posix_spawn_file_actions_init(&actions) == 0;
        attributes_made = posix_spawnattr_init(&attributes) == 0;
        if (!actions_made || !attributes_made) return false;
        int failed = 0;
        if (log_fd >= 0) {
            failed |= posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
            failed |= posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
        } else {
            failed |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            failed |= posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        failed |= posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (folder_fd >= 0) failed |= posix_spawn_file_actions_addfchdir_np(&actions, folder_fd);
        failed |= posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        failed |= posix_spawnattr_setsigdefault(&attributes, &defaults);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            failed |= posix_spawnattr_setpgroup(&attributes, 0);
        }
        failed |= posix_spawnattr_setflags(&attributes, flags);
        return failed == 0;
    }
};

using Clock = std::chrono::steady_clock;

// The tool's log, opened here through the resolver rather than by name in the child: a log in a
// shared folder keeps the rules every file the program writes keeps (another user's link, FIFO or
// file there is never written through), and only a regular file of ours or a new one takes it.
// Invalid when it cannot be opened; the child then ends as a tool that could not start.
UniqueFd open_log(const std::string& path, bool replace) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path, MissingFolders::fail, LastLink::keep, entry, failure) != 0 || entry.name.empty())
        return UniqueFd();
    const int flags = O_WRONLY | O_CLOEXEC | (replace ? O_TRUNC : O_APPEND);
    if (!entry.exists())
        return UniqueFd(::openat(entry.folder.fd.get(), entry.name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!S_ISREG(entry.info.st_mode) ||
        judge_entry(entry.folder, entry.info, EntryUse::write_into) != SharedFolderRule::none)
        return UniqueFd();
    // The very file judged, reopened through its handle; never its name again.
    UniqueFd log;
    if (reopen_entry(entry, flags, log) != 0) return UniqueFd();
    return log;
}

bool reap(pid_t pid, int& status, int flags) {
    for (;;) {
        const pid_t got = waitpid(pid, &status, flags);
        if (got == pid) return true;
        if (got == 0) return false;  // WNOHANG and still running
        if (errno != EINTR) return false;
    }
}

// Waits until the child ends or the deadline passes; true when it ended (status filled).
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bool poll_failed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd ready{pidfd, POLLIN, 0};
            const int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
            const int got = poll(&ready, 1, timeout);
            if (got > 0) break;
            if (got < 0 && errno != EINTR) {
                poll_failed = true;  // fall back to polling the child below
                break;
            }
        }
        close(pidfd);
        if (!poll_failed) return reap(pid, status, WNOHANG);
    }
#endif
    auto pause = std::chrono::milliseconds(1);
    while (Clock::now() < deadline) {
        if (reap(pid, status, WNOHANG)) return true;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return reap(pid, status, WNOHANG);
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    CommandResult result;
    if (argv.empty()) return result;
    const bool held_folder = options.working_folder_fd >= 0;
    // A name with a folder in it is the child's to resolve from the folder it works in.
    const bool relative_to_held = held_folder && argv[0].find('/') != std::string::npos && argv[0].front() != '/';
    const std::optional<std::string> program =
        relative_to_held ? (::faccessat(options.working_folder_fd, argv[0].c_str(), X_OK, 0) == 0
                                ? std::optional<std::string>(argv[0])
                                : std::nullopt)
                         : find_in_path(argv[0]);
    if (!program) return result;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const bool limited = options.time_limit.count() > 0;
    const bool logged = options.log_fd >= 0 || !options.log_path.empty();
    const UniqueFd log = options.log_fd >= 0 || options.log_path.empty()
                             ? UniqueFd()
                             : open_log(options.log_path, options.replace_log);
    const int log_fd = options.log_fd >= 0 ? options.log_fd : log.get();
    const std::vector<char*> environment = tool_environment();
    result.started = true;
    // A log that could not be opened: the tool ends as one that could not start.
    if (logged && log_fd < 0) {
        result.exit_code = 127;
        return result;
    }
    ToolSpawn spawn;
    if (!spawn.ready(limited, logged ? log_fd : -1, options.working_folder_fd)) {
        result.started = false;
        return result;
    }
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attributes, args.data(), environment.data());
    if (spawned != 0) {
        // No process to start at all; otherwise the child failed on its way to the tool (a
        // folder, a descriptor, the exec), as a tool that could not start.
        if (spawned == EAGAIN || spawned == ENOMEM) result.started = false;
        else result.exit_code = 127;
        return result;
    }
    int status = 0;
    if (limited) {
        if (!wait_until(pid, Clock::now() + options.time_limit, status)) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            result.timed_out = true;
            reap(pid, status, 0);
            return result;
        }
    } else if (!reap(pid, status, 0)) {
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& log_path) {
    CommandOptions options;
    options.log_path = log_path;
    return run_command(argv, options);
}

}  // namespace vurn
