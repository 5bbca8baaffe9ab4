// Folders and files opened relative to an open folder handle, one name at a time and never
// through a link, so a folder checked once cannot be swapped for a link before it is written.
// Failures come back as errno values; the callers name them in their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;
    // Closes now and reports the errno of close (0 when it succeeded or nothing was open).
    int close_checked() noexcept;

private:
    int fd_ = -1;
};

// Opens the folder `name` inside `parent`, creating it first when it is missing; a link or
// anything but a folder at that name is refused (ELOOP, ENOTDIR). `created` tells whether this
// call made the folder. Returns 0 or an errno value.
int open_subfolder(int parent_fd, const std::string& name, UniqueFd& out, bool& created);

// A new file named ".vurn-<16 hex>.tmp" inside the folder, opened for writing, created
// exclusively (never through a link). Returns 0 or an errno value.
int create_temporary_file(int folder_fd, std::string& name, UniqueFd& out);

// Writes every byte, retrying short writes. Returns 0 or an errno value.
int write_all(int fd, const std::uint8_t* data, std::size_t size);

// Handles of the folders below one root folder, each opened (and created when missing) once,
// by relative "/"-separated names. Safe to use from several threads; at most `capacity`
// handles stay open, a handle in use stays valid after it leaves the cache.
class FolderHandles {
public:
    // `root_fresh`: the caller created the root folder itself just now.
    FolderHandles(UniqueFd root, std::size_t capacity = 1024, bool root_fresh = false);

    // The handle of a folder below the root ("" is the root itself). On failure returns an errno
    // value and leaves `out` empty. Folders this object created are remembered in creation order.
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out);
    // The same; `fresh` tells whether the folder was created by this object (or lies below one
    // it created), so that nothing but what this object put there can stand in it.
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, bool& fresh);
    int root() const noexcept { return root_->get(); }
    // Removes the folders this object created that are empty again, children first, each
    // through its parent's handle. Never fails.
    void remove_created_folders() noexcept;

private:
    std::shared_ptr<const UniqueFd> root_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    bool root_fresh_;
    struct OpenFolder {
        std::shared_ptr<const UniqueFd> fd;
        bool fresh = false;
    };
    std::map<std::string, OpenFolder, std::less<>> open_;
    struct Created {
        std::shared_ptr<const UniqueFd> parent;
        std::string name;
    };
    std::vector<Created> created_;
};

}  // namespace vurn
