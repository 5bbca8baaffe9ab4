// What stands at a path, for the questions reports and studies ask of their files and folders (is
// it there, is it a file or a folder, how large, is the folder empty), answered through the
// resolver of platform/safe_paths like every other reach of the file system: a link is followed
// only where the shared-folder rules allow, and the answer is what the resolution opened, judged
// by fstat of its descriptor, never a second look at the name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/safe_paths.hpp"

namespace vurn {

enum class PathKind { missing, regular, folder, other };

struct PathStatus {
    PathKind kind = PathKind::missing;
    std::uint64_t size = 0;  // of a regular file
    mode_t mode = 0;         // type and permission bits
};

// Looks at what `path` names, links followed where the rules allow (with LastLink::keep a link at
// the last name is itself the entry, of kind `other`). Returns 0 with `out` filled (kind missing
// when nothing stands there, or a folder on the way is missing or is not a folder), or -1 with
// `failure` filled: a rule that refused a link on the way, or the errno of a step that failed.
int look_at_path(std::string_view path, LastLink last, PathStatus& out, PathFailure& failure);

// Fails as a query of `operation` at `path` fails: a refusing rule with its refusal naming the
// entry (class 3), anything else as the standard library words its failure of `operation`.
[[noreturn]] void fail_path_query(const PathFailure& failure, const char* operation, const std::filesystem::path& path);

// The same as look_at_path, failing as the library's status query does.
PathStatus path_status(const std::filesystem::path& path, LastLink last = LastLink::follow);
// Whether anything stands at `path` (links followed), a regular file, or a folder.
bool exists_at(const std::filesystem::path& path);
bool regular_file_at(const std::filesystem::path& path);
bool folder_at(const std::filesystem::path& path);
// Whether `path` leads to a FIFO or a device (links followed) that the shared-folder rules let this
// user use; false when it cannot be looked at or the rules refuse it, which the caller's own
// resolution then reports.
bool fifo_or_device_at(const std::filesystem::path& path);

// The size of the regular file at `path`: 0 with `size` set, or -1 with `failure` filled (a
// refusing rule, or the errno the library's file_size gives: ENOENT when nothing is there, EISDIR
// for a folder, EOPNOTSUPP for another kind, or the errno of a step that failed).
int file_size_at(std::string_view path, std::uint64_t& size, PathFailure& failure);
// The same, failing as the library's file_size does ("cannot get file size").
std::uint64_t file_size_at(const std::filesystem::path& path);

// Whether the folder at `path` holds no entry, or the file there is empty, as the library's
// is_empty answers; fails as it does.
bool empty_at(const std::filesystem::path& path);

}  // namespace vurn
