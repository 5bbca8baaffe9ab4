// The output folder of a restore, resolved once and held, and the targets below it: a folder's
// path is judged at every name by the shared-folder rules, its canonical text comes from the
// handle, and a target through a link inside it is what the handle reaches, with /proc or, where
// the system has none, by climbing from handle to handle. Entries of another user are made by
// giving them away (lchown), which only root may do; without root those cases skip.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::NO_FAILURE;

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
    // A relative output is named from the current folder, and the root of the tree holds targets
    // below it like any folder.
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    OutputFolder relative = hold_output_folder("not_yet", MissingFolders::create);
    fs::current_path(previous);
    EXPECT_EQ(relative.canonical, root / "not_yet");
    EXPECT_EQ(ExtractTargets(relative).resolve("f.txt"), (root / "not_yet" / "f.txt").string());
    remove_made_folders(relative.made);
    EXPECT_EQ(ExtractTargets(hold_output_folder("/", MissingFolders::fail)).resolve("vurn_no_such_dir/x.txt"),
              "/vurn_no_such_dir/x.txt");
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
    for (const Case& c : {Case{"another user's link", ::geteuid(), testing::SECOND_USER, false},
                          Case{"the user's own link", ::geteuid(), ::geteuid(), true},
                          Case{"the folder owner's link", testing::SECOND_USER, testing::SECOND_USER, true}}) {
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
    for (const char* name : {"sub", "theirs.txt", "fifo", "plain", "plain/up"})
        give(shared / name, testing::SECOND_USER);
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

// Runs `check` in a child process that sees no /proc (an empty file system mounted over it in a
// mount namespace of its own), so the kernel names no handle; false when this process may not
// make one. The child's exit status is the check's result.
bool without_proc(const std::function<bool()>& check, bool& passed) {
    const pid_t child = testing::fork_working_child();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0)
            ::_exit(2);
        std::string text;
        if (path_of_handle(STDIN_FILENO, text) != ENOENT) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return false;
    passed = WEXITSTATUS(status) == 0;
    return true;
}

// Through the held handle a target comes out where the path leads inside the folder: links inside
// it followed (to destinations not made yet too), anything that leads out (a sibling whose name
// begins with the folder's, one differing only in letter case), loops, files where folders go and
// names that are not plain refused. Without /proc the handles alone give the same answers.
TEST(ExtractTargets, ThroughTheHandleTargetsAreWhereThePathLeadsInsideTheFolder) {
    const testing::ScratchDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out / "real");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "out_sibling");
    fs::create_directories(dir / "OUT" / "secret");
    write_file_from_string(out / "file.txt", "f");
    fs::create_directory_symlink("real", out / "alias");
    fs::create_symlink("sub/real.txt", out / "inner.txt");
    fs::create_symlink("new/deeper/", out / "ahead");
    fs::create_symlink("hop2.txt", out / "hop1.txt");
    fs::create_symlink(out / "real" / "hopped.txt", out / "hop2.txt");
    fs::create_directory_symlink(dir / "elsewhere", out / "away");
    fs::create_directory_symlink(dir / "out_sibling", out / "prefix_link");
    fs::create_directory_symlink(dir / "OUT" / "secret", out / "case_link");
    fs::create_directory_symlink(dir / "elsewhere" / "not_yet", out / "not_yet");
    fs::create_symlink("../elsewhere/victim.txt", out / "escape.txt");
    fs::create_symlink(dir / "elsewhere" / "victim.txt", out / "absolute.txt");
    fs::create_symlink("missing/../../elsewhere", out / "dotdot");
    fs::create_symlink("loop_b", out / "loop_a");
    fs::create_symlink("loop_a", out / "loop_b");
    const bool case_blind = fs::equivalent(out, dir / "OUT");
    const std::string outside(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
    const std::string at = out.string() + "/";
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"a/b.txt", at + "a/b.txt"},
        {"alias/f.txt", at + "real/f.txt"},
        {"alias/new/f.txt", at + "real/new/f.txt"},
        {"inner.txt", at + "sub/real.txt"},
        {"ahead/f.txt", at + "new/deeper/f.txt"},
        {"hop1.txt", at + "real/hopped.txt"},
        {"away/f.txt", outside},
        {"away/deeper/f.txt", outside},
        {"prefix_link/f.txt", outside},
        {"case_link/f.txt", case_blind ? at + "case_link/f.txt" : outside},
        {"not_yet/f.txt", outside},
        {"escape.txt", outside},
        {"absolute.txt", outside},
        {"dotdot/f.txt", outside},
        {"loop_a", outside},
        {"file.txt/f.txt", outside},
        // The caller's path rules refuse these first; what reaches the resolver is refused anyway.
        {"../f.txt", outside},
        {"/etc/passwd", outside},
        {"a//b", outside},
        {"./a", outside},
        {"", outside},
    };
    OutputFolder output = hold_output_folder(out, MissingFolders::fail);
    const auto result_of = [&](ExtractTargets& targets, const char* path) {
        std::string result;
        const std::string failure = failure_of([&] { result = targets.resolve(path); });
        return failure == NO_FAILURE ? result : failure;
    };
    ExtractTargets held(output);
    for (const Case& c : cases) EXPECT_EQ(result_of(held, c.path), c.expected) << c.path;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(out / "new"));

    bool passed = false;
    if (!without_proc(
            [&] {
                OutputFolder again = hold_output_folder(out, MissingFolders::fail);
                if (again.canonical != out) return false;
                ExtractTargets blind(again);
                for (const Case& c : cases)
                    if (result_of(blind, c.path) != c.expected) return false;
                return true;
            },
            passed)) {
        std::cout << "[  SKIPPED ] a mount namespace without /proc cannot be made here\n";
        return;
    }
    EXPECT_TRUE(passed) << "without /proc a target came out elsewhere";
}

}  // namespace
}  // namespace vurn
