// The counting allocator: every form of the global operator new and delete, over malloc and free,
// charging what each thread takes to one count in batches of a mebibyte, so the count costs one
// thread-local addition per allocation and an atomic one per batch (per allocation once the room
// left is narrower than the threads' batches). The check against the budget happens when a batch
// is reported, before the allocation that completes it is made, so a size read from a hostile
// file is refused before the system is asked for it. A refusal is a throw, so it is made only
// where a throw can be caught: never on a thread that is unwinding, nor in an UnrefusedStretch,
// nor (for a small block) while an earlier refusal is still being handled.
#include "platform/memory_tracker.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/memory_budget.hpp"

namespace vurn {

extern "C" {
int vurn_counting_allocator_linked = 1;
}

namespace {

constexpr std::int64_t BATCH = std::int64_t{1} << 20;
constexpr std::uint64_t NO_LIMIT = ~std::uint64_t{0};
// No system gives this much: a request past it (a size read from a hostile file) is refused
// before it is added to anything.
constexpr std::size_t LARGEST_REQUEST = std::size_t{1} << 56;
// What a thread's unreported part stands at before its first allocation or free, and again once
// its exit report is made: far outside every batch, so the next allocation or free takes the slow
// path, which arranges the thread's report at exit (or, once it has been made, reports at once).
constexpr std::uint64_t UNREGISTERED = std::uint64_t{1} << 62;
constexpr const char* REFUSAL_FORMAT = "%s%.*s requires more than %s of the %s available";
constexpr const char* SYSTEM_REFUSAL_FORMAT = "%s%.*s requires more memory than the system could give";

std::atomic<std::int64_t> charged{0};
std::atomic<std::uint64_t> charge_limit{NO_LIMIT};
std::atomic<std::uint64_t> limit_available{NO_LIMIT};
std::atomic<int> open_scopes{0};
// Refusals thrown and not yet destroyed (being unwound, handled, or kept to be reported).
std::atomic<int> live_refusals{0};
// How far a thread's unreported part may stray from 0 either way before it is reported. Near the
// limit it is 0 and every allocation is reported and checked, so room smaller than the threads'
// batches (a limit of 0 above all) lets nothing through that a single count would refuse.
std::atomic<std::uint64_t> batch{static_cast<std::uint64_t>(BATCH)};
// Threads that have allocated or freed and not yet made their exit report: each may hide up to
// one batch, so the room that must be counted exactly grows with them, whatever the core count.
std::atomic<std::uint64_t> counting_threads{0};

// A thread's unreported part, as a two's-complement difference (unsigned, so that adding a
// request never overflows into undefined behaviour).
thread_local std::uint64_t pending = UNREGISTERED;
thread_local bool exit_reported = false;
thread_local bool refused_here = false;
thread_local int unrefused_depth = 0;

// Every thread's unreported part is reported when the thread ends, whatever its sign and size.
struct ReportAtExit {
    ~ReportAtExit();
};

// This thread's unreported part, which is then 0 (or, once the thread's exit report is made,
// UNREGISTERED again, so that every later allocation or free of its last destructors is reported
// at once).
std::int64_t take_pending() noexcept {
    auto value = static_cast<std::int64_t>(pending);
    pending = 0;
    if (value > static_cast<std::int64_t>(UNREGISTERED / 2)) {
        value -= static_cast<std::int64_t>(UNREGISTERED);
        if (exit_reported) {
            pending = UNREGISTERED;
        } else {
            counting_threads.fetch_add(1, std::memory_order_relaxed);
            static thread_local ReportAtExit report_at_exit;
            static_cast<void>(report_at_exit);
        }
    }
    return value;
}

ReportAtExit::~ReportAtExit() {
    const std::int64_t value = take_pending();
    exit_reported = true;
    pending = UNREGISTERED;
    charged.fetch_add(value, std::memory_order_relaxed);
    counting_threads.fetch_sub(1, std::memory_order_relaxed);
}

// Batches while the room is wide; every allocation reported once it is narrower than what the
// threads' batches could hide.
void steer_batch(std::int64_t total) noexcept {
    const std::uint64_t limit = charge_limit.load(std::memory_order_relaxed);
    const std::uint64_t used = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    const std::uint64_t hidden = (counting_threads.load(std::memory_order_relaxed) + 1) * static_cast<std::uint64_t>(BATCH);
    const bool near = limit != NO_LIMIT && used + hidden > limit;
    const std::uint64_t wanted = near ? 0 : static_cast<std::uint64_t>(BATCH);
    if (batch.load(std::memory_order_relaxed) != wanted) batch.store(wanted, std::memory_order_relaxed);
}

// True while this thread cannot take a refusal of `bytes`: it is unwinding (a throw from a
// destructor then ends the run in std::terminate), or it is in a stretch that must not fail; or,
// for a small block, a refusal is still alive and the run is on its way out.
bool refusal_would_terminate(std::size_t bytes) noexcept {
    if (unrefused_depth > 0 || std::uncaught_exceptions() > 0) return true;
    return bytes < static_cast<std::size_t>(BATCH) && live_refusals.load(std::memory_order_relaxed) > 0;
}

// The slow path of an allocation of `bytes`, already added to this thread's part: reports the
// part and checks the total.
bool report_charge(std::size_t bytes) noexcept {
    const bool oversized = bytes > LARGEST_REQUEST;
    if (oversized) pending -= bytes;
    const std::int64_t part = take_pending();
    const std::int64_t total = charged.fetch_add(part, std::memory_order_relaxed) + part;
    steer_batch(total);
    if (oversized) return false;
    if (open_scopes.load(std::memory_order_relaxed) == 0 || total <= 0) return true;
    if (static_cast<std::uint64_t>(total) <= charge_limit.load(std::memory_order_relaxed)) return true;
    if (refusal_would_terminate(bytes)) return true;
    charged.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    return false;
}

void report_release() noexcept {
    const std::int64_t part = take_pending();
    steer_batch(charged.fetch_add(part, std::memory_order_relaxed) + part);
}

bool within_batch(std::uint64_t part) noexcept {
    const std::uint64_t b = batch.load(std::memory_order_relaxed);
    return part + b < 2 * b;
}

// The open scopes, innermost last. A scope holds its own name; the stack holds pointers to them,
// so opening one allocates nothing under the lock.
constexpr int MAX_SCOPES = 32;
std::mutex scope_mutex;
const std::string* scopes[MAX_SCOPES] = {};
int scope_count = 0;
char unwound_scope[256] = {};

void copy_scope(char* out, std::size_t capacity, std::string_view text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The shift of the largest unit that shows `bytes` to at least two digits (MiB, KiB or bytes).
unsigned figure_shift(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{16} << 20)) return 20;
    if (bytes >= (std::uint64_t{16} << 10)) return 10;
    return 0;
}

void format_figure(char* out, std::size_t capacity, std::uint64_t bytes, unsigned shift) {
    const std::uint64_t value = bytes >> shift;
    const char* unit = shift == 20 ? "MiB" : shift == 10 ? "KiB" : value == 1 ? "byte" : "bytes";
    std::snprintf(out, capacity, "%llu %s", static_cast<unsigned long long>(value), unit);
}

// The refusal line into `out`, allocating nothing (it is built where an allocation was refused).
void format_refusal(char* out, std::size_t capacity, std::string_view what, std::uint64_t limit,
                    std::uint64_t available) {
    const int shown = static_cast<int>(std::min<std::size_t>(what.size(), 240));
    if (limit == NO_LIMIT || available == NO_LIMIT) {
        std::snprintf(out, capacity, SYSTEM_REFUSAL_FORMAT, MSG_NOT_ENOUGH_MEMORY.data(), shown, what.data());
        return;
    }
    char limit_text[32];
    char available_text[32];
    // Both in the unit of the smaller, so the two read side by side.
    const unsigned shift = figure_shift(std::min(limit, available));
    format_figure(limit_text, sizeof limit_text, limit, shift);
    format_figure(available_text, sizeof available_text, available, shift);
    std::snprintf(out, capacity, REFUSAL_FORMAT, MSG_NOT_ENOUGH_MEMORY.data(), shown, what.data(), limit_text,
                  available_text);
}

// The innermost open scope's name, else the one a failure last unwound through.
void current_scope(char* out, std::size_t capacity) {
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (scope_count > 0) {
        copy_scope(out, capacity, *scopes[scope_count - 1]);
    } else if (unwound_scope[0] != '\0') {
        copy_scope(out, capacity, unwound_scope);
    } else {
        copy_scope(out, capacity, RUNNING_THIS_COMMAND);
    }
}

[[noreturn]] void throw_refusal() {
    refused_here = true;
    char what[256];
    current_scope(what, sizeof what);
    throw MemoryLimitExceeded(what, charge_limit.load(std::memory_order_relaxed),
                              limit_available.load(std::memory_order_relaxed));
}

// True when `bytes` more fit: one addition while this thread's part stays within its batch.
bool charge(std::size_t bytes) noexcept {
    pending += bytes;
    if (within_batch(pending)) return true;
    return report_charge(bytes);
}

void uncharge(std::size_t bytes) noexcept {
    pending -= bytes;
    if (within_batch(pending)) return;
    report_release();
}

// What malloc really set aside beyond what was asked is counted too, without a check: it is
// small, and the check has been made for the allocation.
void count_slack(void* block, std::size_t asked) noexcept {
    const std::size_t usable = ::malloc_usable_size(block);
    if (usable > asked) pending += usable - asked;
}

// The block, or null when the budget or the system refuses it; a refusal leaves nothing behind.
void* try_allocate(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    if (!charge(bytes)) return nullptr;
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        uncharge(bytes);
        return nullptr;
    }
    count_slack(block, bytes);
    return block;
}

void* try_allocate_aligned(std::size_t bytes, std::align_val_t alignment) noexcept {
    if (bytes == 0) bytes = 1;
    if (!charge(bytes)) return nullptr;
    void* block = nullptr;
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (::posix_memalign(&block, align, bytes) != 0) {
        uncharge(bytes);
        return nullptr;
    }
    count_slack(block, bytes);
    return block;
}

void* allocate(std::size_t bytes) {
    void* block = try_allocate(bytes);
    if (block == nullptr) throw_refusal();
    return block;
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
    void* block = try_allocate_aligned(bytes, alignment);
    if (block == nullptr) throw_refusal();
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    uncharge(::malloc_usable_size(block));
    std::free(block);
}

}  // namespace

std::string memory_figure(std::uint64_t bytes) {
    char text[32];
    format_figure(text, sizeof text, bytes, figure_shift(bytes));
    return text;
}

std::string not_enough_memory_text(std::string_view what, std::uint64_t limit, std::uint64_t available) {
    // The figures and the fixed words fit in 160 bytes; the name is taken whole.
    std::string text(MSG_NOT_ENOUGH_MEMORY);
    text.append(what);
    char tail[160];
    format_refusal(tail, sizeof tail, "", limit, available);
    text.append(tail + MSG_NOT_ENOUGH_MEMORY.size());
    return text;
}

MemoryLimitExceeded::MemoryLimitExceeded(std::string_view what, std::uint64_t limit, std::uint64_t available) noexcept {
    format_refusal(text_, sizeof text_, what, limit, available);
    live_refusals.fetch_add(1, std::memory_order_relaxed);
}

MemoryLimitExceeded::MemoryLimitExceeded(const MemoryLimitExceeded& other) noexcept : std::bad_alloc(other) {
    std::memcpy(text_, other.text_, sizeof text_);
    live_refusals.fetch_add(1, std::memory_order_relaxed);
}

MemoryLimitExceeded& MemoryLimitExceeded::operator=(const MemoryLimitExceeded& other) noexcept {
    std::memcpy(text_, other.text_, sizeof text_);
    return *this;
}

MemoryLimitExceeded::~MemoryLimitExceeded() { live_refusals.fetch_sub(1, std::memory_order_relaxed); }

void refuse_memory() { throw_refusal(); }

MemoryScope::MemoryScope(std::string what) : what_(std::move(what)) {
    // The limit the allocator holds the scope to is the budget's of this moment (a process that
    // runs many commands, like the tests, may have changed VURN_MEMORY_AVAILABLE since).
    static_cast<void>(MemoryBudget::run().limit());
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (scope_count == 0) unwound_scope[0] = '\0';
    if (scope_count < MAX_SCOPES) {
        depth_ = scope_count;
        scopes[scope_count++] = &what_;
    }
    open_scopes.fetch_add(1, std::memory_order_relaxed);
}

MemoryScope::~MemoryScope() {
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (std::uncaught_exceptions() > 0 && unwound_scope[0] == '\0') copy_scope(unwound_scope, sizeof unwound_scope, what_);
    // Scopes of several threads may close out of order: take this one out wherever it stands.
    for (int i = scope_count - 1; depth_ >= 0 && i >= 0; --i) {
        if (scopes[i] != &what_) continue;
        for (int j = i; j + 1 < scope_count; ++j) scopes[j] = scopes[j + 1];
        --scope_count;
        break;
    }
    open_scopes.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t memory_charged() {
    auto part = static_cast<std::int64_t>(pending);
    if (part > static_cast<std::int64_t>(UNREGISTERED / 2)) part -= static_cast<std::int64_t>(UNREGISTERED);
    const std::int64_t total = charged.load(std::memory_order_relaxed) + part;
    return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

void report_memory_counted_here() noexcept {
    if (pending != 0 && pending != UNREGISTERED) report_release();
}

void set_memory_charge_limit(std::uint64_t limit, std::uint64_t available) {
    limit_available.store(available, std::memory_order_relaxed);
    charge_limit.store(limit, std::memory_order_relaxed);
    steer_batch(charged.load(std::memory_order_relaxed));
}

std::string last_memory_scope() {
    char what[256];
    current_scope(what, sizeof what);
    return what;
}

bool try_charge_memory(std::size_t bytes) noexcept {
    refused_here = !charge(bytes);
    return !refused_here;
}

void give_back_memory(std::size_t bytes) noexcept { uncharge(bytes); }

void* counted_malloc(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    refused_here = !charge(bytes);
    if (refused_here) return nullptr;
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        uncharge(bytes);
        refused_here = true;
        return nullptr;
    }
    count_slack(block, bytes);
    return block;
}

void counted_free(void* block) noexcept { release(block); }

bool memory_refused_here() noexcept { return refused_here; }

UnrefusedStretch::UnrefusedStretch() noexcept { ++unrefused_depth; }
UnrefusedStretch::~UnrefusedStretch() { --unrefused_depth; }

}  // namespace vurn

// Every replaceable form of the global allocation functions: plain, array, nothrow, aligned and
// sized. A sized delete is counted by what malloc set aside, as its new was, not by the size the
// caller passes.
void* operator new(std::size_t bytes) { return vurn::allocate(bytes); }
void* operator new[](std::size_t bytes) { return vurn::allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return vurn::try_allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return vurn::try_allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) { return vurn::allocate_aligned(bytes, alignment); }
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return vurn::allocate_aligned(bytes, alignment); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vurn::try_allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vurn::try_allocate_aligned(bytes, alignment);
}

void operator delete(void* block) noexcept { vurn::release(block); }
void operator delete[](void* block) noexcept { vurn::release(block); }
void operator delete(void* block, std::size_t) noexcept { vurn::release(block); }
void operator delete[](void* block, std::size_t) noexcept { vurn::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { vurn::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { vurn::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { vurn::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { vurn::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { vurn::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { vurn::release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { vurn::release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { vurn::release(block); }
