// Private folders: a fresh name per run made with mkdirat, opened with O_NOFOLLOW, held under flock
// for the run, published by renameat2 and removed through their handles.
#include "platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/file_system_error.hpp"
#include "platform/own_leftovers.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {
namespace {

// Names drawn for one folder: a fresh name is taken only by chance or by someone racing for it,
// and the run fails instead of drawing for ever.
constexpr int MAKE_ATTEMPTS = 8;
// Rounds of putting a copy in place while other runs put theirs.
constexpr int PUBLISH_ATTEMPTS = 8;

std::atomic<bool> name_exchange_available{true};

[[noreturn]] void fail_unsafe(const std::filesystem::path& path) {
    fail(MSG_UNSAFE_VERIFY_FOLDER, path.generic_string());
}

[[noreturn]] void fail_system(const char* operation, const std::filesystem::path& path, int error) {
    fail_file_system(operation, path, std::error_code(error, std::generic_category()));
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::filesystem::path folder_beside(const std::filesystem::path& path) {
    return names_own_descriptor(path.native()) ? std::filesystem::path() : path.parent_path();
}

namespace {

UniqueFd open_parent(const std::filesystem::path& path) {
    // Every folder on the way is judged as a writer's is: the run makes entries in this one.
    const std::filesystem::path parent = parent_or_current(path);
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(parent.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0)
        fail_path(failure, parent);
    if (!entry.exists()) fail_write(parent);
    HeldFolder folder;
    if (entry_as_folder(std::move(entry), folder) != 0) fail_write(parent);
    return std::move(folder.fd);
}

bool unsafe_error(int error) { return error == ELOOP || error == ENOTDIR || error == EPERM || error == EEXIST; }

std::uint64_t random_tag() {
    std::uint64_t tag = 0;
    ssize_t got = -1;
    do {
        got = ::getrandom(&tag, sizeof tag, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof tag)) return tag;
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes the run's lock on an open folder without waiting: false when another run holds it. A file
// system that cannot lock at all counts as locked by us: nobody can take such a folder away either.
bool take_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR); }

// What a publish moved out of the way: this user's earlier copy (or a link or file of this user's),
// now at a run's name. It is no run's working folder, so it goes whoever still holds it open; an
// entry of another user's is left where it is.
void remove_previous_copy(int parent_fd, const std::string& name) {
    const UniqueFd node(::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!node.valid() || ::fstat(node.get(), &info) != 0 ||
        judge_entry(info, EntryUse::keep_as_own) != SharedFolderRule::none)
        return;
    if (!S_ISDIR(info.st_mode)) {
        if (name_refers_to(parent_fd, name, node.get())) ::unlinkat(parent_fd, name.c_str(), 0);
        return;
    }
    const UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_ino != info.st_ino ||
        opened.st_dev != info.st_dev)
        return;
    // Taken when free, so a run cleaning up leftovers leaves it to us.
    static_cast<void>(::flock(folder.get(), LOCK_EX | LOCK_NB));
    if (empty_folder(folder.get()) == 0 && name_refers_to(parent_fd, name, folder.get()))
        ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Whether the entry at `name` may be replaced by a run's copy: missing (ENOENT), allowed (0), or
// refused (EPERM); another errno when it cannot be looked at.
int judge_known_name(int parent_fd, const std::string& name) {
    struct stat there {};
    if (::fstatat(parent_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return judge_entry(there, EntryUse::keep_as_own) == SharedFolderRule::none ? 0 : EPERM;
}

}  // namespace

std::string run_folder_name(std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(name);
    text += RUN_FOLDER_MARK;
    std::uint64_t tag = random_tag();
    for (std::size_t i = 0; i < RUN_FOLDER_DIGITS; ++i, tag >>= 4) text.push_back(HEX[tag & 15]);
    return text;
}

bool is_run_folder_name(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + RUN_FOLDER_MARK.size() + RUN_FOLDER_DIGITS) return false;
    if (!entry.starts_with(name) || entry.substr(name.size(), RUN_FOLDER_MARK.size()) != RUN_FOLDER_MARK) return false;
    for (const char c : entry.substr(name.size() + RUN_FOLDER_MARK.size()))
        if (!is_lower_hex(c)) return false;
    return true;
}

void remove_abandoned_run_folders(int parent_fd, std::string_view known_name) {
    LeftoverKind kind;
    kind.shape = [known_name](std::string_view entry) { return is_run_folder_name(entry, known_name); };
    remove_leftover_folders(parent_fd, kind);
}

UniqueFd open_own_folder_at(const std::filesystem::path& path) {
    const UniqueFd parent = open_parent(path);
    UniqueFd folder;
    const int error = open_own_folder(parent.get(), path.filename().string(), folder);
    if (unsafe_error(error)) fail_unsafe(path);
    // A folder that cannot be made where the user's archive path leads is the user's to fix.
    if (error != 0) fail_write(path);
    return folder;
}

PrivateFolder::PrivateFolder(const std::filesystem::path& path, Use use)
    : PrivateFolder(open_parent(path), path, use) {}

PrivateFolder::PrivateFolder(UniqueFd parent, const std::filesystem::path& path, Use use)
    : known_as_(path), known_name_(path.filename().string()), parent_(std::move(parent)) {
    if (known_name_.empty() || known_name_ == "." || known_name_ == "..") fail_unsafe(known_as_);
    // A copy that could never take its place is refused before anything is restored.
    if (use == Use::copy && judge_known_name(parent_.get(), known_name_) == EPERM) fail_unsafe(known_as_);
    remove_abandoned_run_folders(parent_.get(), known_name_);
    make();
}

void PrivateFolder::make() {
    for (int attempt = 0; attempt < MAKE_ATTEMPTS; ++attempt) {
        std::string name = run_folder_name(known_name_);
        UniqueFd folder;
        const int error = make_private_folder(parent_.get(), name, folder);
        // Taken by chance, swept away by a run cleaning up before this one held it, or swapped for
        // something else before it was opened: draw again. Failures name the folder as it is known,
        // never the name drawn for this run.
        if (error == ENOENT || unsafe_error(error)) continue;
        if (error != 0) fail_write(known_as_);
        // Locked, and still at its name once locked: from here on no other run removes it.
        if (!take_lock(folder.get()) || !name_refers_to(parent_.get(), name, folder.get())) continue;
        // Marked before anything goes in, so a run killed from here on leaves a folder the next
        // one can prove its own; where the file system keeps no mark, only an empty one is.
        static_cast<void>(mark_own_folder(folder.get()));
        name_ = std::move(name);
        path_ = known_as_.parent_path() / name_;
        folder_ = std::move(folder);
        return;
    }
    fail_unsafe(known_as_);
}

PrivateFolder::~PrivateFolder() {
    if (published_ || !folder_.valid()) return;
    empty_folder(folder_.get());
    if (name_refers_to(parent_.get(), name_, folder_.get())) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

void PrivateFolder::remove() {
    int error = empty_folder(folder_.get());
    if (error == 0 && name_refers_to(parent_.get(), name_, folder_.get()) &&
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0)
        error = errno;
    folder_.reset();
    if (error != 0) fail_system("remove_all", path_, error);
}

void PrivateFolder::publish() {
    const int parent = parent_.get();
    // Kept for the user from here on: no later run may take it for a leftover.
    unmark_own_folder(folder_.get());
    for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
        // Only the folder this run made moves, never what someone put at its name instead.
        if (!name_refers_to(parent, name_, folder_.get())) fail_unsafe(path_);
        const int judged = judge_known_name(parent, known_name_);
        if (judged == EPERM) fail_unsafe(known_as_);
        if (judged != 0 && judged != ENOENT) fail_system("rename", known_as_, judged);
        if (name_exchange_available.load()) {
            const unsigned flags = judged == ENOENT ? RENAME_NOREPLACE : RENAME_EXCHANGE;
            if (::renameat2(parent, name_.c_str(), parent, known_name_.c_str(), flags) == 0) {
                // The earlier copy now lies at this run's name.
                if (flags == RENAME_EXCHANGE) remove_previous_copy(parent, name_);
                published_ = true;
                path_ = known_as_;
                return;
            }
            // Put or taken away by another run meanwhile: look again.
            if (errno == EEXIST || errno == ENOENT) continue;
            if (errno != EINVAL && errno != ENOSYS) fail_system("rename", known_as_, errno);
        }
        // Without an exchange of names the earlier copy first moves to a run's name of its own
        // (where a killed run leaves it for the next one to remove), then this one takes the free
        // name; a plain rename replaces nothing but an empty folder.
        if (judged == 0) {
            const std::string retired = run_folder_name(known_name_);
            if (::renameat(parent, known_name_.c_str(), parent, retired.c_str()) == 0) {
                remove_previous_copy(parent, retired);
            } else if (errno != ENOENT) {
                fail_system("rename", known_as_, errno);
            }
        }
        if (::renameat(parent, name_.c_str(), parent, known_name_.c_str()) == 0) {
            published_ = true;
            path_ = known_as_;
            return;
        }
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
            fail_system("rename", known_as_, errno);
    }
    fail_unsafe(known_as_);
}

void set_name_exchange_available(bool available) { name_exchange_available.store(available); }

}  // namespace vurn
