// Opening for reading what a user's path names, when what is read will be stored or restored (an
// edit's input, an archive to read): the path is resolved by handle with the shared-folder rules
// of platform/safe_paths, as the folder a pack reads is, so another user's link in a sticky folder
// never makes this user's program read for them what they may not read themselves.
#pragma once

#include <string_view>

#include "platform/safe_paths.hpp"

namespace vurn {

// Opens the regular file `path` names (links followed where the rules allow) for reading,
// non-blocking. Only a regular file is opened: anything else (a folder, FIFO, socket or device)
// fails with EINVAL before it is opened. Returns 0, or -1 with `failure` filled: a rule that
// refused an entry on the way, or the errno value of the step that failed.
int open_for_reading(std::string_view path, UniqueFd& out, PathFailure& failure);

}  // namespace vurn
