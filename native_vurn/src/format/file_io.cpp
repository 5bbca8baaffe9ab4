// Whole-file reads and writes through the POSIX calls, so a folder is refused before any size is
// trusted and every failed write or close is noticed; the safe replace of a file and the edit
// lock; plus the small shared text helpers.
#include "format/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "format/error.hpp"
#include "format/sha256.hpp"
#include "platform/folder_handles.hpp"
#include "platform/hardware.hpp"

namespace vurn {

void fail_write(const std::filesystem::path& path) { fail(MSG_CANNOT_WRITE_FILE, path.string()); }

namespace {

[[noreturn]] void fail_open(const std::filesystem::path& path) {
    fail(MSG_CANNOT_OPEN_FILE, path.string());
}

}  // namespace

// Records shared with HeldTemporary's state, so they cannot live in the anonymous namespace.
namespace file_io_internal {

// Closes on every exit path; where the result of close matters the owner releases and closes.
struct ReadFd {
    int fd;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace file_io_internal

namespace {

using file_io_internal::ReadFd;

// ---- replace

// Permission bits a replaced file hands on (set-id bits are never given to a new file).
constexpr mode_t KEPT_MODE_BITS = 01777;

ReplaceTestSeam& replace_seam() {
    static ReplaceTestSeam seam;
    return seam;
}

void reach(ReplaceStep step) {
    if (replace_seam().at_step) replace_seam().at_step(step);
}

// 32 hex digits drawn afresh for every name, so a name seen in the folder tells nothing about
// the next one: a planted name can only make a creation retry, never be written through.
std::string temporary_tag() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device device;
    std::string tag;
    tag.reserve(REPLACE_TEMP_TAG_DIGITS);
    while (tag.size() < REPLACE_TEMP_TAG_DIGITS) {
        const std::uint32_t word = device();
        for (int shift = 28; shift >= 0 && tag.size() < REPLACE_TEMP_TAG_DIGITS; shift -= 4)
            tag.push_back(HEX[(word >> shift) & 0xF]);
    }
    return tag;
}

// The part of a file name a temporary name keeps: all of it when the mark and tag still fit in
// one name, else its first bytes, cut before a UTF-8 sequence rather than inside it.
std::string_view temporary_stem(std::string_view target_name) {
    const std::size_t limit = MAX_NAME_BYTES - REPLACE_TEMP_MARK.size() - REPLACE_TEMP_TAG_DIGITS;
    if (target_name.size() <= limit) return target_name;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(target_name[cut]) & 0xC0) == 0x80) --cut;
    return target_name.substr(0, cut);
}

std::filesystem::path beside(const std::filesystem::path& target, const std::string& name) {
    return target.has_parent_path() ? target.parent_path() / name : std::filesystem::path(name);
}

std::filesystem::path temporary_name(const std::filesystem::path& target) {
    return beside(target, std::string(temporary_stem(target.filename().native())) + std::string(REPLACE_TEMP_MARK) +
                              temporary_tag());
}

constexpr std::size_t BOUND_HALF_DIGITS = REPLACE_TEMP_TAG_DIGITS / 2;

// The second half of a bound tag: what the first half and the file's device and inode give.
std::string bound_half(std::string_view first_half, const struct stat& file) {
    const std::string text = std::string(first_half) + ":" + std::to_string(file.st_dev) + ":" +
                             std::to_string(file.st_ino);
    return sha256_hex_string(text).substr(0, BOUND_HALF_DIGITS);
}

// A temporary name made for this very file: a copy of the file, or another file put at the
// name, is another inode and never matches.
std::filesystem::path bound_temporary_name(const std::filesystem::path& target, const struct stat& file) {
    const std::string first_half = temporary_tag().substr(0, BOUND_HALF_DIGITS);
    return beside(target, std::string(temporary_stem(target.filename().native())) + std::string(REPLACE_TEMP_MARK) +
                              first_half + bound_half(first_half, file));
}

bool is_bound_to(std::string_view name, const struct stat& file) {
    if (name.size() < REPLACE_TEMP_TAG_DIGITS) return false;
    const std::string_view tag = name.substr(name.size() - REPLACE_TEMP_TAG_DIGITS);
    return tag.substr(BOUND_HALF_DIGITS) == bound_half(tag.substr(0, BOUND_HALF_DIGITS), file);
}

// "<stem>.tmp-<32 hex>", or the temporary of such a temporary (earlier builds wrote an edit's new
// archive over its own fresh file): the mark and the tag once more.
bool is_temporary_name_of(std::string_view name, std::string_view target_name) {
    const std::string_view stem = temporary_stem(target_name);
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    for (int level = 0; level < 2; ++level) {
        if (!name.starts_with(REPLACE_TEMP_MARK)) return false;
        name.remove_prefix(REPLACE_TEMP_MARK.size());
        if (name.size() < REPLACE_TEMP_TAG_DIGITS) return false;
        for (const char c : name.substr(0, REPLACE_TEMP_TAG_DIGITS)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        name.remove_prefix(REPLACE_TEMP_TAG_DIGITS);
        if (name.empty()) return true;
    }
    return false;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The permission bits open(..., 0666) gives a new file. Read from /proc so the process-wide mask
// is never changed, not even for a moment, while other threads may be creating files.
mode_t new_file_mode() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned mask = 0;
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(status);
                return static_cast<mode_t>(0666 & ~mask);
            }
        }
        std::fclose(status);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

void create_folder_of(const std::filesystem::path& folder) {
    try {
        std::filesystem::create_directories(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(error.what());
    }
}

std::uint64_t total_size(ByteSpans pieces) {
    std::uint64_t total = 0;
    for (const ByteView piece : pieces) total += piece.size();
    return total;
}

// Writes bytes [begin, end) of the pieces taken as one run.
bool write_range(int fd, ByteSpans pieces, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t offset = 0;
    for (const ByteView piece : pieces) {
        const std::uint64_t piece_end = offset + piece.size();
        if (piece_end > begin && offset < end) {
            const std::uint64_t from = begin > offset ? begin - offset : 0;
            const std::uint64_t to = (end < piece_end ? end : piece_end) - offset;
            if (write_all(fd, piece.data() + from, static_cast<std::size_t>(to - from)) != 0) return false;
        }
        offset = piece_end;
    }
    return true;
}

// Writes into an existing device, FIFO or socket as a plain open-and-write would. False when the
// path turned out to be a regular file after all (replaced since it was looked at).
bool write_through(const std::filesystem::path& target, ByteSpans pieces, const std::filesystem::path& shown) {
    // The path's links were followed and checked already; one planted since is not followed.
    ReadFd file{::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) fail_write(shown);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) fail_write(shown);
    if (S_ISREG(info.st_mode)) return false;
    if (!write_range(file.fd, pieces, 0, total_size(pieces))) fail_write(shown);
    if (::close(file.release()) != 0) fail_write(shown);
    return true;
}

// Gives the unnamed file behind `fd` the name `destination`. Without CAP_DAC_READ_SEARCH only the
// /proc road works; with it, AT_EMPTY_PATH works without /proc.
int link_unnamed(int fd, const std::filesystem::path& destination) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (::linkat(fd, "", AT_FDCWD, destination.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

}  // namespace

namespace file_io_internal {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file, held open and locked from its creation on: unnamed, or under a name that goes
// with it on every failure (while that name is still its own).
struct Temporary {
    ReadFd file{-1};
    struct stat self {};          // its device and inode
    std::filesystem::path named;  // empty while unnamed (or once renamed into place)
    bool bound = false;           // its name is the one bound to it
    ~Temporary() { drop_name(); }

    bool name_is_own() const {
        struct stat now {};
        return ::lstat(named.c_str(), &now) == 0 && same_file(now, self);
    }
    void drop_name() noexcept {
        if (!named.empty() && name_is_own()) ::unlink(named.c_str());
        named.clear();
    }
};

}  // namespace file_io_internal

namespace {

using file_io_internal::same_file;

using file_io_internal::Temporary;

// Creates the temporary file new; false when the folder's file system has no unnamed files. A
// named one carries TEMPORARY_MARK_MODE. It is locked before anything else is done with it, so
// remove_stale_temporaries never takes it for a leftover while this process lives.
bool open_temporary(const std::filesystem::path& folder, const std::filesystem::path& target, bool unnamed,
                    const std::filesystem::path& shown, Temporary& temp) {
    if (unnamed) {
        temp.file.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (temp.file.fd < 0) return false;
    } else {
        for (int attempt = 0; temp.file.fd < 0; ++attempt) {
            const std::filesystem::path name = temporary_name(target);
            temp.file.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TEMPORARY_MARK_MODE);
            if (temp.file.fd >= 0) {
                temp.named = name;
            } else if (errno != EEXIST || attempt == 8) {
                fail_write(shown);
            }
        }
    }
    if (::fstat(temp.file.fd, &temp.self) != 0) fail_write(shown);
    if (::flock(temp.file.fd, LOCK_EX | LOCK_NB) != 0) fail_write(shown);
    // The creation mode passes through the umask; the mark must be whole.
    if (!temp.named.empty() && ::fchmod(temp.file.fd, TEMPORARY_MARK_MODE) != 0) fail_write(shown);
    return true;
}

// Gives the temporary the name bound to it, beside the target, before it loses the mark of its
// mode: from here on its name marks it. False when this file system cannot link an unnamed file.
// Neither linkat nor a rename without replacing ever touches what someone put at the name.
bool bind_temporary(Temporary& temp, const std::filesystem::path& target, const std::filesystem::path& shown) {
    if (temp.bound) return true;
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path name = bound_temporary_name(target, temp.self);
        int result = 0;
        if (temp.named.empty()) {
            result = link_unnamed(temp.file.fd, name);
            if (result != 0 && result != EEXIST) return false;
        } else if (::renameat2(AT_FDCWD, temp.named.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
            result = errno;
            if ((result == EINVAL || result == ENOSYS) && temp.name_is_own()) {
                // No such flag here: a second name, which link gives only where none is.
                result = ::link(temp.named.c_str(), name.c_str()) == 0 ? 0 : errno;
                if (result == 0) ::unlink(temp.named.c_str());
            }
            if (result != 0 && result != EEXIST) fail_write(shown);
        }
        if (result == 0) {
            temp.named = name;
            temp.bound = true;
            return true;
        }
        if (attempt == 8) fail_write(shown);
    }
}

// Renames the temporary over the target, checking first that its name is still its own: in a
// sticky folder nobody else can change that name, and elsewhere whoever may is the folder's user.
void rename_over(Temporary& temp, const std::filesystem::path& target, const std::filesystem::path& shown) {
    if (!temp.name_is_own()) fail_write(shown);
    // rename replaces the name itself: a link planted there is replaced, never followed.
    if (::rename(temp.named.c_str(), target.c_str()) != 0) fail_write(shown);
    temp.named.clear();
}

// Puts the temporary at a target nothing holds, never replacing what may have appeared there:
// 0, EEXIST, or another errno.
int place_new(Temporary& temp, const std::filesystem::path& target) {
    if (temp.named.empty()) return link_unnamed(temp.file.fd, target);
    if (!temp.name_is_own()) return EIO;
    if (::renameat2(AT_FDCWD, temp.named.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        temp.named.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, which link gives only where none is.
    if (::link(temp.named.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.named.c_str());
    temp.named.clear();
    return 0;
}

// Hands on the owner and permission bits of the file it replaces. The owner first: changing it may
// clear permission bits. Only a privileged process may give a file away, so a refusal is no
// failure: the file stays the writer's own.
void take_owner_and_mode(const Temporary& temp, const struct stat& old, const std::filesystem::path& shown) {
    static_cast<void>(::fchown(temp.file.fd, old.st_uid, old.st_gid));
    if (::fchmod(temp.file.fd, old.st_mode & KEPT_MODE_BITS) != 0) fail_write(shown);
}

// Writes the pieces as the temporary's whole content and flushes it.
void write_temporary(const Temporary& temp, ByteSpans pieces, const std::filesystem::path& shown) {
    const std::uint64_t total = total_size(pieces);
    const std::uint64_t half = total / 2;
    if (!write_range(temp.file.fd, pieces, 0, half)) fail_write(shown);
    reach(ReplaceStep::half_written);
    if (!write_range(temp.file.fd, pieces, half, total)) fail_write(shown);
    if (::fsync(temp.file.fd) != 0) fail_write(shown);
    reach(ReplaceStep::flushed);
}

// How a pack and an edit of one archive keep out of each other's way. An edit locks the archive
// file (flock) before it reads it and keeps the lock until its result has been renamed in and
// read back; its result is locked from its creation. A replace writes its new content first,
// without any lock on the target, and then:
// - when the target exists, locks that very file, checks that the path still names the locked
//   file (device and inode) and starts again when it does not (an edit swapped its result in
//   meanwhile: the lock on the old file guards nothing), and renames while it holds the lock. So
//   the rename never falls between an edit's read and its swap: either the edit finished first and
//   the pack replaces its result whole, or the pack's archive is in place before the edit reads.
// - when the target does not exist, no edit can have read it; the new file is linked there with a
//   call that never replaces (linkat, or rename with RENAME_NOREPLACE), and should a file have
//   appeared meanwhile, it is locked and replaced like any other.
// No lock file is made beside the archive: it would be one more name someone could plant.
// False when the path names another file once the lock is held: the caller looks again.
struct TargetLock {
    ReadFd file{-1};
    struct stat locked {};
};

bool lock_target(const std::filesystem::path& target, TargetLock& lock) {
    lock.file.fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (lock.file.fd < 0 && errno == EACCES)
        lock.file.fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (lock.file.fd < 0) {
        // Gone or turned into a link: look again. A file nobody may open cannot be read by an
        // edit either, so nothing is there to wait for.
        return errno != ENOENT && errno != ELOOP;
    }
    while (::flock(lock.file.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat now {};
    if (::fstat(lock.file.fd, &lock.locked) != 0 || ::lstat(target.c_str(), &now) != 0) return false;
    return same_file(lock.locked, now);
}

// What one replace needs to know.
struct ReplacePlan {
    std::filesystem::path shown;   // the path as the caller gave it, for messages
    std::filesystem::path target;  // links followed (archives) or the final name itself (side files)
    std::filesystem::path folder;
    bool archive = true;  // locks and keeps the owner and permission bits of the file it replaces
};

enum class Outcome { done, unnamed_unusable };

// One attempt, on an unnamed file or a named one: the content is written and flushed first, then
// the file takes its place, whatever was done to the target meanwhile.
Outcome write_replacement(const ReplacePlan& plan, ByteSpans pieces, bool unnamed) {
    Temporary temp;
    if (!open_temporary(plan.folder, plan.target, unnamed, plan.shown, temp)) return Outcome::unnamed_unusable;
    reach(ReplaceStep::temp_created);
    write_temporary(temp, pieces, plan.shown);

    for (;;) {
        struct stat now {};
        if (::lstat(plan.target.c_str(), &now) != 0) {
            if (!temp.named.empty()) {
                if (!bind_temporary(temp, plan.target, plan.shown)) return Outcome::unnamed_unusable;
                reach(ReplaceStep::named);
            }
            if (::fchmod(temp.file.fd, new_file_mode()) != 0) fail_write(plan.shown);
            if (!temp.named.empty()) reach(ReplaceStep::ready);
            const int placed = place_new(temp, plan.target);
            if (placed == 0) break;
            if (placed == EEXIST) continue;  // made meanwhile: replaced like any other
            if (unnamed && temp.named.empty()) return Outcome::unnamed_unusable;
            fail_write(plan.shown);
        }
        if (S_ISDIR(now.st_mode)) fail_write(plan.shown);
        TargetLock lock;
        const bool keep_old = plan.archive && S_ISREG(now.st_mode);
        if (keep_old && !lock_target(plan.target, lock)) continue;
        if (!bind_temporary(temp, plan.target, plan.shown)) return Outcome::unnamed_unusable;
        reach(ReplaceStep::named);
        if (keep_old) {
            take_owner_and_mode(temp, lock.file.fd >= 0 ? lock.locked : now, plan.shown);
        } else {
            if (::fchmod(temp.file.fd, new_file_mode()) != 0) fail_write(plan.shown);
        }
        reach(ReplaceStep::ready);
        rename_over(temp, plan.target, plan.shown);
        break;
    }
    reach(ReplaceStep::renamed);
    if (::close(temp.file.release()) != 0) fail_write(plan.shown);
    sync_folder(plan.folder);
    return Outcome::done;
}

// The kernel's rule for following a link in a shared folder (fs.protected_symlinks), kept whatever
// the system's setting: in a sticky folder everyone may write to, only a link owned by this user or
// by the folder's owner is followed, so nobody can point another user's writes elsewhere there.
bool may_follow_link(const struct stat& link, const std::filesystem::path& link_path) {
    const std::filesystem::path folder = link_path.has_parent_path() ? link_path.parent_path() : ".";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return false;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

}  // namespace

std::filesystem::path final_link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (!may_follow_link(info, current)) fail(MSG_UNSAFE_LINK, path.string());
        std::error_code error;
        const std::filesystem::path destination = std::filesystem::read_symlink(current, error);
        if (error) fail_write(path);
        current = destination.is_absolute() ? destination : current.parent_path() / destination;
    }
    fail_write(path);
}

void replace_file_contents(const std::filesystem::path& path, ByteView bytes) {
    replace_file_contents(path, ByteSpans(&bytes, 1));
}

void replace_file_contents(const std::filesystem::path& path, ByteSpans pieces) {
    ReplacePlan plan;
    plan.shown = path;
    plan.target = final_link_target(path);
    plan.folder = folder_of(plan.target);
    create_folder_of(plan.folder);
    for (;;) {
        struct stat old {};
        if (::stat(plan.target.c_str(), &old) != 0) break;
        if (S_ISDIR(old.st_mode)) fail_write(path);
        if (S_ISREG(old.st_mode)) break;
        if (write_through(plan.target, pieces, path)) return;
    }
    remove_stale_temporaries(plan.target);
    if (!replace_seam().named_temp_only && write_replacement(plan, pieces, true) == Outcome::done) return;
    static_cast<void>(write_replacement(plan, pieces, false));
}

void put_file_in_place(const std::filesystem::path& path, ByteSpans pieces) {
    ReplacePlan plan;
    plan.shown = path;
    plan.target = path;
    plan.folder = folder_of(path);
    plan.archive = false;
    if (path.filename().empty()) fail_write(path);
    create_folder_of(plan.folder);
    remove_stale_temporaries(plan.target);
    if (!replace_seam().named_temp_only && write_replacement(plan, pieces, true) == Outcome::done) return;
    static_cast<void>(write_replacement(plan, pieces, false));
}

void put_file_in_place(const std::filesystem::path& path, ByteView bytes) {
    put_file_in_place(path, ByteSpans(&bytes, 1));
}

void put_text_in_place(const std::filesystem::path& path, std::string_view text) {
    put_file_in_place(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool name_fits(const std::filesystem::path& path) { return path.filename().native().size() <= MAX_NAME_BYTES; }

void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::filesystem::path folder = folder_of(target);
    const std::string target_name = target.filename().string();
    std::vector<std::string> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (is_temporary_name_of(name, target_name)) candidates.push_back(std::move(name));
    }
    if (candidates.empty()) return;
    ReadFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return;
    for (const std::string& name : candidates) {
        ReadFd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) continue;
        struct stat held {};
        struct stat now {};
        // Only a file that carries a mark a temporary file has until it takes its place (its mode,
        // or a name bound to it), and that belongs to this user, is a leftover; a user's own file
        // of the same name is not, nor a copy of a leftover.
        if (::fstat(file.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (held.st_uid != ::geteuid() || held.st_nlink != 1) continue;
        if ((held.st_mode & 07777) != TEMPORARY_MARK_MODE && !is_bound_to(name, held)) continue;
        // A writer that is alive holds the lock; one that was killed released it with its life.
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (now.st_dev == held.st_dev && now.st_ino == held.st_ino) ::unlinkat(dir.fd, name.c_str(), 0);
    }
}

void sync_folder(const std::filesystem::path& folder) {
    ReadFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A folder that may be written but not read cannot be opened to be flushed; the rename in it
    // has been done all the same.
    if (dir.fd < 0) return;
    if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) fail_write(folder);
}

void set_replace_test_seam(ReplaceTestSeam seam) { replace_seam() = std::move(seam); }

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& path) {
    for (;;) {
        // Non-blocking open: a FIFO at the path must not wait for a writer.
        ReadFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) fail_open(path);
        while (::flock(file.fd, LOCK_EX) != 0) {
            if (errno != EINTR) fail_open(path);
        }
        struct stat locked {};
        struct stat now {};
        if (::fstat(file.fd, &locked) != 0 || ::stat(path.c_str(), &now) != 0) fail_open(path);
        if (locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) {
            fd_ = file.release();
            return;
        }
        // The holder replaced the file while this waited: the lock on the old one guards nothing.
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

struct HeldTemporary::State {
    std::filesystem::path target;
    file_io_internal::Temporary temp;
    std::filesystem::path held_path;
};

HeldTemporary::HeldTemporary(const std::filesystem::path& target) : state_(std::make_unique<State>()) {
    state_->target = target;
    const std::filesystem::path folder = folder_of(target);
    // The held file is read back through /proc; where there is none, a named file serves.
    const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    const bool unnamed = proc && !replace_seam().named_temp_only;
    if (!unnamed || !open_temporary(folder, target, true, target, state_->temp))
        static_cast<void>(open_temporary(folder, target, false, target, state_->temp));
    state_->held_path = proc ? std::filesystem::path("/proc/self/fd/" + std::to_string(state_->temp.file.fd))
                             : state_->temp.named;
    reach(ReplaceStep::temp_created);
}

HeldTemporary::~HeldTemporary() = default;

void HeldTemporary::write_whole(ByteSpans pieces) {
    const Temporary& temp = state_->temp;
    if (::ftruncate(temp.file.fd, 0) != 0 || ::lseek(temp.file.fd, 0, SEEK_SET) != 0) fail_write(state_->target);
    write_temporary(temp, pieces, state_->target);
}

const std::filesystem::path& HeldTemporary::held_path() const { return state_->held_path; }

void HeldTemporary::put_in_place(const ExclusiveFileLock& old) {
    Temporary& temp = state_->temp;
    const std::filesystem::path& target = state_->target;
    struct stat locked {};
    if (::fstat(old.descriptor(), &locked) != 0) fail_write(target);
    // An unnamed file is made only where /proc names it, so linking it cannot fail for want of a road.
    if (!bind_temporary(temp, target, target)) fail_write(target);
    reach(ReplaceStep::named);
    take_owner_and_mode(temp, locked, target);
    reach(ReplaceStep::ready);
    rename_over(temp, target, target);
    reach(ReplaceStep::renamed);
    sync_folder(folder_of(target));
}

Bytes read_file_bytes(const std::filesystem::path& path) { return read_file_bytes(path, nullptr); }

Bytes read_file_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_read) {
    // Non-blocking open: a FIFO without a writer would otherwise wait forever before fstat refuses
    // it. The flag changes nothing for a regular file.
    ReadFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) fail_open(path);
    struct stat info {};
    // A folder opens on Linux and reports a size of its own; only regular files have contents.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) fail_open(path);
    if (before_read) before_read(static_cast<std::uint64_t>(info.st_size));

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    advise_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_open(path);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // A file that shrank since fstat yields what it holds now, never a zero-filled tail.
    bytes.resize(filled);
    return bytes;
}

Bytes read_input_bytes(const std::filesystem::path& path) { return read_input_bytes(path, nullptr); }

Bytes read_input_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_hold) {
    if (path.native() != "-") return read_file_bytes(path, before_hold);
    // Standard input announces no size. One buffer grown by doubling holds the old and the new
    // buffer at once, up to twice what it counts, so the input goes into blocks of pages of their
    // own instead; they are joined once into an exact buffer, each block unmapped as soon as it is
    // copied, so what is resident never exceeds the input and one block. (Linux streams carry no
    // text mode, so the bytes are already exact.)
    constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
    struct Block {
        std::uint8_t* data = nullptr;
        std::size_t filled = 0;
        explicit Block(std::uint8_t* pages) : data(pages) {}
        Block(Block&& other) noexcept : data(std::exchange(other.data, nullptr)), filled(other.filled) {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        Block& operator=(Block&&) = delete;
        ~Block() { release(); }
        void release() {
            if (data != nullptr) ::munmap(data, BLOCK_BYTES);
            data = nullptr;
        }
    };
    // Standard input redirected from a file too large is refused before any of it is read.
    struct stat info {};
    if (before_hold && ::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (at >= 0 && info.st_size > at) before_hold(static_cast<std::uint64_t>(info.st_size - at));
    }
    std::vector<Block> blocks;
    std::uint64_t total = 0;
    for (bool open = true; open;) {
        void* pages = ::mmap(nullptr, BLOCK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        blocks.emplace_back(static_cast<std::uint8_t*>(pages));
        Block& block = blocks.back();
        while (block.filled < BLOCK_BYTES) {
            const ssize_t got = ::read(STDIN_FILENO, block.data + block.filled, BLOCK_BYTES - block.filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_open(path);
            }
            if (got == 0) {
                open = false;
                break;
            }
            block.filled += static_cast<std::size_t>(got);
            total += static_cast<std::uint64_t>(got);
            // A read holds at most one block more than the caller has agreed to.
            if (before_hold) before_hold(total);
        }
    }
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(total));
    for (Block& block : blocks) {
        bytes.insert(bytes.end(), block.data, block.data + block.filled);
        block.release();
    }
    return bytes;
}

void write_binary_file(const std::filesystem::path& path, ByteView bytes) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        try {
            std::filesystem::create_directories(parent);
        } catch (const std::filesystem::filesystem_error& error) {
            fail(error.what());
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail_write(path);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ::close(fd);
            fail_write(path);
        }
        written += static_cast<std::size_t>(put);
    }
    // Delayed write errors (disk full on a network file system) surface only here.
    if (::close(fd) != 0) fail_write(path);
}

void write_file_from_string(const std::filesystem::path& path, std::string_view text) {
    write_binary_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    write_file_from_string(path, text);
}

bool file_contains_text(const std::filesystem::path& path, std::string_view needle) {
    bool present = false;
    try {
        present = std::filesystem::exists(path);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(error.what());
    }
    if (!present) return false;
    const Bytes bytes = read_file_bytes(path);
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return haystack.find(needle) != std::string_view::npos;
}

std::string parent_folder_of(std::string_view archive_path) {
    const std::size_t slash = archive_path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(archive_path.substr(0, slash));
}

std::string csv_escape(std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string verify_mode_name(VerifyMode mode) {
    switch (mode) {
        case VerifyMode::ChecksumsOnly: return "checksums-only";
        case VerifyMode::FullNoWrite: return "full-no-write";
        case VerifyMode::Full: return "full";
        default: return "off";
    }
}

}  // namespace vurn
