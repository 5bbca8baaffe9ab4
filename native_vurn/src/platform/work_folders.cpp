// Work folders removed through handles (platform/folder_handles' remove_folder_tree), after the
// shared-folder rules have judged the entry and the folders on the way to it.
#include "platform/work_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace vurn {
namespace {

// Attempts at a fresh name for a spool file where unnamed files are missing.
constexpr int SPOOL_NAME_ATTEMPTS = 64;

// Removes what the resolution found, after the one judgement of it: the entry judged is the entry
// removed (a folder by its device and inode, anything else while its name still refers to it).
int remove_resolved_entry(const PathEntry& entry, PathFailure& failure) {
    failure = PathFailure{};
    if (!entry.exists()) return 0;
    failure.at = entry.path();
    // A path that names a folder by "/", "." or ".." at its end: the folder itself goes, from the
    // folder above it, as the name it has there.
    if (entry.name.empty()) {
        failure.error = EINVAL;
        return -1;
    }
    // The shared-folder rules for a removal: what they would not let this user follow, open or
    // replace, or what a third user put where others may write, they do not let it take away.
    if (const SharedFolderRule rule = judge_entry(entry.folder, entry.info, EntryUse::remove);
        rule != SharedFolderRule::none) {
        failure.rule = rule;
        return -1;
    }
    const int folder = entry.folder.fd.get();
    int error = 0;
    if (S_ISDIR(entry.info.st_mode)) {
        // Judged again at every depth: a folder that may be taken away may still hold what may not.
        std::string refused;
        error = remove_folder_tree(folder, entry.name, &entry.info, &entry.folder.trust, &refused);
        if (error == EACCES && !refused.empty()) {
            failure.rule = SharedFolderRule::others_file;
            failure.at = entry.folder.path.empty() ? refused
                                                  : entry.folder.path + (entry.folder.path.back() == '/' ? "" : "/") + refused;
            return -1;
        }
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

// Where nothing can stand, there is nothing to remove.
bool nothing_can_stand(const PathFailure& failure) {
    return failure.rule == SharedFolderRule::none && (failure.error == ENOENT || failure.error == ENOTDIR);
}

}  // namespace

int remove_work_entry(std::string_view path, PathFailure& failure) {
    PathEntry entry;
    if (resolve_path(path, MissingFolders::stop, LastLink::keep, entry, failure) != 0) {
        if (!nothing_can_stand(failure)) return -1;
        failure = PathFailure{};
        return 0;
    }
    return remove_resolved_entry(entry, failure);
}

int remove_work_entry_at(const HeldFolder& folder, std::string_view name, PathFailure& failure) {
    failure = PathFailure{};
    if (!is_plain_name(name)) {
        failure.error = EINVAL;
        failure.at = std::string(name);
        return -1;
    }
    PathEntry entry;
    if (resolve_path_at(folder, name, MissingFolders::fail, LastLink::keep, entry, failure) != 0) {
        if (!nothing_can_stand(failure)) return -1;
        failure = PathFailure{};
        return 0;
    }
    return remove_resolved_entry(entry, failure);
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

namespace {

// The folder the system keeps for temporary files, as the environment names it.
std::string temporary_folder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

}  // namespace

int open_spool_file_near(std::string_view near, UniqueFd& out) {
    const int error = open_spool_file(near.empty() ? std::string_view(".") : near, out);
    if (error == 0) return 0;
    return open_spool_file(temporary_folder(), out);
}

int open_running_program(UniqueFd& out) {
    // A link of the kernel's, in a folder nobody else writes to; what it leads to is no user's path.
    UniqueFd file(::openat(AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return errno;
    out = std::move(file);
    return 0;
}

}  // namespace vurn
