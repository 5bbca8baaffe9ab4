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

// A new empty folder named ".vurn-<16 hex>.tmp" inside the parent, opened. Returns 0 or an
// errno value.
int create_temporary_folder(int parent_fd, std::string& name, UniqueFd& out);
// A new file of that name, opened for writing, created exclusively (never through a link).
int create_new_file(int folder_fd, const std::string& name, UniqueFd& out);
// Writes every byte, retrying short writes. Returns 0 or an errno value.
int write_all(int fd, const std::uint8_t* data, std::size_t size);

// Handles of the folders below one root folder, each opened (and created when missing) once,
// by relative "/"-separated names. Safe to use from several threads; at most `capacity`
// handles stay in the cache, and a handle in use stays valid (and is found again) after it
// leaves the cache.
//
// With staging, a missing folder whose parent already existed is created under a temporary
// name (".vurn-<16 hex>.tmp") and everything below it under its own names: the whole new branch
// appears under its real name only when `place_staged` renames it, one rename for the branch
// instead of one per file.
class FolderHandles {
public:
    static constexpr int NOT_STAGED = -1;

    explicit FolderHandles(UniqueFd root, std::size_t capacity = 1024, bool stage_new_folders = false);

    // The handle of a folder below the root ("" is the root itself). On failure returns an errno
    // value and leaves `out` empty. Folders this object created are remembered in creation order.
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out);
    // The same; `staged` is the staged branch the folder lies in, or NOT_STAGED for a folder
    // that stood before (whose files must be put in place one by one).
    int open(std::string_view relative_folder, std::shared_ptr<const UniqueFd>& out, int& staged);
    int root() const noexcept { return root_->get(); }

    // Staged branches, in creation order: the relative name each is to take.
    std::size_t staged_count() const;
    const std::string& staged_name(std::size_t index) const;
    // Whether something already stands at the real name of a staged branch (errno of the look, or
    // EEXIST); 0 when the name is free.
    int staged_name_taken(std::size_t index) const;
    // Renames every staged branch to its real name, refusing to replace anything. Returns 0, or an
    // errno value with `failed` set to the branch that could not be placed.
    int place_staged(std::size_t& failed);
    bool staged_placed(int index) const;

    // Removes the folders this object created that are empty again, children first, each
    // through its parent's handle; branches already placed stay. Never fails.
    void remove_created_folders() noexcept;

private:
    struct OpenFolder {
        std::shared_ptr<const UniqueFd> fd;
        int staged = NOT_STAGED;
    };
    struct Created {
        std::shared_ptr<const UniqueFd> parent;
        std::string name;
        int staged = NOT_STAGED;
    };
    struct Staged {
        std::shared_ptr<const UniqueFd> parent;
        std::string temporary_name;
        std::string final_name;
        std::string relative;
        bool placed = false;
    };
    int open_component(const OpenFolder& parent, std::string_view relative, std::string_view name,
                       OpenFolder& out);

    std::shared_ptr<const UniqueFd> root_;
    std::size_t capacity_;
    bool stage_new_folders_;
    mutable std::mutex mutex_;
    std::map<std::string, OpenFolder, std::less<>> open_;
    // Folders that left the cache while a file still held their handle: found again through the
    // holder instead of opened anew, so the handles open never outnumber the folders in use.
    struct HeldFolder {
        std::weak_ptr<const UniqueFd> fd;
        int staged = NOT_STAGED;
    };
    std::map<std::string, HeldFolder, std::less<>> held_;
    std::size_t held_sweep_at_ = 1024;
    // The cached or still-held folder of that name, or an empty one.
    OpenFolder find_open(std::string_view relative);
    std::map<std::string, int, std::less<>> staged_by_relative_;
    std::vector<Created> created_;
    std::vector<Staged> staged_;
};

}  // namespace vurn
