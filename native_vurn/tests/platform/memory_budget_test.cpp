// The run's memory budget: the cgroup limits it is sized from, read from a tree laid out as the
// kernel lays out its cgroup file systems, and the budget's counting of draws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/memory_budget.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/thread_costs.hpp"
#include "platform/thread_pool.hpp"
#include "platform/folder_handles.hpp"
#include "platform/written_pages.hpp"
#include "platform/process_info.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// The text an action fails with (the budget's refusal is a std::bad_alloc, a bad setting a
// VurnError), or "no failure".
std::string refusal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "no failure";
}

// VURN_MEMORY_AVAILABLE set for one test, and unset after it.
struct ScopedAvailable {
    explicit ScopedAvailable(const std::string& text) { ::setenv("VURN_MEMORY_AVAILABLE", text.c_str(), 1); }
    ScopedAvailable(const ScopedAvailable&) = delete;
    ScopedAvailable& operator=(const ScopedAvailable&) = delete;
    ~ScopedAvailable() { ::unsetenv("VURN_MEMORY_AVAILABLE"); }
};

class CgroupTree {
public:
    CgroupTree() {
        std::string pattern = (fs::temp_directory_path() / "vurn-cgroup-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~CgroupTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    CgroupTree(const CgroupTree&) = delete;
    CgroupTree& operator=(const CgroupTree&) = delete;

    void put(const std::string& relative, const std::string& text) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

private:
    fs::path root_;
};

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

TEST(MemoryBudget, CgroupRoomIsTheLeastLimitLessUsageAlongThePath) {
    CgroupTree tree;
    // v2: the process's group allows 512 MiB and uses 100; its parent allows 256 and uses 200.
    tree.put("v2/a/b/memory.max", std::to_string(512 * MIB));
    tree.put("v2/a/b/memory.current", std::to_string(100 * MIB));
    tree.put("v2/a/memory.max", std::to_string(256 * MIB));
    tree.put("v2/a/memory.current", std::to_string(200 * MIB));
    tree.put("v2/memory.max", "max");
    // v1: the limit the kernel reports for "none", and one of 1 GiB with 1000 MiB used.
    tree.put("v1/x/memory.limit_in_bytes", "9223372036854771712");
    tree.put("v1/x/memory.usage_in_bytes", std::to_string(10 * MIB));
    tree.put("v1/y/memory.limit_in_bytes", std::to_string(1024 * MIB));
    tree.put("v1/y/memory.usage_in_bytes", std::to_string(1000 * MIB));
    tree.put("v1/memory.limit_in_bytes", "9223372036854771712");
    struct Case {
        const char* name;
        std::string proc_cgroup;
        std::uint64_t room;
    };
    const Case cases[] = {
        {"v2, the parent is the tighter", "0::/a/b\n", 56 * MIB},
        {"v2, a group below the mount's root walks up to it", "0::/elsewhere/c\n", NO_MEMORY_LIMIT},
        {"v1, no limit", "4:memory:/x\n0::/\n", NO_MEMORY_LIMIT},
        {"v1, among other controllers", "4:cpu,memory:/y\n", 24 * MIB},
        {"v1 and v2 together: the least", "4:memory:/y\n0::/a/b\n", 24 * MIB},
        {"v2, the parent alone", "0::/a\n", 56 * MIB},
        {"other controllers only", "3:cpuset:/a\n", NO_MEMORY_LIMIT},
        {"lines of no known shape", "garbage\n\n", NO_MEMORY_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_memory_room(c.proc_cgroup, tree.at("v2"), tree.at("v1")), c.room);
    }
    tree.put("v2/full/memory.max", std::to_string(64 * MIB));
    tree.put("v2/full/memory.current", std::to_string(65 * MIB));
    EXPECT_EQ(cgroup_memory_room("0::/full\n", tree.at("v2"), tree.at("v1")), 0u);
}

// The budget is the available memory less an eighth; a draw only asks whether a holding fits
// beside what the allocator counts as held, and holds nothing itself.
TEST(MemoryBudget, IsMostOfTheAvailableMemoryAndDrawsAskWhatFitsBesideTheHeap) {
    const ScopedAvailable setting(std::to_string(64 * MIB));
    MemoryBudget& budget = MemoryBudget::run();
    EXPECT_LE(budget.available(), 64 * MIB);  // a tighter limit of the process may stand below it
    EXPECT_EQ(available_memory_bytes(), budget.available());
    EXPECT_EQ(budget.limit(), budget.available() - budget.available() / 8);
    const std::uint64_t room = budget.limit() - memory_charged();
    MemoryDraw draw;
    EXPECT_TRUE(draw.try_grow(room / 2));
    EXPECT_TRUE(draw.try_grow(room / 2));  // a draw holds nothing: the allocator counts
    EXPECT_FALSE(draw.try_grow(room + 2 * MIB));
    {
        // A holding taken counts against what fits next.
        const std::vector<std::uint8_t> held(static_cast<std::size_t>(room / 2 + 2 * MIB), 1);
        EXPECT_FALSE(MemoryBudget::run().fits(room / 2));
    }
    EXPECT_TRUE(MemoryBudget::run().fits(room / 2));
}

// A limit that reads 0 leaves no room, as a setting of 0 does; a setting is a byte count, with or
// without a binary unit, and anything else is named as the user's mistake.
TEST(MemoryBudget, ReadsTheSettingAsAByteCountAndZeroAsNoRoom) {
    {
        const ScopedAvailable setting("0");
        EXPECT_EQ(MemoryBudget::run().available(), 0u);
        EXPECT_EQ(MemoryBudget::run().limit(), 0u);
        EXPECT_FALSE(MemoryBudget::run().fits(1));
    }
    const struct {
        const char* text;
        std::uint64_t bytes;
    } sizes[] = {{"268435456", 268435456}, {"256MiB", 256 * MIB}, {"256M", 256 * MIB}, {"1GiB", 1024 * MIB},
                 {"64 KiB", 64 * 1024},    {"7B", 7}};
    for (const auto& size : sizes) EXPECT_EQ(parse_memory_figure(size.text), size.bytes) << size.text;
    for (const char* text : {"-1", "", "abc", "1.5GiB", "256 MB", "12x", "99999999999999999999", "17179869184TiB"}) {
        EXPECT_EQ(refusal_of([&] { parse_memory_figure(text); }),
                  std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + text)
            << text;
        EXPECT_EQ(exit_code_for_error(std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + text), 1);
    }
}

// Small figures keep a unit that does not round them to nothing.
TEST(MemoryBudget, RefusalShowsEachFigureInAUnitThatIsNotZero) {
    EXPECT_EQ(not_enough_memory_text("reading x", 224 * MIB, 256 * MIB),
              "not enough memory: reading x requires more than 224 MiB of the 256 MiB available");
    EXPECT_EQ(not_enough_memory_text("reading x", 87500, 100000),
              "not enough memory: reading x requires more than 85 KiB of the 97 KiB available");
    EXPECT_EQ(not_enough_memory_text("reading x", 0, 0),
              "not enough memory: reading x requires more than 0 bytes of the 0 bytes available");
    // Two figures either side of a unit's edge read in the unit of the smaller.
    EXPECT_EQ(not_enough_memory_text("reading x", 14 * MIB, 16 * MIB),
              "not enough memory: reading x requires more than 14336 KiB of the 16384 KiB available");
    EXPECT_EQ(memory_figure(15 * MIB), "15360 KiB");
    EXPECT_EQ(exit_code_for_error(not_enough_memory_text("reading x", 0, 0)), 1);
}

// The allocator of this very program counts: a block taken shows in the count and goes when
// freed, and inside a scope a block past the budget is refused with the line naming the scope,
// while outside every scope nothing is refused (a test's own holdings are not a run's).
TEST(MemoryTracker, CountsEveryAllocationAndRefusesPastTheBudgetInsideAScope) {
    const ScopedAvailable setting(std::to_string(512 * MIB));
    const std::uint64_t limit = MemoryBudget::run().limit();
    const std::uint64_t before = memory_charged();
    {
        const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[64 * MIB]);
        EXPECT_GE(memory_charged(), before + 63 * MIB);
    }
    EXPECT_LT(memory_charged(), before + MIB + MIB / 2);

    const auto take = [&] { std::vector<std::uint8_t> block(static_cast<std::size_t>(limit)); };
    EXPECT_NO_THROW(take());
    {
        const MemoryScope outer{"packing the test folder"};
        {
            const MemoryScope inner{"reading the test input"};
            EXPECT_EQ(refusal_of(take), not_enough_memory_text("reading the test input", limit, 512 * MIB));
        }
        struct alignas(64) Line {
            char bytes[64];
        };
        const auto aligned = [&] { std::make_unique<Line[]>(static_cast<std::size_t>(limit) / 64 + 1); };
        EXPECT_EQ(refusal_of(aligned), not_enough_memory_text("packing the test folder", limit, 512 * MIB));
        // A nothrow form answers null.
        EXPECT_EQ(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(limit)], nullptr);
    }
    EXPECT_LT(memory_charged(), before + MIB + MIB / 2);
    EXPECT_NO_THROW(take());
}

// Blocks of 1 KiB taken inside a scope until one is refused: the bytes that went through, or
// `most` when none was refused by then. The list of blocks is made before, so it takes nothing.
std::uint64_t small_blocks_until_refused(std::uint64_t most) {
    constexpr std::size_t BLOCK = 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(static_cast<std::size_t>(most / BLOCK) + 1);
    std::uint64_t taken = 0;
    try {
        while (taken < most) {
            blocks.emplace_back(new char[BLOCK]);
            taken += BLOCK;
        }
    } catch (const std::bad_alloc&) {
    }
    return taken;
}

// Regression: one refused nothrow request (std::stable_sort asks for its buffer that way), or one
// refusal that was caught, left only requests of 1 MiB or more refused for the rest of the scope,
// so small blocks went through far past the budget. A refusal its caller handles now leaves the
// budget as it was.
TEST(MemoryTracker, ARefusalItsCallerHandlesLeavesTheBudgetAsItWas) {
    const ScopedAvailable setting(std::to_string(memory_charged() + 40 * MIB));
    const std::uint64_t limit = MemoryBudget::run().limit();
    ASSERT_GT(limit, memory_charged() + 24 * MIB);
    struct Case {
        const char* name;
        std::function<void(std::uint64_t room)> first;
    };
    const Case cases[] = {
        {"nothing before", [](std::uint64_t) {}},
        {"a nothrow request past the budget",
         [](std::uint64_t room) { EXPECT_EQ(new (std::nothrow) char[static_cast<std::size_t>(2 * room)], nullptr); }},
        {"an aligned nothrow request past the budget",
         [](std::uint64_t room) {
             EXPECT_EQ(::operator new(static_cast<std::size_t>(2 * room), std::align_val_t{64}, std::nothrow), nullptr);
         }},
        {"a stable sort whose first buffer does not fit",
         [](std::uint64_t room) {
             std::vector<std::uint64_t> values(static_cast<std::size_t>(room * 3 / 4 / sizeof(std::uint64_t)));
             for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i * 2654435761u) % 1000;
             std::stable_sort(values.begin(), values.end());
             EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
         }},
        {"a refusal caught and handled",
         [](std::uint64_t room) {
             try {
                 std::vector<char> block(static_cast<std::size_t>(2 * room));
                 ADD_FAILURE() << "not refused";
             } catch (const std::bad_alloc&) {
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t room = 0;
        std::uint64_t taken = 0;
        {
            const MemoryScope scope{"reading the test input"};
            room = limit - memory_charged();
            c.first(room);
            taken = small_blocks_until_refused(2 * room);
        }
        EXPECT_LT(taken, room + 2 * MIB) << "of a room of " << room;
        EXPECT_GT(taken + 4 * MIB, room);
    }
}

// Regression: only a refusal after the first was spared in a destructor, so the first one met
// while another failure unwound ended the run in std::terminate. Nothing is refused while its
// thread unwinds, nor in an UnrefusedStretch, nor a small block while a refusal is being handled;
// the next allocation outside them is.
TEST(MemoryTracker, NothingIsRefusedWhileUnwindingOrInAnUnrefusedStretch) {
    const ScopedAvailable setting(std::to_string(memory_charged() + 24 * MIB));
    const std::uint64_t limit = MemoryBudget::run().limit();
    struct Case {
        const char* name;
        std::function<void()> past_the_budget;
    };
    const Case cases[] = {
        {"a destructor that allocates while a failure unwinds",
         [] {
             struct Cleanup {
                 ~Cleanup() { std::vector<char> name(2 * MIB, 'x'); }
             };
             try {
                 const Cleanup cleanup;
                 throw std::runtime_error("the run failed");
             } catch (const std::runtime_error&) {
             }
         }},
        {"a destructor that a handler of a refusal runs",
         [] {
             struct Cleanup {
                 ~Cleanup() { std::vector<char> name(64 * 1024, 'x'); }
             };
             try {
                 std::vector<char> block(64 * MIB);
             } catch (const std::bad_alloc&) {
                 const Cleanup cleanup;
             }
         }},
        {"cleanup in an UnrefusedStretch",
         [] {
             const UnrefusedStretch must_not_fail;
             std::vector<char> name(2 * MIB, 'x');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ChildEnd end = testing::run_in_child([&] {
            const MemoryScope scope{"reading the test input"};
            // The budget full to a few KiB.
            const std::vector<char> filler(static_cast<std::size_t>(limit - memory_charged() - 8192));
            c.past_the_budget();
            // A refusal that can be thrown still is.
            bool refused = false;
            try {
                const std::vector<char> more(64 * 1024);
            } catch (const std::bad_alloc&) {
                refused = true;
            }
            if (!refused) std::_Exit(3);
        });
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.exit_code, 0);
    }
}

// Regression: a thread's unreported part of its batch was lost when it ended (its report at exit
// was arranged only after it had reported a batch), so short threads moved the count by hundreds
// of MiB for a true change of 0 (here 176 MiB either way). Every thread now reports what it holds
// when it ends, the frees of its last thread-local destructors included.
TEST(MemoryTracker, ThreadsThatComeAndGoLeaveTheCountWhereItWas) {
    constexpr std::size_t BLOCK = 600 * 1024;
    struct FreedLast {
        std::uint8_t* block = nullptr;
        ~FreedLast() { delete[] block; }
    };
    struct Case {
        const char* name;
        std::function<void()> one_round;
    };
    const Case cases[] = {
        {"taken here, freed by the thread",
         [] {
             std::uint8_t* block = new std::uint8_t[BLOCK];
             std::thread([block] { delete[] block; }).join();
         }},
        {"taken by the thread, freed here",
         [] {
             std::uint8_t* block = nullptr;
             std::thread([&block] { block = new std::uint8_t[BLOCK]; }).join();
             delete[] block;
         }},
        {"freed by a thread-local destructor that runs after the thread's report",
         [] {
             std::thread([] {
                 // Made before the thread's first allocation, so destroyed after its report.
                 thread_local FreedLast last;
                 last.block = new std::uint8_t[BLOCK];
             }).join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = memory_charged();
        for (int i = 0; i < 300; ++i) c.one_round();
        EXPECT_EQ(memory_charged(), before);
    }
}

// Regression: with a limit of 0 each thread's first batch went through before anything was
// checked, so small runs succeeded where the setting leaves no room. Room narrower than the
// threads' batches is checked at every allocation: the first is refused on every thread.
TEST(MemoryTracker, ALimitOfZeroRefusesTheFirstAllocationOfEveryThread) {
    // Texts kept in fixed buffers: with no room, building a string would be refused too.
    char on_worker[256] = "no failure";
    char on_caller[256] = "no failure";
    const auto try_small = [](char* seen) {
        try {
            const std::unique_ptr<char[]> block(new char[16]);
        } catch (const std::bad_alloc& refusal) {
            std::snprintf(seen, 256, "%s", refusal.what());
        }
    };
    std::atomic<int> stage{0};
    std::thread worker([&] {
        while (stage.load() != 1) std::this_thread::yield();
        try_small(on_worker);
        stage.store(2);
    });
    {
        const ScopedAvailable setting("0");
        static_cast<void>(MemoryBudget::run().limit());
        {
            const MemoryScope scope{"reading the test input"};
            stage.store(1);
            while (stage.load() != 2) std::this_thread::yield();
            try_small(on_caller);
        }
    }
    worker.join();
    static_cast<void>(MemoryBudget::run().limit());
    const std::string refusal = not_enough_memory_text("reading the test input", 0, 0);
    EXPECT_EQ(std::string(on_worker), refusal);
    EXPECT_EQ(std::string(on_caller), refusal);
}

// A thread a command starts is charged its cost before it starts and given it back once joined;
// one the threads' share of the budget has no room for is not started, and a stage of the pool
// then runs on fewer threads (at least the caller's), each body once.
TEST(ThreadCosts, AThreadIsChargedUntilJoinedAndOneWithoutRoomIsNotStarted) {
    const ScopedAvailable setting(std::to_string(512 * MIB));
    {
        std::atomic<bool> release{false};
        JoinedThreads threads(1, [&] { release.store(true); });
        const std::uint64_t before = memory_charged();
        ASSERT_TRUE(threads.try_start([&] {
            while (!release.load()) std::this_thread::yield();
        }));
        EXPECT_GE(memory_charged(), before + thread_cost());
        release.store(true);
        threads.join();
        EXPECT_LT(memory_charged(), before + thread_cost());
    }
    // A budget whose threads' share holds not one thread.
    const ScopedAvailable tiny(std::to_string(thread_cost()));
    JoinedThreads threads(1, [] {});
    EXPECT_FALSE(threads.try_start([] {}));
    EXPECT_EQ(workers_the_budget_holds(64, 0), 1u);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> ran(100, 0);
    std::atomic<bool> elsewhere{false};
    {
        const ScopedWorkerLimit workers(8);
        parallel_for(ran.size(), [&](std::size_t i) {
            ++ran[i];
            if (std::this_thread::get_id() != caller) elsewhere.store(true);
        });
    }
    EXPECT_EQ(ran, std::vector<int>(100, 1));
    EXPECT_FALSE(elsewhere.load());
}

// Each worker keeps a buffer of its own: the workers a stage starts hold theirs in half the room.
TEST(ThreadCosts, AStageStartsNoMoreWorkersThanTheirBuffersFitIn) {
    const ScopedAvailable setting(std::to_string(256 * MIB));
    const std::uint64_t room = MemoryBudget::run().limit() - memory_charged();
    const std::size_t workers = workers_the_budget_holds(256, 4 * MIB);
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers * (4 * MIB + thread_cost()), room / 2);
    EXPECT_GT((workers + 1) * (4 * MIB + thread_cost()), room / 2 - 4 * MIB);
    EXPECT_EQ(workers_the_budget_holds(3, 0), 3u);
}

// Regression: a pack under a small budget kept every thread its walk had started, each charged,
// and refused where one thread fitted. Ended workers give their charge back, and a later stage
// starts threads again.
TEST(ThreadCosts, EndedWorkersGiveBackWhatTheyWereCharged) {
    const ScopedAvailable setting(std::to_string(512 * MIB));
    const ScopedWorkerLimit workers(8);
    std::atomic<int> ran{0};
    parallel_for(64, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++ran;
    });
    const std::size_t started = worker_thread_ids().size();
    ASSERT_GE(started, 2u);
    const std::uint64_t before = memory_charged();
    end_workers_beyond(1);
    EXPECT_EQ(worker_thread_ids().size(), 1u);
    EXPECT_LE(memory_charged() + (started - 1) * thread_cost() / 2, before);
    parallel_for(64, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++ran;
    });
    EXPECT_EQ(ran.load(), 128);
    // A stage that holds room for nothing beside what it reserves runs on the caller alone.
    EXPECT_EQ(workers_the_budget_holds(8, 0, MemoryBudget::run().limit()), 1u);
}

// Regression: in a memory cgroup of 32 MiB the files a restore wrote stood dirty in the page
// cache, charged to the group, and the kernel ended the run. Under an allowance a write leaves no
// more than it there, and writes the same bytes; a pipe is written plainly.
TEST(WrittenPages, AWriteLeavesNoMoreThanTheAllowanceInThePageCache) {
    // The suites' scratch folder is often in memory (tmpfs), whose pages never leave: the file is
    // written beside the program, in the build folder, on a disk.
    struct Beside {
        std::filesystem::path path =
            std::filesystem::path(VURN_NATIVE_PATH).parent_path() / ("written_pages_" + std::to_string(::getpid()));
        Beside() {
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
        }
        ~Beside() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        Beside(const Beside&) = delete;
        Beside& operator=(const Beside&) = delete;
    } scratch;
    struct statfs where {};
    ASSERT_EQ(::statfs(scratch.path.c_str(), &where), 0);
    if (where.f_type == 0x01021994) GTEST_SKIP() << "the build folder is in memory (tmpfs): its pages never leave";
    constexpr std::uint64_t ALLOWANCE = 1 * MIB;
    std::vector<std::uint8_t> bytes(9 * MIB + 123);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::string path = (scratch.path / "written").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The rest through a descriptor opened to append, as a restore writes a file in turns: its
    // offset says nothing of where the bytes go.
    const int appending = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    bound_written_pages(ALLOWANCE);
    const int error = write_all(fd, bytes.data(), 4 * MIB) | write_all(appending, bytes.data() + 4 * MIB, bytes.size() - 4 * MIB);
    bound_written_pages(0);
    ::close(appending);
    ASSERT_EQ(error, 0);
    void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((bytes.size() + page - 1) / page);
    ASSERT_EQ(::mincore(mapped, bytes.size(), resident.data()), 0);
    std::size_t cached = 0;
    for (const unsigned char flag : resident) cached += flag & 1;
    EXPECT_LE(cached * page, ALLOWANCE + 2 * page);
    EXPECT_EQ(std::memcmp(mapped, bytes.data(), bytes.size()), 0);
    ::munmap(mapped, bytes.size());
    ::close(fd);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    bound_written_pages(ALLOWANCE);
    EXPECT_EQ(write_all(ends[1], bytes.data(), 4096), 0);
    bound_written_pages(0);
    std::vector<std::uint8_t> back(4096);
    EXPECT_EQ(::read(ends[0], back.data(), back.size()), 4096);
    EXPECT_EQ(std::memcmp(back.data(), bytes.data(), back.size()), 0);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace vurn
