// Folders and files opened relative to an open folder handle, one name at a time and never
// through a link, so a folder checked once cannot be swapped for a link before it is written.
// Failures come back as errno values; the callers name them in their own messages.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;
    // Closes now and reports the errno of close (0 when it succeeded or nothing was open).
    int close_checked() noexcept;

private:
    int fd_ = -1;
};

// Opens the folder `name` inside `parent`, creating it first when it is missing; a link or
// anything but a folder at that name is refused (ELOOP, ENOTDIR). `created` tells whether this
// call made the folder. Returns 0 or an errno value.
int open_subfolder(int parent_fd, const std::string& name, UniqueFd& out, bool& created);

// A name not used before by this process: ".vurn-<16 hex>.tmp".
std::string fresh_temporary_name();

// A new empty folder named ".vurn-<16 hex>.tmp" inside the parent, mode 0700, opened. Returns 0
// or an errno value.
int create_temporary_folder(int parent_fd, std::string& name, UniqueFd& out);
// A new file of that name, opened for writing, created exclusively (never through a link).
int create_new_file(int folder_fd, const std::string& name, UniqueFd& out);
// Writes every byte, retrying short writes. Returns 0 or an errno value.
int write_all(int fd, const std::uint8_t* data, std::size_t size);

// Whether `name` is one name of an entry inside a folder: not "", "." or "..", and holding no "/"
// (nor a NUL, which would end it early).
bool is_plain_name(std::string_view name);
// Whether every name of the "/"-separated `relative` is a plain name; "" (the folder itself) is.
bool is_plain_relative_path(std::string_view relative);
// Opens an existing folder below the root, one name at a time, never through a link and never
// creating anything; a name on the way that is not a plain name is refused (EINVAL). "" is the
// root itself. Returns 0 or an errno value.
int open_existing_folder(int root_fd, std::string_view relative_folder, UniqueFd& out);
// The same, making each missing folder on the way as open_subfolder does.
int open_or_make_folder(int root_fd, std::string_view relative_folder, UniqueFd& out);
// Opens an existing file for appending, never through a link. Returns 0 or an errno value.
int reopen_file(int folder_fd, const std::string& name, UniqueFd& out);
struct LinkTrust;
// Removes the folder `name` inside the parent and everything in it, never following a link and
// never leaving the tree it opened: each folder is opened with O_NOFOLLOW from the one above it, a
// folder a link or a file took the place of is removed as a name, and a parent let go to bound the
// descriptors is opened again through ".." of its child only when it is still the very folder it
// was. At most a fixed number of descriptors are held however deep the tree is, nothing recurses,
// and no folder is listed more than once per emptying. When `expected` is given, the folder opened
// must be that one (same device and inode), else ESTALE. Returns 0 or the errno value of the first
// failure; a missing name is no failure.
// Every entry below the folder is judged before it goes, a folder by its handle, with the one
// judgement of a removal (EntryUse::remove) under `trust`, the trust of the parent folder (this
// user alone when none is given); the folder itself is its caller's to judge. An entry refused
// stops the removal there, with nothing of it removed: EACCES, and `refused_at` set to its path
// from the parent folder ("name/.../entry").
int remove_folder_tree(int parent_fd, const std::string& name, const struct stat* expected = nullptr,
                       const LinkTrust* trust = nullptr, std::string* refused_at = nullptr);
// Calls `visit` with the name of each entry of an open folder ("." and ".." left out) until it
// returns false. Returns 0 or the errno of a folder that cannot be read.
int for_each_name(int folder_fd, const std::function<bool(std::string_view)>& visit);
// Removes everything inside an open folder but the entry named `keep` (none when empty), the
// folder itself staying. Every entry, at every depth, is judged as remove_folder_tree judges it, in
// a folder that trusts this user alone; a refused one stops the emptying (EACCES, `refused_at` its
// path inside the folder). Returns 0 or the errno of the first failure.
int empty_folder(int folder_fd, std::string_view keep = {}, std::string* refused_at = nullptr);
// Whether an open folder holds no entry at all (false when it cannot be read).
bool folder_is_empty(int folder_fd);

// What tells one file or folder from every copy of it: its file system and its number there, its
// owner, and its birth and last change of content, as the file system keeps them (a time it does
// not keep is zero). A copy, whatever made it, is a new file; another user's file has another
// owner.
struct EntryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
};
// The identity of an open file or folder. Returns 0 or an errno value.
int identity_of(int fd, EntryIdentity& out);

// Gives an unnamed file (opened with O_TMPFILE) the name `name` inside the folder; a name that is
// taken is never replaced (EEXIST). Returns 0 or an errno value.
int link_unnamed_file(int fd, int folder_fd, const std::string& name);

// A folder the program makes for its own use, as the only one who can read it: made new
// (mode 0700) at `name` inside the parent and opened without following a link; the handle must be
// a folder owned by this user that the name still refers to. Returns 0 or an errno value: EEXIST
// when something stands at the name, ELOOP or ENOTDIR when a link or a file took its place
// before it was opened, EPERM when what was opened is not this user's.
int make_private_folder(int parent_fd, const std::string& name, UniqueFd& out);
// Opens the folder `name` inside the parent, making it (mode 0700) when it is missing. Only a
// real folder owned by this user is opened: a link (ELOOP), anything else (ENOTDIR) or another
// user's folder (EPERM) is refused. Returns 0 or an errno value.
int open_own_folder(int parent_fd, const std::string& name, UniqueFd& out);
// Whether `name` inside the parent still refers to the open file or folder (same device and
// inode), the link itself when it is one.
bool name_refers_to(int parent_fd, const std::string& name, int fd);

// Handles of the folders below one root folder, opened by relative "/"-separated names one name at
// a time and never through a link. Safe to use from several threads. At most `capacity` handles
// stay cached (the least recently used one is let go first); a folder let go is opened again
// through its parent, so a tree of any number of folders needs only a bounded set of descriptors.
//
// With a staging folder, a missing folder whose parent already existed is made inside the staging
// folder under a name of its own, and everything below it under its own names: the whole new
// branch appears under its real name only when `place_staged` renames it, one rename for the branch
// instead of one per file. A parent on another file system than the staging folder gets its new
// branch beside it instead, under a temporary name (".vurn-<16 hex>.tmp") that `before_beside`
// learns (parent folder, name) before the folder is made; an errno it returns fails the open.
class FolderHandles {
public:
    static constexpr int NOT_STAGED = -1;
    using BesideHook = std::function<int(std::string_view parent_relative, const std::string& name)>;

    FolderHandles(UniqueFd root, std::shared_ptr<const UniqueFd> staging, std::size_t capacity = 32,
                  BesideHook before_beside = nullptr);

    // The handle of a folder below the root ("" is the root itself). On failure returns an errno
    // value and leaves `out` empty.
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out);
    // The same; `staged` is the staged branch the folder lies in, or NOT_STAGED for a folder
    // that stood before (whose files must be put in place one by one).
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, int& staged);
    int root() const noexcept { return root_->get(); }

    // Staged branches, in creation order: the relative name each is to take.
    std::size_t staged_count() const;
    std::string staged_name(std::size_t index) const;
    // Whether something already stands at the real name of a staged branch (errno of the look, or
    // EEXIST); 0 when the name is free.
    int staged_name_taken(std::size_t index);
    // Renames every staged branch to its real name, refusing to replace anything. Returns 0, or an
    // errno value with `failed` set to the branch that could not be placed. `placed` is called
    // after each branch is in place.
    int place_staged(std::size_t& failed, void (*placed)() = nullptr);
    // Removes the branches made beside their parents that are not placed, with everything in them
    // (those inside the staging folder go with it). Never fails.
    void remove_unplaced_beside() noexcept;

private:
    struct OpenFolder {
        std::shared_ptr<const UniqueFd> fd;
        int staged = NOT_STAGED;
    };
    struct Staged {
        std::string parent_relative;
        std::string temporary_name;  // inside the staging folder, or beside the real name
        std::string final_name;
        std::string relative;
        bool beside = false;
        bool placed = false;
    };
    struct Cached {
        OpenFolder folder;
        std::list<std::string>::iterator use;
    };
    int open_walk(std::string_view relative_folder, OpenFolder& out);
    int open_component(const OpenFolder& parent, std::string_view relative, std::string_view name,
                       OpenFolder& out);
    OpenFolder find_cached(std::string_view relative);
    void remember(std::string_view relative, const OpenFolder& folder);

    std::shared_ptr<const UniqueFd> root_;
    std::shared_ptr<const UniqueFd> staging_;
    BesideHook before_beside_;
    std::uint64_t staging_device_ = UINT64_MAX;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Cached, std::less<>> cache_;
    std::list<std::string> uses_;  // most recent first
    std::map<std::string, int, std::less<>> staged_by_relative_;
    std::vector<Staged> staged_;
};

}  // namespace vurn
