// Path resolution by handle: openat(O_PATH|O_NOFOLLOW) one name at a time, links read through the
// descriptor that was judged, the shared-folder rules applied at every name.
#include "platform/safe_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace vurn {
namespace {

std::atomic<bool> unnamed_files_available{true};

// Attempts at making one missing folder while someone else makes and removes entries at its name.
constexpr int MAKE_FOLDER_ATTEMPTS = 8;

std::string joined(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string text = folder;
    if (text.back() != '/') text.push_back('/');
    text.append(name);
    return text;
}

// The kernel's own exception in a shared folder: this user's entries and the folder owner's.
bool owner_may_use(const struct stat& folder, const struct stat& entry) {
    if (!is_shared_folder(folder)) return true;
    const uid_t self = ::geteuid();
    return entry.st_uid == self || entry.st_uid == folder.st_uid;
}

// Whether an entry of `entry`'s owner is used as a plain path's would be under `trust`.
bool trusts(const LinkTrust& trust, const struct stat& entry) {
    return !trust.restricted || entry.st_uid == ::geteuid() || entry.st_uid == trust.owner;
}

// The rule that refuses an entry of a user not trusted where it stands. Another user's socket is
// refused like their FIFO: an entry of theirs at the name is not ours to take, whatever it is.
SharedFolderRule rule_for_kind(const struct stat& entry) {
    if (S_ISREG(entry.st_mode)) return SharedFolderRule::others_file;
    if (is_written_through(entry) || S_ISSOCK(entry.st_mode)) return SharedFolderRule::fifo_or_device;
    return SharedFolderRule::none;
}

int duplicate(int fd, UniqueFd& out) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    out = UniqueFd(copy);
    return 0;
}

int open_path_node(int folder_fd, const char* name, int extra, UniqueFd& out, struct stat& info) {
    UniqueFd fd(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | extra));
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &info) != 0) return errno;
    out = std::move(fd);
    return 0;
}

int open_start(std::string_view path, HeldFolder& out) {
    const bool absolute = !path.empty() && path.front() == '/';
    UniqueFd fd;
    if (const int error = open_path_node(AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY, fd, out.info)) return error;
    out.fd = std::move(fd);
    out.path = absolute ? "/" : "";
    // The current folder may lie below a shared folder like any folder a path enters.
    out.trust = trust_from_ancestry(out.fd.get(), out.info);
    return 0;
}

// Pushes the names of `text` on the stack of names still to walk (the next one last). A text that
// ends in "/" names a folder: "." stands for that.
void push_names(std::string_view text, std::vector<std::string>& pending) {
    if (!text.empty() && text.back() == '/') pending.emplace_back(".");
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) pending.emplace_back(text.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// Whether the folder is the list of this process's own open descriptors: the very folder that
// /proc/self/fd (or the calling thread's /proc/thread-self/fd) is now.
bool is_own_descriptor_folder(const struct stat& folder) {
    if (!S_ISDIR(folder.st_mode)) return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat info {};
        if (::stat(own, &info) == 0 && info.st_dev == folder.st_dev && info.st_ino == folder.st_ino) return true;
    }
    return false;
}

// What the process's own descriptor `name` (its number) in that folder holds: a duplicate of the
// descriptor, and what the kernel reaches through its entry, which must be the same object.
int hold_own_descriptor(const HeldFolder& folder, const std::string& name, UniqueFd& descriptor, UniqueFd& node,
                        struct stat& info) {
    int number = 0;
    for (const char c : name) {
        if (c < '0' || c > '9' || number > (INT_MAX - 9) / 10) return ENOENT;
        number = number * 10 + (c - '0');
    }
    if (name.empty()) return ENOENT;
    UniqueFd copy(::fcntl(number, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return errno == EBADF ? ENOENT : errno;
    UniqueFd reached(::openat(folder.fd.get(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!reached.valid()) return errno;
    struct stat held {};
    if (::fstat(copy.get(), &held) != 0 || ::fstat(reached.get(), &info) != 0) return errno;
    // Closed and opened again in between: not the descriptor the name was.
    if (held.st_dev != info.st_dev || held.st_ino != info.st_ino) return ESTALE;
    descriptor = std::move(copy);
    node = std::move(reached);
    return 0;
}

int fail_with(PathFailure& failure, int error, std::string at, SharedFolderRule rule = SharedFolderRule::none) {
    failure.error = error;
    failure.rule = rule;
    failure.at = std::move(at);
    return -1;
}

int resolve_names(HeldFolder current, std::vector<std::string> pending, MissingFolders missing, LastLink last,
                  PathEntry& out, PathFailure& failure, std::vector<MadeFolder>* made);

// One resolution, name by name from the folder it starts at: each step either walks on (nullopt)
// or ends the resolution with its result (0, or -1 with the failure filled in).
struct NameWalk {
    int run() {
        failure = PathFailure{};
        out.rest.clear();
        out.descriptor.reset();
        if (pending.empty()) pending.emplace_back(".");
        while (!pending.empty()) {
            const std::string name = std::move(pending.back());
            pending.pop_back();
            const bool is_last = pending.empty();
            if (name == "." || name == "..") {
                if (const std::optional<int> done = step_in_place(name, is_last)) return *done;
                continue;
            }
            const std::string at = joined(current.path, name);
            UniqueFd node;
            struct stat info {};
            if (const int error = open_path_node(current.fd.get(), name.c_str(), 0, node, info); error != 0) {
                if (const std::optional<int> done = meet_missing(error, name, at, is_last)) return *done;
                continue;
            }
            if (S_ISLNK(info.st_mode) && !(is_last && last == LastLink::keep)) {
                if (const std::optional<int> done = follow_link(name, at, node, info, is_last)) return *done;
                continue;
            }
            if (is_last) return end_at_entry(name, node, info);
            if (!S_ISDIR(info.st_mode)) return fail_with(failure, ENOTDIR, at);
            enter_folder(node, info, at);
        }
        return fail_with(failure, EINVAL, current.path);
    }

    // "." stays, ".." goes up; either ends the walk when it is the last name.
    std::optional<int> step_in_place(const std::string& name, bool is_last) {
        if (name == "..") {
            UniqueFd parent;
            struct stat info {};
            if (const int error = open_path_node(current.fd.get(), "..", O_DIRECTORY, parent, info))
                return fail_with(failure, error, joined(current.path, name));
            // The trust of the folder reached, not of the one left: a path that went down
            // into a folder of its own and back up is in the shared folder again.
            current.trust = trust_from_ancestry(parent.get(), info);
            current.fd = std::move(parent);
            current.info = info;
            current.path = joined(current.path, name);
        }
        if (is_last) {
            // The path names the folder itself.
            if (const int error = duplicate(current.fd.get(), out.node))
                return fail_with(failure, error, current.path);
            out.info = current.info;
            out.name.clear();
            out.folder = std::move(current);
            return 0;
        }
        return std::nullopt;
    }

    // A name that is not there: the end of the walk at its last name or where missing folders stop
    // it, a failure, or a folder made there (and the name looked at again).
    std::optional<int> meet_missing(int error, const std::string& name, const std::string& at, bool is_last) {
        if (error != ENOENT) return fail_with(failure, error, at);
        if (is_last) {
            out.node.reset();
            out.info = {};
            out.name = name;
            out.folder = std::move(current);
            return 0;
        }
        if (missing == MissingFolders::stop) {
            // The names still to walk, the next one first.
            out.rest.clear();
            for (auto below = pending.rbegin(); below != pending.rend(); ++below) {
                if (!out.rest.empty()) out.rest.push_back('/');
                out.rest.append(*below);
            }
            out.node.reset();
            out.info = {};
            out.name = name;
            out.folder = std::move(current);
            return 0;
        }
        if (missing == MissingFolders::fail || ++make_attempts > MAKE_FOLDER_ATTEMPTS)
            return fail_with(failure, ENOENT, at);
        if (::mkdirat(current.fd.get(), name.c_str(), 0777) == 0) {
            if (made) {
                MadeFolder record;
                if (duplicate(current.fd.get(), record.parent) == 0) {
                    record.name = name;
                    made->push_back(std::move(record));
                }
            }
        } else if (errno != EEXIST) {
            return fail_with(failure, errno, at);
        }
        // Looked at again like any name: what stands there now is judged, whoever made it.
        pending.push_back(name);
        return std::nullopt;
    }

    // A link on the way (or at the last name, when links there are followed): judged by the
    // shared-folder rules, then its text walked from where it stands, or from "/".
    std::optional<int> follow_link(const std::string& name, const std::string& at, const UniqueFd& node,
                                   const struct stat& info, bool is_last) {
        if (const SharedFolderRule rule = judge_entry(current, info, EntryUse::enter_as_folder);
            rule != SharedFolderRule::none)
            return fail_with(failure, 0, at, rule);
        if (++links > MAX_PATH_LINKS) return fail_with(failure, ELOOP, at);
        if (is_own_descriptor_folder(current.info)) return step_through_own_descriptor(name, at, is_last);
        std::string text;
        if (const int error = read_link_text(node.get(), text)) return fail_with(failure, error, at);
        if (text.empty()) return fail_with(failure, ENOENT, at);
        if (text.front() == '/') {
            if (const int error = open_start(text, current)) return fail_with(failure, error, "/");
        }
        push_names(text, pending);
        if (pending.empty()) pending.emplace_back(".");
        return std::nullopt;
    }

    // A link in the list of this process's own descriptors: what the descriptor holds, which ends
    // the walk at the last name or is walked on from as a folder.
    std::optional<int> step_through_own_descriptor(const std::string& name, const std::string& at, bool is_last) {
        UniqueFd descriptor;
        UniqueFd held;
        struct stat holds {};
        if (const int error = hold_own_descriptor(current, name, descriptor, held, holds))
            return fail_with(failure, error, at);
        if (is_last) {
            out.node = std::move(held);
            out.descriptor = std::move(descriptor);
            out.info = holds;
            out.name = name;
            out.folder = std::move(current);
            return 0;
        }
        if (!S_ISDIR(holds.st_mode)) return fail_with(failure, ENOTDIR, at);
        // A folder the descriptor holds is walked on from; its trust is its own ancestry's.
        current.trust = trust_from_ancestry(held.get(), holds);
        current.fd = std::move(held);
        current.info = holds;
        current.path = at;
        make_attempts = 0;
        return std::nullopt;
    }

    // The entry at the last name, a link there kept.
    int end_at_entry(const std::string& name, UniqueFd& node, const struct stat& info) {
        // A link kept at the last name stands for one of the process's own descriptors when it
        // leads to one (/dev/stdout): that is never a name to replace.
        if (S_ISLNK(info.st_mode)) {
            HeldFolder from;
            PathEntry followed;
            PathFailure ignored;
            if (duplicate(current.fd.get(), from.fd) == 0) {
                from.info = current.info;
                from.path = current.path;
                from.trust = current.trust;
                if (resolve_names(std::move(from), {name}, MissingFolders::fail, LastLink::follow, followed, ignored,
                                  nullptr) == 0 &&
                    followed.is_own_descriptor()) {
                    out = std::move(followed);
                    failure = PathFailure{};
                    return 0;
                }
            }
        }
        out.node = std::move(node);
        out.info = info;
        out.name = name;
        out.folder = std::move(current);
        return 0;
    }

    void enter_folder(UniqueFd& node, const struct stat& info, const std::string& at) {
        current.fd = std::move(node);
        current.info = info;
        current.path = at;
        current.trust = trust_inside(current.trust, info);
        // The bound is on the attempts at one name, not on the folders a path may need made.
        make_attempts = 0;
    }

    HeldFolder current;
    std::vector<std::string> pending;
    MissingFolders missing;
    LastLink last;
    PathEntry& out;
    PathFailure& failure;
    std::vector<MadeFolder>* made;
    int links = 0;
    int make_attempts = 0;
};

int resolve_names(HeldFolder current, std::vector<std::string> pending, MissingFolders missing, LastLink last,
                  PathEntry& out, PathFailure& failure, std::vector<MadeFolder>* made) {
    NameWalk walk{std::move(current), std::move(pending), missing, last, out, failure, made};
    return walk.run();
}

}  // namespace

bool path_text_fits(std::string_view path) {
    if (path.size() >= PATH_MAX) return false;
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end - start > NAME_MAX) return false;
        start = end + 1;
    }
    return true;
}

bool is_standard_output(const struct stat& object) {
    struct stat output {};
    return ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == object.st_dev && output.st_ino == object.st_ino;
}

std::string PathEntry::path() const {
    if (name.empty()) return folder.path.empty() ? std::string(".") : folder.path;
    return joined(folder.path, name);
}

bool is_shared_folder(const struct stat& folder) {
    return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

LinkTrust trust_inside(LinkTrust outer, const struct stat& folder) {
    const uid_t self = ::geteuid();
    const bool trusted_owner = !outer.restricted || folder.st_uid == self || folder.st_uid == outer.owner;
    if (is_shared_folder(folder)) {
        // A shared folder made by someone the outer folder does not trust is anyone's.
        return LinkTrust{true, trusted_owner ? folder.st_uid : self};
    }
    // A folder only a trusted owner may write to holds only what that owner put there.
    if (trusted_owner && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return LinkTrust{};
    return outer;
}

LinkTrust trust_from_ancestry(int folder_fd, const struct stat& folder) {
    // From the folder up; the root is its own parent. A tree has no cycles, but folders renamed
    // while this climbs could make one: the bound ends such a climb as one that cannot go on.
    constexpr std::size_t MAX_ANCESTRY = 1u << 16;
    std::vector<struct stat> above{folder};
    UniqueFd at;
    int from = folder_fd;
    bool known = false;
    while (above.size() < MAX_ANCESTRY) {
        UniqueFd parent;
        struct stat info {};
        if (open_path_node(from, "..", O_DIRECTORY, parent, info) != 0) break;
        if (info.st_dev == above.back().st_dev && info.st_ino == above.back().st_ino) {
            known = true;
            break;
        }
        above.push_back(info);
        at = std::move(parent);
        from = at.get();
    }
    LinkTrust trust = known ? LinkTrust{} : LinkTrust{true, ::geteuid()};
    for (auto it = above.rbegin(); it != above.rend(); ++it) trust = trust_inside(trust, *it);
    return trust;
}

bool is_written_through(const struct stat& entry) {
    return S_ISFIFO(entry.st_mode) || S_ISCHR(entry.st_mode) || S_ISBLK(entry.st_mode);
}

SharedFolderRule judge_entry(const struct stat& folder, const LinkTrust& trust, const struct stat& entry,
                             EntryUse use) {
    if (use == EntryUse::keep_as_own)
        return entry.st_uid == ::geteuid() ? SharedFolderRule::none : SharedFolderRule::others_entry;
    if (use == EntryUse::remove) {
        if (entry.st_uid != ::geteuid() && entry.st_uid != folder.st_uid) return SharedFolderRule::others_file;
        struct stat as_file = entry;
        if (S_ISDIR(entry.st_mode))
            as_file.st_mode = static_cast<mode_t>((entry.st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFREG);
        return judge_entry(folder, trust, as_file, EntryUse::replace);
    }
    if (S_ISDIR(entry.st_mode)) return SharedFolderRule::none;
    if (owner_may_use(folder, entry) && trusts(trust, entry)) return SharedFolderRule::none;
    if (S_ISLNK(entry.st_mode)) return SharedFolderRule::link;
    // What a plain read of another user's file would read: their permission bits decide.
    if (S_ISREG(entry.st_mode) && use == EntryUse::read_to_store) return SharedFolderRule::none;
    return rule_for_kind(entry);
}

SharedFolderRule judge_entry(const HeldFolder& folder, const struct stat& entry, EntryUse use) {
    return judge_entry(folder.info, folder.trust, entry, use);
}

SharedFolderRule judge_entry_in_folder(int folder_fd, const struct stat& entry, EntryUse use) {
    // This user's entries pass whatever the folder and its trust: the strictest judgement, in a
    // folder nothing is known of, settles them without looking at the folder at all.
    if (judge_entry(entry, use) == SharedFolderRule::none) return SharedFolderRule::none;
    // A folder that cannot be looked at is one whose ancestry is not known: it trusts this user alone.
    const LinkTrust strictest{true, ::geteuid()};
    struct stat folder {};
    if (::fstat(folder_fd, &folder) != 0) return judge_entry(folder, strictest, entry, use);
    const SharedFolderRule strict = judge_entry(folder, strictest, entry, use);
    if (strict == SharedFolderRule::none) return strict;
    return judge_entry(folder, trust_from_ancestry(folder_fd, folder), entry, use);
}

SharedFolderRule judge_entry(const struct stat& entry, EntryUse use) {
    const struct stat unknown {};
    return judge_entry(unknown, LinkTrust{true, ::geteuid()}, entry, use);
}

bool names_own_descriptor(std::string_view path) {
    // A name missing from the list of descriptors (one not open now) is resolved as a missing last
    // name of that folder, which the entry then holds.
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path, MissingFolders::fail, LastLink::follow, entry, failure) != 0) return false;
    return entry.is_own_descriptor() || (entry.folder.fd.valid() && is_own_descriptor_folder(entry.folder.info));
}

int resolve_path(std::string_view path, MissingFolders missing, LastLink last, PathEntry& out, PathFailure& failure,
                 std::vector<MadeFolder>* made) {
    if (path.empty()) return fail_with(failure, ENOENT, "");
    // The kernel takes no longer path, nor a longer name, in one call: refused whole, before
    // anything on the way is made, so every command gives the same answer. How deep the current
    // folder lies does not count: a relative path starts from its handle.
    if (!path_text_fits(path)) return fail_with(failure, ENAMETOOLONG, std::string(path));
    HeldFolder start;
    if (const int error = open_start(path, start)) return fail_with(failure, error, start.path);
    std::vector<std::string> pending;
    push_names(path, pending);
    return resolve_names(std::move(start), std::move(pending), missing, last, out, failure, made);
}

int resolve_path_at(const HeldFolder& start, std::string_view relative, MissingFolders missing, LastLink last,
                    PathEntry& out, PathFailure& failure, std::vector<MadeFolder>* made) {
    if (!relative.empty() && relative.front() == '/') return resolve_path(relative, missing, last, out, failure, made);
    HeldFolder current;
    if (const int error = duplicate(start.fd.get(), current.fd)) return fail_with(failure, error, start.path);
    current.info = start.info;
    current.path = start.path;
    current.trust = start.trust;
    std::vector<std::string> pending;
    push_names(relative, pending);
    return resolve_names(std::move(current), std::move(pending), missing, last, out, failure, made);
}

int entry_as_folder(PathEntry&& entry, HeldFolder& out) {
    if (!entry.exists() || !S_ISDIR(entry.info.st_mode)) return ENOTDIR;
    out.path = entry.path();
    out.fd = std::move(entry.node);
    out.info = entry.info;
    out.trust = trust_inside(entry.folder.trust, entry.info);
    return 0;
}

int readable_folder(const HeldFolder& folder, UniqueFd& out) {
    const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

int reopen_entry(const PathEntry& entry, int flags, UniqueFd& out) {
    if (!entry.exists()) return ENOENT;
    // Through /proc the open reaches the very file the descriptor holds, whatever its name says
    // now; without /proc the name is opened without following a link and must still be that file.
    const std::string self = "/proc/self/fd/" + std::to_string(entry.node.get());
    int fd = ::open(self.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
        fd = ::openat(entry.folder.fd.get(), entry.name.c_str(), flags | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat now {};
            if (::fstat(fd, &now) != 0 || now.st_dev != entry.info.st_dev || now.st_ino != entry.info.st_ino) {
                ::close(fd);
                return ESTALE;
            }
        }
    }
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

bool entry_still_named(const HeldFolder& folder, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int read_link_text(int link_fd, std::string& text) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(link_fd, "", buffer.data(), buffer.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            text = std::move(buffer);
            return 0;
        }
        if (buffer.size() >= 1u << 16) return ENAMETOOLONG;
        buffer.resize(buffer.size() * 2);
    }
}

int open_unnamed_file(int folder_fd, int flags, mode_t mode) {
    if (!unnamed_files_available.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(folder_fd, ".", O_TMPFILE | flags | O_CLOEXEC, mode);
}

void set_unnamed_files_available(bool available) { unnamed_files_available.store(available); }

namespace {

// A folder's path found by climbing: each parent opened by ".." from the folder below it, and the
// name the folder has there read from the parent's listing (the entry of the same device and
// inode), up to the root. Serves where /proc cannot name a folder (a path longer than a page, or
// no /proc at all). Returns 0, ENOENT for a folder that was removed or whose name was not found,
// or another errno value.
int path_by_climbing(int folder_fd, std::string& out) {
    constexpr std::size_t MAX_ANCESTRY = 1u << 16;
    struct stat at {};
    if (::fstat(folder_fd, &at) != 0) return errno;
    if (!S_ISDIR(at.st_mode)) return ENOENT;
    if (at.st_nlink == 0) return ENOENT;
    std::vector<std::string> names;
    UniqueFd held;
    int from = folder_fd;
    for (;;) {
        if (names.size() >= MAX_ANCESTRY) return ELOOP;
        UniqueFd parent(::openat(from, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) return errno;
        struct stat above {};
        if (::fstat(parent.get(), &above) != 0) return errno;
        if (above.st_dev == at.st_dev && above.st_ino == at.st_ino) break;  // the root is its own parent
        // The listing's inode number names the entry itself, which a folder mounted there hides: the
        // name is looked at for each candidate, then for every entry when none matched.
        std::string found;
        for (const bool every : {false, true}) {
            UniqueFd listing(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
            if (dir == nullptr) return errno;
            static_cast<void>(listing.release());
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                if (!every && entry->d_ino != at.st_ino) continue;
                struct stat there {};
                if (::fstatat(parent.get(), entry->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    there.st_dev == at.st_dev && there.st_ino == at.st_ino) {
                    found = entry->d_name;
                    break;
                }
            }
            ::closedir(dir);
            if (!found.empty()) break;
        }
        if (found.empty()) return ENOENT;
        names.push_back(std::move(found));
        at = above;
        held = std::move(parent);
        from = held.get();
    }
    std::string text;
    for (auto it = names.rbegin(); it != names.rend(); ++it) text.append("/").append(*it);
    out = text.empty() ? std::string("/") : std::move(text);
    return 0;
}

}  // namespace

int path_of_handle(int fd, std::string& out) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(self.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            // Too long for the kernel to name in one page, or no /proc: a folder is named by its
            // ancestry instead.
            if (errno == ENAMETOOLONG || (errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0))
                return path_by_climbing(fd, out);
            return errno;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        if (buffer.size() >= 1u << 16) return ENAMETOOLONG;
        buffer.resize(buffer.size() * 2);
    }
    // What /proc says of anything that is not a path (a removed entry, an unnamed file, a pipe).
    if (buffer.empty() || buffer.front() != '/' || buffer.ends_with(" (deleted)")) return ENOENT;
    out = std::move(buffer);
    return 0;
}

}  // namespace vurn
