// Folders whose whole path no other user can change: every folder from "/" down to one is owned
// by root or by this user and writable by nobody else. An outside tool may ask the kernel for its
// current folder and open files by that name, and a shell script may `cd` by it; only in such a
// folder does that name lead where the program put the tool. A sticky folder everyone may write
// to (/tmp, /dev/shm) is not one: anyone may add a name there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder_handles.hpp"

namespace vurn {

// No folder whose path is closed to other users could be found for an outside tool; followed by
// the folder that failed (the nearest one above the tool's that another user can change).
inline constexpr std::string_view MSG_UNSAFE_TOOL_FOLDER =
    "unsafe folder for an outside tool, another user can change its path: ";

// Where this user's outside tools work when the folder their results belong in lies on a path
// another user can change: a folder of this user's alone (made with mode 0700) in the cache folder
// of the home folder that $HOME names, or, without $HOME, the user's entry in the system's list of
// users.
inline constexpr std::string_view TOOL_PLACE_CACHE = ".cache";
inline constexpr std::string_view TOOL_PLACE_NAME = "vurn-native";

// Whether the open folder's path is closed to other users. The folders are those really above it
// now, however a path spelled its way there: each is reached by ".." from the one below, up to
// the root, and judged by fstat of its handle. Returns 0 when every one of them (the folder too)
// is owned by root or this user and writable by neither group nor others; EPERM with `open_at`
// naming the first folder that fails, from the folder up (as the kernel names it now); another
// errno value when a folder above cannot be opened.
int check_closed_path(int folder_fd, std::string& open_at);
// Returns when the open folder's path is closed; else fails with MSG_UNSAFE_TOOL_FOLDER + the
// folder that fails, or, when a folder above cannot be opened, "cannot write file: " + `shown`.
void require_closed_path(int folder_fd, const std::filesystem::path& shown);

// A folder on a closed path for an outside tool and the path it is known by.
struct ToolPlace {
    UniqueFd fd;  // readable handle
    std::filesystem::path path;
};

// This user's own folder for outside tools (TOOL_PLACE_CACHE/TOOL_PLACE_NAME in the home folder),
// made when missing: the home folder must exist, the folders below it are reached by the
// shared-folder rules, and the last one must be this user's, never a link. Fails with
// MSG_UNSAFE_TOOL_FOLDER + the folder that fails the rule when its path is not closed, or when no
// home folder is known (naming `instead`, the folder the caller could not use); a refused link on
// the way fails as fail_path does; a folder that cannot be made, "cannot write file: " + its path.
ToolPlace open_own_tool_place(const std::string& instead);

}  // namespace vurn
