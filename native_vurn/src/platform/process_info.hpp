// Facts about the running process: its peak resident memory and the path of its program file.
#pragma once

#include <cstdint>
#include <string>

namespace vurn {

// Peak resident set size of this process in MiB (VmHWM); 0 when it cannot be read.
double peak_working_set_mib();

// Memory the system can give this process without swapping (MemAvailable), in bytes; the
// environment variable VURN_MEMORY_AVAILABLE (a byte count) stands in for it when set. 0 when
// neither can be read, which callers treat as "unknown".
std::uint64_t available_memory_bytes();

// Hands memory the allocator holds free (in every thread's arena) back to the system. Buffers
// freed on other threads than they were made on stay with the allocator otherwise, and the next
// phase of a command would add its own on top.
void release_free_memory();

// Absolute path of the running program file; empty when it cannot be read.
std::string running_program_path();

}  // namespace vurn
