// Where a study writes: every file it writes has a name the program chose, and a link another user
// plants at such a name is replaced, never written through (the names come from a clean run of the
// same study, its own listing of what it wrote, so a result added later is covered without anyone
// listing it); and the place its outside tools work in is judged before anything is made there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/closed_paths.hpp"
#include "platform/file_io.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_native;
using testing::ScratchDir;
using testing::SECOND_USER;

// Every regular file below `folder`, relative and "/"-separated.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink() && entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(folder).generic_string());
    return files;
}

// A folder of the second user's, plain (not sticky), as a user's own output folder is.
fs::path their_folder(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    EXPECT_EQ(::lchown(path.c_str(), SECOND_USER, SECOND_USER), 0);
    return path;
}

struct StudyCase {
    const char* flag;  // run on the committed fixture from the repository top, as CI runs it
};
void PrintTo(const StudyCase& study, std::ostream* out) { *out << study.flag; }

class StudyOwnNames : public ::testing::TestWithParam<StudyCase> {};

// Regression: the golden regression wrote 14 of its archives (the no-oracle compact archive, the
// five p4_greedy_* and eight p4_no_oracle_* archives) through a link the output folder's owner had
// put at each name, into files only root could read or write; only its reports replaced the link.
TEST_P(StudyOwnNames, ALinkAtEveryNameAStudyWritesIsReplacedNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the output folder and the links to another user";
    ScratchDir scratch;
    const std::string flag = GetParam().flag;
    const auto study = [&](const fs::path& output) {
        return run_native(scratch, {flag, "--input", "experiments/06_vurn_archive/fixture", "--output", output.string()});
    };

    // The clean run, in the same kind of folder, gives the names.
    const fs::path clean = their_folder(scratch / "theirs_clean" / "out");
    const ProgramRun first = study(clean);
    if (first.exit_code != 0) GTEST_SKIP() << flag << " does not pass here: " << first.err;
    const std::vector<std::string> names = files_below(clean);
    ASSERT_FALSE(names.empty());

    // Root's own files, in a folder nobody else may enter: one behind each name.
    const fs::path secret = scratch / "root_only";
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms(0700));
    std::map<std::string, fs::path> targets;
    const fs::path attacked = their_folder(scratch / "theirs" / "out");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path target = secret / ("file_" + std::to_string(i));
        write_text_file(target, "root's own " + std::to_string(i) + "\n");
        fs::permissions(target, fs::perms(0600));
        const fs::path at = attacked / names[i];
        // The folders below are root's, as the clean run made them (one of theirs is refused as a
        // whole, which the removal's own tests cover), so only root can have put a link there: a
        // link of root's own is still never written through at a name the program chose. At the
        // top, in their folder, the links are theirs.
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
        if (at.parent_path() == attacked) {
            ASSERT_EQ(::lchown(at.c_str(), SECOND_USER, SECOND_USER), 0);
        }
        targets.emplace(names[i], target);
    }

    const ProgramRun run = study(attacked);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const fs::path& target = targets.at(names[i]);
        EXPECT_TRUE(testing::read_text(target) == "root's own " + std::to_string(i) + "\n")
            << "written through the link: " << target;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
        // Replaced, or taken away with a work folder: never a link that still leads to root's file.
        EXPECT_FALSE(fs::is_symlink(attacked / names[i]));
    }
}

// Whether no folder from `folder` up to "/" can be changed by a user other than root and this one.
bool on_closed_path(fs::path folder) {
    for (;; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return false;
        if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (folder == folder.root_path()) return true;
    }
}

// A home folder of root's (mode 0700) in the build folder, removed with everything in it.
class ClosedHome {
public:
    ClosedHome() {
        static std::atomic<int> counter{0};
        path_ = fs::path(VURN_NATIVE_PATH).parent_path() /
                ("tool_home_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms(0700));
    }
    ~ClosedHome() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ClosedHome(const ClosedHome&) = delete;
    ClosedHome& operator=(const ClosedHome&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Regression: with HOME on a closed path and $HOME/.cache a link into another user's folder, a
// folder of theirs, or a folder everyone may write to, the golden regression (whose output lies on
// an open path, so its reference decoder works in the home's tool place) refused with exit 3, but
// had already made "vurn-native" (root's, 0700) in that folder. The folder is judged first now, and
// nothing is made in it.
TEST(StudyToolPlace, AnOpenCacheFolderIsRefusedBeforeAnythingIsMadeInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
    const ClosedHome home;
    if (!on_closed_path(home.path())) GTEST_SKIP() << "the build folder lies on an open path: " << home.path();
    ScratchDir scratch;
    const fs::path top = scratch / "top";
    fs::create_directory_symlink(testing::REPOSITORY_TOP, top);
    const fs::path cache = home.path() / ".cache";
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // makes $HOME/.cache, returns the folder it leads to
    };
    const std::vector<Case> cases = {
        {"a link into another user's folder",
         [&] {
             const fs::path theirs = their_folder(scratch / "theirs_cache");
             fs::create_directory_symlink(theirs, cache);
             return theirs;
         }},
        {"another user's folder", [&] { return their_folder(cache); }},
        {"a folder everyone may write to",
         [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms(01777));
             return cache;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        const fs::path place = c.make();
        const fs::path output = scratch / "out";
        const ProgramRun run = testing::run_process(
            VURN_NATIVE_PATH,
            {"--run-golden-regression", "--input", "experiments/06_vurn_archive/fixture", "--output", output.string()},
            top, "/dev/null", {{"HOME", home.path().string()}});
        EXPECT_EQ(run.exit_code, 3) << run.err;
        EXPECT_EQ(run.err.rfind("error=" + std::string(MSG_UNSAFE_TOOL_FOLDER), 0), 0u) << run.err;
        EXPECT_TRUE(fs::is_empty(place));
    }
}

INSTANTIATE_TEST_SUITE_P(CiStudies, StudyOwnNames,
                         // The two studies of CI's golden chain; CI-fast runs the golden regression
                         // into the same folder, so its names are the golden regression's and its own.
                         ::testing::Values(StudyCase{"--run-ci-fast"}, StudyCase{"--run-native-phases"}),
                         [](const ::testing::TestParamInfo<StudyCase>& study) {
                             std::string name;
                             for (const char* c = study.param.flag + 2; *c != '\0'; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

}  // namespace
}  // namespace vurn
