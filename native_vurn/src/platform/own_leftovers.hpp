// What a killed run leaves of the folders the program makes for itself, and the one rule by which
// a later run takes it away: a leftover goes only when the program can prove it made that very
// folder, never on its name, its owner or a free lock alone, which another user who may rename
// entries in the folder holding it can all fake with a folder of ours that is no leftover.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/folder_handles.hpp"

namespace vurn {

// The extended attribute that marks a folder as made by the program, set through its handle as
// soon as it is made: the folder's own identity (device, inode, birth) and owner as read then. A
// rename keeps it with the folder it names; a copy is a new folder that never matches it; and
// only the folder's owner can set it on a folder nobody else may write to.
inline constexpr std::string_view OWN_FOLDER_MARK = "user.vurn-native.own-folder";

// Marks an open folder of this user's own, fresh and empty, as made by the program. Returns 0 or
// an errno value (ENOTSUP where the file system keeps no such attribute: that folder is then never
// taken for a leftover unless it is empty).
int mark_own_folder(int folder_fd);
// Takes the mark away, so that the folder, kept for the user from now on, is never a leftover.
void unmark_own_folder(int folder_fd);
// Whether an open folder carries the mark of that very folder, is this user's and may be written
// by nobody else.
bool is_marked_own_folder(int folder_fd);

// The identity lines a proof of a folder carries after its heading: owner, device, inode and
// birth, as read through the folder's handle when it was made.
std::string folder_identity_lines(const EntryIdentity& folder);

// One kind of leftover folder: the names it may have, and how it proves itself.
struct LeftoverKind {
    std::function<bool(std::string_view name)> shape;
    // A proof the kind writes inside the folder instead of the mark (a file naming the folder's own
    // identity); none when empty. It is removed last, so a folder that could not be emptied is
    // still proven to the next run.
    std::function<bool(int folder_fd, std::string_view name)> proven_inside;
    std::string_view proof_name;
    // What else a proven leftover left, taken away before its folder (none when empty).
    std::function<void(int folder_fd)> before_removal;
};

// Removes the leftover folders of one kind inside the open folder: an entry of the kind's shape
// that is a folder of this user's (never reached through a link) whose lock no live run holds, and
// that is empty (made by a run killed before it was marked) or proven the program's own by its mark
// or the kind's proof. Everything in it is judged as every removal is; nothing else is touched.
void remove_leftover_folders(int parent_fd, const LeftoverKind& kind);

}  // namespace vurn
