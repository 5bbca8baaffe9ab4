// Whole-file helpers every layer uses to move files in and out of memory (always binary, never
// streamed in pieces), the one safe way to replace a file (and the lock an edit holds on it), plus
// the few small text forms shared by reports: CSV fields, the folder of an archive path and the
// names of the verify modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "format/bytes.hpp"

namespace vurn {

// Both are followed by the path as the caller gave it.
inline constexpr std::string_view MSG_CANNOT_OPEN_FILE = "cannot open file: ";
inline constexpr std::string_view MSG_CANNOT_WRITE_FILE = "cannot write file: ";
// Fails with "cannot write file: " + path.
[[noreturn]] void fail_write(const std::filesystem::path& path);

// Verification level shared by the archive commands; stored and compared as the numbers 0-3.
enum class VerifyMode : int { Off = 0, ChecksumsOnly = 1, FullNoWrite = 2, Full = 3 };

// Only regular files are read: a folder, FIFO or device fails with "cannot open file: " + path
// (a FIFO without a writer is refused at once, never waited on).
Bytes read_file_bytes(const std::filesystem::path& path);
// The same, calling `before_read` with the file's size once it is open and before any of its
// bytes are held, so a caller can refuse a file too large to hold (by throwing) in time.
Bytes read_file_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_read);
// "-" reads all of standard input as bytes; any other path goes to read_file_bytes.
Bytes read_input_bytes(const std::filesystem::path& path);
// The same, calling `before_hold` with the number of bytes held in all: once with a file's size
// before any of it is read, and after each read of standard input, whose length nothing announces
// (a read adds at most 1 MiB). A caller refuses an input too large to hold (by throwing) before it
// is read whole. Standard input is held in blocks joined once at the end: what is resident never
// exceeds the input and one block.
Bytes read_input_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_hold);
// Creates missing parent folders, truncates an existing file. Any failure to open, write or
// close the file fails with "cannot write file: " + path.
void write_binary_file(const std::filesystem::path& path, ByteView bytes);
void write_file_from_string(const std::filesystem::path& path, std::string_view text);
void write_text_file(const std::filesystem::path& path, std::string_view text);
// ---- replacing a file safely
//
// Every writer that puts a whole new file at a user's path (archives, their edits) goes through
// replace_file_contents or HeldTemporary, so these rules hold everywhere:
// - a symbolic link is followed to the path it finally names, and that file is replaced (the link
//   stays a link), but only where the kernel's rule for shared folders would follow it, whatever
//   the system's setting: in a sticky folder everyone may write to, only a link owned by this user
//   or by the folder's owner (any other link fails with MSG_UNSAFE_LINK before anything is written);
// - an existing path that is not a regular file (device, FIFO, socket) is written through, as a
//   plain open-and-write would, and never replaced; a folder is refused;
// - a regular file is replaced in one atomic rename by a complete, flushed new file that keeps the
//   old file's permission bits (and its owner, where the process may set it); the folder is flushed
//   after the rename. The old file is locked (flock) for the rename, the lock an edit holds from
//   before it reads the archive until its result is in place, so a replace never lands between
//   an edit's read and its swap;
// - every file is created new, never opened through a name someone else may have put there: the
//   content goes to an unnamed file (O_TMPFILE) first, or, where the file system has none, to a
//   fresh name made with O_CREAT|O_EXCL|O_NOFOLLOW. From its creation until it is in place the file
//   is held open and locked, and it is written, given its owner and permission bits, named and
//   renamed only through that descriptor and names checked to be still its own; a name is given
//   with linkat or rename, which never follow a link at the destination;
// - a temporary name fits in one file name whatever the target's length: the target's name (cut
//   where it must be), ".tmp-" and 32 hex digits. Until it takes its place a named temporary file
//   is marked as the program's own: a fresh name made before the file carries TEMPORARY_MARK_MODE,
//   and the name a file is given just before its rename is bound to the file itself (its last 16
//   digits are drawn from its first 16 and the file's device and inode), so the mark stays while
//   the file already has the permission bits it takes into place. The next replace of the same
//   target removes a file of such a name only when it carries a mark, belongs to this user and its
//   writer is gone (nobody holds its lock), so a user's own file of that name, or a copy of a
//   leftover, stays.
//
// Side files and reports (plans, summaries, matrices, timing reports) are put in place with
// put_file_in_place: the same new file, renamed over whatever is at the final name, so a link or
// any other node planted there is replaced, never followed.

// Marks the temporary names a replace owns: "<target file name>.tmp-" and 32 lower-case hex digits.
inline constexpr std::string_view REPLACE_TEMP_MARK = ".tmp-";
inline constexpr std::size_t REPLACE_TEMP_TAG_DIGITS = 32;
// Longest file name (one path component) the file systems take, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// Sticky bit and owner-read only: a mode no user file is given, and that a regular file's
// sticky bit leaves without meaning; the owner can still read the file to check it.
inline constexpr unsigned TEMPORARY_MARK_MODE = 01400;

// Most symbolic links followed for one path (the kernel's own limit); a longer chain is a loop.
inline constexpr int MAX_LINK_HOPS = 40;
// A link at a path the user named that the kernel's rule for shared folders would not follow;
// followed by the path as the user gave it.
inline constexpr std::string_view MSG_UNSAFE_LINK = "unsafe link in a shared folder: ";

// The path that `path` finally names after following symbolic links (the path itself when it is
// not a link; the destination of a dangling link, which need not exist). Every link of the chain
// must be one the kernel's rule for shared folders follows, else the call fails with
// MSG_UNSAFE_LINK + path. A loop fails with "cannot write file: " + path.
std::filesystem::path final_link_target(const std::filesystem::path& path);

// Makes `bytes` the whole content of the file at `path` by the rules above, creating missing
// parent folders. Any failure fails with "cannot write file: " + path and leaves the old file.
void replace_file_contents(const std::filesystem::path& path, ByteView bytes);
// The same with the content given as pieces written one after another.
using ByteSpans = std::span<const ByteView>;
void replace_file_contents(const std::filesystem::path& path, ByteSpans pieces);

// Makes the bytes the whole content of a new file at `path` (a side file or report at a name the
// program chose), creating missing parent folders: whatever is at the name, a link included, is
// replaced by the rename, never written through; a folder there is refused. Any failure fails with
// "cannot write file: " + path and leaves what was there.
void put_file_in_place(const std::filesystem::path& path, ByteView bytes);
void put_file_in_place(const std::filesystem::path& path, ByteSpans pieces);
void put_text_in_place(const std::filesystem::path& path, std::string_view text);

// Whether the last component of `path` is short enough to be a file name.
bool name_fits(const std::filesystem::path& path);

// Removes the leftovers of killed replaces of `target` (temporary names beside it that carry a
// mark, belong to this user and whose writers are gone: nobody holds their lock); a live writer's
// file and any file without a mark stay. Never fails.
void remove_stale_temporaries(const std::filesystem::path& target);

// Flushes a folder's entries (a rename, link or removal in it) to stable storage. A file system
// that cannot flush folders is no failure; any other error fails with "cannot write file: " + folder.
void sync_folder(const std::filesystem::path& folder);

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
// process there), `named_temp_only` takes the named-file road as on a file system without O_TMPFILE.
struct ReplaceTestSeam {
    std::function<void(ReplaceStep)> at_step;
    bool named_temp_only = false;
};
void set_replace_test_seam(ReplaceTestSeam seam);

// An exclusive advisory lock (flock) on an existing file, held until destruction. It locks the
// file the path names now: when the path was replaced while the lock was awaited, the lock moves
// on to the new file, so two holders always hold the same file. A second locker waits. Fails
// with "cannot open file: " + path when the path names no file that can be opened.
class ExclusiveFileLock {
public:
    explicit ExclusiveFileLock(const std::filesystem::path& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    // The locked file, open for reading.
    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// The new content of an existing file, made by a writer that holds the file's lock for the whole
// time (an edit of an archive): a new file beside `target` (links already followed), unnamed where
// the file system allows, held open and locked from its creation until it is in place, and never
// reached through a name of its own before then. Fails with "cannot write file: " + target.
class HeldTemporary {
public:
    explicit HeldTemporary(const std::filesystem::path& target);
    // A file never put in place goes, and with it any name it was given while it was still its own.
    ~HeldTemporary();
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;

    // Makes the pieces the file's whole content and flushes it.
    void write_whole(ByteSpans pieces);
    // A path that opens the held file itself ("/proc/self/fd/<n>"), whatever names in the folder
    // say, for reading it back.
    const std::filesystem::path& held_path() const;
    // Renames the file over the target in one step, giving it first the permission bits and owner
    // of the file `old` holds (the target the caller locked), and flushes the folder. Fails with
    // "cannot write file: " + target; the target then still holds the old file.
    void put_in_place(const ExclusiveFileLock& old);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// False for a missing path; an empty needle matches every existing file.
bool file_contains_text(const std::filesystem::path& path, std::string_view needle);

// Text before the last "/" of an archive path, "." when there is none.
std::string parent_folder_of(std::string_view archive_path);
// Quotes a field holding a comma, double quote, LF or CR, doubling its quotes.
std::string csv_escape(std::string_view field);
// "off" for 0 and for every value outside 0-3.
std::string verify_mode_name(VerifyMode mode);

}  // namespace vurn
