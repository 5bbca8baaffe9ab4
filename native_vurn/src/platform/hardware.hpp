// What the machine offers beyond the baseline: the processors this process may run on, the AVX2
// test behind the vector kernels of the AVX2 build, and the huge-page hint for large buffers. All
// are hints about speed only; no result depends on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurn {

// The processors this process may run on (its affinity mask, so a run pinned to two cores counts
// two), at least 1; the machine's count when the mask cannot be read. Asked once per process.
std::size_t usable_cpu_count();

// True when the CPU executes AVX2 instructions; asked of the CPU once per process.
bool cpu_has_avx2();

// Asks the kernel to back the whole 2 MiB pages inside a large, not yet touched buffer with huge
// pages: filling hundreds of MiB a 4 KiB page fault at a time costs more than the copying itself.
void advise_huge_pages(std::uint8_t* data, std::size_t size);

}  // namespace vurn
