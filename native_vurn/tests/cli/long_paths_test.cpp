// The built program given a path longer than the kernel takes in one call (PATH_MAX) to write, to
// read or to pack: every command gives the same answer, one class-1 error line naming the path,
// and leaves nothing made. A path that fits starts from the current folder's handle, however deep
// that folder lies: every command takes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/file_io.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "platform/safe_paths.hpp"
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
TEST(LongPaths, APathLongerThanTheKernelTakesFailsAlikeInEveryCommandAndMakesNothing) {
    const fs::path root = fs::temp_directory_path() / ("vurn_long_paths_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proj");
    write_file_from_string(root / "proj" / "a.txt", "hi\n");
    fs::create_directories(root / "arch");
    const ProgramRun packed =
        testing::run_process(VURN_NATIVE_PATH, {"--pack-folder", "proj", "--archive", "arch/ok.vurn"}, root);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;

    // 22 folders of 200 bytes each: every name fits, the whole does not.
    const std::string deep = folder_run(0, 22, 'x');
    ASSERT_GE(deep.size(), static_cast<std::size_t>(PATH_MAX));
    // An archive path that fits, whose plan report beside it does not: the folders made for the
    // archive go again.
    const std::string folders = folder_run(0, 20, 'x') + "/";
    const std::string fits = folders + std::string(PATH_MAX - folders.size() - 14, 'e') + "/x.vurn";
    ASSERT_LT(fits.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string report = fits + std::string(AUTO_MIXED_PLAN_REPORT_SUFFIX);
    ASSERT_GE(report.size(), static_cast<std::size_t>(PATH_MAX));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string_view message;
        std::string named;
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
    };
    const std::set<std::string> before = tree_of(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = testing::run_process(VURN_NATIVE_PATH, c.arguments, root);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "error=" + std::string(c.message) + c.named + "\n");
        EXPECT_EQ(exit_code_for_error(result.err.substr(6)), 1);
        EXPECT_EQ(tree_of(root), before);
    }
    fs::remove_all(root);
}

// Regression: --analyze-folder with a plan report 4,200 bytes long refused it, but only after it had
// made its output folder (experiments/06_vurn_archive/raw/native_vurn by default), and an output
// folder below a name longer than the kernel takes left the folders above that name made; a
// study's output folder did too. Every name a command is to write (its archive, reports, output
// folder, side files) is now checked before the first folder is made for any of them: a name too
// long, by its whole text or by one of its names, fails the command the same way with nothing made.
TEST(LongPaths, ATooLongNameOfAnyOutputIsRefusedBeforeAnyFolderIsMade) {
    const fs::path root = fs::temp_directory_path() / ("vurn_long_outputs_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proj");
    write_file_from_string(root / "proj" / "a.txt", "hi\n");
    fs::create_directories(root / "arch");
    const ProgramRun packed = testing::run_process(
        VURN_NATIVE_PATH, {"--pack-folder", "proj", "--archive", "arch/ok.vurn", "--verify=off"}, root);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const std::string greedy(VARIANT_GREEDY);
    const std::string matrix(AUTO_MIXED_PLAN_MATRIX_NAME);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string named;  // the name refused
    };
    // The whole text too long, and a text that fits holding one name too long, below new folders.
    for (const std::string& far : {folder_run(0, 22, 'x'), "new/" + std::string(300, 'n') + "/deeper"}) {
        SCOPED_TRACE(far.substr(0, 8));
        const std::vector<Case> cases = {
            {"analysis, plan report", {"--analyze-folder", "proj", "--plan-report", far + "/p.json"}, far + "/p.json"},
            {"analysis, output folder", {"--analyze-folder", "proj", "--output", far}, far},
            {"analysis, output folder beside a plan report in a new folder",
             {"--analyze-folder", "proj", "--plan-report", "new/p.json", "--output", far}, far},
            {"pack, archive", {"--pack-folder", "proj", "--archive", far + "/x.vurn"}, far + "/x.vurn"},
            {"pack, perf report",
             {"--pack-folder", "proj", "--archive", "new/b.vurn", "--perf-report", far + "/p.json"}, far + "/p.json"},
            {"pack, side files' folder", {"--pack-folder", "proj", "--archive", "new/b.vurn", "--output", far},
             far + "/" + matrix},
            {"pack by a variant", {"--pack", "--input", "proj", "--archive", far + "/x.vurn", "--variant", greedy},
             far + "/x.vurn"},
            {"extract", {"--extract", "arch/ok.vurn", "--output", far}, far},
            {"extract-file", {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", far + "/a.txt"},
             far + "/a.txt"},
            {"study", {"--phase3a-avx2-probe", "--input", "proj", "--output", far}, far},
        };
        const std::set<std::string> before = tree_of(root);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ProgramRun result = testing::run_process(VURN_NATIVE_PATH, c.arguments, root);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "error=" + std::string(MSG_CANNOT_WRITE_FILE) + c.named + "\n");
            EXPECT_EQ(tree_of(root), before);
            fs::remove_all(root / "new");
            fs::remove_all(root / "experiments");
        }
    }
    fs::remove_all(root);
}

// Makes the folders of `run` one below the other from `parent` through handles (a path that long
// cannot be made by name), and returns the handle of the last.
int make_folders_at(int parent, const std::string& run) {
    int at = ::dup(parent);
    for (std::size_t start = 0; start < run.size();) {
        std::size_t end = run.find('/', start);
        if (end == std::string::npos) end = run.size();
        const std::string name = run.substr(start, end - start);
        EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << name;
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(next, 0);
        ::close(at);
        at = next;
        start = end + 1;
    }
    return at;
}

// Regression: a relative path was refused whenever its spelling from the root through the current
// folder reached PATH_MAX, so in a current folder 21 folders of 200 bytes deep every command but
// the studies failed (--list and --extract-file could not open the archive, --pack-folder could
// not write one, an edit blamed its input), and in a current folder of 3,000 bytes a relative
// archive, report or output folder of 2,600 bytes was refused, though the kernel opens them. A
// relative path now starts from the current folder's handle: every command takes it, and prints
// it as the user spelled it.
TEST(LongPaths, ARelativePathStartsFromTheCurrentFolderHoweverDeepItLies) {
    const fs::path root = fs::temp_directory_path() / ("vurn_deep_current_" + std::to_string(::getpid()));
    fs::create_directories(root);
    const auto prepare = [](const fs::path& at) {
        fs::create_directories(at / "proj");
        write_file_from_string(at / "proj" / "a.txt", "hi\n");
        const ProgramRun packed = testing::run_process(
            VURN_NATIVE_PATH, {"--pack-folder", "proj", "--archive", "ok.vurn", "--verify=off"}, at);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
    };
    // A current folder of 3,000 bytes, whose relative paths of 2,600 bytes fit in a call but not
    // when spelled from the root.
    const fs::path far = root / folder_run(40, 15, 'w');
    fs::create_directories(far);
    prepare(far);
    const std::string rel = folder_run(60, 13, 'y');
    ASSERT_LT(rel.size() + 100, static_cast<std::size_t>(PATH_MAX));
    ASSERT_GE(far.string().size() + rel.size(), static_cast<std::size_t>(PATH_MAX));
    // A current folder whose own path is longer than PATH_MAX, reached through two links (each
    // text fits), since no path names it in one call.
    const std::string upper = folder_run(0, 11, 'x');
    const std::string lower = folder_run(11, 10, 'x');
    {
        UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd middle(make_folders_at(top.get(), upper));
        UniqueFd bottom(make_folders_at(middle.get(), lower));
        ASSERT_TRUE(bottom.valid());
        ASSERT_EQ(::symlinkat(lower.c_str(), middle.get(), "down"), 0);
        std::string text;
        ASSERT_EQ(path_of_handle(bottom.get(), text), 0);
        ASSERT_GE(text.size(), static_cast<std::size_t>(PATH_MAX));
        ASSERT_EQ(text, root.string() + "/" + upper + "/" + lower);
    }
    fs::create_symlink(upper, root / "up");
    const fs::path deep = root / "up" / "down";
    prepare(deep);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string shown;  // a line of the report that names a path as the user spelled it
        bool from_far = false;
    };
    const std::string greedy(VARIANT_GREEDY);
    const std::vector<Case> cases = {
        {"list", {"--list", "ok.vurn"}, "a.txt,"},
        {"inspect", {"--inspect", "ok.vurn"}, ""},
        {"extract-file to standard output", {"--extract-file", "ok.vurn", "--path", "a.txt", "--output", "-"}, "hi\n"},
        {"extract-file", {"--extract-file", "ok.vurn", "--path", "a.txt", "--output", "got/a.txt"}, ""},
        {"extract", {"--extract", "ok.vurn", "--output", "out"}, "output=out\n"},
        {"verify, full", {"--verify", "ok.vurn", "--verify=full"}, "verify_ok=true\n"},
        {"pack, no check", {"--pack-folder", "proj", "--archive", "p.vurn", "--verify=off"}, "archive=p.vurn\n"},
        {"pack, full check", {"--pack-folder", "proj", "--archive", "q.vurn", "--verify=full"}, "archive=q.vurn\n"},
        {"pack with a perf report",
         {"--pack-folder", "proj", "--archive", "r.vurn", "--perf-report", "perf.json", "--verify=off"},
         "archive=r.vurn\n"},
        {"pack by a variant", {"--pack", "--input", "proj", "--archive", "g.vurn", "--variant", greedy}, "archive=g.vurn\n"},
        {"analyse", {"--analyze-folder", "proj", "--output", "an"}, "summary=an/"},
        {"update-file", {"--update-file", "ok.vurn", "--path", "n.txt", "--input", "proj/a.txt", "--verify=full"},
         "archive=ok.vurn\n"},
        {"rename-file", {"--rename-file", "ok.vurn", "--path", "n.txt", "--to", "m.txt", "--verify=off"},
         "archive=ok.vurn\n"},
        {"delete-file", {"--delete-file", "ok.vurn", "--path", "m.txt", "--verify=checksums-only"}, "archive=ok.vurn\n"},
        {"relative archive, no check", {"--pack-folder", "proj", "--archive", rel + "/x.vurn", "--verify=off"},
         "archive=" + rel + "/x.vurn\n", true},
        {"relative archive, full check", {"--pack-folder", "proj", "--archive", rel + "/y.vurn", "--verify=full"},
         "archive=" + rel + "/y.vurn\n", true},
        {"relative perf report",
         {"--pack-folder", "proj", "--archive", "b.vurn", "--perf-report", rel + "/p.json", "--verify=off"},
         "archive=b.vurn\n", true},
        {"relative extract", {"--extract", "ok.vurn", "--output", rel + "/out"}, "output=" + rel + "/out\n", true},
        {"relative extract-file", {"--extract-file", "ok.vurn", "--path", "a.txt", "--output", rel + "/a.txt"}, "", true},
        {"relative archive to read", {"--list", rel + "/x.vurn"}, "a.txt,", true},
        {"relative folder to pack", {"--pack-folder", rel, "--archive", "c.vurn", "--verify=off"}, "archive=c.vurn\n",
         true},
        {"relative edit's input",
         {"--update-file", "ok.vurn", "--path", "n.txt", "--input", rel + "/a.txt", "--verify=off"},
         "archive=ok.vurn\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = testing::run_process(VURN_NATIVE_PATH, c.arguments, c.from_far ? far : deep);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
    }
    EXPECT_EQ(testing::run_process("/bin/cat", {rel + "/a.txt"}, far).out, "hi\n");
    // Too deep to be removed by name.
    UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(remove_folder_tree(parent.get(), root.filename().string()), 0);
}

}  // namespace
}  // namespace vurn
