// The one memory budget of a run: how much the run may hold at once, sized from the limits the
// process really has. The counting allocator (memory_tracker) holds every allocation to it; a
// holding that is a choice (a cache that can drop) asks first whether it fits, so a run that would
// not fit ends with a message of its own instead of std::bad_alloc or the kernel's killer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vurn {

inline constexpr std::string_view MSG_MEMORY_AVAILABLE_NOT_A_SIZE =
    "VURN_MEMORY_AVAILABLE requires a byte count (such as 268435456 or 256MiB): ";
// The budget is the available memory less one part in this many: the counting allocator sees all
// the run holds on the heap, and the margin is for what it cannot see (the program's own pages,
// thread stacks, what malloc keeps of freed blocks).
inline constexpr std::uint64_t MEMORY_MARGIN_SHARE = 8;

// Each limit in bytes; NO_MEMORY_LIMIT where the source sets none or cannot be read.
inline constexpr std::uint64_t NO_MEMORY_LIMIT = ~std::uint64_t{0};
struct MemoryLimits {
    std::uint64_t available = NO_MEMORY_LIMIT;     // MemAvailable, or VURN_MEMORY_AVAILABLE when set
    std::uint64_t cgroup_room = NO_MEMORY_LIMIT;   // the tightest cgroup's limit less its usage
    std::uint64_t address_room = NO_MEMORY_LIMIT;  // RLIMIT_AS less the address space in use
    std::uint64_t data_room = NO_MEMORY_LIMIT;     // RLIMIT_DATA less the data segment in use
    std::uint64_t least() const;
};

// Fails naming the setting when VURN_MEMORY_AVAILABLE is not a byte count; a figure may carry a
// binary unit (K, KiB, M, MiB, G, GiB, T, TiB).
MemoryLimits read_memory_limits();
std::uint64_t parse_memory_figure(std::string_view text);
// The most a run may hold with `available` bytes available (NO_MEMORY_LIMIT without a limit).
std::uint64_t memory_limit_for(std::uint64_t available);

// The cgroup limits below the given roots (v2: memory.max less memory.current; v1:
// memory.limit_in_bytes less memory.usage_in_bytes), for the process's cgroup and every one above
// it that can be read; the least room. `proc_cgroup` is the text of /proc/self/cgroup.
std::uint64_t cgroup_memory_room(const std::string& proc_cgroup, const std::string& v2_root,
                                 const std::string& v1_root);

// The run's budget: the least limit less a margin. A limit that reads 0 leaves no room; only a
// process with no readable limit at all runs without one.
class MemoryBudget {
public:
    // The process's one budget. It is sized when first used, and again whenever
    // VURN_MEMORY_AVAILABLE has changed since (a process that runs many commands, like the tests,
    // then sees each setting).
    static MemoryBudget& run();

    // The bytes the limits allowed when the budget was sized (NO_MEMORY_LIMIT when none could be
    // read).
    std::uint64_t available();
    // The most the run may hold (memory_limit_for(available())).
    std::uint64_t limit();
    // True when `bytes` more fit beside what the allocator counts as held now.
    bool fits(std::uint64_t bytes);

private:
    MemoryBudget() = default;
    void size_if_changed();

    mutable std::mutex mutex_;
    bool sized_ = false;
    bool override_set_ = false;
    std::string override_text_;
    std::uint64_t available_ = NO_MEMORY_LIMIT;
    std::uint64_t limit_ = NO_MEMORY_LIMIT;
};

// A holding about to be taken, asked of the budget before it is: the allocator counts the bytes
// once they are taken, so the draw itself holds nothing and only says whether they fit.
class MemoryDraw {
public:
    MemoryDraw() = default;
    MemoryDraw(const MemoryDraw&) = delete;
    MemoryDraw& operator=(const MemoryDraw&) = delete;
    MemoryDraw(MemoryDraw&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    MemoryDraw& operator=(MemoryDraw&& other) noexcept;
    ~MemoryDraw() { release(); }

    // False, with nothing drawn, when `more` bytes do not fit.
    bool try_grow(std::uint64_t more);
    // Gives back `less` bytes (at most what is drawn) of a holding that has shrunk.
    void shrink(std::uint64_t less);
    void release();
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

}  // namespace vurn
