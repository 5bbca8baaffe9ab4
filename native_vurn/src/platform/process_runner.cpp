// External tools started with fork/exec and an argument vector; the child's output is
// redirected before exec, so nothing of the parent's streams is shared. A time limit is kept
// with a process file descriptor where the kernel has one, by polling otherwise. Everything the
// child needs is made before the fork: with other threads running, the child may only make system
// calls until it execs (an allocation could wait for ever on a lock another thread held).
#include "platform/process_runner.hpp"

#include "platform/safe_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Leaves the child only its three standard descriptors: whatever else this process had open
// without close-on-exec (a caller's log, a held folder, the child's own /dev/null) is no business
// of the tool's. `open_max` is taken before the fork, for kernels without close_range.
void close_all_but_standard(long open_max) {
    if (::close_range(3, ~0U, 0) == 0) return;
    for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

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
    const long open_max = std::max(::sysconf(_SC_OPEN_MAX), 1024L);

    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        // Its own process group, so a tool that overruns is ended with every helper it started.
        if (limited) setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = logged ? log_fd : open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (held_folder && fchdir(options.working_folder_fd) != 0) _exit(127);
        close_all_but_standard(open_max);
        // An ignored signal stays ignored across exec; a tool gets the default a shell would give.
        signal(SIGPIPE, SIG_DFL);
        execve(program->c_str(), args.data(), environment.data());
        _exit(127);
    }
    if (limited) setpgid(pid, pid);  // also from here, so the group exists before any kill
    result.started = true;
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
