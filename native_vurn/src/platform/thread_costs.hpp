// What a thread costs a run beyond the blocks the counting allocator sees: the stack pages it
// touches, the kernel's record of it, the small blocks malloc keeps for it, and under an
// address-space limit the whole stack it reserves. Every thread the program starts is charged
// this to the run's budget before it starts, so a run starts no more threads than its budget
// holds, and the allocator and thread library are set up so that these costs stay that small.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurn {

struct MemoryLimits;

// The stack a thread reserves under an address-space limit: many times what the deepest user
// touches (the restore's workers touch under 16 KiB; the manifest reader's nesting is bounded).
inline constexpr std::uint64_t TIGHT_THREAD_STACK = std::uint64_t{1} << 20;
// The pages a thread costs without one: touched stack, kernel stack and records, and malloc's
// per-thread cache of small freed blocks.
inline constexpr std::uint64_t THREAD_COST = std::uint64_t{256} << 10;
// The threads' own costs take at most this share of the budget, the rest is for the work (the
// pool's threads stay, and stay charged, for the rest of the run).
inline constexpr std::uint64_t THREAD_SHARE = 8;

// Sets malloc and the thread library up for the limits the budget is sized from: arenas no more
// than the cores, freed memory given back past a threshold sized so that every arena's leftover
// fits inside the budget's margin, and small stacks under an address-space limit. Called by the
// budget's sizing, before a command starts a thread.
void fit_threads_to_limits(const MemoryLimits& limits);

// One thread's cost now (its reserved stack included under an address-space limit).
std::uint64_t thread_cost();
// Charges one thread's cost to the budget and returns it; 0, with nothing charged, when the
// budget or the threads' share of it holds no more. What was charged is given back once the
// thread has ended.
std::uint64_t try_charge_thread() noexcept;
void give_back_thread(std::uint64_t cost) noexcept;

// How many of `wanted` workers (at least 1) the budget's room holds when each also keeps
// `worker_bytes` of its own (a decode buffer kept from task to task): half the room goes to the
// workers, the other half to what they share. `reserved` bytes of the room are left out first,
// for what the work will take beside what is held now.
std::size_t workers_the_budget_holds(std::size_t wanted, std::uint64_t worker_bytes, std::uint64_t reserved = 0);

}  // namespace vurn
