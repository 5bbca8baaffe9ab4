// Memory counted where it is taken. The program's global operator new and delete (memory_tracker.cpp)
// charge every allocation of every thread to one count, in thread-local batches, and a run that
// would pass its budget ends with one "not enough memory: <what> ..." line naming the innermost
// scope that was running, instead of std::bad_alloc, the kernel's killer or a caller that forgot
// to draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace vurn {

inline constexpr std::string_view MSG_NOT_ENOUGH_MEMORY = "not enough memory: ";
// What was running when no narrower scope says more.
inline constexpr std::string_view RUNNING_THIS_COMMAND = "running this command";

// "not enough memory: <what> requires more than <limit> of the <available> available", both
// figures in one unit: the largest that shows the smaller to at least 16 (MiB, KiB or bytes).
std::string not_enough_memory_text(std::string_view what, std::uint64_t limit, std::uint64_t available);
// The same figure as the refusal prints it ("224 MiB", "96 KiB", "512 bytes").
std::string memory_figure(std::uint64_t bytes);

// The refusal of an allocation past the run's budget (or one the system could not give): a
// std::bad_alloc, which every C++ caller already handles, whose text is the refusal line.
// While one is alive (thrown, being handled, or kept to be reported) the run is on its way out:
// blocks under a mebibyte are not refused, so the cleanup a handler runs (a destructor that builds
// a name) cannot be refused into std::terminate; larger requests still are.
class MemoryLimitExceeded : public std::bad_alloc {
public:
    MemoryLimitExceeded(std::string_view what, std::uint64_t limit, std::uint64_t available) noexcept;
    MemoryLimitExceeded(const MemoryLimitExceeded& other) noexcept;
    MemoryLimitExceeded& operator=(const MemoryLimitExceeded& other) noexcept;
    ~MemoryLimitExceeded() override;
    const char* what() const noexcept override { return text_; }

private:
    char text_[384];
};

// Ends the run with the refusal naming the innermost open scope (a thread that could not start, a
// mapping or an allocation outside operator new that the system refused).
[[noreturn]] void refuse_memory();

// A named stretch of a run. While any is open, an allocation that would take the count past the
// budget is refused (a nothrow form answers null and leaves nothing behind); the innermost scope
// names what was running. Scopes are the run's, not a
// thread's: the workers a command starts see the scope that command opened.
class MemoryScope {
public:
    explicit MemoryScope(std::string what);
    MemoryScope(const MemoryScope&) = delete;
    MemoryScope& operator=(const MemoryScope&) = delete;
    ~MemoryScope();

private:
    std::string what_;
    int depth_ = -1;
};

// What the allocator has counted as held (bytes, across threads; each thread may still hold up
// to one batch it has not reported).
std::uint64_t memory_charged();
// Reports this thread's unreported part of the count (a worker about to wait for its next task).
void report_memory_counted_here() noexcept;
// The limit the allocator holds the run to while a scope is open; set by the budget's sizing.
void set_memory_charge_limit(std::uint64_t limit, std::uint64_t available);
// The scope that ended the last run past its budget, or the innermost scope a failure unwound
// through; empty when none.
std::string last_memory_scope();

// Memory taken outside operator new (anonymous mappings, the compression library's blocks) is
// counted by the same rules: charge before taking (false, with nothing counted, when refused) and
// give back after releasing.
bool try_charge_memory(std::size_t bytes) noexcept;
void give_back_memory(std::size_t bytes) noexcept;
// malloc and free, counted; null when refused (for C libraries that expect it).
void* counted_malloc(std::size_t bytes) noexcept;
void counted_free(void* block) noexcept;
// True when the last counted allocation of this thread was refused by the budget (a C library
// that saw null then reports its own error, which the caller replaces with the refusal).
bool memory_refused_here() noexcept;

// A stretch of one thread that must not fail: cleanup in a noexcept function or in a destructor
// that runs on an ordinary exit, a callback from a C library. Its allocations are counted but
// never refused (a refusal there would end the run in std::terminate); the next one outside it is
// refused if the count is still past the budget. A thread that is unwinding is treated so
// without one.
class UnrefusedStretch {
public:
    UnrefusedStretch() noexcept;
    ~UnrefusedStretch();
    UnrefusedStretch(const UnrefusedStretch&) = delete;
    UnrefusedStretch& operator=(const UnrefusedStretch&) = delete;
};

// The symbol that pulls the counting allocator's unit into every program linked with the
// platform library (operator new alone would not be taken from a static library).
extern "C" int vurn_counting_allocator_linked;

}  // namespace vurn
