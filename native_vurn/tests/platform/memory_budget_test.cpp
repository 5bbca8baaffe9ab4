// The run's memory budget: the cgroup limits it is sized from, read from a tree laid out as the
// kernel lays out its cgroup file systems, and the budget's counting of draws.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/memory_budget.hpp"
#include "platform/process_info.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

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

// Each holding draws before it allocates; what does not fit beside the others is refused and not
// counted, and every draw goes back when its holding ends.
TEST(MemoryBudget, DrawsCountAgainstHalfOfTheAvailableMemoryAndGoBack) {
    ASSERT_EQ(::setenv("VURN_MEMORY_AVAILABLE", std::to_string(64 * MIB).c_str(), 1), 0);
    MemoryBudget& budget = MemoryBudget::run();
    EXPECT_LE(budget.available(), 64 * MIB);  // a tighter limit of the process may stand below it
    EXPECT_EQ(available_memory_bytes(), budget.available());
    EXPECT_EQ(budget.limit(), budget.available() / 2);
    const std::uint64_t before = budget.drawn();
    {
        MemoryDraw first;
        EXPECT_TRUE(first.try_grow(budget.limit() - before));
        MemoryDraw second;
        EXPECT_FALSE(second.try_grow(1));
        EXPECT_EQ(second.bytes(), 0u);
        first.shrink(MIB);
        EXPECT_TRUE(second.try_grow(MIB));
        EXPECT_FALSE(second.try_grow(1));
    }
    EXPECT_EQ(budget.drawn(), before);
    // A new setting sizes the budget again.
    ASSERT_EQ(::setenv("VURN_MEMORY_AVAILABLE", std::to_string(32 * MIB).c_str(), 1), 0);
    EXPECT_LE(budget.limit(), 16 * MIB);
    ::unsetenv("VURN_MEMORY_AVAILABLE");
}

}  // namespace
}  // namespace vurn
