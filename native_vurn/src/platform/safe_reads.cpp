// Reads by handle: the entry judged is the entry opened, through the descriptor the resolution
// holds, never through its name again.
#include "platform/safe_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace vurn {

int open_for_reading(std::string_view path, UniqueFd& out, PathFailure& failure) {
    PathEntry entry;
    if (resolve_path(path, MissingFolders::fail, LastLink::follow, entry, failure) != 0) return -1;
    failure = PathFailure{};
    failure.at = entry.path();
    if (!entry.exists()) {
        failure.error = ENOENT;
        return -1;
    }
    if (!S_ISREG(entry.info.st_mode)) {
        failure.error = EINVAL;
        return -1;
    }
    UniqueFd file;
    if (const int error = reopen_entry(entry, O_RDONLY | O_NONBLOCK, file)) {
        failure.error = error;
        return -1;
    }
    out = std::move(file);
    return 0;
}

}  // namespace vurn
