// Putting a whole new file at a user's path: archives, their edits, and the side files and reports
// the program writes beside them. Every writer goes through PendingFile (or the two calls built on
// it), so these rules hold everywhere:
// - the path is resolved once, one folder at a time through handles (platform/safe_paths), and the
//   kernel's three rules for shared folders apply at every name whatever the system's settings:
//   in a sticky folder everyone may write to, a link is followed only when it is this user's or
//   the folder owner's, and another user's FIFO, device or file is never opened, replaced or
//   taken as a model. A refusal names the entry (exit class 3) before any byte is written;
// - the archive path the user named (a UserPath) that is a link is followed to the file it finally
//   names, which is replaced (the link stays); every name the program chose (a side file, a
//   report, a study's result or archive) is replaced itself, a link there included;
// - a regular file is replaced in one atomic rename by a complete, flushed new file that keeps the
//   old file's permission bits (and its owner, where the process may set it); the folder is flushed
//   after the rename. The old file is locked (flock) for the rename, the lock an edit holds from
//   before it reads the archive until its result is in place; a lock another process holds is
//   waited on for a bounded time, then named in a failure;
// - a device of this user's at the path, or a FIFO of this user's at an archive path, is written
//   through as a plain write would, never replaced; a FIFO with no reader is waited on for a
//   bounded time, never for ever. A side file replaces a FIFO at its name like any other entry;
// - a path that leads to one of the process's own descriptors (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N) is never replaced: a side file is written through that descriptor, an
//   archive too unless it holds a regular file, which the archive is then written into from its
//   start (a plain open of the name); an edit's archive held so is edited at the name the kernel
//   gives the file;
// - every file is created new: an unnamed file (O_TMPFILE) in the target's folder, or where the file
//   system has none, a fresh name made with O_CREAT|O_EXCL|O_NOFOLLOW. From its creation until it is
//   in place the file is held open and locked, and it is written, given its owner and permission
//   bits, named and renamed only through that descriptor and the folder's handle;
// - a temporary name fits in one file name whatever the target's length: the target's name (cut
//   where it must be), ".tmp-" and 32 hex digits. Until it takes its place a named temporary file
//   is marked as the program's own: a fresh name made before the file carries TEMPORARY_MARK_MODE,
//   and the name a file is given just before its rename is bound to the file itself (its last 16
//   digits are drawn from its first 16 and the file's device and inode). The next write of the same
//   target removes a file of such a name only when it carries a mark, nobody holds its lock, and it
//   belongs to this user (or, bound to this very name, to the owner of the file it was to replace:
//   an edit by root of another user's archive hands the file over before its rename);
// - a side file placed before the archive it reports on keeps what it replaced (exchanged with it,
//   or linked aside where names cannot be exchanged) under a name bound to the new file, until the
//   archive is in place; a run that fails before that puts the old entry back. A run killed in
//   between leaves the new side file, and the next write of its name removes the kept entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/safe_paths.hpp"
#include "platform/user_path.hpp"

namespace vurn {

// Refusals of the shared-folder rules, each followed by the path of the entry refused.
inline constexpr std::string_view MSG_UNSAFE_LINK = "unsafe link in a shared folder: ";
inline constexpr std::string_view MSG_UNSAFE_FIFO_OR_DEVICE = "unsafe FIFO or device in a shared folder: ";
inline constexpr std::string_view MSG_UNSAFE_OTHERS_FILE = "unsafe file of another user in a shared folder: ";
// Another process held the lock on the file to be replaced for all of LOCK_WAIT; + path.
inline constexpr std::string_view MSG_LOCK_HELD = "cannot write file while another process holds its lock: ";
// A FIFO at an archive path had no reader for all of FIFO_READER_WAIT: "cannot write file: " + path.
// An archive path that is a FIFO or device, where the command would read the archive back to check
// it: refused before anything is written, since nothing written there can be read back; + path.
inline constexpr std::string_view MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF =
    "an archive written to a FIFO or device requires --verify=off: ";

// Follows "cannot write file: " + path when the folder could not be flushed after the new archive
// took its place: the run failed, but the archive at the path is the new one.
inline constexpr std::string_view MSG_NEW_ARCHIVE_IN_PLACE =
    " (the new archive is in place; its folder could not be flushed)";
// Follows "cannot open file: " + path when the new archive, once in place, could not be read back.
inline constexpr std::string_view MSG_NEW_ARCHIVE_NOT_READ_BACK =
    " (the new archive is in place; it could not be read back)";
// Follows "cannot write file: -" when an edit's report could not be written to standard output
// after its new archive took its place.
inline constexpr std::string_view MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN =
    " (the new archive is in place; its report could not be written)";

// How long a writer waits for another process's lock on the file it replaces, and for a reader
// at a FIFO it writes to.
inline constexpr int LOCK_WAIT_SECONDS = 30;
inline constexpr int FIFO_READER_WAIT_SECONDS = 30;

// Marks the temporary names a replace owns: "<target file name>.tmp-" and 32 lower-case hex digits.
inline constexpr std::string_view REPLACE_TEMP_MARK = ".tmp-";
inline constexpr std::size_t REPLACE_TEMP_TAG_DIGITS = 32;
// Longest file name (one path component) the file systems take, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// Sticky bit and owner-read only: a mode no user file is given, and that a regular file's
// sticky bit leaves without meaning; the owner can still read the file to check it.
inline constexpr unsigned TEMPORARY_MARK_MODE = 01400;
// Most symbolic links followed for one path (the kernel's own limit); a longer chain is a loop.
inline constexpr int MAX_LINK_HOPS = MAX_PATH_LINKS;

// Fails with the refusal of the rule (class 3) naming `failure.at`, or, for a failed step (a folder
// of the path that cannot be made or entered), with "cannot write file: " + `shown` (class 1).
[[noreturn]] void fail_path(const PathFailure& failure, const std::filesystem::path& shown);
// Fails with the refusal of `rule` naming `at`.
[[noreturn]] void fail_shared_folder_rule(SharedFolderRule rule, const std::string& at);
// Returns when judge_entry allows `use` of `entry` in `folder`; else fails with the refusal of the
// rule, naming `at`.
void require_entry_use(const HeldFolder& folder, const struct stat& entry, EntryUse use, const std::string& at);

// The path that `path` finally names after following symbolic links, as far as the rules allow
// (else MSG_UNSAFE_LINK + the link); a loop fails with "cannot write file: " + path.
std::filesystem::path final_link_target(const std::filesystem::path& path);

class ExclusiveFileLock;

// A whole new file, held until it is in place. The kind of name it is given decides how a link at
// the last name is met, so the two can never be mixed up by a caller: the archive path the user
// named (UserPath) is followed as the rules allow, and keeps and locks the file it replaces; a name
// the program chose (a plain path: a side file, a report, a study's result or archive) replaces
// whatever stands at it, a link or FIFO included, with a new file's mode.
class PendingFile {
public:
    // Whether a FIFO or device at the path may be written through (else the file is refused with
    // MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF before anything is opened).
    enum class WriteThrough { allowed, refused };
    // Resolves the path by the rules (making missing parent folders) and makes the new file beside
    // its target. Fails as fail_path does, or "cannot write file: " + path (a folder at the name, a
    // socket, a FIFO without a reader, a temporary that cannot be made).
    PendingFile(const UserPath& archive, WriteThrough write_through);
    explicit PendingFile(const std::filesystem::path& own_name);
    // The new archive of an edit: beside the file the lock holds.
    explicit PendingFile(const ExclusiveFileLock& lock);
    // A file never put in place goes, and with it any name it was given while it was still its own.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // A path written through (a device, a FIFO at an archive path, or what one of the process's
    // own descriptors holds): write_whole writes straight to it and there is nothing to put in
    // place (an archive in a regular file such a descriptor holds is read back through held_path).
    bool direct() const;
    // Whether the path led to one of the process's own descriptors holding what standard output
    // holds: the file takes the place of the command's report there.
    bool writes_standard_output() const;
    // Makes the pieces the file's whole content and flushes it.
    void write_whole(std::span<const ByteView> pieces);
    // The held file's own path ("/proc/self/fd/<n>"; without /proc its temporary name), which
    // names it in messages. Empty for a direct target. The file is read back through its
    // descriptor (read_back, duplicate_descriptor), never through this name.
    const std::filesystem::path& held_path() const;
    // The held file's whole content, read through its descriptor (also after put_in_place with a
    // lock). Fails with "cannot open file: " + the path as the caller gave it, followed by
    // MSG_NEW_ARCHIVE_NOT_READ_BACK once the file is in place.
    Bytes read_back() const;
    // The path as the caller gave it.
    const std::filesystem::path& shown() const;
    // A second descriptor of the file being written (the held file, or a path written through),
    // open for writing, that stays the same file once it is in place: a writer that goes on adding
    // to a file it has put in place reaches it through this, never through its name. Fails with
    // "cannot write file: " + path.
    UniqueFd duplicate_descriptor() const;
    // Renames the file over its target in one step and flushes the folder. An archive locks the
    // regular file it replaces (or uses the lock given) and takes its permission bits and owner.
    // Fails with "cannot write file: " + path, MSG_LOCK_HELD or a rule's refusal; the target then
    // still holds what it held.
    void put_in_place();
    // The same for an edit's new archive, whose rename commits the edit: a failure after it (the
    // folder's flush) says so, as commit_in_place does.
    void put_in_place(const ExclusiveFileLock& old);
    // As put_in_place, for a file that reports on a run whose commit is still to come (a pack's
    // side file, placed before its archive): what stood at the name is kept aside, under a name
    // bound to the new file, until the commit settles the file. Destroyed before that, the file is
    // taken back: the new file goes and what it replaced returns to its name.
    void put_in_place_until_commit();
    // As put_in_place, for the rename that commits a whole run (a pack's archive, placed after
    // every file that reports on it): once the new file stands at its path, the `reports` put in
    // place until this commit are settled (what they replaced goes), and a failure after that,
    // which only the folder's flush can give, says so: "cannot write file: " + path +
    // MSG_NEW_ARCHIVE_IN_PLACE.
    void commit_in_place(std::span<PendingFile* const> reports = {});

    // How a link at the last name is met: followed (the user's archive path) or replaced.
    enum class Kind { archive, side_file };

private:
    PendingFile(const std::filesystem::path& path, Kind kind, WriteThrough write_through);
    void place(bool until_commit, bool commits_run, std::span<PendingFile* const> reports);
    void settle() noexcept;
    void take_back() noexcept;
    struct State;
    std::unique_ptr<State> state_;
};

// Makes `bytes` the whole content of the file at the archive path the user named, as a PendingFile
// of that path does (a link followed as the rules allow).
void replace_file_contents(const UserPath& archive, ByteView bytes);
// The same with the content given as pieces written one after another.
using ByteSpans = std::span<const ByteView>;
void replace_file_contents(const UserPath& archive, ByteSpans pieces);

// Makes the bytes the whole content of a new file at `path`, a name the program chose (a side
// file, a report, a study's result or archive): a link at the name is replaced, never followed.
void put_file_in_place(const std::filesystem::path& path, ByteView bytes);
void put_file_in_place(const std::filesystem::path& path, ByteSpans pieces);
void put_text_in_place(const std::filesystem::path& path, std::string_view text);

// Whether the last component of `path` is short enough to be a file name.
bool name_fits(const std::filesystem::path& path);
// Fails with "cannot write file: " + path when the path's own text is too long for the kernel
// (path_text_fits): a command checks every name it is to write so before it makes anything.
void require_path_fits(const std::filesystem::path& path);

// Points at which a replace can be stopped by the test seam, in the order a replace reaches them.
enum class ReplaceStep {
    temp_created,  // the temporary file exists, nothing written
    half_written,  // half of the bytes are in it
    flushed,       // all bytes written and flushed, not yet named
    named,         // the temporary file has a name beside the target (never for a new target on O_TMPFILE)
    ready,         // named, and given the owner and permission bits it takes into place; not yet renamed
    renamed,       // the target holds the new content; the folder is not flushed yet
};

// Test seam of every replace in this process: `at_step` runs at each step (a test kills the
// process there), `named_temp_only` takes the named-file road as on a file system without O_TMPFILE,
// `lock_wait_ms` (when positive) replaces LOCK_WAIT_SECONDS and FIFO_READER_WAIT_SECONDS,
// `no_exchange` keeps what a side file replaces as on a file system that cannot exchange two names.
struct ReplaceTestSeam {
    std::function<void(ReplaceStep)> at_step;
    bool named_temp_only = false;
    int lock_wait_ms = 0;
    bool no_exchange = false;
};
void set_replace_test_seam(ReplaceTestSeam seam);

// An exclusive advisory lock (flock) on an existing regular file, held until destruction: the
// path is resolved by the rules (a link followed as an archive's is), and the file it names now is
// locked. When the path was replaced while the lock was awaited, the lock moves on to the new
// file, so two holders always hold the same file. A lock held elsewhere is waited on for at most
// LOCK_WAIT_SECONDS, then fails with MSG_LOCK_HELD + path. Fails with "cannot open file: " + path
// when the path names no regular file that can be opened.
class ExclusiveFileLock {
public:
    explicit ExclusiveFileLock(const UserPath& archive);
    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    // The locked file, open for reading.
    int descriptor() const noexcept;
    // The path as the caller gave it, and the place the file lies in (links followed).
    const std::filesystem::path& shown() const;
    const PathEntry& place() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens this user's FIFO or device at a resolved target for writing, as a plain write would: a
// FIFO without a reader is waited on for at most FIFO_READER_WAIT_SECONDS (the test seam's
// lock_wait_ms when set), then fails with "cannot write file: " + shown.
UniqueFd open_fifo_or_device(const PathEntry& target, const std::filesystem::path& shown);

// Removes the leftovers of killed writes of `target` beside it (see the rules above). Never fails.
void remove_stale_temporaries(const PathEntry& target);
// The same for the target a path names (links followed as the rules allow); nothing when it
// cannot be resolved.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace vurn
