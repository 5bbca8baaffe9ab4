// Paths the program writes under, creates, replaces or packs from, resolved the way the kernel
// resolves them (one name at a time, from an open folder to the next) but through handles the
// program holds, with the kernel's three rules for shared folders applied whatever the system's
// settings say. In a sticky folder that everyone may write to (such as /tmp), and in every folder
// below one until a folder only a trusted owner may write to (see LinkTrust):
// - a symbolic link is followed only when it belongs to this user or to the folder's owner;
// - another user's FIFO or device is never opened;
// - another user's regular file is never written into, replaced, or taken as a model.
// Everything else behaves as a plain path does. What a resolution returns is held, not named: the
// folder as an open handle and what stands at the last name as a descriptor opened without
// following a link, judged by fstat of that descriptor. A caller uses those, never the name again,
// so nobody can change what was checked before it is used.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_handles.hpp"

namespace vurn {

// The rule that refused a path.
enum class SharedFolderRule {
    none,
    link,
    fifo_or_device,
    others_file,
    others_entry,  // another user's entry at a name the program keeps for its own (EntryUse::keep_as_own)
};

// Why a resolution failed: an errno value of the step that failed, or the rule that refused the
// entry at `at` (the path as the resolution reached it: the caller's path, with a link's text in
// place of the link once one was followed).
struct PathFailure {
    int error = 0;
    SharedFolderRule rule = SharedFolderRule::none;
    std::string at;
};

// Whose links may be followed in a folder. Outside shared folders, anyone's. In a sticky folder
// everyone may write to, only this user's and that folder owner's; and in every folder a path
// enters from one, the same, until it enters a folder that only a trusted owner may write to:
// whoever may write in a shared folder could otherwise put a folder of their own there, holding
// links that make this user's program read or write for them where they cannot. A shared folder
// made inside by someone not trusted trusts this user alone.
struct LinkTrust {
    bool restricted = false;
    uid_t owner = 0;  // trusted besides this user (this user again when only this user is)
};
// The trust inside `folder`, entered from a folder whose trust is `outer`.
LinkTrust trust_inside(LinkTrust outer, const struct stat& folder);
// The trust inside an open folder, from the folders really above it however a path spelled its
// way there: each parent is opened by ".." from the one below, up to the root, and the trust is
// then carried down from the root as a path entering each of them would carry it. Where a parent
// cannot be opened, what lies above it is not known: that folder is taken to trust this user
// alone.
LinkTrust trust_from_ancestry(int folder_fd, const struct stat& folder);

// An open folder and what the rules need to know of it.
struct HeldFolder {
    UniqueFd fd;  // opened with O_PATH: usable for every *at call; see readable_folder for the rest
    struct stat info {};
    std::string path;  // as reached, for messages
    LinkTrust trust;   // whose links are followed in it
};

// What stands at the last name of a path.
struct PathEntry {
    HeldFolder folder;  // the folder that holds `name`, links at the last name followed (or not)
    std::string name;   // empty when the path names a folder by "/", "." or ".." at its end
    UniqueFd node;      // O_PATH|O_NOFOLLOW descriptor of the entry; empty when nothing is there
    struct stat info {};
    // With MissingFolders::stop, the names below the missing folder `name`, "/"-separated, not
    // walked (nothing can stand there yet); else empty.
    std::string rest;
    // When the path led to one of the process's own open descriptors (see resolve_path): a
    // duplicate of that descriptor, `node` then being what it holds. Such an entry has no name
    // that could be replaced; what it holds is written through or opened, never replaced.
    UniqueFd descriptor;
    bool exists() const { return node.valid(); }
    bool is_own_descriptor() const { return descriptor.valid(); }
    // The entry's path as reached, for messages.
    std::string path() const;
};

// What a missing folder on the way does: fail (ENOENT), get made, or end the walk there (the
// entry is then that folder's name, missing, with the names below it in `rest`).
enum class MissingFolders { fail, create, stop };
enum class LastLink { follow, keep };

// A folder made on the way to a path: its parent (held) and its name, so that a caller whose work
// fails can remove what it made.
struct MadeFolder {
    UniqueFd parent;
    std::string name;
};

// Whether a folder is one where the three rules apply: sticky and writable by everyone.
bool is_shared_folder(const struct stat& folder);

// What the program would do with an entry it found in a folder.
enum class EntryUse {
    write_into,       // open it and write to it (a FIFO or device written through)
    replace,          // put a new file at its name (a link there is replaced, never followed)
    read_to_store,    // read what it holds (through a link at it) into an archive or a restore
    enter_as_folder,  // walk on through it: a folder entered, a link on the way followed
    keep_as_own,      // put a folder of the program's own at its name, in place of what stands there
    remove,           // take it away, with everything below it when it is a folder
};

// The one judgement of an entry for each use: none when the use is allowed, else the rule that
// refuses it. Inside a shared folder, and in every folder below one until a folder only a trusted
// owner may write to (the folder's trust), a link, FIFO, device or file of a user the trust does
// not name is refused as it is in the shared folder itself:
// - a link is neither followed nor replaced (link);
// - a FIFO or device is never opened, replaced or read (fifo_or_device);
// - a regular file is never written into or replaced (others_file); reading one is what its
//   permission bits say, as a plain read is;
// - a folder is entered (its own trust then holds inside it).
// A name the program keeps for a folder of its own is stricter: only this user's entry may stand
// there, wherever it is (others_entry for anyone else's).
// A removal is stricter too, and is judged at every depth of what it takes away: besides what
// replace allows (a folder judged as a file at its name), only this user's entries and those of
// the owner of the folder holding them go. A folder others may write to holds what a third user
// put there, which neither the folder's owner nor this user may take for theirs (others_file for
// any kind).
SharedFolderRule judge_entry(const HeldFolder& folder, const struct stat& entry, EntryUse use);
// The same for a folder known by its status and trust alone.
SharedFolderRule judge_entry(const struct stat& folder, const LinkTrust& trust, const struct stat& entry,
                             EntryUse use);
// The same for a folder held by a bare descriptor below one whose trust is known (a restore's
// folders): what passes under the strictest trust (this user's entries) passes at once; only
// another user's entry pays for the climb that gives the folder's trust from its real ancestry.
SharedFolderRule judge_entry_in_folder(int folder_fd, const struct stat& entry, EntryUse use);

// The same for a use whose rule looks at the entry alone (keep_as_own, the same wherever the
// entry stands); any other use is judged as in a folder nothing is known of, which trusts this
// user alone.
SharedFolderRule judge_entry(const struct stat& entry, EntryUse use);

// Whether a plain open for writing reaches what the entry stands for rather than bytes kept at its
// name: a FIFO or a device, written through, never replaced. A socket is not one (a plain open of
// it fails), so nothing is ever written through a socket found at a name.
bool is_written_through(const struct stat& entry);

// A name in the list of this process's own open descriptors (/proc/self/fd, which /dev/stdout,
// /dev/stderr and /dev/fd lead to, /proc/<this process>/fd, /proc/thread-self/fd) is not a link
// whose text is a path to walk: it is a descriptor the process holds, which the user handed it
// (a redirection, a pipe) or which it opened for the user. The resolution takes what that
// descriptor holds, as the kernel does: a folder is walked on from, anything else is the entry
// (with `descriptor` set), judged by nobody, since nothing is reached by a name another user could
// change. The lists of other processes' descriptors are walked like any other links.
//
// Resolves `path` (from the current folder unless it begins with "/"). The folder it starts from,
// and every folder a ".." reaches, is trusted as its real ancestry says (trust_from_ancestry),
// however the path spelled its way there. Every name on the way is
// opened without following a link; a link on the way is followed (its text read through the
// descriptor that was judged) only where the link rule allows, at most MAX_PATH_LINKS links in
// all. With LastLink::follow a link at the last name is followed the same way, else it is the
// entry, unless it leads to one of the process's own descriptors, which it then stands for. With
// MissingFolders::create, missing folders on the way are made (mode 0777 less the
// umask) and, when `made` is given, recorded in the order they were made. A path whose own text
// does not fit (path_text_fits) fails with ENAMETOOLONG before anything is made; a relative one
// starts from the current folder's handle however deep that lies. Returns 0, or -1 with `failure`
// filled.
int resolve_path(std::string_view path, MissingFolders missing, LastLink last, PathEntry& out,
                 PathFailure& failure, std::vector<MadeFolder>* made = nullptr);
// The same, for a path relative to a folder already held (whose `path` spells the start).
int resolve_path_at(const HeldFolder& start, std::string_view relative, MissingFolders missing, LastLink last,
                    PathEntry& out, PathFailure& failure, std::vector<MadeFolder>* made = nullptr);

// Whether the kernel takes the path's text in one call: shorter than PATH_MAX, and no name in it
// longer than NAME_MAX. Every path the program resolves must fit, and every name a command is
// given to write is checked so before the command makes anything.
bool path_text_fits(std::string_view path);

// Whether `object` (what an entry holds) is what the process's standard output holds now.
bool is_standard_output(const struct stat& object);

// Whether `path` names one of the process's own descriptors, open or not: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/<this pid>/fd/N, /proc/thread-self/fd/N, or a
// link that leads to one. Such a name lies in no folder of the user's (the folder that holds it is
// /dev or the kernel's list of descriptors), so nothing the program makes goes beside it.
bool names_own_descriptor(std::string_view path);

// Most links followed for one path (the kernel's own limit); a longer chain is a loop (ELOOP).
inline constexpr int MAX_PATH_LINKS = 40;

// The entry as a folder of its own (its node must be a folder). Returns 0 or ENOTDIR.
int entry_as_folder(PathEntry&& entry, HeldFolder& out);
// A second handle of the folder that can be read, flushed and locked (an O_PATH handle cannot).
// Returns 0 or an errno value.
int readable_folder(const HeldFolder& folder, UniqueFd& out);
// Opens the very file the entry judged (never the name again) with `flags` (O_RDONLY, O_WRONLY,
// ...; O_NOCTTY and O_CLOEXEC are added). Returns 0 or an errno value; a FIFO opened for writing
// with O_NONBLOCK and no reader gives ENXIO instead of waiting.
int reopen_entry(const PathEntry& entry, int flags, UniqueFd& out);
// Whether `name` in the folder still names the open file (the link itself when it is one).
bool entry_still_named(const HeldFolder& folder, const std::string& name, int fd);

// The text of the link an O_PATH|O_NOFOLLOW descriptor holds, read through that descriptor.
// Returns 0 or an errno value.
int read_link_text(int link_fd, std::string& text);

// A new file without a name in the folder (O_TMPFILE), opened with `flags` (O_WRONLY or O_RDWR)
// and the creation mode; -1 with errno set when the file system has none (or a test said so).
int open_unnamed_file(int folder_fd, int flags, mode_t mode);
// Test seam: as on a file system without unnamed files.
void set_unnamed_files_available(bool available);

// The path the kernel gives an open file or folder now (read through /proc), for a text that must
// name what the handle holds, whatever names led to it. A folder /proc cannot name (its path is
// longer than the kernel names in one page, or there is no /proc) is named by climbing its
// ancestry through handles, so the text may be longer than PATH_MAX: it names, it is never opened.
// Returns 0 or an errno value (ENOENT for an entry that was removed, and for a file that is not a
// folder where /proc cannot name it).
int path_of_handle(int fd, std::string& out);

}  // namespace vurn
