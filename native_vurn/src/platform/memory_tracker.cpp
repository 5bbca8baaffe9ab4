// The counting allocator: every form of the global operator new and delete, over malloc and free,
// charging what each thread takes to one count in batches of a mebibyte, so the count costs one
// thread-local addition per allocation and an atomic one per batch. The check against the budget
// happens when a batch is reported, before the allocation that completes it is made, so a size
// read from a hostile file is refused before the system is asked for it.
#include "platform/memory_tracker.hpp"

#include <malloc.h>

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
constexpr const char* REFUSAL_FORMAT = "%s%.*s requires more than %s of the %s available";
constexpr const char* SYSTEM_REFUSAL_FORMAT = "%s%.*s requires more memory than the system could give";

std::atomic<std::int64_t> charged{0};
std::atomic<std::uint64_t> charge_limit{NO_LIMIT};
std::atomic<std::uint64_t> limit_available{NO_LIMIT};
std::atomic<int> open_scopes{0};
// Set by the first refusal of a run: the run is ending, and the cleanup on its way out (names of
// files to remove, error texts) must not be refused in a destructor, where a throw terminates.
// Only an allocation of a batch or more is still refused, which is what work that carries on
// after catching a failure would take.
std::atomic<bool> run_refused{false};

thread_local std::int64_t pending = 0;
thread_local bool refused_here = false;

// A thread's unreported batch is reported when the thread ends, so threads that come and go do
// not leave the count drifting.
struct ReportAtExit {
    ~ReportAtExit() {
        charged.fetch_add(pending, std::memory_order_relaxed);
        pending = 0;
    }
};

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

void format_figure(char* out, std::size_t capacity, std::uint64_t bytes) {
    constexpr std::uint64_t KIB = 1024;
    constexpr std::uint64_t MIB = KIB * KIB;
    const auto print = [&](std::uint64_t value, const char* unit) {
        std::snprintf(out, capacity, "%llu %s", static_cast<unsigned long long>(value), unit);
    };
    if (bytes >= 16 * MIB) {
        print(bytes / MIB, "MiB");
    } else if (bytes >= 16 * KIB) {
        print(bytes / KIB, "KiB");
    } else {
        print(bytes, bytes == 1 ? "byte" : "bytes");
    }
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
    format_figure(limit_text, sizeof limit_text, limit);
    format_figure(available_text, sizeof available_text, available);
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
    run_refused.store(true, std::memory_order_relaxed);
    char what[256];
    current_scope(what, sizeof what);
    throw MemoryLimitExceeded(what, charge_limit.load(std::memory_order_relaxed),
                              limit_available.load(std::memory_order_relaxed));
}

// True when `bytes` more fit: reports this thread's batch once it is full and checks the total.
bool charge(std::size_t bytes) noexcept {
    pending += static_cast<std::int64_t>(bytes);
    if (pending < BATCH) return true;
    static thread_local ReportAtExit report_at_exit;
    static_cast<void>(report_at_exit);
    const std::int64_t batch = pending;
    pending = 0;
    const std::int64_t total = charged.fetch_add(batch, std::memory_order_relaxed) + batch;
    if (open_scopes.load(std::memory_order_relaxed) == 0 || total <= 0) return true;
    if (static_cast<std::uint64_t>(total) <= charge_limit.load(std::memory_order_relaxed)) return true;
    if (run_refused.load(std::memory_order_relaxed) && static_cast<std::int64_t>(bytes) < BATCH) return true;
    charged.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    return false;
}

void uncharge(std::size_t bytes) noexcept {
    pending -= static_cast<std::int64_t>(bytes);
    if (pending > -BATCH) return;
    charged.fetch_add(pending, std::memory_order_relaxed);
    pending = 0;
}

// What malloc really set aside beyond what was asked is counted too, without a check: it is
// small, and the check has been made for the allocation.
void count_slack(void* block, std::size_t asked) noexcept {
    const std::size_t usable = ::malloc_usable_size(block);
    if (usable > asked) pending += static_cast<std::int64_t>(usable - asked);
}

void* allocate(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (!charge(bytes)) throw_refusal();
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        uncharge(bytes);
        throw_refusal();
    }
    count_slack(block, bytes);
    return block;
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
    if (bytes == 0) bytes = 1;
    if (!charge(bytes)) throw_refusal();
    void* block = nullptr;
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (::posix_memalign(&block, align, bytes) != 0) {
        uncharge(bytes);
        throw_refusal();
    }
    count_slack(block, bytes);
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
    format_figure(text, sizeof text, bytes);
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
}

void refuse_memory() { throw_refusal(); }

MemoryScope::MemoryScope(std::string what) : what_(std::move(what)) {
    // The limit the allocator holds the scope to is the budget's of this moment (a process that
    // runs many commands, like the tests, may have changed VURN_MEMORY_AVAILABLE since).
    static_cast<void>(MemoryBudget::run().limit());
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (scope_count == 0) {
        unwound_scope[0] = '\0';
        run_refused.store(false, std::memory_order_relaxed);
    }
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
    const std::int64_t total = charged.load(std::memory_order_relaxed) + pending;
    return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

void set_memory_charge_limit(std::uint64_t limit, std::uint64_t available) {
    limit_available.store(available, std::memory_order_relaxed);
    charge_limit.store(limit, std::memory_order_relaxed);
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

}  // namespace vurn

// Every replaceable form of the global allocation functions: plain, array, nothrow, aligned and
// sized. A sized delete is counted by what malloc set aside, as its new was, not by the size the
// caller passes.
void* operator new(std::size_t bytes) { return vurn::allocate(bytes); }
void* operator new[](std::size_t bytes) { return vurn::allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return vurn::allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return vurn::allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t bytes, std::align_val_t alignment) { return vurn::allocate_aligned(bytes, alignment); }
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return vurn::allocate_aligned(bytes, alignment); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return vurn::allocate_aligned(bytes, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return vurn::allocate_aligned(bytes, alignment);
    } catch (...) {
        return nullptr;
    }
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
