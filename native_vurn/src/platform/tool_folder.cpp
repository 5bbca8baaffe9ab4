// The tool folder: the home folder resolved once by the shared-folder rules and held, the run's
// own folder made inside it and used through its handle alone, copies written with
// O_CREAT|O_EXCL|O_NOFOLLOW below it, and results moved out by a rename between the two handles.
#include "platform/tool_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/closed_paths.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/folder_handles.hpp"
#include "platform/safe_reads.hpp"
#include "platform/work_folders.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

HeldFolder hold_home(const fs::path& home) {
    make_output_folder(home);
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(home.native() + "/", MissingFolders::fail, LastLink::follow, entry, failure) != 0)
        fail_path(failure, home);
    HeldFolder held;
    if (!entry.exists() || entry_as_folder(std::move(entry), held) != 0) fail_write(home);
    return held;
}

UniqueFd readable(const HeldFolder& held, const fs::path& shown) {
    UniqueFd fd;
    if (readable_folder(held, fd) != 0) fail_write(shown);
    return fd;
}

// Where the tool works: in the home folder when its whole path is closed to other users, else in
// this user's own place for tools. Nothing is made anywhere before a place is found.
ToolPlace tool_place(const HeldFolder& home, const fs::path& shown) {
    ToolPlace place{readable(home, shown), shown};
    std::string open_at;
    const int error = check_closed_path(place.fd.get(), open_at);
    if (error == 0) return place;
    if (error != EPERM) fail_write(shown);
    return open_own_tool_place(open_at);
}

// Copies the bytes of one open file to the end of another.
int copy_contents(int from_fd, int to_fd) {
    for (;;) {
        const ssize_t copied = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, std::size_t{1} << 30, 0);
        if (copied == 0) return 0;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        break;
    }
    // Where the kernel copies nothing between these two: through a buffer, from where it stopped.
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::read(from_fd, buffer.data(), buffer.size());
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (const int error = write_all(to_fd, buffer.data(), static_cast<std::size_t>(got))) return error;
    }
}

// A copy of the regular file `name` of one folder as a new file of that name in another, with its
// permission bits and times. Returns 0 or an errno value.
int copy_file_between(int from_folder, const std::string& name, int to_folder) {
    const UniqueFd from(::openat(from_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from.valid()) return errno;
    struct stat info {};
    if (::fstat(from.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    UniqueFd to;
    if (const int error = create_new_file(to_folder, name, to)) return error;
    if (const int error = copy_contents(from.get(), to.get())) return error;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(to.get(), info.st_mode & 0777) != 0 || ::futimens(to.get(), times) != 0) return errno;
    return to.close_checked();
}

// Removes whatever stands at `name` in the folder, never following a link at it. Returns 0 or an
// errno value; nothing there is no failure.
int remove_entry(int folder_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode)) return remove_folder_tree(folder_fd, name, &info);
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Opens (making when missing) every folder of the "/" path below `root`.
int open_folders(int root_fd, std::string_view relative, UniqueFd& out) {
    return open_or_make_folder(root_fd, relative, out);
}

[[noreturn]] void fail_unsafe_name(std::string_view name) { fail(MSG_UNSAFE_TOOL_NAME, name); }

// A name inside the tool folder: one or more plain names separated by "/".
void require_name(std::string_view name) {
    if (name.empty() || !is_plain_relative_path(name)) fail_unsafe_name(name);
}

// The folder that holds what `name` names below the root, opened one name at a time without
// following a link, and the last name. Returns 0 or an errno value.
int open_parent_of(int root_fd, std::string_view name, UniqueFd& parent, std::string& leaf) {
    require_name(name);
    const std::size_t slash = name.rfind('/');
    leaf = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    return open_existing_folder(root_fd, slash == std::string_view::npos ? std::string_view() : name.substr(0, slash),
                                parent);
}

// A file the tool folder opens for reading: a regular file, never reached through a link.
std::optional<UniqueFd> open_regular_file(int root_fd, std::string_view name) {
    UniqueFd parent;
    std::string leaf;
    if (open_parent_of(root_fd, name, parent, leaf) != 0) return std::nullopt;
    UniqueFd file(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return file;
}

// A new file `name` in the folder holding `bytes`, with the given bits and, when given, times.
int write_new_file(int folder_fd, const std::string& name, ByteView bytes, mode_t mode,
                   const struct timespec* times) {
    UniqueFd file;
    if (const int error = create_new_file(folder_fd, name, file)) return error;
    if (const int error = write_all(file.get(), bytes.data(), bytes.size())) return error;
    if (::fchmod(file.get(), mode) != 0) return errno;
    if (times != nullptr && ::futimens(file.get(), times) != 0) return errno;
    return 0;
}

// Copies what `walk` lists, as `run` walks it, into the held folder `top` under the same relative
// names: folders, empty ones too, as the walk enters them, and regular files read through the
// walk's own handles with their permission bits and times. Each folder's bits and times are given
// once everything inside is written, so the copy packs as the tree it was taken from does; this
// user keeps the right to enter and empty its own copy, whatever the source's bits. A failure is
// "cannot write file: " + `shown` and the name inside it.
template <typename Walk>
void copy_walked_tree(int top, FolderWalk& walk, const fs::path& shown, Walk&& run) {
    const auto fail_copy = [&](const std::string& relative) { fail_write(relative.empty() ? shown : shown / relative); };
    std::vector<std::pair<std::string, struct stat>> folders;
    walk.enter_listed_folder = [&](const std::string& relative, const struct stat& info) {
        UniqueFd made;
        if (open_folders(top, relative, made) != 0) fail_copy(relative);
        folders.emplace_back(relative, info);
    };
    walk.read = [](const WalkedFile& file, Bytes& out) {
        if (read_open_file(file.fd, out, nullptr) != 0) fail(MSG_CANNOT_OPEN_FILE, file.shown);
        return true;
    };
    // Files come in walk order, a folder's files together: its handle is kept from one to the next.
    std::string parent_relative;
    UniqueFd parent;
    walk.visit = [&](std::string&& relative, const struct stat& info, Bytes&& bytes) {
        const std::size_t slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        int error = 0;
        if (!parent.valid() || folder != parent_relative) {
            error = open_folders(top, folder, parent);
            parent_relative = folder;
        }
        if (error == 0) error = write_new_file(parent.get(), leaf, bytes, info.st_mode & 0777, times);
        if (error != 0) fail_copy(relative);
        return true;
    };
    run();
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const struct timespec times[2] = {it->second.st_atim, it->second.st_mtim};
        UniqueFd folder;
        if (open_folders(top, it->first, folder) != 0 || ::fchmod(folder.get(), (it->second.st_mode & 0777) | 0700) != 0 ||
            ::futimens(folder.get(), times) != 0)
            fail_copy(it->first);
    }
}

}  // namespace

ToolFolder::ToolFolder(const fs::path& home)
    : home_(home),
      held_home_(hold_home(home)),
      home_fd_(readable(held_home_, home)),
      place_(tool_place(held_home_, home)),
      folder_(std::move(place_.fd), place_.path / TOOL_FOLDER_NAME, PrivateFolder::Use::scratch) {
    // The tool works elsewhere: what killed runs left in the home folder goes all the same.
    if (place_.path != home_) remove_abandoned_run_folders(home_fd_.get(), TOOL_FOLDER_NAME);
}

void ToolFolder::copy_tree_in(const fs::path& source, const std::string& name) {
    make_folder(name);
    UniqueFd top;
    if (open_existing_folder(folder_.fd(), name, top) != 0) fail_write(folder_.path() / name);
    FolderWalk walk;
    copy_walked_tree(top.get(), walk, folder_.path() / name, [&] { walk_folder(source, walk); });
}

bool ToolFolder::copy_file_in(const fs::path& source, const std::string& name, mode_t mode) {
    require_name(name);
    // The source is resolved once: what is missing is told apart by the failure, not asked first.
    UniqueFd file;
    PathFailure failure;
    if (open_for_reading(source.native(), file, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        if (failure.error == ENOENT || failure.error == ENOTDIR) return false;
        fail(MSG_CANNOT_OPEN_FILE, source.string());
    }
    Bytes bytes;
    if (read_open_file(file.get(), bytes, nullptr) != 0) fail(MSG_CANNOT_OPEN_FILE, source.string());
    UniqueFd parent;
    std::string leaf;
    if (open_parent_of(folder_.fd(), name, parent, leaf) != 0 || write_new_file(parent.get(), leaf, bytes, mode, nullptr) != 0)
        fail_write(folder_.path() / name);
    return true;
}

void ToolFolder::make_folder(const std::string& name) {
    UniqueFd parent;
    std::string leaf;
    if (open_parent_of(folder_.fd(), name, parent, leaf) != 0 || ::mkdirat(parent.get(), leaf.c_str(), 0777) != 0)
        fail_write(folder_.path() / name);
}

void ToolFolder::remove(const std::string& name) {
    UniqueFd parent;
    std::string leaf;
    const int error = open_parent_of(folder_.fd(), name, parent, leaf);
    // No folder on the way: nothing stands there.
    if (error == ENOENT) return;
    if (error != 0 || remove_entry(parent.get(), leaf) != 0) fail_write(folder_.path() / name);
}

ToolArgument ToolArgument::name(std::string name, std::string before) {
    ToolArgument argument(std::move(before));
    argument.name_ = std::move(name);
    return argument;
}

std::string ToolArgument::text_at_depth(std::size_t depth) const {
    if (!name_) return text_;
    require_name(*name_);
    std::string text = text_;
    if (depth == 0 && (name_->front() == '-' || name_->front() == '@')) text += "./";
    for (std::size_t i = 0; i < depth; ++i) text += "../";
    return text + *name_;
}

CommandResult ToolFolder::run(const std::vector<ToolArgument>& argv, const ToolRunOptions& options) {
    if (!options.working_folder.empty()) require_name(options.working_folder);
    const std::size_t depth = options.working_folder.empty()
                                  ? 0
                                  : static_cast<std::size_t>(std::count(options.working_folder.begin(),
                                                                        options.working_folder.end(), '/')) + 1;
    std::vector<std::string> texts;
    texts.reserve(argv.size());
    for (const ToolArgument& argument : argv) texts.push_back(argument.text_at_depth(depth));
    UniqueFd log;
    if (!options.log.empty()) {
        // Inside the run's own folder nobody else can have put anything at the name.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (options.replace_log ? O_TRUNC : O_APPEND);
        UniqueFd parent;
        std::string leaf;
        if (open_parent_of(folder_.fd(), options.log, parent, leaf) == 0)
            log = UniqueFd(::openat(parent.get(), leaf.c_str(), flags, 0644));
        if (!log.valid()) fail_write(folder_.path() / options.log);
    }
    UniqueFd working;
    if (!options.working_folder.empty() &&
        open_existing_folder(folder_.fd(), options.working_folder, working) != 0)
        return CommandResult{};
    CommandOptions command;
    command.working_folder_fd = working.valid() ? working.get() : folder_.fd();
    command.log_fd = log.valid() ? log.get() : -1;
    command.time_limit = options.time_limit;
    return run_command(texts, command);
}

bool ToolFolder::run_ok(const std::vector<ToolArgument>& argv, const ToolRunOptions& options) {
    const CommandResult result = run(argv, options);
    return result.started && !result.timed_out && result.exit_code == 0;
}

std::optional<std::uint64_t> ToolFolder::file_size(const std::string& name) const {
    const std::optional<UniqueFd> file = open_regular_file(folder_.fd(), name);
    struct stat info {};
    if (!file || ::fstat(file->get(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<Bytes> ToolFolder::read_file(const std::string& name) const {
    const std::optional<UniqueFd> file = open_regular_file(folder_.fd(), name);
    if (!file) return std::nullopt;
    Bytes bytes;
    if (read_open_file(file->get(), bytes, nullptr) != 0) fail(MSG_CANNOT_OPEN_FILE, (folder_.path() / name).string());
    return bytes;
}

bool ToolFolder::has_folder(const std::string& name) const {
    UniqueFd folder;
    require_name(name);
    return open_existing_folder(folder_.fd(), name, folder) == 0;
}

void ToolFolder::walk(const std::string& name, const FolderWalk& walk) const {
    require_name(name);
    walk_folder_in(folder_.fd(), name, (folder_.path() / name).string(), walk);
}

void ToolFolder::clear_at_home(const std::string& name) {
    if (!is_plain_name(name)) fail_unsafe_name(name);
    // The one judgement of a removal, of the very entry removed: another user's folder is refused
    // as their file would be, and nothing inside it is touched.
    PathFailure failure;
    if (remove_work_entry_at(held_home_, name, failure) != 0) fail_path(failure, home_ / name);
}

void ToolFolder::take_out(const std::string& name) {
    if (!is_plain_name(name)) fail_unsafe_name(name);
    struct stat info {};
    if (::fstatat(folder_.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Whatever appears at the name between clearing it and the rename is cleared again: the rename
    // never replaces anything.
    constexpr int ATTEMPTS = 8;
    int from = folder_.fd();
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        clear_at_home(name);
        if (::renameat2(from, name.c_str(), home_fd_.get(), name.c_str(), RENAME_NOREPLACE) == 0) return;
        // The tool worked on another file system: its result is copied to a folder of this run's
        // own in the home folder first, and moves to its name from there.
        if (errno == EXDEV && from == folder_.fd()) {
            copy_out(name, info);
            from = landing_->fd();
            continue;
        }
        if (errno != EEXIST) break;
    }
    fail_write(home_ / name);
}

void ToolFolder::copy_out(const std::string& name, const struct stat& info) {
    if (!landing_) landing_.emplace(readable(held_home_, home_), home_ / TOOL_FOLDER_NAME, PrivateFolder::Use::scratch);
    const int to = landing_->fd();
    if (S_ISREG(info.st_mode)) {
        if (copy_file_between(folder_.fd(), name, to) != 0) fail_write(home_ / name);
        return;
    }
    UniqueFd top;
    if (!S_ISDIR(info.st_mode) || open_or_make_folder(to, name, top) != 0) fail_write(home_ / name);
    // The tree as the tool left it; a link or anything else in it is left behind.
    FolderWalk walk;
    walk.follow_file_links = false;
    copy_walked_tree(top.get(), walk, home_ / name,
                     [&] { walk_folder_in(folder_.fd(), name, (folder_.path() / name).string(), walk); });
}

}  // namespace vurn
