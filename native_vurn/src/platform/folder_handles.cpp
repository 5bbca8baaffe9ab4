// Folder handles and exclusive temporary files through openat/mkdirat with O_NOFOLLOW.
#include "platform/folder_handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

}  // namespace

int create_temporary_file(int folder_fd, std::string& name, UniqueFd& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint64_t tag = next_temporary_tag();
        name = ".vurn-";
        for (int i = 0; i < 16; ++i, tag >>= 4) name.push_back(HEX[tag & 15]);
        name += ".tmp";
        const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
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

FolderHandles::FolderHandles(UniqueFd root, std::size_t capacity, bool root_fresh)
    : root_(std::make_shared<const UniqueFd>(std::move(root))),
      capacity_(capacity == 0 ? 1 : capacity),
      root_fresh_(root_fresh) {}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out) {
    bool fresh = false;
    return open(relative_folder, out, fresh);
}

int FolderHandles::open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, bool& fresh) {
    out.reset();
    fresh = false;
    if (relative_folder.empty()) {
        out = root_;
        fresh = root_fresh_;
        return 0;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = open_.find(relative_folder); found != open_.end()) {
        out = found->second.fd;
        fresh = found->second.fresh;
        return 0;
    }
    // The deepest ancestor already open, then one name at a time below it.
    std::size_t done = relative_folder.size();
    OpenFolder parent;
    for (;;) {
        const std::size_t slash = relative_folder.rfind('/', done - 1);
        if (slash == std::string_view::npos || slash == 0) {
            done = 0;
            parent = OpenFolder{root_, root_fresh_};
            break;
        }
        if (const auto found = open_.find(relative_folder.substr(0, slash)); found != open_.end()) {
            done = slash + 1;
            parent = found->second;
            break;
        }
        done = slash;
    }
    if (open_.size() + 64 > capacity_) open_.clear();  // handles in use stay valid through their owners
    while (done < relative_folder.size()) {
        std::size_t end = relative_folder.find('/', done);
        if (end == std::string_view::npos) end = relative_folder.size();
        UniqueFd fd;
        bool created = false;
        if (const int error = open_subfolder(parent.fd->get(), std::string(relative_folder.substr(done, end - done)),
                                             fd, created))
            return error;
        std::string prefix(relative_folder.substr(0, end));
        if (created) created_.push_back({parent.fd, std::string(relative_folder.substr(done, end - done))});
        parent = OpenFolder{std::make_shared<const UniqueFd>(std::move(fd)), created || parent.fresh};
        open_.insert_or_assign(std::move(prefix), parent);
        done = end + 1;
    }
    out = parent.fd;
    fresh = parent.fresh;
    return 0;
}

void FolderHandles::remove_created_folders() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.clear();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        ::unlinkat(it->parent->get(), it->name.c_str(), AT_REMOVEDIR);
    created_.clear();
}

}  // namespace vurn
