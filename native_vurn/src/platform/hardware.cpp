// The usable processor count, the CPU feature test and the huge-page hint.
#include "platform/hardware.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <thread>

namespace vurn {

std::size_t usable_cpu_count() {
    static const std::size_t count = [] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
            const int allowed = CPU_COUNT(&mask);
            if (allowed > 0) return static_cast<std::size_t>(allowed);
        }
        return std::max<std::size_t>(1, std::thread::hardware_concurrency());
    }();
    return count;
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

void advise_huge_pages(std::uint8_t* data, std::size_t size) {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    if (size < HUGE_PAGE || begin > UINTPTR_MAX - size) return;
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
    if (first >= last) return;
    // Only a hint: a kernel without transparent huge pages refuses it and nothing changes.
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

}  // namespace vurn
