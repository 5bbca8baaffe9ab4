// The built program given an archive or output path longer than the kernel takes in one call
// (PATH_MAX): every command gives the same answer, one class-1 error line naming the path, and
// leaves nothing made.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/file_io.hpp"
#include "planner/auto_mixed_plan.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

// Regression: a 4,400-character output path ended --extract and a pack with its default check in
// exit 5 ("filesystem error: status: File name too long"), the pack leaving 22 new folders,
// while --extract-file and a pack without a check wrote there. Each command now refuses such a
// path before anything is made, and a pack that fails on a side file's path removes the folders
// it made for the archive.
TEST(LongPaths, APathLongerThanTheKernelTakesFailsAlikeInEveryCommandAndMakesNothing) {
    const fs::path root = fs::temp_directory_path() / ("vurn_long_paths_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proj");
    write_file_from_string(root / "proj" / "a.txt", "hi\n");
    fs::create_directories(root / "arch");
    const auto run = [&](const std::vector<std::string>& arguments) {
        return testing::run_process(VURN_NATIVE_PATH, arguments, root);
    };
    const ProgramRun packed = run({"--pack-folder", "proj", "--archive", "arch/ok.vurn"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;

    // 22 folders of 200 bytes each: every name fits, the whole does not.
    std::string deep;
    for (int level = 0; level < 22; ++level) {
        if (!deep.empty()) deep.push_back('/');
        deep += "d" + std::to_string(level / 10) + std::to_string(level % 10) + std::string(197, 'x');
    }
    ASSERT_GE(deep.size(), static_cast<std::size_t>(PATH_MAX));
    // An archive path that fits, whose plan report beside it does not: the folders made for the
    // archive go again.
    std::string fits;
    for (int level = 0; level < 20; ++level)
        fits += "d" + std::to_string(level / 10) + std::to_string(level % 10) + std::string(197, 'x') + "/";
    fits += std::string(60, 'e') + "/x.vurn";
    ASSERT_LT(fits.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string report = fits + std::string(AUTO_MIXED_PLAN_REPORT_SUFFIX);
    ASSERT_GE(report.size(), static_cast<std::size_t>(PATH_MAX));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string_view message;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"pack, default check", {"--pack-folder", "proj", "--archive", deep + "/x.vurn"}, MSG_CANNOT_WRITE_FILE,
         deep + "/x.vurn"},
        {"pack, no check", {"--pack-folder", "proj", "--archive", deep + "/x.vurn", "--verify=off"},
         MSG_CANNOT_WRITE_FILE, deep + "/x.vurn"},
        {"pack, full check", {"--pack-folder", "proj", "--archive", deep + "/x.vurn", "--verify=full"},
         MSG_CANNOT_WRITE_FILE, deep + "/x.vurn"},
        {"pack whose plan report is too long", {"--pack-folder", "proj", "--archive", fits}, MSG_CANNOT_WRITE_FILE,
         report},
        {"perf report", {"--pack-folder", "proj", "--archive", "arch/b.vurn", "--perf-report", deep + "/p.json"},
         MSG_CANNOT_WRITE_FILE, deep + "/p.json"},
        {"extract", {"--extract", "arch/ok.vurn", "--output", deep + "/out"}, MSG_CANNOT_WRITE_FILE, deep + "/out"},
        {"extract-file", {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", deep + "/a.txt"},
         MSG_CANNOT_WRITE_FILE, deep + "/a.txt"},
        {"extract of such an archive", {"--extract", deep + "/x.vurn", "--output", "out"}, MSG_CANNOT_OPEN_FILE,
         deep + "/x.vurn"},
        {"edit of such an archive", {"--update-file", deep + "/x.vurn", "--path", "n.txt", "--input", "proj/a.txt"},
         MSG_CANNOT_OPEN_FILE, deep + "/x.vurn"},
    };
    std::set<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(root)) before.insert(entry.path().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "error=" + std::string(c.message) + c.named + "\n");
        std::set<std::string> after;
        for (const auto& entry : fs::recursive_directory_iterator(root)) after.insert(entry.path().string());
        EXPECT_EQ(after, before);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace vurn
