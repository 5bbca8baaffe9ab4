// Path queries through the resolver: what each kind of entry answers, links followed or kept, the
// standard library's own words where a query fails, another user's link in a shared folder
// refused, and permission bits set through the very file judged.
#include "platform/path_status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../test_support.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/process_info.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;

// The library's failure text of an action, as the program's failure would carry it.
std::string library_failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const fs::filesystem_error& error) {
        return error.what();
    }
    return std::string(testing::NO_FAILURE);
}

TEST(PathStatus, EachKindOfEntryAnswersAsTheLibraryWould) {
    const testing::ScratchDir dir;
    write_file_from_string(dir / "file.txt", "12345");
    write_file_from_string(dir / "empty.txt", "");
    fs::create_directories(dir / "folder/inner");
    fs::create_directories(dir / "empty_folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("file.txt", dir / "link");
    fs::create_symlink("missing", dir / "dangling");
    struct Case {
        const char* name;
        PathKind followed;
        PathKind kept;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"file.txt", PathKind::regular, PathKind::regular, 5},
        {"folder", PathKind::folder, PathKind::folder, 0},
        {"fifo", PathKind::other, PathKind::other, 0},
        {"link", PathKind::regular, PathKind::other, 5},
        {"dangling", PathKind::missing, PathKind::other, 0},
        {"nothing", PathKind::missing, PathKind::missing, 0},
        {"file.txt/below", PathKind::missing, PathKind::missing, 0},
        {"gone/below", PathKind::missing, PathKind::missing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        const PathStatus followed = path_status(path);
        EXPECT_EQ(followed.kind, c.followed);
        EXPECT_EQ(followed.size, c.size);
        EXPECT_EQ(path_status(path, LastLink::keep).kind, c.kept);
        EXPECT_EQ(exists_at(path), fs::exists(path));
        EXPECT_EQ(regular_file_at(path), fs::is_regular_file(path));
        EXPECT_EQ(folder_at(path), fs::is_directory(path));
        // Sizes and emptiness, and the failures, in the library's words.
        std::uint64_t size = 0;
        EXPECT_EQ(failure_of([&] { size = file_size_at(path); }), library_failure([&] { static_cast<void>(fs::file_size(path)); }));
        if (c.followed == PathKind::regular) {
            EXPECT_EQ(size, fs::file_size(path));
        }
        bool empty = false;
        EXPECT_EQ(failure_of([&] { empty = empty_at(path); }), library_failure([&] { static_cast<void>(fs::is_empty(path)); }));
    }
    for (const char* name : {"empty.txt", "empty_folder", "folder", "file.txt"})
        EXPECT_EQ(empty_at(dir / name), fs::is_empty(dir / name)) << name;
}

// Regression: the studies, the harness and the commands asked std::filesystem about their files by
// name, so another user's link in a sticky folder answered for them. A query goes through the
// resolver: such a link is refused, naming it; this user's own link is followed.
TEST(PathStatus, AnotherUsersLinkInASharedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another user needs root";
    const testing::ScratchDir dir;
    const fs::path shared = dir / "S";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write_file_from_string(dir / "private.txt", "secret");
    fs::create_symlink(dir / "private.txt", shared / "theirs");
    ASSERT_EQ(::lchown((shared / "theirs").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    fs::create_symlink(dir / "private.txt", shared / "mine");
    const std::string refused = std::string(MSG_UNSAFE_LINK) + (shared / "theirs").string();
    EXPECT_EQ(failure_of([&] { exists_at(shared / "theirs"); }), refused);
    EXPECT_EQ(failure_of([&] { file_size_at(shared / "theirs"); }), refused);
    EXPECT_EQ(path_status(shared / "theirs", LastLink::keep).kind, PathKind::other);
    EXPECT_EQ(file_size_at(shared / "mine"), 6u);
}

// Permission bits go to the file the resolution judged, through its descriptor: a link at the name
// is not followed, and nothing there fails as the library's permissions does.
TEST(PathStatus, PermissionBitsAreSetOnTheFileItselfNeverThroughALink) {
    const testing::ScratchDir dir;
    write_file_from_string(dir / "tool.sh", "#!/bin/sh\n");
    write_file_from_string(dir / "target.txt", "t");
    fs::permissions(dir / "target.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("target.txt", dir / "link");
    set_file_mode(dir / "tool.sh", 0751);
    EXPECT_EQ(path_status(dir / "tool.sh").mode & 07777, 0751u);
    EXPECT_NE(failure_of([&] { set_file_mode(dir / "link", 0777); }), testing::NO_FAILURE);
    EXPECT_EQ(path_status(dir / "target.txt").mode & 07777, 0600u);
    EXPECT_EQ(failure_of([&] { set_file_mode(dir / "nothing", 0600); }),
              library_failure([&] { fs::permissions(dir / "nothing", fs::perms::owner_read); }));
}

TEST(PathStatus, AbsolutePathsStartFromTheCurrentFolder) {
    const testing::ScratchDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const fs::path relative = absolute_path("a/../b");
    fs::current_path(previous);
    EXPECT_EQ(relative, dir.path() / "a/../b");
    EXPECT_EQ(absolute_path("/x/y"), fs::path("/x/y"));
}

}  // namespace
}  // namespace vurn
