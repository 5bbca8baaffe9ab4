// The output folder of a restore, resolved once and held, and the targets below it: a folder's
// path is judged at every name by the shared-folder rules, its canonical text comes from the
// handle, and a target through a link inside it is what the handle reaches. Entries of another
// user are made by giving them away (lchown), which only root may do; without root those cases
// skip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/archive_paths.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::NO_FAILURE;

constexpr uid_t OTHER_USER = 65534;

bool is_root() { return ::geteuid() == 0; }

void give(const fs::path& entry, uid_t owner) {
    ASSERT_EQ(::lchown(entry.c_str(), owner, static_cast<gid_t>(-1)), 0) << entry;
}

// A sticky folder everyone may write to, owned by `owner`.
fs::path shared_folder(const fs::path& folder, uid_t owner) {
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    return folder;
}

// A restore's output that is a file, or lies below one, is refused by name; folders, links to
// folders and folders still to be made pass, named by the path their handle has; what a
// resolution made goes again on request.
TEST(OutputFolder, IsAFolderHeldOnceAndNamedByItsHandle) {
    const testing::ScratchDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "out");
    write_file_from_string(root / "afile", "kept");
    fs::create_symlink(root / "afile", root / "file_link");
    fs::create_directory_symlink(root / "out", root / "folder_link");
    const std::string refused(MSG_OUTPUT_NOT_A_FOLDER);
    for (const fs::path& output : {root / "afile", root / "afile" / "sub" / "deeper", root / "file_link"})
        EXPECT_EQ(failure_of([&] { hold_output_folder(output, MissingFolders::create); }), refused + output.string())
            << output;
    EXPECT_EQ(testing::read_text(root / "afile"), "kept");

    struct Case {
        fs::path output;
        fs::path canonical;
        std::size_t made;
    };
    for (const Case& c : {Case{root / "out", root / "out", 0}, Case{root / "folder_link", root / "out", 0},
                          Case{root / "folder_link/", root / "out", 0},
                          Case{root / "new" / "deep", root / "new" / "deep", 2}}) {
        SCOPED_TRACE(c.output);
        OutputFolder held = hold_output_folder(c.output, MissingFolders::create);
        EXPECT_EQ(held.canonical, c.canonical);
        EXPECT_EQ(held.made.size(), c.made);
        remove_made_folders(held.made);
    }
    EXPECT_FALSE(fs::exists(root / "new"));
    // Messages name the folder as the user spelt it.
    EXPECT_EQ(hold_output_folder(root / "out", MissingFolders::fail).folder.path, (root / "out").string());
}

// Regression: the output folder's path was the user's to choose "links included", so another
// user's link in a sticky folder, as the output or as a folder on the way to it, led a restore
// into a folder of the link owner's choosing. Now such a link is refused, naming it, and nothing
// is made below it; this user's link, and the folder owner's, are followed.
TEST(OutputFolder, ALinkOnTheWayIsFollowedOnlyAsTheLinkRuleAllows) {
    if (!is_root()) GTEST_SKIP() << "giving entries to another user needs root";
    const testing::ScratchDir dir;
    fs::create_directories(dir / "private");
    struct Case {
        const char* label;
        uid_t folder_owner;
        uid_t link_owner;
        bool followed;
    };
    for (const Case& c : {Case{"another user's link", ::geteuid(), OTHER_USER, false},
                          Case{"the user's own link", ::geteuid(), ::geteuid(), true},
                          Case{"the folder owner's link", OTHER_USER, OTHER_USER, true}}) {
        SCOPED_TRACE(c.label);
        const fs::path shared = shared_folder(dir / "shared", c.folder_owner);
        fs::create_directory_symlink(dir / "private", shared / "link");
        give(shared / "link", c.link_owner);
        for (const fs::path& output : {shared / "link", shared / "link" / "sub" / "deeper"}) {
            SCOPED_TRACE(output);
            const std::string result = failure_of([&] {
                OutputFolder held = hold_output_folder(output, MissingFolders::create);
                remove_made_folders(held.made);
            });
            EXPECT_EQ(result, c.followed ? std::string(NO_FAILURE) : std::string(MSG_UNSAFE_LINK) + (shared / "link").string());
            EXPECT_TRUE(fs::is_empty(dir / "private"));
        }
        fs::remove_all(shared);
    }
}

// Regression: a link another user planted in a shared output folder (sub -> rootdata), or in a
// folder of their own made there (plain/up -> ../rootdata), led a restore of "sub/b.txt" to
// replace this user's rootdata/b.txt. Every link a target meets in a shared folder, or below it in
// a folder not of a trusted owner's, is judged by the link rule, and another user's file, FIFO or
// device there is not for replacing; the refusal names the entry.
TEST(ExtractTargets, EveryNameOfATargetInASharedFolderIsJudged) {
    if (!is_root()) GTEST_SKIP() << "giving entries to another user needs root";
    const testing::ScratchDir dir;
    const fs::path shared = shared_folder(dir / "S", ::geteuid());
    write_file_from_string(shared / "rootdata" / "b.txt", "IMPORTANT");
    fs::create_directory_symlink("rootdata", shared / "sub");
    write_file_from_string(shared / "theirs.txt", "theirs");
    ASSERT_EQ(::mkfifo((shared / "fifo").c_str(), 0666), 0);
    fs::create_directories(shared / "plain");
    fs::create_directory_symlink("../rootdata", shared / "plain" / "up");
    for (const char* name : {"sub", "theirs.txt", "fifo", "plain", "plain/up"}) give(shared / name, OTHER_USER);
    const std::string at = shared.string() + "/";
    struct Case {
        const char* path;
        std::string expected;  // the target, or the failure
    };
    const Case cases[] = {
        {"sub/b.txt", std::string(MSG_UNSAFE_LINK) + at + "sub"},
        {"theirs.txt", std::string(MSG_UNSAFE_OTHERS_FILE) + at + "theirs.txt"},
        {"fifo", std::string(MSG_UNSAFE_FIFO_OR_DEVICE) + at + "fifo"},
        // Another user's folder made in the shared folder: its links are as untrusted as if they
        // stood in the shared folder itself (the kernel's rule alone would follow them).
        {"plain/up/b.txt", std::string(MSG_UNSAFE_LINK) + at + "plain/up"},
        {"rootdata/b.txt", at + "rootdata/b.txt"},
        {"new/x.txt", at + "new/x.txt"},
    };
    OutputFolder output = hold_output_folder(shared, MissingFolders::fail);
    ExtractTargets targets(output);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string result;
        const std::string failure = failure_of([&] { result = targets.resolve(c.path); });
        EXPECT_EQ(failure == NO_FAILURE ? result : failure, c.expected);
    }
    give(shared / "sub", ::geteuid());
    ExtractTargets again(output);
    EXPECT_EQ(again.resolve("sub/b.txt"), at + "rootdata/b.txt");
    EXPECT_EQ(testing::read_text(shared / "rootdata" / "b.txt"), "IMPORTANT");
}

// Through the held handle a target comes out where the rules by name put it: links inside the
// folder followed (to destinations not made yet too), anything that leads out, loops and files
// where folders go refused.
TEST(ExtractTargets, ThroughTheHandleTargetsAreWhereThePathRulesPutThem) {
    const testing::ScratchDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out / "real");
    fs::create_directories(dir / "elsewhere");
    write_file_from_string(out / "file.txt", "f");
    fs::create_directory_symlink("real", out / "alias");
    fs::create_symlink("sub/real.txt", out / "inner.txt");
    fs::create_symlink("new/deeper/", out / "ahead");
    fs::create_directory_symlink(dir / "elsewhere", out / "away");
    fs::create_symlink("../elsewhere/victim.txt", out / "escape.txt");
    fs::create_symlink("missing/../../elsewhere", out / "dotdot");
    fs::create_symlink("loop_b", out / "loop_a");
    fs::create_symlink("loop_a", out / "loop_b");
    const std::string outside(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
    const std::string at = out.string() + "/";
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"alias/f.txt", at + "real/f.txt"},
        {"alias/new/f.txt", at + "real/new/f.txt"},
        {"inner.txt", at + "sub/real.txt"},
        {"ahead/f.txt", at + "new/deeper/f.txt"},
        {"away/f.txt", outside},
        {"escape.txt", outside},
        {"dotdot/f.txt", outside},
        {"loop_a", outside},
        {"file.txt/f.txt", outside},
        {"../f.txt", std::string(MSG_UNSAFE_PATH_COMPONENT) + "../f.txt"},
    };
    OutputFolder output = hold_output_folder(out, MissingFolders::fail);
    ExtractTargets held(output);
    ExtractTargets by_name(fs::weakly_canonical(out));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string result;
        const std::string failure = failure_of([&] { result = held.resolve(c.path); });
        EXPECT_EQ(failure == NO_FAILURE ? result : failure, c.expected);
        if (c.expected.rfind(at, 0) == 0) {
            EXPECT_EQ(by_name.resolve(c.path), c.expected);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(out / "new"));
}

}  // namespace
}  // namespace vurn
