// The main job's script, scripts/run.sh, on the arguments it refuses before it installs or builds
// anything: a run whose output folder or restored tree lies inside the folder it packs would pack
// its own earlier archive and compare the tree it just wrote, so it is refused with one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.hpp"

namespace vurn::run_script {
namespace {

namespace fs = std::filesystem;

const fs::path RUN_SCRIPT = fs::path(VURN_SOURCE_DIR).parent_path() / "scripts" / "run.sh";

TEST(RunScript, RefusesAnOutputInsideTheFolderItPacks) {
    const testing::ScratchDir scratch;
    const fs::path work = scratch / "work";
    fs::create_directories(work / "t2/sub");
    write_file_from_string(work / "t2/a.txt", "a");
    fs::create_directory_symlink(work / "t2", work / "link");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string tmpdir;  // empty: TMPDIR as the test runs
        std::string refusal;
    };
    const std::string output_inside = "lies inside the folder to pack " + (work / "t2").string() + "; name one outside it";
    const std::string tmpdir_inside = "lies inside the folder to pack " + (work / "t2").string() + "; set TMPDIR outside it";
    const std::vector<Case> cases = {
        {"a folder inside it", {"t2", "store", "t2/out"}, "", output_inside},
        {"the folder itself", {"t2", "store", "t2"}, "", output_inside},
        {"a name that climbs back into it", {"t2", "store", "t2/sub/../out"}, "", output_inside},
        {"a link to it", {"t2", "store", "link/out"}, "", output_inside},
        {"an absolute name", {"t2", "store", (work / "t2/out").string()}, "", output_inside},
        {"the restored tree inside it", {"t2", "store", "out"}, (work / "t2/tmp").string(), tmpdir_inside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> environment;
        if (!c.tmpdir.empty()) environment.emplace_back("TMPDIR", c.tmpdir);
        const testing::ProgramRun run = testing::run_process(RUN_SCRIPT.string(), c.arguments, work, "/dev/null", environment);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "") << "refused before it checks packages or builds";
        EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_FALSE(fs::exists(work / "t2/out")) << "nothing made inside the folder";
        EXPECT_FALSE(fs::exists(work / "out"));
        EXPECT_FALSE(fs::exists(work / "t2/tmp"));
    }
}

}  // namespace
}  // namespace vurn::run_script
