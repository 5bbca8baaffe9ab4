// Folder handles and exclusive temporary files through openat/mkdirat with O_NOFOLLOW.
#include "platform/folder_handles.hpp"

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

int create_temporary_file(int folder_fd, std::string& name, UniqueFd& out) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = next_temporary_name();
        const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int create_temporary_folder(int parent_fd, std::string& name, UniqueFd& out) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = next_temporary_name();
        if (::mkdirat(parent_fd, name.c_str(), 0777) != 0) {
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

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

FolderHandles::FolderHandles(UniqueFd root, std::size_t capacity, bool stage_new_folders)
    : root_(std::make_shared<const UniqueFd>(std::move(root))),
      capacity_(capacity == 0 ? 1 : capacity),
      stage_new_folders_(stage_new_folders) {}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out) {
    int staged = NOT_STAGED;
    return open(relative_folder, out, staged);
}

// One name below an open folder. Inside a staged branch, or without staging, the folder is made
// when missing and opened; below a folder that stood before, a missing one starts a new branch.
int FolderHandles::open_component(const OpenFolder& parent, std::string_view relative, std::string_view name,
                                  OpenFolder& out) {
    const std::string name_text(name);
    if (!stage_new_folders_ || parent.staged != NOT_STAGED) {
        UniqueFd fd;
        bool created = false;
        if (const int error = open_subfolder(parent.fd->get(), name_text, fd, created)) return error;
        if (created) created_.push_back({parent.fd, name_text, parent.staged});
        out = OpenFolder{std::make_shared<const UniqueFd>(std::move(fd)), parent.staged};
        return 0;
    }
    if (const auto found = staged_by_relative_.find(relative); found != staged_by_relative_.end()) {
        const Staged& branch = staged_[static_cast<std::size_t>(found->second)];
        const int fd = ::openat(parent.fd->get(), branch.temporary_name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        out = OpenFolder{std::make_shared<const UniqueFd>(UniqueFd(fd)), found->second};
        return 0;
    }
    const int fd = ::openat(parent.fd->get(), name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out = OpenFolder{std::make_shared<const UniqueFd>(UniqueFd(fd)), NOT_STAGED};
        return 0;
    }
    if (errno != ENOENT) return errno;
    std::string temporary;
    UniqueFd made;
    if (const int error = create_temporary_folder(parent.fd->get(), temporary, made)) return error;
    const int index = static_cast<int>(staged_.size());
    staged_.push_back({parent.fd, temporary, name_text, std::string(relative), false});
    staged_by_relative_.emplace(std::string(relative), index);
    created_.push_back({parent.fd, temporary, index});
    out = OpenFolder{std::make_shared<const UniqueFd>(std::move(made)), index};
    return 0;
}

FolderHandles::OpenFolder FolderHandles::find_open(std::string_view relative) {
    if (const auto found = open_.find(relative); found != open_.end()) return found->second;
    if (const auto held = held_.find(relative); held != held_.end()) {
        if (std::shared_ptr<const UniqueFd> fd = held->second.fd.lock()) {
            OpenFolder folder{std::move(fd), held->second.staged};
            open_.insert_or_assign(std::string(relative), folder);
            return folder;
        }
        held_.erase(held);
    }
    return {};
}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, int& staged) {
    out.reset();
    staged = NOT_STAGED;
    if (relative_folder.empty()) {
        out = root_;
        return 0;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const OpenFolder found = find_open(relative_folder); found.fd) {
        out = found.fd;
        staged = found.staged;
        return 0;
    }
    // The deepest ancestor already open, then one name at a time below it.
    std::size_t done = relative_folder.size();
    OpenFolder parent;
    for (;;) {
        const std::size_t slash = relative_folder.rfind('/', done - 1);
        if (slash == std::string_view::npos || slash == 0) {
            done = 0;
            parent = OpenFolder{root_, NOT_STAGED};
            break;
        }
        if (OpenFolder found = find_open(relative_folder.substr(0, slash)); found.fd) {
            done = slash + 1;
            parent = std::move(found);
            break;
        }
        done = slash;
    }
    if (open_.size() + 64 > capacity_) {
        // Handles in use stay valid through their owners, and stay findable while they are held.
        // Names whose holders are gone are swept when the list has doubled, so sweeping stays
        // linear in the folders opened.
        if (held_.size() > held_sweep_at_) {
            for (auto it = held_.begin(); it != held_.end();) it = it->second.fd.expired() ? held_.erase(it) : std::next(it);
            held_sweep_at_ = std::max(held_sweep_at_, 2 * held_.size());
        }
        for (const auto& [name, folder] : open_)
            if (folder.fd.use_count() > 1) held_.insert_or_assign(name, HeldFolder{folder.fd, folder.staged});
        open_.clear();
    }
    while (done < relative_folder.size()) {
        std::size_t end = relative_folder.find('/', done);
        if (end == std::string_view::npos) end = relative_folder.size();
        OpenFolder child;
        if (const int error = open_component(parent, relative_folder.substr(0, end),
                                             relative_folder.substr(done, end - done), child))
            return error;
        parent = child;
        open_.insert_or_assign(std::string(relative_folder.substr(0, end)), parent);
        done = end + 1;
    }
    out = parent.fd;
    staged = parent.staged;
    return 0;
}

std::size_t FolderHandles::staged_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return staged_.size();
}

const std::string& FolderHandles::staged_name(std::size_t index) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return staged_[index].relative;
}

int FolderHandles::staged_name_taken(std::size_t index) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Staged& branch = staged_[index];
    struct stat info {};
    if (::fstatat(branch.parent->get(), branch.final_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

int FolderHandles::place_staged(std::size_t& failed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        Staged& branch = staged_[i];
        if (branch.placed) continue;
        const int parent = branch.parent->get();
        const char* from = branch.temporary_name.c_str();
        const char* to = branch.final_name.c_str();
        int rc = ::renameat2(parent, from, parent, to, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: look first, then rename.
            struct stat info {};
            if (::fstatat(parent, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else if (errno == ENOENT) {
                rc = ::renameat(parent, from, parent, to);
            }
        }
        if (rc != 0) {
            failed = i;
            return errno;
        }
        branch.placed = true;
    }
    return 0;
}

bool FolderHandles::staged_placed(int index) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return index != NOT_STAGED && staged_[static_cast<std::size_t>(index)].placed;
}

void FolderHandles::remove_created_folders() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.clear();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        if (it->staged != NOT_STAGED && staged_[static_cast<std::size_t>(it->staged)].placed) continue;
        ::unlinkat(it->parent->get(), it->name.c_str(), AT_REMOVEDIR);
    }
    created_.clear();
}

}  // namespace vurn
