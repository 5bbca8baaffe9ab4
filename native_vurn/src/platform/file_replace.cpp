// New files put in place through held folder handles: temporaries made new and locked, renamed over
// their targets by name only inside the held folder, and the locks that keep packs and edits of
// one archive out of each other's way.
#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/held_temporary.hpp"
#include "platform/name_digest.hpp"
#include "platform/process_info.hpp"

namespace vurn {
// Held by PendingFile's state, so it cannot live in the anonymous namespace.
namespace file_replace_internal {

// A held temporary whose name, once given just before its rename, is the one bound to it.
struct Temporary : HeldTemporary {
    bool bound = false;
};

}  // namespace file_replace_internal

namespace {

// Permission bits a replaced file hands on (set-id bits are never given to a new file).
constexpr mode_t KEPT_MODE_BITS = 01777;

ReplaceTestSeam& replace_seam() {
    static ReplaceTestSeam seam;
    return seam;
}

void reach(ReplaceStep step) {
    if (replace_seam().at_step) replace_seam().at_step(step);
}

std::chrono::milliseconds wait_bound(int seconds) {
    if (replace_seam().lock_wait_ms > 0) return std::chrono::milliseconds(replace_seam().lock_wait_ms);
    return std::chrono::seconds(seconds);
}

bool proc_available() { return ::access("/proc/self/fd", X_OK) == 0; }

std::filesystem::path proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- temporary names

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

std::string temporary_name(std::string_view target_name) {
    return std::string(temporary_stem(target_name)) + std::string(REPLACE_TEMP_MARK) + temporary_tag();
}

constexpr std::size_t BOUND_HALF_DIGITS = REPLACE_TEMP_TAG_DIGITS / 2;

// The second half of a bound tag: what the first half and the file's device and inode give.
std::string bound_half(std::string_view first_half, const struct stat& file) {
    const std::string text = std::string(first_half) + ":" + std::to_string(file.st_dev) + ":" +
                             std::to_string(file.st_ino);
    return name_digest_hex(text).substr(0, BOUND_HALF_DIGITS);
}

// A temporary name made for this very file: a copy of the file, or another file put at the
// name, is another inode and never matches.
std::string bound_temporary_name(std::string_view target_name, const struct stat& file) {
    const std::string first_half = temporary_tag().substr(0, BOUND_HALF_DIGITS);
    return std::string(temporary_stem(target_name)) + std::string(REPLACE_TEMP_MARK) + first_half +
           bound_half(first_half, file);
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

// An exclusive lock on an open file, waited for at most `bound`: 0, EWOULDBLOCK when another
// process kept it all that time, or another errno.
int lock_within(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(100)) pause *= 2;
    }
}

[[noreturn]] void fail_lock_held(const std::filesystem::path& shown) { fail(MSG_LOCK_HELD, shown.string()); }

using file_replace_internal::Temporary;

// Creates the temporary file new in the folder; false when the folder's file system has no unnamed
// files. A named one carries TEMPORARY_MARK_MODE. It is locked before anything else is done with
// it, so remove_stale_temporaries never takes it for a leftover while this process lives.
bool open_temporary(int folder, std::string_view target_name, bool unnamed, const std::filesystem::path& shown,
                    Temporary& temp) {
    TemporaryRecipe recipe;
    recipe.unnamed = unnamed;
    recipe.fresh_name = [target_name] { return temporary_name(target_name); };
    recipe.mark_mode = TEMPORARY_MARK_MODE;
    const int error = make_held_temporary(folder, recipe, temp);
    if (error == EOPNOTSUPP && unnamed) return false;
    if (error != 0) fail_write(shown);
    return true;
}

// Gives the temporary the name bound to it before it loses the mark of its mode: from here on its
// name marks it. Neither linkat nor a rename without replacing ever touches what is at the name.
void bind_temporary(Temporary& temp, std::string_view target_name, const std::filesystem::path& shown) {
    if (temp.bound) return;
    for (int attempt = 0;; ++attempt) {
        const std::string name = bound_temporary_name(target_name, temp.self);
        int result = 0;
        if (temp.named.empty()) {
            result = link_unnamed_file(temp.file.get(), temp.folder, name);
        } else if (::renameat2(temp.folder, temp.named.c_str(), temp.folder, name.c_str(), RENAME_NOREPLACE) != 0) {
            result = errno;
            if ((result == EINVAL || result == ENOSYS) && temp.name_is_own()) {
                // No such flag here: a second name, which link gives only where none is.
                result = ::linkat(temp.folder, temp.named.c_str(), temp.folder, name.c_str(), 0) == 0 ? 0 : errno;
                if (result == 0) ::unlinkat(temp.folder, temp.named.c_str(), 0);
            }
        }
        if (result == 0) {
            temp.named = name;
            temp.bound = true;
            return;
        }
        if (result != EEXIST || attempt == 8) fail_write(shown);
    }
}

// Renames the temporary over the target, checking first that its name is still its own: in a
// sticky folder nobody else can change that name, and elsewhere whoever may is the folder's user.
void rename_over(Temporary& temp, const std::string& target_name, const std::filesystem::path& shown) {
    if (!temp.name_is_own()) fail_write(shown);
    // rename replaces the name itself: a link there is replaced, never followed.
    if (::renameat(temp.folder, temp.named.c_str(), temp.folder, target_name.c_str()) != 0) fail_write(shown);
    temp.named.clear();
}

// Puts the temporary at the target while what stood there takes the temporary's name, bound to the
// new file: the old entry stays whole until the run commits. Returns the name the old entry now has,
// or empty where the file system cannot exchange two names (the caller keeps it another way).
std::string exchange_over(Temporary& temp, const std::string& target_name, const std::filesystem::path& shown) {
    if (!temp.name_is_own()) fail_write(shown);
    if (replace_seam().no_exchange) return {};
    if (::renameat2(temp.folder, temp.named.c_str(), temp.folder, target_name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) return {};
        fail_write(shown);
    }
    return std::exchange(temp.named, std::string());
}

// Where names cannot be exchanged: a second name for the entry judged at the target (a link or
// FIFO there is linked itself, never followed), bound to the new file, made before the rename
// replaces it. Empty when none could be made, or the target no longer holds the judged entry.
std::string link_aside(const Temporary& temp, const std::string& target_name, const struct stat& judged) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = bound_temporary_name(target_name, temp.self);
        if (::linkat(temp.folder, target_name.c_str(), temp.folder, name.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        struct stat kept {};
        if (::fstatat(temp.folder, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && same_file(kept, judged))
            return name;
        ::unlinkat(temp.folder, name.c_str(), 0);
        return {};
    }
    return {};
}

// Puts the temporary at a target nothing stands at, never replacing what may have appeared there:
// 0, EEXIST, or another errno.
int place_new(Temporary& temp, const std::string& target_name) {
    if (temp.named.empty()) return link_unnamed_file(temp.file.get(), temp.folder, target_name);
    if (!temp.name_is_own()) return EIO;
    if (const int error = rename_if_free(temp.folder, temp.named, target_name)) return error;
    temp.named.clear();
    return 0;
}

// Hands on the owner and permission bits of the file it replaces. The owner first: changing it may
// clear permission bits. Only a privileged process may give a file away, so a refusal is no
// failure: the file stays the writer's own.
void take_owner_and_mode(const Temporary& temp, const struct stat& old, const std::filesystem::path& shown) {
    static_cast<void>(::fchown(temp.file.get(), old.st_uid, old.st_gid));
    if (::fchmod(temp.file.get(), old.st_mode & KEPT_MODE_BITS) != 0) fail_write(shown);
}

// Writes the pieces as the temporary's whole content and flushes it.
void write_temporary(const Temporary& temp, ByteSpans pieces, const std::filesystem::path& shown) {
    const std::uint64_t total = total_size(pieces);
    const std::uint64_t half = total / 2;
    if (!write_range(temp.file.get(), pieces, 0, half)) fail_write(shown);
    reach(ReplaceStep::half_written);
    if (!write_range(temp.file.get(), pieces, half, total)) fail_write(shown);
    if (::fsync(temp.file.get()) != 0) fail_write(shown);
    reach(ReplaceStep::flushed);
}

// Flushes the held folder's entries (a rename, link or removal in it). A file system that cannot
// flush folders, or a folder that may be written but not read, is no failure: the rename is done.
// Returns false when the flush failed.
bool held_folder_synced(const HeldFolder& folder) {
    UniqueFd readable;
    if (readable_folder(folder, readable) != 0) return true;
    return ::fsync(readable.get()) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
}

void sync_held_folder(const HeldFolder& folder, const std::filesystem::path& shown) {
    if (!held_folder_synced(folder)) fail_write(shown);
}

// After the rename that commits a run only the folder's flush can fail: the new archive stands.
[[noreturn]] void fail_new_archive_unflushed(const std::filesystem::path& shown) {
    fail(MSG_CANNOT_WRITE_FILE, shown.string() + std::string(MSG_NEW_ARCHIVE_IN_PLACE));
}

// Opens this user's FIFO or device at the target for writing. A FIFO is opened without waiting
// for a reader: one that has none is tried again for a bounded time, then refused.
UniqueFd open_direct(const PathEntry& target, const std::filesystem::path& shown) {
    const auto deadline = std::chrono::steady_clock::now() + wait_bound(FIFO_READER_WAIT_SECONDS);
    for (;;) {
        UniqueFd fd;
        const int error = reopen_entry(target, O_WRONLY | O_NONBLOCK, fd);
        if (error == 0) {
            const int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_write(shown);
            return fd;
        }
        if (error != ENXIO || std::chrono::steady_clock::now() >= deadline) fail_write(shown);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PathEntry resolve_write_target(const std::filesystem::path& path, PendingFile::Kind kind, std::vector<MadeFolder>& made) {
    PathEntry entry;
    PathFailure failure;
    const LastLink last = kind == PendingFile::Kind::archive ? LastLink::follow : LastLink::keep;
    if (resolve_path(path.native(), MissingFolders::create, last, entry, failure, &made) != 0) fail_path(failure, path);
    if (entry.name.empty() || entry.name.size() > MAX_NAME_BYTES) fail_write(path);
    if (entry.exists()) {
        if (S_ISDIR(entry.info.st_mode)) fail_write(path);
        require_entry_use(entry.folder, entry.info, EntryUse::replace, entry.path());
    }
    return entry;
}

// Looks at the held target once more and locks the regular file standing there. False when the
// name changed meanwhile (the caller looks again).
bool lock_named_file(const PathEntry& target, UniqueFd& lock, struct stat& locked, const std::filesystem::path& shown) {
    const int folder = target.folder.fd.get();
    int fd = ::openat(folder, target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::openat(folder, target.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone or turned into a link: look again. A file nobody may open cannot be read by an
        // edit either, so nothing is there to wait for.
        if (errno == ENOENT || errno == ELOOP) return false;
        lock.reset();
        return ::fstatat(folder, target.name.c_str(), &locked, AT_SYMLINK_NOFOLLOW) == 0;
    }
    lock = UniqueFd(fd);
    const int error = lock_within(lock.get(), wait_bound(LOCK_WAIT_SECONDS));
    if (error == EWOULDBLOCK) fail_lock_held(shown);
    if (error != 0) fail_write(shown);
    struct stat now {};
    if (::fstat(lock.get(), &locked) != 0 || ::fstatat(folder, target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_file(locked, now);
}

// What a side file replaced waits beside it, under a name bound to the new file, until the run it
// reports on commits; a run killed before that left it there. It is this user's leftover once the
// file at the target is this user's, the name is bound to that very file, and nobody holds the
// file's lock (its writer holds it until it settles the file or takes it back).
void remove_kept_entries(const PathEntry& target, const std::vector<std::string>& candidates) {
    const auto own = [](const struct stat& entry) {
        return judge_entry(entry, EntryUse::keep_as_own) == SharedFolderRule::none;
    };
    if (!target.exists() || !S_ISREG(target.info.st_mode) || !own(target.info)) return;
    const int folder = target.folder.fd.get();
    UniqueFd file;
    for (const std::string& name : candidates) {
        if (!is_bound_to(name, target.info)) continue;
        struct stat kept {};
        if (::fstatat(folder, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 || !own(kept) || S_ISDIR(kept.st_mode))
            continue;
        if (!file.valid()) {
            file = UniqueFd(
                ::openat(folder, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat held {};
            if (!file.valid() || ::fstat(file.get(), &held) != 0 || !same_file(held, target.info) ||
                ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !entry_still_named(target.folder, target.name, file.get()))
                return;
        }
        ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

[[noreturn]] void fail_shared_folder_rule(SharedFolderRule rule, const std::string& at) {
    switch (rule) {
        case SharedFolderRule::link: fail(MSG_UNSAFE_LINK, at);
        case SharedFolderRule::fifo_or_device: fail(MSG_UNSAFE_FIFO_OR_DEVICE, at);
        case SharedFolderRule::others_file: fail(MSG_UNSAFE_OTHERS_FILE, at);
        // Only a folder of the program's own is judged so, and its writer names its own refusal.
        case SharedFolderRule::others_entry:
        case SharedFolderRule::none: break;
    }
    fail(MSG_CANNOT_WRITE_FILE, at);
}

void require_entry_use(const HeldFolder& folder, const struct stat& entry, EntryUse use, const std::string& at) {
    const SharedFolderRule rule = judge_entry(folder, entry, use);
    if (rule != SharedFolderRule::none) fail_shared_folder_rule(rule, at);
}

[[noreturn]] void fail_path(const PathFailure& failure, const std::filesystem::path& shown) {
    if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
    // A folder on the way that cannot be made or entered (no permission, a read-only or full file
    // system, a file standing where a folder should be) is the user's to fix, as a file that
    // cannot be written is; the path is named as the user gave it.
    fail_write(shown);
}

std::filesystem::path final_link_target(const std::filesystem::path& path) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_path(failure, path);
        if (failure.error == ELOOP) fail_write(path);
        return path;
    }
    return entry.path();
}

struct PendingFile::State {
    std::filesystem::path shown;
    Kind kind = Kind::archive;
    PathEntry target;
    UniqueFd direct;
    bool is_direct = false;
    // Written through to a regular file one of the process's own descriptors holds: emptied first,
    // as a plain open of its name empties it.
    bool direct_truncates = false;
    bool standard_output = false;  // that descriptor holds what standard output holds
    file_replace_internal::Temporary temp;
    std::filesystem::path held;
    // The folders made on the way to the target: removed again, while empty, unless the file is
    // put in place.
    std::vector<MadeFolder> made;
    bool placed = false;
    // In place until the run commits: the entry it replaced waits under `kept` (empty when nothing
    // stood at the name, or it could not be kept), as `kept_info` found it.
    bool until_commit = false;
    std::string kept;
    struct stat kept_info {};
};

namespace {

// Makes the held temporary beside the target: unnamed where /proc lets it be read back and named,
// else under a fresh name.
void make_temporary(const PathEntry& target, const std::filesystem::path& shown, Temporary& temp,
                    std::filesystem::path& held) {
    const int folder = target.folder.fd.get();
    const bool proc = proc_available();
    const bool unnamed = proc && !replace_seam().named_temp_only;
    if (!unnamed || !open_temporary(folder, target.name, true, shown, temp))
        static_cast<void>(open_temporary(folder, target.name, false, shown, temp));
    held = proc ? proc_path(temp.file.get())
                : std::filesystem::path(target.folder.path.empty() ? "." : target.folder.path) / temp.named;
    reach(ReplaceStep::temp_created);
}

}  // namespace

PendingFile::PendingFile(const UserPath& archive, WriteThrough write_through)
    : PendingFile(archive.path(), Kind::archive, write_through) {}

PendingFile::PendingFile(const std::filesystem::path& own_name)
    : PendingFile(own_name, Kind::side_file, WriteThrough::allowed) {}

PendingFile::PendingFile(const std::filesystem::path& path, Kind kind, WriteThrough write_through)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.shown = path;
    s.kind = kind;
    try {
        s.target = resolve_write_target(path, kind, s.made);
        if (s.target.is_own_descriptor()) {
            // One of the process's own descriptors (/dev/stdout, /dev/fd/3): what it holds is
            // written through, never replaced. An archive in a regular file is written from the
            // file's start, as a plain open of the name writes it, and read back through it for
            // a check; anything else goes through the descriptor itself, where the user's
            // redirection puts it, and a check needs something that can be read back.
            s.standard_output = is_standard_output(s.target.info);
            if (kind == Kind::archive && S_ISREG(s.target.info.st_mode)) {
                const bool check = write_through == WriteThrough::refused;
                if (reopen_entry(s.target, check ? O_RDWR : O_WRONLY, s.direct) != 0) fail_write(path);
                s.direct_truncates = true;
                if (check) s.held = proc_path(s.direct.get());
            } else {
                if (kind == Kind::archive && write_through == WriteThrough::refused)
                    fail(MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF, path.string());
                s.direct = std::move(s.target.descriptor);
            }
            s.is_direct = true;
            return;
        }
        const bool device = S_ISCHR(s.target.info.st_mode) || S_ISBLK(s.target.info.st_mode);
        if (s.target.exists() && (device || (kind == Kind::archive && !S_ISREG(s.target.info.st_mode)))) {
            // This user's device is written through, never replaced (a system's node stays what it
            // is), and so is a FIFO at an archive path; nothing is written through a socket.
            if (!is_written_through(s.target.info)) fail_write(path);
            if (write_through == WriteThrough::refused) fail(MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF, path.string());
            s.direct = open_direct(s.target, path);
            s.is_direct = true;
            return;
        }
        remove_stale_temporaries(s.target);
        make_temporary(s.target, path, s.temp, s.held);
    } catch (...) {
        // No destructor runs for a file never made: what was made on the way goes here.
        std::vector<MadeFolder> made = std::move(s.made);
        state_.reset();
        remove_made_folders(made);
        throw;
    }
}

PendingFile::PendingFile(const ExclusiveFileLock& lock) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.shown = lock.shown();
    s.kind = Kind::archive;
    PathFailure failure;
    // The place the lock resolved, held a second time: the same folder handle, never a name again.
    if (resolve_path_at(lock.place().folder, lock.place().name, MissingFolders::fail, LastLink::keep, s.target,
                        failure) != 0)
        fail_write(s.shown);
    make_temporary(s.target, s.shown, s.temp, s.held);
}

PendingFile::~PendingFile() {
    if (!state_) return;
    if (state_->until_commit) take_back();
    if (state_->placed || state_->made.empty()) return;
    // The temporary goes first: a folder is removed only while it is empty.
    std::vector<MadeFolder> made = std::move(state_->made);
    state_.reset();
    remove_made_folders(made);
}

bool PendingFile::direct() const { return state_->is_direct; }

bool PendingFile::writes_standard_output() const { return state_->standard_output; }

const std::filesystem::path& PendingFile::held_path() const { return state_->held; }

const std::filesystem::path& PendingFile::shown() const { return state_->shown; }

UniqueFd PendingFile::duplicate_descriptor() const {
    const State& s = *state_;
    const int fd = ::fcntl(s.is_direct ? s.direct.get() : s.temp.file.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail_write(s.shown);
    return UniqueFd(fd);
}

Bytes PendingFile::read_back() const {
    const State& s = *state_;
    Bytes bytes;
    const int fd = s.temp.file.get();
    if (s.is_direct || fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0 || read_open_file(fd, bytes, nullptr) != 0) {
        if (s.placed) fail(MSG_CANNOT_OPEN_FILE, s.shown.string() + std::string(MSG_NEW_ARCHIVE_NOT_READ_BACK));
        fail(MSG_CANNOT_OPEN_FILE, s.shown.string());
    }
    return bytes;
}

void PendingFile::write_whole(ByteSpans pieces) {
    State& s = *state_;
    if (s.is_direct) {
        if (s.direct_truncates && (::ftruncate(s.direct.get(), 0) != 0 || ::lseek(s.direct.get(), 0, SEEK_SET) != 0))
            fail_write(s.shown);
        if (!write_range(s.direct.get(), pieces, 0, total_size(pieces))) fail_write(s.shown);
        return;
    }
    const int fd = s.temp.file.get();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) fail_write(s.shown);
    write_temporary(s.temp, pieces, s.shown);
}

void PendingFile::put_in_place() { place(false, false, {}); }

void PendingFile::put_in_place_until_commit() { place(true, false, {}); }

void PendingFile::commit_in_place(std::span<PendingFile* const> reports) { place(false, true, reports); }

void PendingFile::place(bool until_commit, bool commits_run, std::span<PendingFile* const> reports) {
    State& s = *state_;
    if (s.is_direct) {
        // What was written through cannot be taken back: the reports on it stay.
        s.placed = true;
        for (PendingFile* report : reports) report->settle();
        if (s.direct_truncates && ::fsync(s.direct.get()) != 0) fail_write(s.shown);
        if (s.direct.close_checked() != 0) fail_write(s.shown);
        return;
    }
    Temporary& temp = s.temp;
    const int folder = s.target.folder.fd.get();
    const std::string& name = s.target.name;
    for (int look = 0;; ++look) {
        struct stat now {};
        if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail_write(s.shown);
            if (!temp.named.empty()) {
                bind_temporary(temp, name, s.shown);
                reach(ReplaceStep::named);
            }
            if (::fchmod(temp.file.get(), mode_of_new_files()) != 0) fail_write(s.shown);
            if (!temp.named.empty()) reach(ReplaceStep::ready);
            const int placed = place_new(temp, name);
            if (placed == 0) break;
            if (placed == EEXIST && look < 64) continue;  // made meanwhile: judged and replaced like any other
            fail_write(s.shown);
        }
        if (S_ISDIR(now.st_mode)) fail_write(s.shown);
        require_entry_use(s.target.folder, now, EntryUse::replace, s.target.path());
        UniqueFd lock;
        struct stat locked = now;
        const bool keep_old = s.kind == Kind::archive && S_ISREG(now.st_mode);
        if (keep_old && !lock_named_file(s.target, lock, locked, s.shown)) {
            if (look < 64) continue;
            fail_write(s.shown);
        }
        if (keep_old) require_entry_use(s.target.folder, locked, EntryUse::replace, s.target.path());
        bind_temporary(temp, name, s.shown);
        reach(ReplaceStep::named);
        if (keep_old) {
            take_owner_and_mode(temp, locked, s.shown);
        } else if (::fchmod(temp.file.get(), mode_of_new_files()) != 0) {
            fail_write(s.shown);
        }
        reach(ReplaceStep::ready);
        if (until_commit) {
            // Where neither keeps it (no exchange, and no second name to be had), the file is
            // replaced as put_in_place would: taken back, its name is left empty.
            s.kept = exchange_over(temp, name, s.shown);
            if (s.kept.empty()) {
                s.kept = link_aside(temp, name, locked);
                rename_over(temp, name, s.shown);
            }
            if (!s.kept.empty() && ::fstatat(folder, s.kept.c_str(), &s.kept_info, AT_SYMLINK_NOFOLLOW) != 0)
                s.kept.clear();
        } else {
            rename_over(temp, name, s.shown);
        }
        break;
    }
    s.placed = true;
    if (until_commit) s.until_commit = true;
    reach(ReplaceStep::renamed);
    for (PendingFile* report : reports) report->settle();
    if (until_commit) {
        // The new file stays held and locked until it is settled or taken back: a later run that
        // finds it unlocked knows the old entry kept beside it outlived its writer.
        sync_held_folder(s.target.folder, s.shown);
        return;
    }
    // Flushed before the rename: what close could still report was reported by fsync then.
    temp.file.reset();
    if (held_folder_synced(s.target.folder)) return;
    if (commits_run) fail_new_archive_unflushed(s.shown);
    fail_write(s.shown);
}

void PendingFile::settle() noexcept {
    State& s = *state_;
    if (!s.until_commit) return;
    s.until_commit = false;
    const int folder = s.target.folder.fd.get();
    struct stat now {};
    if (!s.kept.empty() && ::fstatat(folder, s.kept.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, s.kept_info))
        ::unlinkat(folder, s.kept.c_str(), 0);
    s.temp.file.reset();
}

void PendingFile::take_back() noexcept {
    State& s = *state_;
    s.until_commit = false;
    s.placed = false;
    const int folder = s.target.folder.fd.get();
    const std::string& name = s.target.name;
    struct stat now {};
    const bool new_there =
        ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, s.temp.self);
    const bool old_kept = !s.kept.empty() && ::fstatat(folder, s.kept.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          same_file(now, s.kept_info);
    if (new_there && old_kept) {
        // Left beside it when this fails: the next write of the name removes it once the new
        // file's lock is gone.
        ::renameat(folder, s.kept.c_str(), folder, name.c_str());
    } else if (new_there) {
        ::unlinkat(folder, name.c_str(), 0);
    } else if (old_kept) {
        // Something else took the name meanwhile: it stays, and what it replaced is not ours to keep.
        ::unlinkat(folder, s.kept.c_str(), 0);
    }
    s.temp.file.reset();
    static_cast<void>(held_folder_synced(s.target.folder));
}

void PendingFile::put_in_place(const ExclusiveFileLock& old) {
    State& s = *state_;
    Temporary& temp = s.temp;
    struct stat locked {};
    if (::fstat(old.descriptor(), &locked) != 0) fail_write(s.shown);
    bind_temporary(temp, s.target.name, s.shown);
    reach(ReplaceStep::named);
    take_owner_and_mode(temp, locked, s.shown);
    reach(ReplaceStep::ready);
    rename_over(temp, s.target.name, s.shown);
    s.placed = true;
    reach(ReplaceStep::renamed);
    if (!held_folder_synced(s.target.folder)) fail_new_archive_unflushed(s.shown);
}

void replace_file_contents(const UserPath& archive, ByteView bytes) {
    replace_file_contents(archive, ByteSpans(&bytes, 1));
}

void replace_file_contents(const UserPath& archive, ByteSpans pieces) {
    PendingFile file(archive, PendingFile::WriteThrough::allowed);
    file.write_whole(pieces);
    file.put_in_place();
}

void put_file_in_place(const std::filesystem::path& path, ByteSpans pieces) {
    PendingFile file(path);
    file.write_whole(pieces);
    file.put_in_place();
}

void put_file_in_place(const std::filesystem::path& path, ByteView bytes) {
    put_file_in_place(path, ByteSpans(&bytes, 1));
}

void put_text_in_place(const std::filesystem::path& path, std::string_view text) {
    put_file_in_place(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool name_fits(const std::filesystem::path& path) { return path.filename().native().size() <= MAX_NAME_BYTES; }

void require_path_fits(const std::filesystem::path& path) {
    if (!path_text_fits(path.native())) fail_write(path);
}

void remove_stale_temporaries(const PathEntry& target) {
    UniqueFd listing;
    if (readable_folder(target.folder, listing) != 0) return;
    std::vector<std::string> candidates;
    static_cast<void>(for_each_name(listing.get(), [&](std::string_view name) {
        if (is_temporary_name_of(name, target.name)) candidates.emplace_back(name);
        return true;
    }));
    const int folder = target.folder.fd.get();
    for (const std::string& name : candidates) {
        UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid()) continue;
        struct stat held {};
        if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) continue;
        // Only a file that carries a mark a temporary file has until it takes its place (its mode,
        // or a name bound to it) is a leftover; a user's own file of the same name is not, nor a
        // copy of a leftover. It is this user's, or, under the name bound to it beside this very
        // target, the target owner's: a privileged edit gives its file away before the rename.
        const bool bound = is_bound_to(name, held);
        const bool ours = judge_entry(held, EntryUse::keep_as_own) == SharedFolderRule::none;
        const bool handed_over = bound && target.exists() && held.st_uid == target.info.st_uid;
        if (!ours && !handed_over) continue;
        if ((held.st_mode & 07777) != TEMPORARY_MARK_MODE && !bound) continue;
        // A writer that is alive holds the lock; one that was killed released it with its life.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (entry_still_named(target.folder, name, file.get())) ::unlinkat(folder, name.c_str(), 0);
    }
    remove_kept_entries(target, candidates);
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(target.native(), MissingFolders::fail, LastLink::follow, entry, failure) == 0 &&
        !entry.name.empty())
        remove_stale_temporaries(entry);
}

void set_replace_test_seam(ReplaceTestSeam seam) { replace_seam() = std::move(seam); }


UniqueFd open_fifo_or_device(const PathEntry& target, const std::filesystem::path& shown) {
    return open_direct(target, shown);
}

namespace {

// An edit replaces its archive by a rename beside it, so a file one of the process's own
// descriptors holds is edited at the name the kernel gives it now, resolved by the rules like
// any path, and only while that name still leads to the very file; else there is nothing to edit.
PathEntry named_file_of(const PathEntry& held, const std::filesystem::path& shown) {
    std::string text;
    PathEntry named;
    PathFailure failure;
    if (path_of_handle(held.node.get(), text) != 0) fail(MSG_CANNOT_OPEN_FILE, shown.string());
    if (resolve_path(text, MissingFolders::fail, LastLink::follow, named, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_path(failure, shown);
        fail(MSG_CANNOT_OPEN_FILE, shown.string());
    }
    if (!named.exists() || named.is_own_descriptor() || !same_file(named.info, held.info))
        fail(MSG_CANNOT_OPEN_FILE, shown.string());
    return named;
}

}  // namespace

struct ExclusiveFileLock::State {
    std::filesystem::path shown;
    PathEntry place;
    UniqueFd file;
};

ExclusiveFileLock::ExclusiveFileLock(const UserPath& archive) : state_(std::make_unique<State>()) {
    const std::filesystem::path& path = archive.path();
    State& s = *state_;
    s.shown = path;
    const auto deadline = std::chrono::steady_clock::now() + wait_bound(LOCK_WAIT_SECONDS);
    for (;;) {
        PathEntry entry;
        PathFailure failure;
        if (resolve_path(path.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0) {
            if (failure.rule != SharedFolderRule::none) fail_path(failure, path);
            fail(MSG_CANNOT_OPEN_FILE, path.string());
        }
        if (!entry.exists() || !S_ISREG(entry.info.st_mode)) fail(MSG_CANNOT_OPEN_FILE, path.string());
        if (entry.is_own_descriptor()) entry = named_file_of(entry, path);
        // The file is to be replaced: another user's file in a shared folder is not ours to replace.
        require_entry_use(entry.folder, entry.info, EntryUse::replace, entry.path());
        UniqueFd file;
        int error = reopen_entry(entry, O_RDONLY | O_NONBLOCK, file);
        if (error == EACCES) error = reopen_entry(entry, O_WRONLY | O_NONBLOCK, file);
        if (error != 0) fail(MSG_CANNOT_OPEN_FILE, path.string());
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        error = lock_within(file.get(), left);
        if (error == EWOULDBLOCK) fail_lock_held(path);
        if (error != 0) fail(MSG_CANNOT_OPEN_FILE, path.string());
        if (entry_still_named(entry.folder, entry.name, file.get())) {
            s.place = std::move(entry);
            s.file = std::move(file);
            return;
        }
        // The holder replaced the file while this waited: the lock on the old one guards nothing.
    }
}

ExclusiveFileLock::~ExclusiveFileLock() = default;

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept = default;

int ExclusiveFileLock::descriptor() const noexcept { return state_ ? state_->file.get() : -1; }

const std::filesystem::path& ExclusiveFileLock::shown() const { return state_->shown; }

const PathEntry& ExclusiveFileLock::place() const { return state_->place; }

}  // namespace vurn
