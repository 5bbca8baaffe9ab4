// The built program under a low limit of open descriptors: a tree of more folders than the limit
// packs with full verification, verifies and extracts, with one worker and with many.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// Regression: every folder of a restore kept a descriptor open until the end, so 1,100 folders of
// one file each failed under "ulimit -n 1024" ("cannot create directories: Too many open files")
// in extract, the writing verify and pack-folder's full verification alike.
TEST(RestoreLimits, AThousandFoldersRestoreUnderALimitOf256DescriptorsOnAnyWorkerCount) {
    const fs::path root = fs::temp_directory_path() / ("vurn_limits_" + std::to_string(::getpid()));
    fs::remove_all(root);
    DatasetFiles tree;
    for (int i = 0; i < 1100; ++i) {
        const std::string path = "t" + std::to_string(i % 10) + "/d" + std::to_string(i) + "/file.txt";
        tree[path] = testing::sample_bytes(100 + static_cast<std::size_t>(i % 17), static_cast<unsigned>(i));
        write_binary_file(root / "data" / path, tree[path]);
    }
    for (const std::string threads : {"1", "64"}) {
        SCOPED_TRACE(threads + " workers");
        const std::string archive = "a" + threads + ".vurn";
        const std::string out = "out" + threads;
        const std::vector<std::vector<std::string>> commands = {
            {"--pack-folder", "data", "--archive", archive, "--verify=full"},
            {"--verify", archive},
            {"--extract", archive, "--output", out},
        };
        for (const auto& command : commands) {
            std::vector<std::string> shell = {"-c", "ulimit -n 256 && exec \"$0\" \"$@\"", VURN_NATIVE_PATH};
            shell.insert(shell.end(), command.begin(), command.end());
            const testing::ProgramRun run =
                testing::run_process("/bin/sh", shell, root, "/dev/null", {{"VURN_THREADS", threads}});
            EXPECT_EQ(run.exit_code, 0) << command.front() << "\n" << run.err;
        }
        EXPECT_EQ(testing::read_tree(root / out), tree);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace vurn
