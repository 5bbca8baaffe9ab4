// The one temporary-file scheme of every writer that puts a whole new file at a name (a pack's
// archive and side files, an edit's archive, extract-file's file, a restore's files beside what
// stood before): the file is made new in the folder that will hold it and held open from its
// creation on, unnamed (O_TMPFILE) or under a fresh name that carries a mark; a name it was given
// goes with it on every failure while that name is still its own; and it takes its place by a
// rename that replaces nothing that appeared meanwhile unjudged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/folder_handles.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {

// A temporary file in a held folder: unnamed, or under a name that goes with it unless it has
// taken its place.
struct HeldTemporary {
    int folder = -1;  // the held folder's handle, owned by the caller
    UniqueFd file;
    struct stat self {};  // its device and inode
    std::string named;    // empty while unnamed (or once renamed into place)

    HeldTemporary() = default;
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;
    ~HeldTemporary() { drop_name(); }

    // Whether `named` in the folder still is this very file.
    bool name_is_own() const;
    // Removes the name while it is still this file's (someone else's entry put there stays).
    void drop_name() noexcept;
};

// How a temporary is made.
struct TemporaryRecipe {
    bool unnamed = true;        // an unnamed file where the file system has them
    mode_t unnamed_mode = 0600;  // its creation mode
    // The fresh names a named one is tried under, and how many; it is made with (and keeps)
    // `mark_mode`, which no file of a user's has.
    std::function<std::string()> fresh_name;
    int name_attempts = 8;
    mode_t mark_mode = 0;
    // Whether a lock the file system refuses fails the making (else the file goes unlocked: where
    // nobody can lock, nobody takes it for a killed run's leftover either).
    bool lock_required = true;
};

// Makes the temporary in the folder, opened O_RDWR, and locks it (flock) before anything else is
// done with it. Returns 0; EOPNOTSUPP when an unnamed file was asked for and the file system (or
// a test) has none, nothing made; or another errno value.
int make_held_temporary(int folder_fd, const TemporaryRecipe& recipe, HeldTemporary& out);

// Renames `from` to `to` in the folder unless something stands at `to`: 0, EEXIST or an errno.
// Where the file system has no such rename, a second name (which link gives only where none is),
// then the first removed.
int rename_if_free(int folder_fd, const std::string& from, const std::string& to);

// A file place_judged puts at a name: held by its descriptor (-1 for one known by its name alone),
// unnamed or under `name` in the folder.
struct FileToPlace {
    int fd = -1;
    std::string name;  // empty while unnamed; cleared once the file stands at its place
};
// Called before each attempt at the name, told whether something stands there to be replaced: a
// writer may flush the file first, or give it the name it waits under (only a named file can
// replace another). Returns 0, or an errno value that ends the placing.
using BeforePlacing = std::function<int(FileToPlace& file, bool replacing)>;

// Puts the file at `to` in the folder: while `to` is free, an unnamed file is linked there and a
// named one renamed by rename_if_free; where something stands, after `judge` has allowed it (what
// stands there is judged as it is at that moment), by a rename that replaces the name itself,
// never following a link. A held file is renamed from its name only while that name is still it.
// Returns 0; -1 with `refused` set when the judge refused the entry; or an errno value (EISDIR for
// a folder at `to`, EAGAIN when the name kept changing, EINVAL for an unnamed file to replace with,
// ESTALE when the file's name no longer is the file).
int place_judged(int folder_fd, FileToPlace& file, const std::string& to,
                 const std::function<SharedFolderRule(const struct stat&)>& judge, SharedFolderRule& refused,
                 const BeforePlacing& before = nullptr);

}  // namespace vurn
