// The one memory budget of a run: how much the run may hold at once, sized from the limits the
// process really has, and what its large holdings have drawn from it so far. A holding that a
// file or an input can make as large as it likes draws before it allocates, so a run that would
// not fit ends with a message of its own instead of std::bad_alloc or the kernel's killer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vurn {

// Each limit in bytes; NO_MEMORY_LIMIT where the source sets none or cannot be read.
inline constexpr std::uint64_t NO_MEMORY_LIMIT = ~std::uint64_t{0};
struct MemoryLimits {
    std::uint64_t available = NO_MEMORY_LIMIT;     // MemAvailable, or VURN_MEMORY_AVAILABLE when set
    std::uint64_t cgroup_room = NO_MEMORY_LIMIT;   // the tightest cgroup's limit less its usage
    std::uint64_t address_room = NO_MEMORY_LIMIT;  // RLIMIT_AS less the address space in use
    std::uint64_t data_room = NO_MEMORY_LIMIT;     // RLIMIT_DATA less the data segment in use
    std::uint64_t least() const;
};

MemoryLimits read_memory_limits();

// The cgroup limits below the given roots (v2: memory.max less memory.current; v1:
// memory.limit_in_bytes less memory.usage_in_bytes), for the process's cgroup and every one above
// it that can be read; the least room. `proc_cgroup` is the text of /proc/self/cgroup.
std::uint64_t cgroup_memory_room(const std::string& proc_cgroup, const std::string& v2_root,
                                 const std::string& v1_root);

// The run's budget: half of the least limit, as a holding and the copy or encoding made from it
// usually stand side by side. Draws are counted across threads.
class MemoryBudget {
public:
    // The process's one budget. It is sized when first used, and again whenever
    // VURN_MEMORY_AVAILABLE has changed since (a process that runs many commands, like the tests,
    // then sees each setting).
    static MemoryBudget& run();

    // The bytes the limits allowed when the budget was sized (0 only when no limit could be read).
    std::uint64_t available();
    // The most the run may hold: half of `available`; NO_MEMORY_LIMIT when nothing could be read.
    std::uint64_t limit();
    // True, with the bytes counted, when they fit beside what is drawn already.
    bool try_draw(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);
    std::uint64_t drawn() const;

private:
    MemoryBudget() = default;
    void size_if_changed();

    mutable std::mutex mutex_;
    bool sized_ = false;
    bool override_set_ = false;
    std::string override_text_;
    std::uint64_t available_ = 0;
    std::uint64_t limit_ = NO_MEMORY_LIMIT;
    std::uint64_t drawn_ = 0;
};

// Bytes drawn from the run's budget and given back when the holding ends.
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
