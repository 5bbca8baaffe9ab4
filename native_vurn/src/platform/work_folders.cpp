// Work folders removed through handles, iteratively: a study's restore folder can be deeper than
// any recursion or descriptor limit should have to allow, and every folder is entered from the
// handle of the one above it, so no link is followed however the tree changes meanwhile.
#include "platform/work_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace vurn {
namespace {

// Folder handles held at once by one removal; the ones above are let go and opened again
// through ".." when the removal climbs back to them.
constexpr std::size_t HELD_LEVELS = 16;
// Attempts at a fresh name for a spool file where unnamed files are missing.
constexpr int SPOOL_NAME_ATTEMPTS = 64;

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int open_folder_at(int parent_fd, const char* name, UniqueFd& out, struct stat& info) {
    UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &info) != 0) return errno;
    out = std::move(fd);
    return 0;
}

// One folder on the way down: its handle (empty while let go), what it is, its name in the folder
// above, and the folders inside it still to remove.
struct Level {
    UniqueFd fd;
    struct stat info {};
    std::string name;
    std::vector<std::string> folders;
    bool listed = false;
};

// Removes every entry of the folder but its folders, which it lists for the caller. A name that
// cannot be unlinked because it is a folder (EISDIR, or EPERM on some file systems) is one.
int remove_names_keep_folders(int folder_fd, std::vector<std::string>& folders) {
    // Names first, removals after: a folder changed while it is read may be listed incompletely.
    std::vector<std::string> names;
    if (const int error = for_each_name(folder_fd, [&](std::string_view name) {
            names.emplace_back(name);
            return true;
        }))
        return error;
    for (std::string& name : names) {
        if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        const int error = errno;
        struct stat info {};
        if ((error == EISDIR || error == EPERM) && ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode)) {
            folders.push_back(std::move(name));
            continue;
        }
        return error;
    }
    return 0;
}

// The shared-folder rules for an entry about to be removed: what they would not let this user
// follow, open or replace, they do not let it take away either. A folder is judged as a file would
// be at its name: another user's folder where their files are not replaced is not emptied either.
SharedFolderRule judge_for_removal(const HeldFolder& folder, const struct stat& entry) {
    if (!S_ISDIR(entry.st_mode)) return judge_entry(folder, entry, EntryUse::replace);
    struct stat as_file = entry;
    as_file.st_mode = (entry.st_mode & ~S_IFMT) | S_IFREG;
    return judge_entry(folder, as_file, EntryUse::replace);
}

}  // namespace

int remove_folder_tree_by_handle(int parent_fd, const std::string& name, const struct stat* expected) {
    std::vector<Level> levels;
    {
        Level top;
        if (const int error = open_folder_at(parent_fd, name.c_str(), top.fd, top.info))
            return error == ENOENT ? 0 : error;
        if (expected != nullptr && !same_object(top.info, *expected)) return ESTALE;
        top.name = name;
        levels.push_back(std::move(top));
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.listed) {
            if (const int error = remove_names_keep_folders(level.fd.get(), level.folders)) return error;
            level.listed = true;
        }
        if (!level.folders.empty()) {
            Level child;
            child.name = std::move(level.folders.back());
            level.folders.pop_back();
            const int error = open_folder_at(level.fd.get(), child.name.c_str(), child.fd, child.info);
            if (error == ENOENT) continue;
            if (error == ELOOP || error == ENOTDIR) {
                // Something else took the folder's place since it was listed: it goes as a name.
                if (::unlinkat(level.fd.get(), child.name.c_str(), 0) == 0 || errno == ENOENT) continue;
                return errno;
            }
            if (error != 0) return error;
            levels.push_back(std::move(child));
            if (levels.size() > HELD_LEVELS) levels[levels.size() - 1 - HELD_LEVELS].fd.reset();
            continue;
        }
        // Empty now: it goes from the folder above, which is opened again if it was let go.
        Level done = std::move(levels.back());
        levels.pop_back();
        int above = parent_fd;
        if (!levels.empty()) {
            Level& up = levels.back();
            if (!up.fd.valid()) {
                // Through ".." of the folder just emptied; the folder it leads to must be the very
                // one that was left, or the tree was moved and this removal is no longer in it.
                UniqueFd again;
                struct stat info {};
                if (const int error = open_folder_at(done.fd.get(), "..", again, info)) return error;
                if (!same_object(info, up.info)) return ESTALE;
                up.fd = std::move(again);
            }
            above = up.fd.get();
        }
        done.fd.reset();
        if (::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

int remove_work_entry(std::string_view path, PathFailure& failure) {
    PathEntry entry;
    if (resolve_path(path, MissingFolders::stop, LastLink::keep, entry, failure) != 0) {
        // Where nothing can stand, there is nothing to remove.
        if (failure.rule == SharedFolderRule::none && (failure.error == ENOENT || failure.error == ENOTDIR)) {
            failure = PathFailure{};
            return 0;
        }
        return -1;
    }
    failure = PathFailure{};
    if (!entry.exists()) return 0;
    failure.at = entry.path();
    // A path that names a folder by "/", "." or ".." at its end: the folder itself goes, from the
    // folder above it, as the name it has there.
    if (entry.name.empty()) {
        failure.error = EINVAL;
        return -1;
    }
    if (const SharedFolderRule rule = judge_for_removal(entry.folder, entry.info); rule != SharedFolderRule::none) {
        failure.rule = rule;
        return -1;
    }
    const int folder = entry.folder.fd.get();
    int error = 0;
    if (S_ISDIR(entry.info.st_mode)) {
        error = remove_folder_tree_by_handle(folder, entry.name, &entry.info);
    } else if (!entry_still_named(entry.folder, entry.name, entry.node.get())) {
        // Swapped since it was judged: what stands there now was never looked at.
        error = ESTALE;
    } else if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
    }
    if (error == 0) return 0;
    failure.error = error;
    return -1;
}

int open_spool_file(std::string_view folder, UniqueFd& out) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(folder, MissingFolders::fail, LastLink::follow, entry, failure) != 0)
        return failure.rule != SharedFolderRule::none ? EACCES : failure.error;
    if (!entry.exists()) return ENOENT;
    HeldFolder held;
    if (const int error = entry_as_folder(std::move(entry), held)) return error;
    const int unnamed = open_unnamed_file(held.fd.get(), O_RDWR, 0600);
    if (unnamed >= 0) {
        out = UniqueFd(unnamed);
        return 0;
    }
    for (int attempt = 0; attempt < SPOOL_NAME_ATTEMPTS; ++attempt) {
        const std::string name = fresh_temporary_name();
        UniqueFd file(::openat(held.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST) continue;
            return errno;
        }
        // Only the name goes: the open file stays this process's until it is closed.
        ::unlinkat(held.fd.get(), name.c_str(), 0);
        out = std::move(file);
        return 0;
    }
    return EEXIST;
}

int open_running_program(UniqueFd& out) {
    // A link of the kernel's, in a folder nobody else writes to; what it leads to is no user's path.
    UniqueFd file(::openat(AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return errno;
    out = std::move(file);
    return 0;
}

}  // namespace vurn
