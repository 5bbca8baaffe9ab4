// Whole-file reads and writes through the POSIX calls, so a folder is refused before any size is
// trusted and every failed write or close is noticed.
#include "platform/file_io.hpp"
#include "platform/memory_tracker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_system_error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/folder_handles.hpp"
#include "platform/safe_paths.hpp"
#include "platform/safe_reads.hpp"
#include "platform/work_folders.hpp"
#include "platform/hardware.hpp"
#include "platform/path_status.hpp"

namespace vurn {

void fail_write(const std::filesystem::path& path) { fail(MSG_CANNOT_WRITE_FILE, path.string()); }

namespace {

[[noreturn]] void fail_open(const std::filesystem::path& path) {
    fail(MSG_CANNOT_OPEN_FILE, path.string());
}

}  // namespace

Bytes read_file_bytes(const std::filesystem::path& path) { return read_file_bytes(path, nullptr); }

Bytes read_file_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_read) {
    // Opened non-blocking by the resolver: a FIFO is refused before it could wait for a writer.
    UniqueFd file;
    PathFailure failure;
    if (open_for_reading(path.native(), file, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        fail_open(path);
    }
    Bytes bytes;
    if (read_open_file(file.get(), bytes, before_read) != 0) fail_open(path);
    return bytes;
}

int read_open_file(int fd, Bytes& out, const std::function<void(std::uint64_t)>& before_read) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    // A folder opens on Linux and reports a size of its own; only regular files have contents.
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return EINVAL;
    if (before_read) before_read(static_cast<std::uint64_t>(info.st_size));

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    advise_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // A file that shrank since fstat yields what it holds now, never a zero-filled tail.
    bytes.resize(filled);
    out = std::move(bytes);
    return 0;
}

Bytes read_file_bytes_to_store(const std::filesystem::path& path,
                               const std::function<void(std::uint64_t)>& before_read) {
    return read_file_bytes(path, before_read);
}

Bytes read_input_bytes(const std::filesystem::path& path) { return read_input_bytes(path, nullptr); }

Bytes read_input_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_hold) {
    if (path.native() != "-") return read_file_bytes_to_store(path, before_hold);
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
        // Anonymous pages the allocator does not see, counted by hand.
        void release() {
            if (data != nullptr) {
                ::munmap(data, BLOCK_BYTES);
                give_back_memory(BLOCK_BYTES);
            }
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
        if (!try_charge_memory(BLOCK_BYTES)) refuse_memory();
        void* pages = ::mmap(nullptr, BLOCK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            give_back_memory(BLOCK_BYTES);
            refuse_memory();
        }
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
    // The folders on the way are made and entered by handle under the shared-folder rules, and a
    // link on the way is followed only where they allow; the name is the program's own, so a link
    // there is replaced, never followed. A new name is created new and written at once; whatever
    // stands at the name already is replaced whole by a new file, never opened and truncated (it
    // may be a second name of a file elsewhere); this user's device is written through.
    PathEntry target;
    PathFailure failure;
    if (resolve_path(path.native(), MissingFolders::create, LastLink::keep, target, failure) != 0)
        fail_path(failure, path);
    if (target.name.empty() || (target.exists() && S_ISDIR(target.info.st_mode))) fail_write(path);
    if (target.exists()) {
        put_file_in_place(path, bytes);
        return;
    }
    UniqueFd file(::openat(target.folder.fd.get(), target.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!file.valid()) {
        // Made meanwhile by someone: replaced like any name that stood before.
        if (errno == EEXIST) {
            put_file_in_place(path, bytes);
            return;
        }
        fail_write(path);
    }
    if (write_all(file.get(), bytes.data(), bytes.size()) != 0) fail_write(path);
    // Delayed write errors (disk full on a network file system) surface only here.
    if (file.close_checked() != 0) fail_write(path);
}

void write_file_from_string(const std::filesystem::path& path, std::string_view text) {
    write_binary_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    write_file_from_string(path, text);
}

void make_output_folder(const std::filesystem::path& path) {
    if (path.empty()) return;
    // A path that ends in "/" names the folder itself, so the last name is made like the others.
    PathEntry folder;
    PathFailure failure;
    std::vector<MadeFolder> made;
    const int error =
        resolve_path(path.native() + "/", MissingFolders::create, LastLink::follow, folder, failure, &made) == 0
            ? (folder.exists() && S_ISDIR(folder.info.st_mode) ? 0 : ENOTDIR)
            : failure.error;
    // A folder that cannot be made leaves none of those made on the way to it.
    if (error != 0) remove_made_folders(made);
    if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
    // A folder the user's path leads to that cannot be made (no permission, a file on the way) is
    // theirs to fix, as a file that cannot be written is.
    if (error != 0) fail_write(path);
}

void remove_work_path(const std::filesystem::path& path) {
    PathFailure failure;
    if (remove_work_entry(path.native(), failure) != 0) fail_path(failure, path);
}

void copy_file_as_new(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const Bytes bytes = read_file_bytes(source);
    // A new file, not one written through a link or into a file someone else made at the name.
    remove_work_path(destination);
    write_binary_file(destination, bytes);
}

bool file_contains_text(const std::filesystem::path& path, std::string_view needle) {
    if (!exists_at(path)) return false;
    const Bytes bytes = read_file_bytes(path);
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return haystack.find(needle) != std::string_view::npos;
}

void set_file_mode(const std::filesystem::path& path, mode_t mode) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(path.native(), MissingFolders::fail, LastLink::keep, entry, failure) == 0) {
        failure.error = !entry.exists() ? ENOENT : S_ISREG(entry.info.st_mode) ? 0 : EOPNOTSUPP;
        if (failure.error == 0) {
            require_entry_use(entry.folder, entry.info, EntryUse::write_into, entry.path());
            UniqueFd file;
            failure.error = reopen_entry(entry, O_RDONLY | O_NONBLOCK, file);
            if (failure.error == 0 && ::fchmod(file.get(), mode & 07777) != 0) failure.error = errno;
        }
        if (failure.error == 0) return;
    }
    fail_path_query(failure, "cannot set permissions", path);
}

}  // namespace vurn
