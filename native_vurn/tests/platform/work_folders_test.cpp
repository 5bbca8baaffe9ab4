// Work folders removed through handles and spool files with no name. Entries of another user are
// made by giving them away (lchown), which only root may do; without root those cases skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../test_support.hpp"
#include "platform/work_folders.hpp"

namespace vurn {
namespace work_folders_test {
namespace {

namespace fs = std::filesystem;

class WorkFolders : public ::testing::Test {
protected:
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static int remove(const fs::path& path, PathFailure& failure) { return remove_work_entry(path.native(), failure); }

    testing::ScratchDir scratch_;
    const fs::path root_ = scratch_.path();
};

TEST_F(WorkFolders, RemovesWhateverStandsAndNothingIsNoFailure) {
    write(root_ / "tree" / "a" / "b" / "f.txt", "x");
    write(root_ / "tree" / "g.txt", "y");
    write(root_ / "file.txt", "z");
    fs::create_directory(root_ / "empty");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    PathFailure failure;
    for (const char* name : {"tree", "file.txt", "empty", "fifo"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(remove(root_ / name, failure), 0) << failure.error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / name)));
    }
    // Nothing there, no folder on the way, or a file where a folder would be.
    for (const fs::path& path : {root_ / "missing", root_ / "no" / "such" / "folder", root_ / "plain" / "below"}) {
        SCOPED_TRACE(path);
        if (path.parent_path().filename() == "plain") write(root_ / "plain", "p");
        EXPECT_EQ(remove(path, failure), 0) << failure.error;
    }
}

// A link inside the tree, and a link at the name itself, go as links: what they lead to stays.
TEST_F(WorkFolders, LinksAreRemovedNeverFollowed) {
    write(root_ / "outside" / "keep.txt", "kept");
    write(root_ / "work" / "deep" / "x.txt", "x");
    fs::create_directory_symlink(root_ / "outside", root_ / "work" / "deep" / "to_outside");
    fs::create_symlink(root_ / "outside" / "keep.txt", root_ / "work" / "to_file");
    fs::create_directory_symlink(root_ / "outside", root_ / "link_as_work");
    PathFailure failure;
    ASSERT_EQ(remove(root_ / "work", failure), 0) << failure.error;
    ASSERT_EQ(remove(root_ / "link_as_work", failure), 0) << failure.error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link_as_work")));
    EXPECT_TRUE(fs::is_regular_file(root_ / "outside" / "keep.txt"));
}

// A tree far deeper than the handles one removal holds, with many folders side by side at each
// level, goes whole under a descriptor limit that a handle per level could not meet.
TEST_F(WorkFolders, ADeepWideTreeGoesUnderATightDescriptorLimit) {
    constexpr int DEPTH = 300;
    fs::path at = root_ / "deep";
    for (int level = 0; level < DEPTH; ++level) {
        if (level % 50 == 0)
            for (int side = 0; side < 20; ++side) write(at / ("side" + std::to_string(side)) / "f", "s");
        write(at / "f.txt", "x");
        at /= "d";
    }
    fs::create_directories(at);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A few beyond what is open now: the removal may hold its bounded set of handles and no more.
    const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open_now + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    PathFailure failure;
    const int result = remove(root_ / "deep", failure);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(result, 0) << failure.error;
    EXPECT_FALSE(fs::exists(root_ / "deep"));
}

// Regression: the studies cleared their work folders below the output folder by name, so with the
// output in a sticky folder, another user's link on the way to a work folder (to a folder only
// root may write) had the clearing empty the folder it led to. The rules judge the way there:
// the link is refused and what it leads to stays whole; this user's own link is followed.
TEST_F(WorkFolders, AnotherUsersLinkOnTheWayInASharedFolderIsRefusedAndWhatItLeadsToStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path shared = root_ / "S";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write(root_ / "secret" / "work" / "key.txt", "root only");
    ASSERT_EQ(::chmod((root_ / "secret").c_str(), 0700), 0);
    fs::create_directory_symlink(root_ / "secret", shared / "theirs");
    ASSERT_EQ(::lchown((shared / "theirs").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    PathFailure failure;
    EXPECT_EQ(remove(shared / "theirs" / "work", failure), -1);
    EXPECT_EQ(failure.rule, SharedFolderRule::link);
    EXPECT_EQ(failure.at, (shared / "theirs").string());
    EXPECT_TRUE(fs::is_regular_file(root_ / "secret" / "work" / "key.txt"));

    // Another user's entry at the name itself is theirs: not taken away.
    fs::create_directories(shared / "their_folder" / "inner");
    ASSERT_EQ(::lchown((shared / "their_folder").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    write(shared / "their_file", "theirs");
    ASSERT_EQ(::lchown((shared / "their_file").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    for (const char* name : {"theirs", "their_folder", "their_file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(remove(shared / name, failure), -1);
        EXPECT_NE(failure.rule, SharedFolderRule::none);
        EXPECT_TRUE(fs::exists(fs::symlink_status(shared / name)));
    }

    fs::create_directory_symlink(root_ / "secret", shared / "mine");
    ASSERT_EQ(remove(shared / "mine" / "work", failure), 0) << failure.error;
    EXPECT_FALSE(fs::exists(root_ / "secret" / "work"));
}

// Regression: only the entry at the name was judged, and everything below it was emptied without
// judgement, so a third user's folder inside a folder the second user made 0777 went with it.
// Every entry is judged at every depth now: another user's entry below stops the removal, naming
// it, and nothing of theirs goes; the folder owner's entries and this user's go as before.
TEST_F(WorkFolders, AThirdUsersEntryAnywhereBelowStopsTheRemovalAndStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries to other users needs root";
    constexpr uid_t OWNER = testing::SECOND_USER;
    constexpr uid_t THIRD = 12345;
    struct Case {
        const char* label;
        mode_t mode;        // of the owner's folder at the name
        const char* theirs;  // where the third user's entry stands below it, "" for none
        bool is_folder;
    };
    const Case cases[] = {
        {"their folder in a 0777 folder", 0777, "bdir", true},
        {"their file deep below", 0777, "a/b/c/x", false},
        {"their folder in a 1777 folder", 01777, "bdir", true},
        {"their file in a folder only its owner writes", 0755, "x", false},
        {"the owner's entries alone", 0777, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path output = root_ / "O";
        fs::remove_all(output);
        const fs::path name = output / "named";
        write(name / "a" / "b" / "own.txt", "owner's");
        write(name / "mine.txt", "this user's");
        for (const fs::path& entry : {output, name, name / "a", name / "a" / "b", name / "a" / "b" / "own.txt"})
            ASSERT_EQ(::lchown(entry.c_str(), OWNER, OWNER), 0);
        ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
        const std::string theirs = c.theirs;
        if (!theirs.empty()) {
            const fs::path at = name / theirs;
            if (c.is_folder) {
                write(at / "x", "theirs");
                ASSERT_EQ(::lchown((at / "x").c_str(), THIRD, THIRD), 0);
            } else {
                write(at, "theirs");
                fs::create_directories(at.parent_path());
            }
            ASSERT_EQ(::lchown(at.c_str(), THIRD, THIRD), 0);
        }
        PathFailure failure;
        if (theirs.empty()) {
            EXPECT_EQ(remove(name, failure), 0) << failure.error;
            EXPECT_FALSE(fs::exists(name));
            continue;
        }
        EXPECT_EQ(remove(name, failure), -1);
        EXPECT_EQ(failure.rule, SharedFolderRule::others_file);
        EXPECT_EQ(failure.at, (name / theirs).string());
        EXPECT_TRUE(fs::exists(fs::symlink_status(name / theirs)));
        if (c.is_folder) {
            std::ifstream in(name / theirs / "x");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
        }
    }
    // The third user's folder right at the name, in the owner's 0777 folder, is not the owner's.
    const fs::path shared = root_ / "W";
    fs::create_directories(shared / "named" / "inner");
    ASSERT_EQ(::lchown(shared.c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::lchown((shared / "named").c_str(), THIRD, THIRD), 0);
    PathFailure failure;
    EXPECT_EQ(remove(shared / "named", failure), -1);
    EXPECT_EQ(failure.rule, SharedFolderRule::others_file);
    EXPECT_TRUE(fs::exists(shared / "named" / "inner"));
}

TEST_F(WorkFolders, ASpoolFileHasNoNameAndAFolderBehindAnotherUsersLinkIsRefused) {
    fs::create_directories(root_ / "near");
    UniqueFd spool;
    ASSERT_EQ(open_spool_file((root_ / "near").native(), spool), 0);
    EXPECT_EQ(::write(spool.get(), "abc", 3), 3);
    EXPECT_TRUE(fs::is_empty(root_ / "near"));
    // Where unnamed files are missing, the fresh name goes at once.
    set_unnamed_files_available(false);
    UniqueFd named;
    const int error = open_spool_file((root_ / "near").native(), named);
    set_unnamed_files_available(true);
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(fs::is_empty(root_ / "near"));
    EXPECT_EQ(open_spool_file((root_ / "missing").native(), named), ENOENT);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path shared = root_ / "S";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(root_ / "near", shared / "theirs");
    ASSERT_EQ(::lchown((shared / "theirs").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(open_spool_file((shared / "theirs").native(), named), EACCES);
}

}  // namespace
}  // namespace work_folders_test
}  // namespace vurn
