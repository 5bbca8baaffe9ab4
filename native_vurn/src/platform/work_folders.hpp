// The folders and files the studies, the harness and the corpus generators keep for their own
// work (restore folders emptied before each run, a corpus root rebuilt from scratch, a status file
// that must not outlive a failed run), and the spool file a decoder holds its bytes in, reached
// through the resolver of platform/safe_paths like every other path the program changes: another
// user's link on the way is followed only where the shared-folder rules allow, and what is
// removed is removed through handles, never by a name someone could swap for a link meanwhile.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/safe_paths.hpp"

namespace vurn {

// Removes whatever stands at `path`: a file, link, FIFO or device as a name (a link is never
// followed at the last name), a folder with everything in it. The folders on the way are entered
// by the shared-folder rules; the entry itself must be one the rules let this user replace (a
// link, file, FIFO, device or folder of a user the folder's trust does not name is refused with
// its rule). Nothing standing there, or a missing folder or a file on the way, is no failure.
// Returns 0, or -1 with `failure` filled (a refusing rule, or the errno value of the step that
// failed with the entry it failed at).
int remove_work_entry(std::string_view path, PathFailure& failure);
// The same for the entry `name` (one name: never "", ".", ".." nor one holding "/", else EINVAL)
// in a folder already held, judged by that folder's trust.
int remove_work_entry_at(const HeldFolder& folder, std::string_view name, PathFailure& failure);

// A new file for this process alone, with no name anywhere: an unnamed file (O_TMPFILE) in the
// folder `folder` names, or, on a file system without them, a new file of a fresh name created
// exclusively (mode 0600) and removed at once. The folder is reached by the shared-folder rules.
// Returns 0, or an errno value (EACCES when a rule refused the folder).
int open_spool_file(std::string_view folder, UniqueFd& out);

// The same beside `near` (the current folder when empty), or where no spool file can be made
// there, in the system's temporary folder (TMPDIR, TMP, TEMP or TEMPDIR, else /tmp). Returns 0 or
// the errno of the last folder tried.
int open_spool_file_near(std::string_view near, UniqueFd& out);

// Opens the file this process was started from, for reading, through the kernel's own link to
// it: the very program that runs, even when a rebuild has since replaced or removed the file at
// its path. Returns 0 or an errno value (ENOENT without /proc).
int open_running_program(UniqueFd& out);

}  // namespace vurn
