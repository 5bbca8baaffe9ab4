// The folders the built program makes for one run beside an archive (the check's scratch folder,
// the restored copies of --verify=full): two runs on one archive at once each work in their own and
// both succeed, and the folder that holds them is reached by the shared-folder rules. Every run is
// bounded in time, so a run that waits for the other for ever fails instead of hanging the suite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "format/sha256.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

using testing::SECOND_USER;
// Seconds one run may take before `timeout` stops it (exit 124).
constexpr const char* RUN_TIME_BOUND = "120";

class RunFolders : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_rf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        // Enough files that a restore takes a while, so two runs overlap.
        for (int i = 0; i < 300; ++i) {
            const std::string folder = "d" + std::to_string(i % 7);
            write_file_from_string(root_ / "data" / folder / ("f" + std::to_string(i) + ".txt"),
                                   "file " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(40 * i), 'x'));
        }
        fs::create_directories(root_ / "one");
        fs::create_directories(root_ / "two");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the program in `folder` of the test folder, stopped after RUN_TIME_BOUND seconds.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& folder = "") const {
        std::vector<std::string> bounded = {"-k", "5", RUN_TIME_BOUND, VURN_NATIVE_PATH};
        bounded.insert(bounded.end(), arguments.begin(), arguments.end());
        return testing::run_process("/usr/bin/timeout", bounded, folder.empty() ? root_ : root_ / folder);
    }

    // Two runs at once, from the folders "one" and "two" (so their caught output streams are their
    // own): paths in the arguments are given from there.
    std::pair<ProgramRun, ProgramRun> run_two(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second) const {
        std::pair<ProgramRun, ProgramRun> results;
        std::thread one([&] { results.first = run(first, "one"); });
        std::thread two([&] { results.second = run(second, "two"); });
        one.join();
        two.join();
        return results;
    }

    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    bool same_tree(const fs::path& a, const fs::path& b) const {
        const DatasetFiles left = testing::read_tree(a);
        return !left.empty() && left == testing::read_tree(b);
    }

    fs::path root_;
};

// Regression: two bare --verify of one archive at once restored into one folder named after the
// archive path, each removing it first, so the other's files vanished under it: 18 of 20 rounds
// failed ("cannot write file: …/verify_extract_<hex>/…", exit 1, or "remove_all: Directory not
// empty", exit 5). Each check now has a folder of its own; both pass and leave nothing.
TEST_F(RunFolders, TwoChecksOfOneArchiveAtOnceBothPassAndLeaveNothing) {
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "a.vurn", "--profile", "small-files", "--verify=off"}).exit_code,
              0);
    const ProgramRun alone = run({"--verify", "a.vurn"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    const std::set<std::string> before = names_in(root_);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto [first, second] = run_two({"--verify", "../a.vurn"}, {"--verify", "../a.vurn"});
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(first.out, alone.out);
        EXPECT_EQ(second.out, alone.out);
    }
    EXPECT_EQ(names_in(root_), before);
}

// Regression: two --pack-folder --verify=full to one path at once failed in 7 of 10 rounds after
// writing, each removing the copy the other was restoring. Every command whose full check restores
// a copy now restores it in a folder of its own and puts it at the copy's name only once it passed:
// both runs pass, the archive is whole, and one copy stands at the documented name, nothing else.
TEST_F(RunFolders, TwoFullChecksOfOnePathAtOnceBothPassAndLeaveOneCopy) {
    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    const std::string copy_hash = sha256_hex_string("../out/a.vurn").substr(0, 16);
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int rounds;
        std::set<std::string> left;  // in out/ after the rounds
        std::string copy;            // the copy that stands for the last check
    };
    const std::vector<Case> cases = {
        {"pack-folder",
         {"--pack-folder", "../data", "--archive", "../out/a.vurn", "--profile", "small-files", "--verify=full"},
         10,
         {"a.vurn"},
         "p7b_vd/" + copy_hash},  // two folders above the archive's folder as spelt: the test folder
        {"greedy pack",
         {"--pack", "--input", "../data", "--archive", "../out/a.vurn", "--variant", "greedy_event_local",
          "--verify=full"},
         5,
         {"a.vurn", "greedy_verify_original"},
         "out/greedy_verify_original"},
        {"checkpointed pack",
         {"--pack", "--input", "../data", "--archive", "../out/a.vurn", "--oracle-plan", "../plan.json",
          "--verify=full"},
         5,
         {"a.vurn", "nova_pack_verify_decoded", "native_vurn_phase2a_pack_matrix.csv", "native_vurn_phase2a_summary.md"},
         "out/nova_pack_verify_decoded"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root_ / "out");
        fs::remove_all(root_ / "p7b_vd");
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const auto [first, second] = run_two(c.command, c.command);
            EXPECT_EQ(first.exit_code, 0) << first.err;
            EXPECT_EQ(second.exit_code, 0) << second.err;
            EXPECT_EQ(first.out, second.out);
            const ProgramRun check = run({"--verify", "out/a.vurn", "--verify=safe"});
            EXPECT_EQ(check.exit_code, 0) << check.err;
            EXPECT_EQ(names_in(root_ / "out"), c.left);
            EXPECT_TRUE(same_tree(root_ / c.copy, root_ / "data"));
            EXPECT_EQ(fs::status(root_ / c.copy).permissions(), fs::perms::owner_all);
            if (c.copy.starts_with("p7b_vd/")) {
                EXPECT_EQ(names_in(root_ / "p7b_vd"), std::set<std::string>{copy_hash});
            }
        }
    }

    // Two full-mode edits of one archive wait for each other on its lock: both changes are kept,
    // and the edits' copy (named after "<archive>.update.tmp") stands once beside the pack's.
    write_file_from_string(root_ / "one.txt", "one\n");
    write_file_from_string(root_ / "two.txt", "two\n");
    const std::string edit_hash = sha256_hex_string("../out/a.vurn.update.tmp").substr(0, 16);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("edits, round " + std::to_string(round));
        fs::remove_all(root_ / "out");
        fs::remove_all(root_ / "p7b_vd");
        ASSERT_EQ(run(cases.front().command, "one").exit_code, 0);
        const auto [first, second] =
            run_two({"--update-file", "../out/a.vurn", "--path", "one.txt", "--input", "../one.txt", "--verify=full"},
                    {"--update-file", "../out/a.vurn", "--path", "two.txt", "--input", "../two.txt", "--verify=full"});
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_EQ(second.exit_code, 0) << second.err;
        const ProgramRun list = run({"--list", "out/a.vurn"});
        EXPECT_NE(list.out.find("\none.txt,"), std::string::npos);
        EXPECT_NE(list.out.find("\ntwo.txt,"), std::string::npos);
        EXPECT_EQ(names_in(root_ / "p7b_vd"), (std::set<std::string>{copy_hash, edit_hash}));
        EXPECT_EQ(testing::read_text(root_ / "p7b_vd" / edit_hash / "one.txt"), "one\n");
    }
}

// Regression: the folder holding a run's scratch folder was opened by its path, following a link
// that another user put in a sticky folder on the way: the check made its folder, and wrote the
// archive's files, wherever the link led. The link is now judged as a writer's path is: refused
// with one error line (exit 3) and nothing made behind it; a link of the user's own is followed.
TEST_F(RunFolders, AnotherUsersLinkOnTheWayToTheScratchFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directories(root_ / "real");
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "real/a.vurn", "--profile", "small-files"}).exit_code, 0);
    fs::create_directory_symlink(root_ / "real", shared / "link");
    ASSERT_EQ(::lchown((shared / "link").c_str(), SECOND_USER, SECOND_USER), 0);

    const ProgramRun refused = run({"--verify", "shared/link/a.vurn"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error=" + std::string(MSG_UNSAFE_LINK) + "shared/link\n");
    EXPECT_EQ(names_in(root_ / "real"), std::set<std::string>{"a.vurn"});

    ASSERT_EQ(::lchown((shared / "link").c_str(), ::geteuid(), ::getegid()), 0);
    const ProgramRun followed = run({"--verify", "shared/link/a.vurn"});
    EXPECT_EQ(followed.exit_code, 0) << followed.err;
    EXPECT_EQ(names_in(root_ / "real"), std::set<std::string>{"a.vurn"});
}

}  // namespace
}  // namespace vurn
