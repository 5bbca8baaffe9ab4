// Path queries through the resolver, failing in the standard library's words where they fail.
#include "platform/path_status.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_replace.hpp"
#include "platform/file_system_error.hpp"
#include "platform/folder_handles.hpp"

namespace vurn {

// Clears `out` before anything can fail, so after -1 it reads as `missing` with size and mode 0;
// only the return value tells a failed look from an empty place.
int look_at_path(std::string_view path, LastLink last, PathStatus& out, PathFailure& failure) {
    out = PathStatus{};
    PathEntry entry;
    if (resolve_path(path, MissingFolders::fail, last, entry, failure) != 0) {
        // Nothing there, or a file where a folder of the path should be: nothing stands at it.
        if (failure.rule == SharedFolderRule::none && (failure.error == ENOENT || failure.error == ENOTDIR)) {
            // The caller gets 0, so the ENOENT or ENOTDIR that led here must not stay behind in
            // `failure`.
            failure = PathFailure{};
            return 0;
        }
        return -1;
    }
    // The resolver can also succeed with nothing at the last name; `out` still says `missing` from
    // the reset above.
    if (!entry.exists()) return 0;
    out.mode = entry.info.st_mode;
    if (S_ISREG(entry.info.st_mode)) {
        out.kind = PathKind::regular;
        out.size = static_cast<std::uint64_t>(entry.info.st_size);
    } else {
        out.kind = S_ISDIR(entry.info.st_mode) ? PathKind::folder : PathKind::other;
    }
    return 0;
}

// The rule is looked at first because a refusal is told by `rule`, not by `error`; the errno is
// worded only when no rule was broken.
void fail_path_query(const PathFailure& failure, const char* operation, const std::filesystem::path& path) {
    if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
    fail_file_system(operation, path, std::error_code(failure.error, std::generic_category()));
}

PathStatus path_status(const std::filesystem::path& path, LastLink last) {
    PathStatus status;
    PathFailure failure;
    if (look_at_path(path.native(), last, status, failure) != 0) fail_path_query(failure, "status", path);
    return status;
}

// False means that nothing stands there. A refused link or any other failed step raises through
// path_status instead of passing for absence.
bool exists_at(const std::filesystem::path& path) { return path_status(path).kind != PathKind::missing; }

bool regular_file_at(const std::filesystem::path& path) { return path_status(path).kind == PathKind::regular; }

bool folder_at(const std::filesystem::path& path) { return path_status(path).kind == PathKind::folder; }

bool fifo_or_device_at(const std::filesystem::path& path) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0 || !entry.exists())
        return false;
    const mode_t mode = entry.info.st_mode;
    if (!S_ISFIFO(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) return false;
    // Reaching the entry is not enough: the FIFO or device itself is judged too, against the
    // folder that holds it.
    return judge_entry(entry.folder, entry.info, EntryUse::replace) == SharedFolderRule::none;
}

// Unlike look_at_path, a missing entry is a failure here, and `size` is left untouched on every
// failure.
int file_size_at(std::string_view path, std::uint64_t& size, PathFailure& failure) {
    PathEntry entry;
    if (resolve_path(path, MissingFolders::fail, LastLink::follow, entry, failure) != 0) return -1;
    if (entry.exists() && S_ISREG(entry.info.st_mode)) {
        size = static_cast<std::uint64_t>(entry.info.st_size);
        return 0;
    }
    // Reached only after a successful resolution, so the errno is chosen from what was found:
    // nothing gives ENOENT, a folder EISDIR, a FIFO EOPNOTSUPP.
    failure.error = !entry.exists() ? ENOENT : S_ISDIR(entry.info.st_mode) ? EISDIR : EOPNOTSUPP;
    failure.at = std::string(path);
    return -1;
}

std::uint64_t file_size_at(const std::filesystem::path& path) {
    std::uint64_t size = 0;
    PathFailure failure;
    if (file_size_at(path.native(), size, failure) != 0) fail_path_query(failure, "cannot get file size", path);
    return size;
}

bool empty_at(const std::filesystem::path& path) {
    constexpr const char* OPERATION = "cannot check if file is empty";
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0)
        fail_path_query(failure, OPERATION, path);
    // `||` binds tighter than `?:`, so a folder or a regular file yields 0 and passes the next
    // check, while a socket yields EOPNOTSUPP.
    failure.error = !entry.exists() ? ENOENT : S_ISDIR(entry.info.st_mode) || S_ISREG(entry.info.st_mode) ? 0 : EOPNOTSUPP;
    if (failure.error != 0) fail_path_query(failure, OPERATION, path);
    // Must come before the entry is moved from below; past this line only a folder is left.
    if (S_ISREG(entry.info.st_mode)) return entry.info.st_size == 0;
    HeldFolder folder;
    UniqueFd listing;
    // Each step runs only if the one before gave 0, so the first error is the one reported.
    failure.error = entry_as_folder(std::move(entry), folder);
    if (failure.error == 0) failure.error = readable_folder(folder, listing);
    if (failure.error != 0) fail_path_query(failure, OPERATION, path);
    return folder_is_empty(listing.get());
}

}  // namespace vurn
