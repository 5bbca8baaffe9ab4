// Facts about the running process: its peak resident memory, the path of its program file and
// of its current folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vurn {

// Peak resident set size of this process in MiB (VmHWM); 0 when it cannot be read.
double peak_working_set_mib();

// Memory this process can have, in bytes: the least of what the system can give without swapping
// (MemAvailable; the environment variable VURN_MEMORY_AVAILABLE, a byte count, stands in for it
// when set), the room left under its cgroup's limit and under its RLIMIT_AS and RLIMIT_DATA (the
// run's memory budget sizes itself from this). 0 when none can be read, which callers treat as
// "unknown".
std::uint64_t available_memory_bytes();

// Hands memory the allocator holds free (in every thread's arena) back to the system, once a
// phase has freed `freed_bytes`. Buffers freed on other threads than they were made on stay with
// the allocator otherwise, and the next phase of a command would add its own on top. Below
// RELEASE_FREE_MEMORY_BYTES nothing is done: the next phase simply reuses so little, and a trim
// walks every arena and unmaps page by page, which costs more than it returns when many packs run
// at once in one process.
inline constexpr std::uint64_t RELEASE_FREE_MEMORY_BYTES = std::uint64_t{64} << 20;
void release_free_memory(std::uint64_t freed_bytes);

// The permission bits open(..., 0666) gives a new file under this process's umask. Read from
// /proc so the process-wide mask is never changed, not even for a moment, while other threads
// may be creating files; only where /proc cannot be read is the mask set and put back.
mode_t mode_of_new_files();

// Absolute path of the running program file; empty when it cannot be read.
std::string running_program_path();

// `path` as seen from the root: itself when absolute, else after the current folder's path as the
// kernel gives it (getcwd), by its spelling alone. Where the current folder has no path to give
// (removed, or deeper than a path can name) the path comes back as it is.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace vurn
