// Sending a run's writes to disk in pieces, and out of the page cache, under a cgroup limit.
#include "platform/written_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vurn {
namespace {

std::atomic<std::uint64_t> allowance{0};
std::mutex cache_mutex;
std::condition_variable cache_freed;
std::uint64_t in_cache = 0;  // under cache_mutex: bytes written and not yet dropped

int write_plain(int fd, const std::uint8_t* data, std::size_t size) {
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

// Takes `bytes` of the allowance. A writer that holds none waits for them (the others' pieces
// are on their way to disk, so they come); one that holds a piece only tries, and otherwise sends
// its own piece out first, so no writer waits while it holds what another waits for.
bool take(std::uint64_t bytes, bool wait) {
    std::unique_lock<std::mutex> lock(cache_mutex);
    const auto fits = [&] {
        const std::uint64_t most = allowance.load(std::memory_order_relaxed);
        return most == 0 || in_cache + bytes <= most;
    };
    if (!wait && !fits()) return false;
    cache_freed.wait(lock, fits);
    in_cache += bytes;
    return true;
}

void give(std::uint64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(cache_mutex);
        in_cache -= bytes;
    }
    cache_freed.notify_all();
}

struct Piece {
    off_t offset;
    std::size_t size;
};

// Waits until the piece is on disk, then drops its pages: clean and unmapped, they go at once.
// The page the piece begins in is dropped whole: what it holds before the piece went out with
// the piece before. A failure here only leaves the pages in the cache; what was written is what
// the file's later flush, or its reader, checks.
void send_out(int fd, const Piece& piece) {
    static const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    static_cast<void>(::sync_file_range(fd, piece.offset, static_cast<off_t>(piece.size),
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER));
    const off_t first = piece.offset - piece.offset % page;
    static_cast<void>(::posix_fadvise(fd, first, piece.offset + static_cast<off_t>(piece.size) - first,
                                      POSIX_FADV_DONTNEED));
    give(piece.size);
}

}  // namespace

std::uint64_t written_pages_allowance_for(std::uint64_t cgroup_room) {
    if (cgroup_room == 0 || cgroup_room >= WRITTEN_PAGES_BOUNDED_BELOW) return 0;
    return std::clamp(cgroup_room / WRITTEN_PAGES_SHARE, WRITTEN_PAGES_LEAST, WRITTEN_PAGES_MOST);
}

void bound_written_pages(std::uint64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(cache_mutex);
        allowance.store(bytes, std::memory_order_relaxed);
    }
    cache_freed.notify_all();
}

std::uint64_t written_pages_allowance() { return allowance.load(std::memory_order_relaxed); }

int write_bounded(int fd, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t most = allowance.load(std::memory_order_relaxed);
    if (most == 0 || size == 0) return write_plain(fd, data, size);
    // A pipe has no offset: written plainly.
    if (::lseek(fd, 0, SEEK_CUR) < 0) return write_plain(fd, data, size);
    // Two pieces of each writer may be in the cache at once: one going to disk while the next is
    // written.
    const std::size_t piece_most = static_cast<std::size_t>(std::max<std::uint64_t>(
        std::min(WRITTEN_PIECE_MOST, most / 4), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))));
    std::optional<Piece> going;
    while (size > 0) {
        const std::size_t length = std::min(size, piece_most);
        if (!take(length, !going)) {
            send_out(fd, *going);
            going.reset();
            take(length, true);
        }
        const int error = write_plain(fd, data, length);
        // Where the piece went is known once it is written (a file opened to append is written at
        // its end, wherever the offset stood before).
        const off_t end = error == 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
        const off_t offset = end - static_cast<off_t>(length);
        // A file whose pages cannot be sent early (not a regular file) is written plainly.
        const bool sent = end >= static_cast<off_t>(length) &&
                          ::sync_file_range(fd, offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
        if (!sent) give(length);
        if (going) send_out(fd, *going);
        going.reset();
        if (error != 0) return error;
        if (!sent) return write_plain(fd, data + length, size - length);
        going = Piece{offset, length};
        data += length;
        size -= length;
    }
    if (going) send_out(fd, *going);
    return 0;
}

}  // namespace vurn
