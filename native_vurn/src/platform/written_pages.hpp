// What a run's writes leave in the page cache. In a memory cgroup every page a write dirties is
// charged to the cgroup until it is on disk, and a cgroup's reclaim cannot write dirty pages out
// itself: a restore of a few dozen MiB in a group of that size is ended by the kernel's killer
// however little the run holds. Under a cgroup limit the run's writes therefore go to disk in
// pieces and leave the cache, so that at most a fixed allowance of written pages, counted in the
// budget, stands in the cache at once. Without a cgroup limit writes are plain.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurn {

// The most a piece of one write holds in the cache before it is written out and dropped.
inline constexpr std::uint64_t WRITTEN_PIECE_MOST = std::uint64_t{1} << 20;
// The allowance is this share of the cgroup's room, within these bounds.
inline constexpr std::uint64_t WRITTEN_PAGES_SHARE = 16;
inline constexpr std::uint64_t WRITTEN_PAGES_LEAST = std::uint64_t{1} << 20;
inline constexpr std::uint64_t WRITTEN_PAGES_MOST = std::uint64_t{64} << 20;

// Writes are bounded only in a cgroup with less room than this. Sending every piece to disk
// before a write returns costs a wait on the disk per file; in a group of a GiB or more the pages
// a restore leaves are a small share of its room, which the kernel's own write-back keeps clean
// and reclaim takes, so writes there stay plain and as fast as without a group.
inline constexpr std::uint64_t WRITTEN_PAGES_BOUNDED_BELOW = std::uint64_t{1} << 30;

// The allowance for a cgroup with `cgroup_room` bytes of room (0 for no cgroup limit, or one of
// WRITTEN_PAGES_BOUNDED_BELOW or more: writes are plain).
std::uint64_t written_pages_allowance_for(std::uint64_t cgroup_room);
// Sets the allowance for every later write of the process (0: plain writes). The budget calls
// this when it is sized, and counts the allowance as held.
void bound_written_pages(std::uint64_t allowance);
std::uint64_t written_pages_allowance();

// Writes every byte at the descriptor's offset, retrying short writes; under an allowance, a
// regular file's bytes are written in pieces, each sent to disk and dropped from the cache before
// the piece after next is written. Returns 0 or an errno value (what the writes said; a file whose
// pages cannot be sent early, such as a pipe, is written plainly).
int write_bounded(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace vurn
