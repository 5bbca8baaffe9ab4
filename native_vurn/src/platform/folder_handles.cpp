// Folder handles and exclusive temporary files through openat/mkdirat with O_NOFOLLOW.
#include "platform/folder_handles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>

#include "platform/safe_paths.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/written_pages.hpp"

namespace vurn {

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UniqueFd::close_checked() noexcept {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

int open_subfolder(int parent_fd, const std::string& name, UniqueFd& out, bool& created) {
    created = false;
    if (::mkdirat(parent_fd, name.c_str(), 0777) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return errno;
    }
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

namespace {

std::uint64_t next_temporary_tag() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = [] {
        std::random_device device;
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return ((static_cast<std::uint64_t>(device()) << 32) ^ device() ^ now) * 0x9E3779B97F4A7C15ull;
    }();
    std::uint64_t x = salt + counter.fetch_add(1) * 0xD1B54A32D192ED03ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 29);
}

// A fresh name for a temporary file or folder: ".vurn-<16 hex>.tmp".
std::string next_temporary_name() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t tag = next_temporary_tag();
    std::string name = ".vurn-";
    for (int i = 0; i < 16; ++i, tag >>= 4) name.push_back(HEX[tag & 15]);
    name += ".tmp";
    return name;
}

}  // namespace

std::string fresh_temporary_name() { return next_temporary_name(); }

int create_temporary_folder(int parent_fd, std::string& name, UniqueFd& out) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = next_temporary_name();
        if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
            return error;
        }
        out = UniqueFd(fd);
        return 0;
    }
    return EEXIST;
}

int create_new_file(int folder_fd, const std::string& name, UniqueFd& out) {
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

// Every file the program writes goes through here, so under a cgroup limit none leaves more
// than the allowance of written pages in the cache.
int write_all(int fd, const std::uint8_t* data, std::size_t size) { return write_bounded(fd, data, size); }

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_plain_relative_path(std::string_view relative) {
    if (relative.empty()) return true;
    for (std::size_t done = 0;;) {
        std::size_t end = relative.find('/', done);
        if (end == std::string_view::npos) end = relative.size();
        if (!is_plain_name(relative.substr(done, end - done))) return false;
        if (end == relative.size()) return true;
        done = end + 1;
    }
}

namespace {

// Every name is checked before any is opened, so a refused path opens and makes nothing.
int open_folder_path(int root_fd, std::string_view relative_folder, bool make, UniqueFd& out) {
    if (!is_plain_relative_path(relative_folder)) return EINVAL;
    UniqueFd folder(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    std::size_t done = 0;
    while (done < relative_folder.size()) {
        std::size_t end = relative_folder.find('/', done);
        if (end == std::string_view::npos) end = relative_folder.size();
        const std::string name(relative_folder.substr(done, end - done));
        UniqueFd inner;
        if (make) {
            bool created = false;
            if (const int error = open_subfolder(folder.get(), name, inner, created)) return error;
        } else {
            inner = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid()) return errno;
        }
        folder = std::move(inner);
        done = end + 1;
    }
    out = std::move(folder);
    return 0;
}

}  // namespace

int open_existing_folder(int root_fd, std::string_view relative_folder, UniqueFd& out) {
    return open_folder_path(root_fd, relative_folder, false, out);
}

int open_or_make_folder(int root_fd, std::string_view relative_folder, UniqueFd& out) {
    return open_folder_path(root_fd, relative_folder, true, out);
}

int reopen_file(int folder_fd, const std::string& name, UniqueFd& out) {
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

int for_each_name(int folder_fd, const std::function<bool(std::string_view)>& visit) {
    const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return errno;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        ::close(listing_fd);
        return error;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !visit(name)) break;
    }
    ::closedir(listing);
    return 0;
}

bool folder_is_empty(int folder_fd) {
    bool empty = true;
    const int error = for_each_name(folder_fd, [&](std::string_view) { return empty = false; });
    return error == 0 && empty;
}

int identity_of(int fd, EntryIdentity& out) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return errno;
    out = EntryIdentity{};
    out.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    out.inode = info.stx_ino;
    out.owner = info.stx_uid;
    if (info.stx_mask & STATX_BTIME) {
        out.born_seconds = info.stx_btime.tv_sec;
        out.born_nanoseconds = info.stx_btime.tv_nsec;
    }
    if (info.stx_mask & STATX_MTIME) {
        out.modified_seconds = info.stx_mtime.tv_sec;
        out.modified_nanoseconds = info.stx_mtime.tv_nsec;
    }
    return 0;
}

int link_unnamed_file(int fd, int folder_fd, const std::string& name) {
    // Through /proc any user may link an unnamed file; the empty path needs a privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

namespace {

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Folder handles held at once by one removal; the ones above are let go and opened again
// through ".." when the removal climbs back to them.
constexpr std::size_t HELD_LEVELS = 16;
int open_folder_at(int parent_fd, const char* name, UniqueFd& out, struct stat& info) {
    UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &info) != 0) return errno;
    out = std::move(fd);
    return 0;
}

// One folder on the way down: its handle (empty while let go), what it is, whose links and
// files it trusts, its name in the folder above, and the folders inside it still to remove.
struct Level {
    UniqueFd fd;
    struct stat info {};
    LinkTrust trust;
    std::string name;
    std::vector<std::string> folders;
    bool listed = false;
};

// The path of `name` inside the deepest level, from the folder the removal started in.
std::string path_below(const std::vector<Level>& levels, std::size_t first, std::string_view name) {
    std::string path;
    for (std::size_t i = first; i < levels.size(); ++i) path += levels[i].name + "/";
    path.append(name);
    return path;
}

// Removes every entry of the folder but its folders (and `keep`), which it lists for the caller,
// each after the one judgement of a removal in this folder. What is not a folder goes by its
// name, as nothing else can take it away; a folder is judged again by its handle once opened.
// An entry refused leaves the folder's other entries too, its name in `refused`: EACCES.
int remove_names_keep_folders(const Level& level, std::string_view keep, std::vector<std::string>& folders,
                              std::string& refused) {
    // Names first, removals after: a folder changed while it is read may be listed incompletely.
    std::vector<std::string> names;
    if (const int error = for_each_name(level.fd.get(), [&](std::string_view name) {
            if (name != keep) names.emplace_back(name);
            return true;
        }))
        return error;
    const int folder_fd = level.fd.get();
    for (std::string& name : names) {
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (judge_entry(level.info, level.trust, info, EntryUse::remove) != SharedFolderRule::none) {
            refused = std::move(name);
            return EACCES;
        }
        if (S_ISDIR(info.st_mode)) {
            folders.push_back(std::move(name));
            continue;
        }
        if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

// Empties the folders of `levels` from the deepest one up, and removes each but the first
// `kept` from the folder above. Folders are opened with O_NOFOLLOW and judged by their handles.
int remove_levels(int parent_fd, std::vector<Level>& levels, std::size_t kept, std::string_view keep,
                  std::string* refused_at) {
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.listed) {
            std::string refused;
            const std::string_view keep_here = levels.size() == 1 ? keep : std::string_view();
            if (const int error = remove_names_keep_folders(level, keep_here, level.folders, refused)) {
                if (error == EACCES && refused_at != nullptr) *refused_at = path_below(levels, kept, refused);
                return error;
            }
            level.listed = true;
        }
        if (!level.folders.empty()) {
            Level child;
            child.name = std::move(level.folders.back());
            level.folders.pop_back();
            const int error = open_folder_at(level.fd.get(), child.name.c_str(), child.fd, child.info);
            if (error == ENOENT) continue;
            if (error == ELOOP || error == ENOTDIR) {
                // Something else took the folder's place since it was judged: it is judged again,
                // and goes as a name.
                struct stat info {};
                if (::fstatat(level.fd.get(), child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return errno;
                }
                if (judge_entry(level.info, level.trust, info, EntryUse::remove) != SharedFolderRule::none) {
                    if (refused_at != nullptr) *refused_at = path_below(levels, kept, child.name);
                    return EACCES;
                }
                if (::unlinkat(level.fd.get(), child.name.c_str(), 0) == 0 || errno == ENOENT) continue;
                return errno;
            }
            if (error != 0) return error;
            // The folder opened is the one emptied, whatever was judged at its name before.
            if (judge_entry(level.info, level.trust, child.info, EntryUse::remove) != SharedFolderRule::none) {
                if (refused_at != nullptr) *refused_at = path_below(levels, kept, child.name);
                return EACCES;
            }
            child.trust = trust_inside(level.trust, child.info);
            levels.push_back(std::move(child));
            if (levels.size() > HELD_LEVELS) levels[levels.size() - 1 - HELD_LEVELS].fd.reset();
            continue;
        }
        if (levels.size() <= kept) return 0;
        // Empty now: it goes from the folder above, which is opened again if it was let go.
        Level done = std::move(levels.back());
        levels.pop_back();
        int above = parent_fd;
        if (!levels.empty()) {
            Level& up = levels.back();
            if (!up.fd.valid()) {
                // Through ".." of the folder just emptied; the folder it leads to must be the very
                // one that was left, or the tree was moved and this removal is no longer in it.
                UniqueFd again;
                struct stat info {};
                if (const int error = open_folder_at(done.fd.get(), "..", again, info)) return error;
                if (!same_object(info, up.info)) return ESTALE;
                up.fd = std::move(again);
            }
            above = up.fd.get();
        }
        done.fd.reset();
        if (::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

// Whom a removal trusts where the caller names nobody: this user alone.
LinkTrust own_trust() { return LinkTrust{true, ::geteuid()}; }

}  // namespace

int remove_folder_tree(int parent_fd, const std::string& name, const struct stat* expected, const LinkTrust* trust,
                       std::string* refused_at) {
    std::vector<Level> levels;
    {
        Level top;
        if (const int error = open_folder_at(parent_fd, name.c_str(), top.fd, top.info))
            return error == ENOENT ? 0 : error;
        if (expected != nullptr && !same_object(top.info, *expected)) return ESTALE;
        top.name = name;
        top.trust = trust_inside(trust != nullptr ? *trust : own_trust(), top.info);
        levels.push_back(std::move(top));
    }
    return remove_levels(parent_fd, levels, 0, {}, refused_at);
}

int empty_folder(int folder_fd, std::string_view keep, std::string* refused_at) {
    std::vector<Level> levels(1);
    Level& top = levels.back();
    if (::fstat(folder_fd, &top.info) != 0) return errno;
    top.fd = UniqueFd(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!top.fd.valid()) return errno;
    top.trust = trust_inside(own_trust(), top.info);
    return remove_levels(folder_fd, levels, 1, keep, refused_at);
}

int make_private_folder(int parent_fd, const std::string& name, UniqueFd& out) {
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) return errno;
    UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || judge_entry(info, EntryUse::keep_as_own) != SharedFolderRule::none) return EPERM;
    // A mask may have taken bits the program needs to write its own folder; none beyond them.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return errno;
    if (!name_refers_to(parent_fd, name, folder.get())) return EPERM;
    out = std::move(folder);
    return 0;
}

int open_own_folder(int parent_fd, const std::string& name, UniqueFd& out) {
    // Made when missing; one that appears meanwhile is judged like one that stood before.
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || judge_entry(info, EntryUse::keep_as_own) != SharedFolderRule::none) return EPERM;
    out = std::move(folder);
    return 0;
}

bool name_refers_to(int parent_fd, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(held, named);
}

namespace {

std::uint64_t device_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_dev);
}

}  // namespace

FolderHandles::FolderHandles(UniqueFd root, std::shared_ptr<const UniqueFd> staging, std::size_t capacity,
                             BesideHook before_beside)
    : root_(std::make_shared<const UniqueFd>(std::move(root))),
      staging_(std::move(staging)),
      before_beside_(std::move(before_beside)),
      capacity_(capacity == 0 ? 1 : capacity) {
    if (staging_) staging_device_ = device_of(staging_->get());
}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out) {
    int staged = NOT_STAGED;
    return open(relative_folder, out, staged);
}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, int& staged) {
    out.reset();
    staged = NOT_STAGED;
    OpenFolder folder;
    if (const int error = open_walk(relative_folder, folder)) return error;
    out = std::move(folder.fd);
    staged = folder.staged;
    return 0;
}

namespace {

// Opens a folder, making it first when it is missing. Tried in that order because a folder
// reopened after the cache let it go is there already.
int open_or_make(int parent_fd, const std::string& name, UniqueFd& out) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out = UniqueFd(fd);
        return 0;
    }
    if (errno != ENOENT) return errno;
    bool created = false;
    return open_subfolder(parent_fd, name, out, created);
}

}  // namespace

// One name below an open folder, called without the lock: the system calls of several threads
// run side by side, and only the decisions about staged branches are made under the lock. Inside
// a staged branch, or without staging, the folder is made when missing and opened; below a folder
// that stood before, a missing one starts a new branch.
int FolderHandles::open_component(const OpenFolder& parent, std::string_view relative, std::string_view name,
                                  OpenFolder& out) {
    const std::string name_text(name);
    if (!staging_ || parent.staged != NOT_STAGED) {
        UniqueFd fd;
        if (const int error = open_or_make(parent.fd->get(), name_text, fd)) return error;
        out = OpenFolder{std::make_shared<const UniqueFd>(std::move(fd)), parent.staged};
        return 0;
    }
    const auto open_branch = [&](int index) {
        const Staged& branch = staged_[static_cast<std::size_t>(index)];
        const int from = branch.beside || branch.placed ? parent.fd->get() : staging_->get();
        const std::string& at = branch.placed ? branch.final_name : branch.temporary_name;
        const int fd = ::openat(from, at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        out = OpenFolder{std::make_shared<const UniqueFd>(UniqueFd(fd)), index};
        return 0;
    };
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = staged_by_relative_.find(relative); found != staged_by_relative_.end())
            return open_branch(found->second);
    }
    const int fd = ::openat(parent.fd->get(), name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out = OpenFolder{std::make_shared<const UniqueFd>(UniqueFd(fd)), NOT_STAGED};
        return 0;
    }
    if (errno != ENOENT) return errno;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have started this branch meanwhile.
    if (const auto found = staged_by_relative_.find(relative); found != staged_by_relative_.end())
        return open_branch(found->second);
    const int index = static_cast<int>(staged_.size());
    Staged branch;
    const std::size_t slash = relative.rfind('/');
    branch.parent_relative = slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
    branch.final_name = name_text;
    branch.relative = std::string(relative);
    // A rename cannot cross file systems: a parent on another one gets its branch beside it.
    branch.beside = device_of(parent.fd->get()) != staging_device_;
    UniqueFd made;
    if (branch.beside) {
        int error = EEXIST;
        for (int attempt = 0; attempt < 64 && error == EEXIST; ++attempt) {
            branch.temporary_name = fresh_temporary_name();
            if (before_beside_) {
                if (const int refused = before_beside_(branch.parent_relative, branch.temporary_name)) return refused;
            }
            bool created = false;
            error = open_subfolder(parent.fd->get(), branch.temporary_name, made, created);
            if (error == 0 && !created) error = EEXIST;
        }
        if (error != 0) return error;
    } else {
        branch.temporary_name = "d" + std::to_string(index);
        bool created = false;
        if (const int error = open_subfolder(staging_->get(), branch.temporary_name, made, created)) return error;
        if (!created) return EEXIST;
    }
    staged_.push_back(std::move(branch));
    staged_by_relative_.emplace(std::string(relative), index);
    out = OpenFolder{std::make_shared<const UniqueFd>(std::move(made)), index};
    return 0;
}

FolderHandles::OpenFolder FolderHandles::find_cached(std::string_view relative) {
    const auto found = cache_.find(relative);
    if (found == cache_.end()) return {};
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.folder;
}

void FolderHandles::remember(std::string_view relative, const OpenFolder& folder) {
    if (const auto found = cache_.find(relative); found != cache_.end()) {
        found->second.folder = folder;
        uses_.splice(uses_.begin(), uses_, found->second.use);
        return;
    }
    // A handle let go here stays open only while a caller still holds it.
    while (cache_.size() >= capacity_) {
        cache_.erase(uses_.back());
        uses_.pop_back();
    }
    uses_.emplace_front(relative);
    cache_.emplace(std::string(relative), Cached{folder, uses_.begin()});
}

int FolderHandles::open_walk(std::string_view relative_folder, OpenFolder& out) {
    if (relative_folder.empty()) {
        out = OpenFolder{root_, NOT_STAGED};
        return 0;
    }
    // The folder or its deepest ancestor still cached, then one name at a time below it.
    std::size_t done = relative_folder.size();
    OpenFolder parent;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (OpenFolder found = find_cached(relative_folder); found.fd) {
            out = std::move(found);
            return 0;
        }
        for (;;) {
            const std::size_t slash = relative_folder.rfind('/', done - 1);
            if (slash == std::string_view::npos || slash == 0) {
                done = 0;
                parent = OpenFolder{root_, NOT_STAGED};
                break;
            }
            if (OpenFolder found = find_cached(relative_folder.substr(0, slash)); found.fd) {
                done = slash + 1;
                parent = std::move(found);
                break;
            }
            done = slash;
        }
    }
    while (done < relative_folder.size()) {
        std::size_t end = relative_folder.find('/', done);
        if (end == std::string_view::npos) end = relative_folder.size();
        OpenFolder child;
        if (const int error = open_component(parent, relative_folder.substr(0, end),
                                             relative_folder.substr(done, end - done), child))
            return error;
        parent = std::move(child);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            remember(relative_folder.substr(0, end), parent);
        }
        done = end + 1;
    }
    out = std::move(parent);
    return 0;
}

std::size_t FolderHandles::staged_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return staged_.size();
}

std::string FolderHandles::staged_name(std::size_t index) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return staged_[index].relative;
}

int FolderHandles::staged_name_taken(std::size_t index) {
    Staged branch;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        branch = staged_[index];
    }
    OpenFolder parent;
    if (const int error = open_walk(branch.parent_relative, parent)) return error;
    struct stat info {};
    if (::fstatat(parent.fd->get(), branch.final_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

int FolderHandles::place_staged(std::size_t& failed, void (*placed)()) {
    for (std::size_t i = 0; i < staged_count(); ++i) {
        Staged branch;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            branch = staged_[i];
        }
        if (branch.placed) continue;
        OpenFolder parent_folder;
        if (const int error = open_walk(branch.parent_relative, parent_folder)) {
            failed = i;
            return error;
        }
        const int parent = parent_folder.fd->get();
        const int origin = branch.beside ? parent : staging_->get();
        const char* from = branch.temporary_name.c_str();
        const char* to = branch.final_name.c_str();
        int rc = ::renameat2(origin, from, parent, to, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: look first, then rename.
            struct stat info {};
            if (::fstatat(parent, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else if (errno == ENOENT) {
                rc = ::renameat(origin, from, parent, to);
            }
        }
        if (rc != 0) {
            failed = i;
            return errno;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            staged_[i].placed = true;
        }
        if (placed) placed();
    }
    return 0;
}

void FolderHandles::remove_unplaced_beside() noexcept {
    const UnrefusedStretch must_not_fail;  // it walks folders by name, which allocates
    for (std::size_t i = 0; i < staged_count(); ++i) {
        Staged branch;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            branch = staged_[i];
        }
        if (!branch.beside || branch.placed) continue;
        OpenFolder parent;
        if (open_walk(branch.parent_relative, parent) == 0) remove_folder_tree(parent.fd->get(), branch.temporary_name);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
    uses_.clear();
}

}  // namespace vurn
