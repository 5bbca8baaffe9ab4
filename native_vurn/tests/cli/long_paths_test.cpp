// The built program given a path longer than the kernel takes in one call (PATH_MAX), or one that
// fits but not when spelled from the root through the current folder, to write, to read or to
// pack: every command gives the same answer, one class-1 error line naming the path, and leaves
// nothing made.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/file_io.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

// 200-byte folder names, numbered from `first`: every name fits, a run of them long enough does not.
std::string folder_run(int first, int count, char fill) {
    std::string run;
    for (int level = first; level < first + count; ++level) {
        if (!run.empty()) run.push_back('/');
        run += "d" + std::to_string(level / 10) + std::to_string(level % 10) + std::string(197, fill);
    }
    return run;
}

std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) names.insert(entry.path().string());
    return names;
}

// Regression: a 4,400-character output path ended --extract and a pack with its default check in
// exit 5 ("filesystem error: status: File name too long"), the pack leaving 22 new folders,
// while --extract-file and a pack without a check wrote there. Each command now refuses such a
// path before anything is made, and a pack that fails on a side file's path removes the folders
// it made for the archive.
// Regression: a folder to pack (or to analyse) that long ended in exit 5 from the walk
// ("filesystem error: recursive directory iterator cannot open directory"); it is now an input that
// cannot be opened, as the edits' and plans' inputs of that length already were.
// Regression: a relative path that fits, whose spelling from the root through the current folder
// does not, was written by --extract-file, a pack without a check and a perf report, and refused
// by the other commands: every command refuses it alike.
TEST(LongPaths, APathLongerThanTheKernelTakesFailsAlikeInEveryCommandAndMakesNothing) {
    const fs::path root = fs::temp_directory_path() / ("vurn_long_paths_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // A current folder of 3,000 bytes, with its own folder to pack and archive.
    const fs::path far = root / folder_run(40, 15, 'w');
    for (const fs::path& at : {root, far}) {
        fs::create_directories(at / "proj");
        write_file_from_string(at / "proj" / "a.txt", "hi\n");
        fs::create_directories(at / "arch");
        const ProgramRun packed =
            testing::run_process(VURN_NATIVE_PATH, {"--pack-folder", "proj", "--archive", "arch/ok.vurn"}, at);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
    }

    // 22 folders of 200 bytes each: every name fits, the whole does not.
    const std::string deep = folder_run(0, 22, 'x');
    ASSERT_GE(deep.size(), static_cast<std::size_t>(PATH_MAX));
    // An archive path that fits, whose plan report beside it does not: the folders made for the
    // archive go again.
    const std::size_t root_size = root.string().size() + 1;
    const std::string folders = folder_run(0, 19, 'x') + "/";
    const std::string fits = folders + std::string(PATH_MAX - root_size - folders.size() - 10, 'e') + "/x.vurn";
    ASSERT_LT(root_size + fits.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string report = fits + std::string(AUTO_MIXED_PLAN_REPORT_SUFFIX);
    ASSERT_GE(root_size + report.size(), static_cast<std::size_t>(PATH_MAX));
    // 2,600 bytes from the far current folder: short enough for a call, too long from the root.
    const std::string rel = folder_run(60, 13, 'y');
    ASSERT_LT(rel.size() + 100, static_cast<std::size_t>(PATH_MAX));
    ASSERT_GE(fs::absolute(far).string().size() + rel.size(), static_cast<std::size_t>(PATH_MAX));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string_view message;
        std::string named;
        bool from_far = false;  // run in the far current folder
    };
    const std::string greedy(VARIANT_GREEDY);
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
        {"folder to pack", {"--pack-folder", deep, "--archive", "arch/c.vurn"}, MSG_CANNOT_OPEN_FILE, deep},
        {"folder to pack by a variant", {"--pack", "--input", deep, "--archive", "arch/c.vurn", "--variant", greedy},
         MSG_CANNOT_OPEN_FILE, deep},
        {"folder to analyse", {"--analyze-folder", deep, "--output", "analysis"}, MSG_CANNOT_OPEN_FILE, deep},
        {"edit's input", {"--update-file", "arch/ok.vurn", "--path", "n.txt", "--input", deep + "/n.txt"},
         MSG_CANNOT_OPEN_FILE, deep + "/n.txt"},
        {"update list", {"--update-files", "arch/ok.vurn", "--input", deep + "/list.json"}, MSG_CANNOT_OPEN_FILE,
         deep + "/list.json"},
        {"support-cut plan", {"--pack", "--input", "proj", "--archive", "arch/c.vurn", "--oracle-plan", deep + "/plan.json"},
         MSG_CANNOT_OPEN_FILE, deep + "/plan.json"},
        {"relative archive, default check", {"--pack-folder", "proj", "--archive", rel + "/x.vurn"},
         MSG_CANNOT_WRITE_FILE, rel + "/x.vurn", true},
        {"relative archive, no check", {"--pack-folder", "proj", "--archive", rel + "/x.vurn", "--verify=off"},
         MSG_CANNOT_WRITE_FILE, rel + "/x.vurn", true},
        {"relative perf report", {"--pack-folder", "proj", "--archive", "arch/b.vurn", "--perf-report", rel + "/p.json"},
         MSG_CANNOT_WRITE_FILE, rel + "/p.json", true},
        {"relative extract", {"--extract", "arch/ok.vurn", "--output", rel + "/out"}, MSG_CANNOT_WRITE_FILE,
         rel + "/out", true},
        {"relative extract-file", {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", rel + "/a.txt"},
         MSG_CANNOT_WRITE_FILE, rel + "/a.txt", true},
        {"relative archive to read", {"--extract", rel + "/x.vurn", "--output", "out"}, MSG_CANNOT_OPEN_FILE,
         rel + "/x.vurn", true},
        {"relative folder to pack", {"--pack-folder", rel, "--archive", "arch/c.vurn"}, MSG_CANNOT_OPEN_FILE, rel, true},
        {"relative edit's input", {"--update-file", "arch/ok.vurn", "--path", "n.txt", "--input", rel + "/n.txt"},
         MSG_CANNOT_OPEN_FILE, rel + "/n.txt", true},
    };
    const std::set<std::string> before = tree_of(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = testing::run_process(VURN_NATIVE_PATH, c.arguments, c.from_far ? far : root);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "error=" + std::string(c.message) + c.named + "\n");
        EXPECT_EQ(exit_code_for_error(result.err.substr(6)), 1);
        EXPECT_EQ(tree_of(root), before);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace vurn
