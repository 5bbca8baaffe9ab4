// Where a study writes: every file it writes has a name the program chose, and a link another user
// plants at such a name is replaced, never written through; a third user's files below a folder
// the owner planted at a folder name of the study's are never taken (the names come from a clean
// run of the same study, its own listing of what it made, so a result added later is covered
// without anyone listing it); and the place its outside tools work in is judged before anything
// is made there. The long studies' names are attacked in long_study_names_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/closed_paths.hpp"
#include "platform/file_io.hpp"
#include "study_listing_attacks.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_native;
using testing::ScratchDir;
using testing::SECOND_USER;
using testing::FIXTURE_ARGUMENT;
using testing::StudyChain;
using testing::StudyListing;
using testing::expect_links_at_every_file_name_replaced;
using testing::expect_third_users_files_below_every_folder_name_kept;
using testing::list_study_top;
using testing::make_study_top;
using testing::run_study_chain;


// A folder of the second user's, plain (not sticky), as a user's own output folder is.
fs::path their_folder(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    EXPECT_EQ(::lchown(path.c_str(), SECOND_USER, SECOND_USER), 0);
    return path;
}

class StudyOwnNames : public ::testing::TestWithParam<StudyChain> {
protected:
    // A clean run's listing of everything it made below `top`, which then goes aside: the attacked
    // runs are given the very path the clean run was (see OUTPUT_BELOW_TOP).
    std::optional<StudyListing> clean_listing(const ScratchDir& scratch, const fs::path& top) {
        const ProgramRun clean = run_study_chain(scratch, GetParam(), make_study_top(top));
        if (clean.exit_code != 0) return std::nullopt;
        StudyListing listing = list_study_top(top);
        fs::rename(top, top.string() + ".clean");
        return listing;
    }
};

// Regression: the golden regression wrote 14 of its archives (the no-oracle compact archive, the
// five p4_greedy_* and eight p4_no_oracle_* archives) through a link the output folder's owner had
// put at each name, into files only root could read or write; only its reports replaced the link.
TEST_P(StudyOwnNames, ALinkAtEveryNameAStudyWritesIsReplacedNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the output folder and the links to another user";
    ScratchDir scratch;
    const fs::path top = scratch / "study";
    const std::optional<StudyListing> listing = clean_listing(scratch, top);
    if (!listing) GTEST_SKIP() << GetParam().name << " does not pass here";
    expect_links_at_every_file_name_replaced(scratch, GetParam(), top, *listing);
}

// Regression: the owner of the output folder made a folder of theirs 0777 at a name a clean golden
// regression makes in it, and a third user kept a folder of theirs in it that the owner cannot
// empty; root's run emptied it with the third user's files (golden_python_decoded,
// golden_nova_decoded), since only the entry at the name was judged. RemovalSafety tries the golden
// regression's folders one run each; here every folder of the chain is planted at once, and each
// refused one given back before the next run.
TEST_P(StudyOwnNames, AThirdUsersFilesBelowEveryFolderNameAStudyLeavesAreNeverRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the planted folders to other users";
    ScratchDir scratch;
    const fs::path top = scratch / "study";
    const std::optional<StudyListing> listing = clean_listing(scratch, top);
    if (!listing) GTEST_SKIP() << GetParam().name << " does not pass here";
    expect_third_users_files_below_every_folder_name_kept(scratch, GetParam(), top, *listing,
                                                          testing::PlantedRuns::until_every_name_is_reached);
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
                         // The two studies of CI's golden chain, run on the committed fixture as CI
                         // runs them; CI-fast runs the golden regression into the same folder, so its
                         // names are the golden regression's and its own.
                         ::testing::Values(StudyChain{"--run-ci-fast", {{"--run-ci-fast", "--input", FIXTURE_ARGUMENT}}},
                                           StudyChain{"--run-native-phases",
                                                      {{"--run-native-phases", "--input", FIXTURE_ARGUMENT}}}),
                         [](const ::testing::TestParamInfo<StudyChain>& study) {
                             std::string name;
                             for (const char* c = study.param.name + 2; *c != '\0'; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

}  // namespace
}  // namespace vurn
