// The restore writer: files and new folders staged in a folder of its own, renamed into place
// only on commit; and the replacing writer of a single file.
#include "platform/restore_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/held_temporary.hpp"
#include "platform/name_digest.hpp"
#include "platform/own_leftovers.hpp"
#include "platform/process_info.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {
namespace {

std::atomic<RestoreWriteHook> restore_write_hook{nullptr};
std::atomic<RestoreStepHook> restore_step_hook{nullptr};

void run_restore_step_hook(RestoreStep step) {
    if (const RestoreStepHook hook = restore_step_hook.load()) hook(step);
}

[[noreturn]] void fail_folder(const std::filesystem::path& folder, int error) {
    // A link (or a file) where a checked folder stood: the tree changed under the restore.
    if (error == ELOOP || error == ENOTDIR) fail(std::string(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR));
    // Otherwise the output folder cannot take it (no permission, no space): the user's to fix.
    fail_write(folder);
}

// The order of paths compared one name after another, as std::filesystem::path compares them,
// without building paths: "/" sorts before every other byte.
bool path_order_less(const std::string& a, const std::string& b) {
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
}

// Renames a finished file over its final name in the folder, judging again what stands there at
// the rename: the targets were judged when they were resolved, and someone may have put an entry
// there since. `target` names the file in a failure to write, `shown` in a refusal.
void place_over(int folder_fd, const std::string& from, const std::string& to, const std::string& target,
                const std::string& shown) {
    SharedFolderRule refused = SharedFolderRule::none;
    FileToPlace file{-1, from};
    const int error = place_judged(
        folder_fd, file, to,
        [&](const struct stat& now) { return judge_entry_in_folder(folder_fd, now, EntryUse::replace); }, refused);
    if (error == -1) fail_shared_folder_rule(refused, shown);
    if (error != 0) fail_write(target);
}

}  // namespace

void set_restore_write_hook(RestoreWriteHook hook) { restore_write_hook.store(hook); }
void set_restore_step_hook(RestoreStepHook hook) { restore_step_hook.store(hook); }

void run_restore_write_hook() {
    if (const RestoreWriteHook hook = restore_write_hook.load()) hook();
}

// Holds one of the writer's file places for one write: every thread that opens a file waits for a
// place, and no place is kept while waiting for anything else, so the bound cannot deadlock.
class RestoreWriter::Slot {
public:
    explicit Slot(RestoreWriter& writer) : writer_(writer) {
        std::unique_lock<std::mutex> lock(writer_.slots_mutex_);
        writer_.slots_free_.wait(lock, [&] { return writer_.slots_used_ < OPEN_FILES_MAX; });
        ++writer_.slots_used_;
    }
    ~Slot() {
        {
            const std::lock_guard<std::mutex> lock(writer_.slots_mutex_);
            --writer_.slots_used_;
        }
        writer_.slots_free_.notify_one();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    RestoreWriter& writer_;
};

RestoreWriter::RestoreWriter(OutputFolder output)
    : root_(std::move(output.canonical)),
      root_text_(root_.generic_string()),
      shown_root_(std::move(output.folder.path)),
      made_(std::move(output.made)) {
    // A second handle that can be listed, flushed and locked; the held one may be an O_PATH one.
    if (readable_folder(output.folder, held_root_) != 0) {
        remove_made_folders(made_);
        fail_write(root_);
    }
}

RestoreWriter::RestoreWriter(const std::filesystem::path& root)
    : RestoreWriter(hold_output_folder(root, MissingFolders::create)) {
    // The caller's own spelling of the folder, which its targets begin with.
    root_ = root;
    root_text_ = root.generic_string();
}

RestoreWriter::~RestoreWriter() {
    if (!committed_) discard();
}

namespace {

// The marker's text: the folder's tag, then the identity of the folder it was written in (read
// through the folder's handle when it was made) and the owner of the restore that made it. A copy
// of the folder (unpacked from an archive, copied, or another user's) is a new folder and never
// reads the same.
std::string staging_marker_text(std::string_view tag, const EntryIdentity& folder) {
    std::string text(RESTORE_STAGING_MAGIC);
    text.append(tag);
    return text + folder_identity_lines(folder);
}

// ".vurn-" + 16 lower-case hex + ".tmp": the tag is the hex.
bool staging_tag(std::string_view name, std::string_view& tag) {
    constexpr std::string_view PREFIX = ".vurn-";
    constexpr std::string_view SUFFIX = ".tmp";
    if (name.size() != PREFIX.size() + 16 + SUFFIX.size() || name.substr(0, PREFIX.size()) != PREFIX ||
        name.substr(PREFIX.size() + 16) != SUFFIX)
        return false;
    tag = name.substr(PREFIX.size(), 16);
    return std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool owned_by_us(const struct stat& info) {
    return judge_entry(info, EntryUse::keep_as_own) == SharedFolderRule::none;
}

// Reads a small regular file of ours, never through a link; false when it is anything else or
// larger than `limit`.
bool read_own_file(int folder_fd, const std::string& name, std::size_t limit, std::string& text) {
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !owned_by_us(info) ||
        static_cast<std::uint64_t>(info.st_size) > limit)
        return false;
    text.clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return false;
    }
    return true;
}

// Whether the open, locked folder is the very staging folder a restore of ours made there: its
// marker names this folder, by its identity, as the one it was written in.
bool proven_staging(int folder_fd, std::string_view tag, const EntryIdentity& folder) {
    std::string text;
    return read_own_file(folder_fd, std::string(RESTORE_STAGING_MARKER), 4096, text) &&
           text == staging_marker_text(tag, folder);
}

// Whether the open, locked folder holds nothing but a marker a restore of ours was killed while
// writing: the start of the text the marker of this very folder holds, under its unfinished name.
bool unfinished_staging(int folder_fd, std::string_view tag, const EntryIdentity& folder) {
    bool only_marker = true;
    static_cast<void>(for_each_name(folder_fd, [&](std::string_view name) {
        only_marker = name == RESTORE_STAGING_UNFINISHED_MARKER;
        return only_marker;
    }));
    std::string text;
    return only_marker &&
           read_own_file(folder_fd, std::string(RESTORE_STAGING_UNFINISHED_MARKER), 4096, text) &&
           staging_marker_text(tag, folder).starts_with(text);
}

// Removes what the journal of a proven staging folder lists: temporary files and folders made
// beside their places. Only names of the temporaries' shape, owned by us, in folders reached
// without a link.
void remove_journaled_temporaries(int root_fd, int staging_fd) {
    std::string text;
    // The journal holds two short records for each file; a journal past this size is no journal.
    constexpr std::size_t JOURNAL_LIMIT = std::size_t{1} << 30;
    if (!read_own_file(staging_fd, std::string(RESTORE_STAGING_JOURNAL), JOURNAL_LIMIT, text)) return;
    // Records: a kind byte ('f' file, 'd' folder), the folder, NUL, the name, NUL. A record cut
    // short by the kill ends the list.
    std::size_t at = 0;
    while (at < text.size()) {
        const char kind = text[at];
        const std::size_t folder_end = text.find('\0', at + 1);
        if (folder_end == std::string::npos) break;
        const std::size_t name_end = text.find('\0', folder_end + 1);
        if (name_end == std::string::npos) break;
        const std::string_view folder = std::string_view(text).substr(at + 1, folder_end - at - 1);
        const std::string name = text.substr(folder_end + 1, name_end - folder_end - 1);
        at = name_end + 1;
        std::string_view tag;
        if ((kind != 'f' && kind != 'd') || !staging_tag(name, tag)) continue;
        UniqueFd parent;
        if (open_existing_folder(root_fd, folder, parent) != 0) continue;
        struct stat entry {};
        if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !owned_by_us(entry)) continue;
        if (kind == 'f' && S_ISREG(entry.st_mode)) ::unlinkat(parent.get(), name.c_str(), 0);
        if (kind == 'd' && S_ISDIR(entry.st_mode)) remove_folder_tree(parent.get(), name);
    }
}

// Removes a staging folder through its handle, its marker last and only once nothing else is left
// in it: a folder killed while being removed, or one whose emptying failed, is still proven (or
// empty) to the next restore.
void remove_staging_folder(int root_fd, const std::string& name, int folder_fd) {
    if (empty_folder(folder_fd, RESTORE_STAGING_MARKER) != 0) return;
    bool only_marker = true;
    if (for_each_name(folder_fd, [&](std::string_view entry) {
            only_marker = entry == RESTORE_STAGING_MARKER;
            return only_marker;
        }) != 0 ||
        !only_marker)
        return;
    if (::unlinkat(folder_fd, std::string(RESTORE_STAGING_MARKER).c_str(), 0) != 0 && errno != ENOENT) return;
    // Removes the name only if it is an empty folder, so a folder swapped in meanwhile stays.
    ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
}

// The names in the folder shaped like the program's temporaries (".vurn-<16 hex>.tmp"), read
// whole before any is touched; an unreadable folder has none.
std::vector<std::string> staging_shaped_names(int folder_fd) {
    std::vector<std::string> names;
    static_cast<void>(for_each_name(folder_fd, [&](std::string_view name) {
        std::string_view tag;
        if (staging_tag(name, tag)) names.emplace_back(name);
        return true;
    }));
    return names;
}

// Removes the staging folders that killed restores of ours left in the folder, by the one rule of
// leftovers: a folder of ours whose lock no live restore holds (a kill releases it), and then
// either empty (a restore killed before its marker was in place: nothing to lose) or proven by its
// marker, whole or cut short while it was written; its journal's temporaries go with it.
void remove_abandoned_stagings(int root_fd) {
    LeftoverKind kind;
    kind.shape = [](std::string_view name) {
        std::string_view tag;
        return staging_tag(name, tag);
    };
    kind.proven_inside = [](int fd, std::string_view name) {
        EntryIdentity identity;
        std::string_view tag;
        if (identity_of(fd, identity) != 0 || !staging_tag(name, tag)) return false;
        return proven_staging(fd, tag, identity) || unfinished_staging(fd, tag, identity);
    };
    kind.proof_name = RESTORE_STAGING_MARKER;
    kind.before_removal = [root_fd](int fd) { remove_journaled_temporaries(root_fd, fd); };
    remove_leftover_folders(root_fd, kind);
}

// Makes the staging folder in the root and locks it. Until its marker is in place it is empty and
// may be taken for one a killed restore left: a folder removed that way is made again.
int make_staging_folder(int root_fd, std::string& name, UniqueFd& out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (const int error = create_temporary_folder(root_fd, name, out)) return error;
        // Where the file system has no locks, no restore can take one to prove the owner dead, so
        // such a staging folder is never removed by another; the restore itself goes on.
        ::flock(out.get(), LOCK_EX);
        if (name_refers_to(root_fd, name, out.get())) return 0;
        out.reset();
    }
    return EAGAIN;
}

// Puts the marker in the staging folder whole or not at all: written unnamed, then linked; where
// the file system has no unnamed files, written under its unfinished name, then renamed. Either
// way a kill leaves an empty folder, one holding the start of the marker's text under the
// unfinished name, or the whole marker. Returns 0 or an errno value.
int write_staging_marker(int staging_fd, std::string_view tag) {
    EntryIdentity identity;
    if (const int error = identity_of(staging_fd, identity)) return error;
    const std::string text = staging_marker_text(tag, identity);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::string name(RESTORE_STAGING_MARKER);
    const int unnamed = open_unnamed_file(staging_fd, O_WRONLY, 0600);
    if (unnamed >= 0) {
        UniqueFd marker(unnamed);
        if (const int error = write_all(marker.get(), data, text.size())) return error;
        if (const int error = link_unnamed_file(marker.get(), staging_fd, name)) return error;
        return marker.close_checked();
    }
    const std::string unfinished(RESTORE_STAGING_UNFINISHED_MARKER);
    UniqueFd marker;
    if (const int error = create_new_file(staging_fd, unfinished, marker)) return error;
    if (const int error = write_all(marker.get(), data, text.size())) return error;
    if (const int error = marker.close_checked()) return error;
    if (::renameat(staging_fd, unfinished.c_str(), staging_fd, name.c_str()) != 0) return errno;
    return 0;
}

}  // namespace

void RestoreWriter::open_root(const std::string& target) {
    UniqueFd root = std::move(held_root_);
    if (!root.valid()) fail_write(target);
    // A folder this restore made holds nothing a killed restore could have left.
    if (made_.empty()) remove_abandoned_stagings(root.get());

    UniqueFd staging;
    if (make_staging_folder(root.get(), staging_name_, staging) != 0) {
        staging_name_.clear();
        fail_write(target);
    }
    staging_ = std::make_shared<const UniqueFd>(std::move(staging));
    std::string_view tag;
    staging_tag(staging_name_, tag);
    const bool marked = write_staging_marker(staging_->get(), tag) == 0;
    journal_ = UniqueFd(marked ? ::openat(staging_->get(), std::string(RESTORE_STAGING_JOURNAL).c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                               : -1);
    folders_.emplace(std::move(root), staging_, FOLDER_CACHE,
                     [this](std::string_view parent, const std::string& name) { return journal('d', parent, name); });
    if (!marked || !journal_.valid()) fail_write(target);
}

int RestoreWriter::journal(char kind, std::string_view folder, std::string_view name) {
    std::string record(1, kind);
    record.append(folder);
    record.push_back('\0');
    record.append(name);
    record.push_back('\0');
    const std::lock_guard<std::mutex> lock(journal_mutex_);
    return write_all(journal_.get(), reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
}

RestoreWriter::File& RestoreWriter::begin(const std::filesystem::path& target) {
    return begin(target.generic_string());
}

RestoreWriter::File& RestoreWriter::begin(const std::string& target) {
    const std::string& text = target;
    // Targets come from the resolver and lie strictly below the root.
    if (text.size() <= root_text_.size() + 1 || text.compare(0, root_text_.size(), root_text_) != 0 ||
        (root_text_.back() != '/' && text[root_text_.size()] != '/'))
        fail_write(target);
    const std::size_t start = root_text_.back() == '/' ? root_text_.size() : root_text_.size() + 1;
    const std::string relative = text.substr(start);
    const std::size_t slash = relative.rfind('/');

    auto file = std::make_unique<File>();
    file->writer_ = this;
    file->target_ = target;
    file->folder_ = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    file->final_name_ = slash == std::string::npos ? relative : relative.substr(slash + 1);
    File* raw = file.get();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!folders_) open_root(target);
    files_.push_back(std::move(file));
    return *raw;
}

std::shared_ptr<const UniqueFd> RestoreWriter::File::home() {
    std::shared_ptr<const UniqueFd> folder;
    int staged = FolderHandles::NOT_STAGED;
    if (const int error = writer_->folders_->open(folder_, folder, staged))
        fail_folder(std::filesystem::path(target_).parent_path(), error);
    if (!created_) {
        // Inside a folder nobody else can see yet the file takes its own name at once; beside a
        // place that stood before, a temporary named (and written down) when it is made.
        place_ = staged != FolderHandles::NOT_STAGED ? Place::branch : Place::beside;
        if (place_ == Place::branch) temporary_name_ = final_name_;
    }
    return folder;
}

// Opens the file (made new the first time, appended to after), writes and closes it: a file is
// open only while it is written, so thousands of files in progress hold no descriptor.
void RestoreWriter::File::write_open(ByteView bytes) {
    const Slot slot(*writer_);
    const std::shared_ptr<const UniqueFd> folder = home();
    UniqueFd fd;
    int error = 0;
    if (created_) {
        error = reopen_file(folder->get(), temporary_name_, fd);
    } else if (place_ == Place::beside) {
        // Written down before it exists, so a killed restore's successor finds it.
        error = EEXIST;
        for (int attempt = 0; attempt < 64 && error == EEXIST; ++attempt) {
            temporary_name_ = fresh_temporary_name();
            error = writer_->journal('f', folder_, temporary_name_);
            if (error == 0) error = create_new_file(folder->get(), temporary_name_, fd);
        }
        if (error != 0) temporary_name_.clear();
    } else {
        error = create_new_file(folder->get(), temporary_name_, fd);
    }
    if (error != 0) fail_write(target_);
    created_ = true;
    if (!bytes.empty() && write_all(fd.get(), bytes.data(), bytes.size()) != 0) fail_write(target_);
    if (fd.close_checked() != 0) fail_write(target_);
}

void RestoreWriter::File::write(ByteView bytes) {
    if (bytes.empty()) return;
    write_open(bytes);
}

void RestoreWriter::File::finish() {
    if (!created_) write_open({});
    finished_ = true;
    run_restore_step_hook(RestoreStep::file_written);
}

void RestoreWriter::commit() {
    run_restore_step_hook(RestoreStep::commit_begins);
    // Only the files outside new folders are renamed one by one; those of a new folder arrive
    // with it.
    std::vector<File*> order;
    for (const auto& file : files_) {
        if (!file->finished_) fail_write(file->target_);
        if (file->place_ != File::Place::branch) order.push_back(file.get());
    }
    std::sort(order.begin(), order.end(),
              [](const File* a, const File* b) { return path_order_less(a->target_, b->target_); });
    // A rename cannot replace a folder, and a new folder must not land on anything; find that
    // before the first name is in place.
    const std::string root_prefix = root_text_.back() == '/' ? root_text_ : root_text_ + "/";
    const std::size_t branches = folders_ ? folders_->staged_count() : 0;
    for (std::size_t i = 0; i < branches; ++i)
        if (folders_->staged_name_taken(i) != 0) fail_write(root_prefix + folders_->staged_name(i));
    // What stands at each final name is judged here, through its folder's handle, so a refused
    // entry stops the restore before its first name is in place; each rename judges again what
    // stands there then. The folders' handles come from the cache the renames use.
    std::string relative;
    for (File* file : order) {
        std::shared_ptr<const UniqueFd> folder;
        if (folders_->open(file->folder_, folder) != 0) fail_write(file->target_);
        struct stat info {};
        if (::fstatat(folder->get(), file->final_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) fail_write(file->target_);
        if (const SharedFolderRule rule = judge_entry_in_folder(folder->get(), info, EntryUse::replace);
            rule != SharedFolderRule::none) {
            relative = file->folder_.empty() ? file->final_name_ : file->folder_ + "/" + file->final_name_;
            fail_shared_folder_rule(rule, shown_target(relative));
        }
    }
    if (branches > 0) {
        std::size_t failed = 0;
        if (folders_->place_staged(failed, [] { run_restore_step_hook(RestoreStep::entry_placed); }) != 0)
            fail_write(root_prefix + folders_->staged_name(failed));
    }
    for (const auto& file : files_)
        if (file->place_ == File::Place::branch) file->renamed_ = true;
    for (File* file : order) {
        std::shared_ptr<const UniqueFd> folder;
        if (folders_->open(file->folder_, folder) != 0) fail_write(file->target_);
        relative = file->folder_.empty() ? file->final_name_ : file->folder_ + "/" + file->final_name_;
        place_over(folder->get(), file->temporary_name_, file->final_name_, file->target_, shown_target(relative));
        file->renamed_ = true;
        run_restore_step_hook(RestoreStep::entry_placed);
    }
    committed_ = true;
    // Everything has left the staging folder but its marker and journal.
    journal_.reset();
    if (staging_) remove_staging_folder(folders_->root(), staging_name_, staging_->get());
    staging_.reset();
    folders_.reset();
}

std::string RestoreWriter::shown_target(const std::string& relative) const {
    if (shown_root_.empty()) return relative;
    return shown_root_.back() == '/' ? shown_root_ + relative : shown_root_ + "/" + relative;
}

void RestoreWriter::discard() noexcept {
    // Cleanup that opens folders by name (and so allocates) must not be refused into a terminate.
    const UnrefusedStretch must_not_fail;
    if (folders_) {
        for (const auto& file : files_) {
            if (file->place_ != File::Place::beside || !file->created_ || file->renamed_ ||
                file->temporary_name_.empty())
                continue;
            std::shared_ptr<const UniqueFd> folder;
            if (folders_->open(file->folder_, folder) == 0) ::unlinkat(folder->get(), file->temporary_name_.c_str(), 0);
        }
        folders_->remove_unplaced_beside();
        if (staging_) remove_staging_folder(folders_->root(), staging_name_, staging_->get());
    }
    files_.clear();
    journal_.reset();
    staging_.reset();
    folders_.reset();
    remove_made_folders(made_);
}

namespace {

// The name under which a new file waits to replace another: it is drawn from the file's own
// identity, which the file has before it has any name, so a file of ours under such a name is
// provably one that a killed extract left, and a copy of it (another file) never is.
std::string replacement_name(const EntryIdentity& file) {
    std::string fields = "vurn-native replacement";
    for (const std::uint64_t value :
         {file.device, file.inode, static_cast<std::uint64_t>(file.owner), static_cast<std::uint64_t>(file.born_seconds),
          static_cast<std::uint64_t>(file.born_nanoseconds), static_cast<std::uint64_t>(file.modified_seconds),
          static_cast<std::uint64_t>(file.modified_nanoseconds)})
        fields += " " + std::to_string(value);
    return ".vurn-" + name_digest_hex(fields) + ".tmp";
}

bool carries_mark(const struct stat& info) { return (info.st_mode & 07777) == TEMPORARY_MARK_MODE; }

// Removes from the folder the files that killed extracts of ours left: a fresh one still marked
// by its mode, or one under the name drawn from its own identity. Only this user's, with no
// other name, and only when no live writer holds its lock. Nothing else: a user's file of that
// shape is neither marked nor named after itself.
void remove_abandoned_replacements(int folder_fd) {
    for (const std::string& name : staging_shaped_names(folder_fd)) {
        const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        const UniqueFd file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !owned_by_us(info) || info.st_nlink != 1) continue;
        if (!carries_mark(info)) {
            EntryIdentity identity;
            if (identity_of(fd, identity) != 0 || replacement_name(identity) != name) continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !name_refers_to(folder_fd, name, fd)) continue;
        ::unlinkat(folder_fd, name.c_str(), 0);
    }
}

}  // namespace

void judge_file_output(const PathEntry& target, const std::filesystem::path& shown) {
    // One of the process's own descriptors is the user's to hand over, and written through.
    if (!target.exists() || S_ISDIR(target.info.st_mode) || target.is_own_descriptor()) return;
    require_entry_use(target.folder, target.info, S_ISREG(target.info.st_mode) ? EntryUse::replace : EntryUse::write_into,
                      target.path());
    // Nothing is written through a socket.
    if (!S_ISREG(target.info.st_mode) && !is_written_through(target.info)) fail_write(shown);
}

ReplacingFile::ReplacingFile(PathEntry target, const std::filesystem::path& shown, std::vector<MadeFolder> made)
    : path_(shown), made_(std::move(made)) {
    open(std::move(target));
}

void ReplacingFile::open(PathEntry target) {
    target_ = std::move(target);
    try {
        if (target_.name.empty() || (target_.exists() && S_ISDIR(target_.info.st_mode))) fail_write(path_);
        if (target_.is_own_descriptor()) {
            standard_output_ = is_standard_output(target_.info);
            fd_ = std::move(target_.descriptor);
            direct_ = true;
            return;
        }
        judge_file_output(target_, path_);
        if (target_.exists() && !S_ISREG(target_.info.st_mode)) {
            // Written through, never replaced (a system's node stays what it is); a FIFO without a
            // reader is waited on for a bounded time only.
            fd_ = open_fifo_or_device(target_, path_);
            direct_ = true;
            return;
        }
        const int folder = target_.folder.fd.get();
        remove_abandoned_replacements(folder);
        // Unnamed until the commit, so a killed extract leaves nothing in the user's folder. It is
        // named through /proc, so without /proc a named file serves, marked by its mode. Where
        // the file system has no locks, nobody can prove the writer dead: nobody removes it, and
        // the extract itself goes on.
        TemporaryRecipe recipe;
        recipe.unnamed = ::access("/proc/self/fd", X_OK) == 0;
        recipe.unnamed_mode = 0666;
        recipe.fresh_name = fresh_temporary_name;
        recipe.name_attempts = 64;
        recipe.mark_mode = TEMPORARY_MARK_MODE;
        recipe.lock_required = false;
        int error = make_held_temporary(folder, recipe, temp_);
        if (error == EOPNOTSUPP && recipe.unnamed) {
            recipe.unnamed = false;
            error = make_held_temporary(folder, recipe, temp_);
        }
        if (error != 0) fail_write(path_);
    } catch (...) {
        drop();
        throw;
    }
}

ReplacingFile::~ReplacingFile() {
    if (!committed_) drop();
}

// A file never put in place goes, with any name it was given while that name is still its own,
// and so do the folders made for it.
void ReplacingFile::drop() noexcept {
    fd_.reset();
    temp_.drop_name();
    temp_.file.reset();
    remove_made_folders(made_);
}

void ReplacingFile::write(ByteView bytes) {
    if (bytes.empty()) return;
    if (write_all(direct_ ? fd_.get() : temp_.file.get(), bytes.data(), bytes.size()) != 0) fail_write(path_);
    run_restore_step_hook(RestoreStep::file_written);
}

void ReplacingFile::commit() {
    if (direct_) {
        if (fd_.close_checked() != 0) fail_write(path_);
        committed_ = true;
        return;
    }
    // Closed, checked, before anything is named; the lock lives on in a second descriptor of the
    // same open file.
    UniqueFd held(::fcntl(temp_.file.get(), F_DUPFD_CLOEXEC, 0));
    if (!held.valid() || temp_.file.close_checked() != 0) fail_write(path_);
    EntryIdentity identity;
    if (identity_of(held.get(), identity) != 0) fail_write(path_);
    const std::string waiting = replacement_name(identity);
    const int folder = target_.folder.fd.get();
    bool flushed = false;
    // A file that replaces another is flushed first, so a failure of its data leaves the old file,
    // and waits under the name drawn from its own identity; a named one takes that name before it
    // loses the mark of its mode. An unnamed file takes a free name at once, as a restore gives its
    // new files theirs.
    const BeforePlacing before = [&](FileToPlace& file, bool replacing) {
        if (replacing && !flushed) {
            if (::fsync(held.get()) != 0) return errno;
            flushed = true;
        }
        if (file.name.empty() && !replacing) return 0;
        if (file.name.empty()) {
            if (const int error = link_unnamed_file(held.get(), folder, waiting)) return error;
        } else if (file.name != waiting) {
            if (const int error = rename_if_free(folder, file.name, waiting)) return error;
            file.name = waiting;
            temp_.named = waiting;
            if (::fchmod(held.get(), mode_of_new_files()) != 0) return errno;
        }
        file.name = waiting;
        temp_.named = waiting;
        return 0;
    };
    FileToPlace file{held.get(), temp_.named};
    SharedFolderRule refused = SharedFolderRule::none;
    const int error = place_judged(
        folder, file, target_.name,
        [&](const struct stat& now) { return judge_entry(target_.folder, now, EntryUse::replace); }, refused, before);
    if (error == -1) fail_shared_folder_rule(refused, target_.path());
    if (error != 0) fail_write(path_);
    temp_.named.clear();
    committed_ = true;
    // Only the lock is left: closing it can no longer tell anything of the bytes now in place.
    held.reset();
}

}  // namespace vurn
