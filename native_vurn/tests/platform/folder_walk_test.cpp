// The folder walk's choices beyond what a pack asks of it (the pack's own walk is tested through
// read_dataset in tests/planner): links taken or passed over, one level or all, files and folders
// chosen by name, the largest file read and the most kept, an early end, and folders this user may
// not read passed over as if empty.
#include "platform/folder_walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/file_io.hpp"
#include "platform/folder_handles.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// The relative paths a walk visits, in its order, with what each read gave (the whole file when the
// walk has no read of its own).
std::vector<std::string> walked(const fs::path& root, FolderWalk walk) {
    std::vector<std::string> visited;
    walk.visit = [&visited, stop = std::move(walk.visit)](std::string&& relative, const struct stat& info,
                                                           Bytes&& bytes) {
        visited.push_back(relative + "=" + std::string(bytes.begin(), bytes.end()) + "/" +
                          std::to_string(info.st_size));
        return !stop || stop(std::move(relative), info, std::move(bytes));
    };
    walk_folder(root, walk);
    return visited;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FolderWalk, LinksLevelsAndNamesAreTakenOrPassedOverAsAsked) {
    const testing::ScratchDir dir;
    write_file_from_string(dir / "a.txt", "a");
    write_file_from_string(dir / "skip.bin", "s");
    write_file_from_string(dir / "sub/b.txt", "bb");
    write_file_from_string(dir / "node_modules/c.txt", "ccc");
    fs::create_symlink("a.txt", dir / "link.txt");
    fs::create_directory_symlink("sub", dir / "folder_link");
    fs::create_symlink("missing", dir / "dangling.txt");
    struct Case {
        const char* label;
        FolderWalk walk;
        std::vector<std::string> expected;
    };
    FolderWalk no_links;
    no_links.follow_file_links = false;
    FolderWalk one_level;
    one_level.recurse = false;
    FolderWalk chosen;
    chosen.select_file = [](std::string_view name) { return name.ends_with(".txt"); };
    chosen.enter_folder = [](std::string_view name) { return name != "node_modules"; };
    FolderWalk small;
    small.read = [](const WalkedFile& file, Bytes& out) {
        if (file.info.st_size > 1) return false;
        out.assign(file.shown.end() - 1, file.shown.end());  // the last byte of its path as the user names it
        return true;
    };
    FolderWalk at_most_one_byte;
    at_most_one_byte.largest_file = 1;
    const Case cases[] = {
        {"everything", FolderWalk{},
         {"a.txt=a/1", "link.txt=a/1", "node_modules/c.txt=ccc/3", "skip.bin=s/1", "sub/b.txt=bb/2"}},
        {"no links", no_links, {"a.txt=a/1", "node_modules/c.txt=ccc/3", "skip.bin=s/1", "sub/b.txt=bb/2"}},
        {"one level", one_level, {"a.txt=a/1", "link.txt=a/1", "skip.bin=s/1"}},
        {"chosen by name", chosen, {"a.txt=a/1", "link.txt=a/1", "sub/b.txt=bb/2"}},
        {"read passes over", small, {"a.txt=t/1", "link.txt=t/1", "skip.bin=n/1"}},
        {"largest file", at_most_one_byte, {"a.txt=a/1", "link.txt=a/1", "skip.bin=s/1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(walked(dir.path(), c.walk)), c.expected) << c.label;

    // A visit that says stop ends the walk there: the files before it, in walk order, and no more.
    const std::vector<std::string> all = walked(dir.path(), FolderWalk{});
    FolderWalk stop_after_two;
    int seen = 0;
    stop_after_two.visit = [&seen](std::string&&, const struct stat&, Bytes&&) { return ++seen < 2; };
    EXPECT_EQ(walked(dir.path(), stop_after_two), std::vector<std::string>(all.begin(), all.begin() + 2));
    // So does a bound on the files kept, which also reads nothing past them.
    for (const std::size_t most : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        FolderWalk bounded;
        bounded.most_files = most;
        std::atomic<std::size_t> reads{0};
        bounded.read = [&reads](const WalkedFile& file, Bytes& out) {
            ++reads;
            read_walked_file(file, out);
            return true;
        };
        EXPECT_EQ(walked(dir.path(), bounded), std::vector<std::string>(all.begin(), all.begin() + most)) << most;
        EXPECT_EQ(reads.load(), most);
    }
}

// What the walk read is the file as it judged it: one that grows after its status was taken is
// read up to that size, never further.
TEST(FolderWalk, AFileIsReadAsLargeAsItWasJudged) {
    const testing::ScratchDir dir;
    write_file_from_string(dir / "grows.txt", "1234");
    FolderWalk walk;
    walk.read = [&](const WalkedFile& file, Bytes& out) {
        const UniqueFd appender(::open((dir / "grows.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!appender.valid() || ::write(appender.get(), "5678", 4) != 4) return false;
        read_walked_file(file, out);
        return true;
    };
    EXPECT_EQ(walked(dir.path(), walk), std::vector<std::string>{"grows.txt=1234/4"});
}

// A folder this user may not read fails the walk, or with skip_unreadable_folders is passed over
// as if empty (the root too). Run as the second user, since permissions do not bind root.
TEST(FolderWalk, UnreadableFoldersFailTheWalkOrArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const testing::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path root = dir / "tree";
    write_file_from_string(root / "open.txt", "o");
    write_file_from_string(root / "closed/inner.txt", "i");
    fs::permissions(root / "closed", fs::perms::owner_all);
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "open.txt", fs::perms::owner_all | fs::perms::others_read);
    const testing::ChildEnd end = testing::run_in_child([&] {
        if (::setgid(testing::SECOND_USER) != 0 || ::setuid(testing::SECOND_USER) != 0) throw 1;
        FolderWalk skipping;
        skipping.skip_unreadable_folders = true;
        if (walked(root, skipping) != std::vector<std::string>{"open.txt=o/1"}) throw 2;
        if (!testing::failure_message([&] { walked(root, FolderWalk{}); })) throw 3;
        if (!walked(root / "closed", skipping).empty()) throw 4;
    });
    EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace vurn
