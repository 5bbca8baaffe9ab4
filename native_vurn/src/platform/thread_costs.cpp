// Charging each thread's cost to the run's budget, and setting malloc and the thread library up
// so that the cost stays what is charged.
#include "platform/thread_costs.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/hardware.hpp"
#include "platform/memory_budget.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {
namespace {

// malloc's own bounds on the threshold past which a freed block goes back to the system.
constexpr std::uint64_t LEAST_GIVE_BACK = std::uint64_t{128} << 10;
constexpr std::uint64_t MOST_GIVE_BACK = std::uint64_t{32} << 20;

std::atomic<std::uint64_t> reserved_stack{0};  // set under an address-space limit
std::atomic<std::uint64_t> threads_charged{0};

}  // namespace

void fit_threads_to_limits(const MemoryLimits& limits) {
    const bool address_limited = limits.address_room != NO_MEMORY_LIMIT;
    if (address_limited) {
        // Each arena past the first reserves 64 MiB of address space, each default stack 8 MiB:
        // under such a limit the threads share one arena and take stacks of what they use.
        static const bool small_stacks = [] {
            static_cast<void>(::mallopt(M_ARENA_MAX, 1));
            pthread_attr_t attributes;
            if (::pthread_getattr_default_np(&attributes) != 0) return false;
            const bool set = ::pthread_attr_setstacksize(&attributes, TIGHT_THREAD_STACK) == 0 &&
                             ::pthread_setattr_default_np(&attributes) == 0;
            ::pthread_attr_destroy(&attributes);
            return set;
        }();
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        reserved_stack.store(small_stacks ? TIGHT_THREAD_STACK + page : std::uint64_t{8} << 20);
    }
    // More arenas than cores only keep more freed memory. What each keeps of freed blocks (the
    // top of its heap below the trim threshold, blocks below the mapping threshold) is sized so
    // that all of them together fit in half the budget's margin; fixing the thresholds also stops
    // malloc from raising them to the largest block ever freed.
    const std::uint64_t arenas = address_limited ? 1 : usable_cpu_count();
    static_cast<void>(::mallopt(M_ARENA_MAX, static_cast<int>(arenas)));
    const std::uint64_t least = limits.least();
    const std::uint64_t kept = least == NO_MEMORY_LIMIT ? MOST_GIVE_BACK : least / MEMORY_MARGIN_SHARE / 2 / arenas;
    const auto threshold = static_cast<int>(std::clamp(kept, LEAST_GIVE_BACK, MOST_GIVE_BACK));
    static_cast<void>(::mallopt(M_MMAP_THRESHOLD, threshold));
    static_cast<void>(::mallopt(M_TRIM_THRESHOLD, threshold));
}

std::uint64_t thread_cost() { return THREAD_COST + reserved_stack.load(); }

std::uint64_t try_charge_thread() noexcept {
    std::uint64_t limit = NO_MEMORY_LIMIT;
    try {
        limit = MemoryBudget::run().limit();
    } catch (...) {
        return 0;  // a setting that is not a size: the run is failing already
    }
    const std::uint64_t cost = thread_cost();
    std::uint64_t charged = threads_charged.load();
    do {
        if (limit != NO_MEMORY_LIMIT && charged + cost > limit / THREAD_SHARE) return 0;
    } while (!threads_charged.compare_exchange_weak(charged, charged + cost));
    if (!try_charge_memory(cost)) {
        threads_charged.fetch_sub(cost);
        return 0;
    }
    return cost;
}

void give_back_thread(std::uint64_t cost) noexcept {
    if (cost == 0) return;
    give_back_memory(cost);
    threads_charged.fetch_sub(cost);
}

std::size_t workers_the_budget_holds(std::size_t wanted, std::uint64_t worker_bytes, std::uint64_t reserved) {
    if (wanted <= 1) return 1;
    const std::uint64_t limit = MemoryBudget::run().limit();
    if (limit == NO_MEMORY_LIMIT) return wanted;
    const std::uint64_t held = memory_charged();
    const std::uint64_t room = limit > held ? limit - held : 0;
    if (room <= reserved) return 1;
    const std::uint64_t each = worker_bytes + thread_cost();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>((room - reserved) / 2 / each, 1, wanted));
}

}  // namespace vurn
