// Closed paths judged by climbing ".." from a held folder, one handle at a time, and the tool place
// in the user's home folder reached by the resolver of platform/safe_paths.
#include "platform/closed_paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A folder nobody but root and this user can add a name to, remove one from or rename one in.
bool closed_folder(const struct stat& folder) {
    const uid_t self = ::geteuid();
    return (folder.st_uid == 0 || folder.st_uid == self) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void fail_open_path(const std::string& at) { fail(MSG_UNSAFE_TOOL_FOLDER, at); }

// The home folder as the environment names it, else as the user's entry does; "" when neither.
std::string home_folder_text() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') return home;
    // Read once here, on the thread that asks: nothing else of the program looks users up.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

}  // namespace

void require_closed_path(int folder_fd, const fs::path& shown) {
    std::string open_at;
    if (const int error = check_closed_path(folder_fd, open_at)) {
        if (error == EPERM) fail_open_path(open_at);
        fail_write(shown);
    }
}

int check_closed_path(int folder_fd, std::string& open_at) {
    // From the folder up; the root is its own parent. The bound ends a climb that folders renamed
    // meanwhile could turn into a cycle.
    constexpr int MAX_ANCESTRY = 1 << 16;
    struct stat info {};
    if (::fstat(folder_fd, &info) != 0) return errno;
    UniqueFd at;
    int current = folder_fd;
    for (int depth = 0; depth < MAX_ANCESTRY; ++depth) {
        if (!closed_folder(info)) {
            if (path_of_handle(current, open_at) != 0) open_at = "?";
            return EPERM;
        }
        UniqueFd parent(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent.valid() || ::fstat(parent.get(), &above) != 0) return errno;
        if (same_folder(above, info)) return 0;
        info = above;
        at = std::move(parent);
        current = at.get();
    }
    return ELOOP;
}

ToolPlace open_own_tool_place(const std::string& instead) {
    const std::string home = home_folder_text();
    if (home.empty()) fail_open_path(instead);
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(home, MissingFolders::fail, LastLink::follow, entry, failure) != 0) fail_path(failure, home);
    HeldFolder held;
    UniqueFd home_fd;
    if (entry_as_folder(std::move(entry), held) != 0 || readable_folder(held, home_fd) != 0) fail_write(home);
    // Nothing is made in a home folder that is no place for a tool.
    require_closed_path(home_fd.get(), home);
    const fs::path cache = fs::path(home) / TOOL_PLACE_CACHE;
    // Spelled as a folder ("/" at its end), so that it is made when missing.
    if (resolve_path_at(held, std::string(TOOL_PLACE_CACHE) + "/", MissingFolders::create, LastLink::follow, entry,
                        failure) != 0)
        fail_path(failure, cache);
    HeldFolder held_cache;
    UniqueFd cache_fd;
    if (entry_as_folder(std::move(entry), held_cache) != 0 || readable_folder(held_cache, cache_fd) != 0)
        fail_write(cache);
    // The cache folder may be a link to a folder elsewhere: judged where it lies before anything
    // is made in it, so a refused place keeps nothing of this run.
    require_closed_path(cache_fd.get(), cache);
    ToolPlace place;
    place.path = cache / TOOL_PLACE_NAME;
    if (open_own_folder(cache_fd.get(), std::string(TOOL_PLACE_NAME), place.fd) != 0) fail_write(place.path);
    // An existing place is judged itself: it may be open where the folder above it is closed.
    require_closed_path(place.fd.get(), place.path);
    return place;
}

}  // namespace vurn
