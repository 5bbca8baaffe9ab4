// Tests of the dataset walks (relative paths, file kinds, links, failures, links other users
// planted in shared folders) and of the schedule orders, pinned for a small set of paths against
// an independent model of the seeded shuffle. Entries of another user are made by giving them
// away (lchown), which only root may do; without root those cases skip.
#include "planner/dataset_walk.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/folder_walk.hpp"

namespace vurn {
namespace {
namespace fs = std::filesystem;

using testing::bytes_of;
using testing::failure_of;
using testing::ScratchDir;

// Walks of trees holding entries of other users: helpers that make those entries (by giving them
// away, which only root may do).
class DatasetWalkLinksTest : public ::testing::Test {
protected:
    static constexpr uid_t OTHER_USER = 65534;
    static constexpr uid_t THIRD_USER = 65533;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another user needs root";
    }
    // A sticky folder everyone may write to, owned by `owner`.
    static void make_shared(const fs::path& folder, uid_t owner) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0) << folder;
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0) << folder;
    }
    static void give(const fs::path& entry, uid_t owner) {
        ASSERT_EQ(::lchown(entry.c_str(), owner, static_cast<gid_t>(-1)), 0) << entry;
    }
    // A link made by `owner`.
    static void plant_link(const fs::path& target, const fs::path& link, uid_t owner) {
        fs::create_symlink(target, link);
        give(link, owner);
    }
    static std::string refusal_of(const fs::path& link) { return std::string(MSG_UNSAFE_LINK) + link.string(); }
};

// Runs `seam` after each folder of every walk is listed, for the life of the scope.
class ScopedWalkSeam {
public:
    explicit ScopedWalkSeam(std::function<void(const std::string&)> seam) {
        set_folder_walk_test_seam(std::move(seam));
    }
    ~ScopedWalkSeam() { set_folder_walk_test_seam(nullptr); }
    ScopedWalkSeam(const ScopedWalkSeam&) = delete;
    ScopedWalkSeam& operator=(const ScopedWalkSeam&) = delete;
};

std::vector<std::string> paths_of(const std::vector<DatasetEntry>& rows) {
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.path);
    return paths;
}

// In path order: "." (0x2E) sorts before "/" (0x2F), so a.txt precedes a/b.
const std::vector<std::string> PINNED_PATHS = {"a.txt",          "a/b",          "b/c.md", "c", "d/e/f.json",
                                               "docs/readme.md", "src/main.cpp", "z.bin"};

std::vector<DatasetEntry> pinned_rows() {
    std::vector<DatasetEntry> rows;
    for (const auto& path : PINNED_PATHS) rows.push_back(DatasetEntry{path, bytes_of("data of " + path)});
    return rows;
}

TEST(PackScheduleTest, OrdersOfEveryKeyArePinned) {
    struct Case {
        std::string key;
        std::vector<std::string> order;
    };
    const std::vector<std::string> reversed(PINNED_PATHS.rbegin(), PINNED_PATHS.rend());
    const std::vector<Case> cases = {
        {"original", PINNED_PATHS},
        {"threads1", PINNED_PATHS},
        {"threads4", PINNED_PATHS},
        {"threads8", PINNED_PATHS},
        {"reversed", reversed},
        {"path_hash", {"a.txt", "d/e/f.json", "c", "docs/readme.md", "src/main.cpp", "b/c.md", "a/b", "z.bin"}},
        {"random_seed1", {"c", "docs/readme.md", "b/c.md", "z.bin", "a.txt", "a/b", "src/main.cpp", "d/e/f.json"}},
        {"random_seed2", {"src/main.cpp", "c", "z.bin", "a.txt", "d/e/f.json", "a/b", "b/c.md", "docs/readme.md"}},
    };
    for (const auto& c : cases) {
        std::vector<DatasetEntry> rows = pinned_rows();
        apply_pack_schedule(rows, c.key);
        EXPECT_EQ(paths_of(rows), c.order) << c.key;
        // Rows move as a whole: every path keeps its own bytes.
        for (const auto& row : rows) EXPECT_EQ(row.bytes, bytes_of("data of " + row.path)) << c.key;
    }
}

TEST(PackScheduleTest, ShuffleOfTwoRowsKeepsOrSwapsByTheDraw) {
    // Seed 1 draws index 1 for t = 1 (rows stay), seed 2 draws 0 (rows swap).
    for (const auto& [seed, expected] : std::vector<std::pair<std::uint32_t, std::vector<std::string>>>{
             {1, {"a", "b"}}, {2, {"b", "a"}}}) {
        std::vector<DatasetEntry> rows = {{"a", {}}, {"b", {}}};
        seeded_shuffle_entries(rows, seed);
        EXPECT_EQ(paths_of(rows), expected) << seed;
    }
    std::vector<DatasetEntry> empty;
    seeded_shuffle_entries(empty, 1);
    EXPECT_TRUE(empty.empty());
    std::vector<DatasetEntry> one = {{"only", bytes_of("x")}};
    seeded_shuffle_entries(one, 2);
    EXPECT_EQ(paths_of(one), std::vector<std::string>{"only"});
}

TEST(PackScheduleTest, UnknownKeysFailWithTheKey) {
    for (const std::string key : {"Original", " original", "original ", "", "threads2", "path-hash"}) {
        std::vector<DatasetEntry> rows = pinned_rows();
        try {
            apply_pack_schedule(rows, key);
            ADD_FAILURE() << "accepted '" << key << "'";
        } catch (const VurnError& error) {
            EXPECT_EQ(std::string(error.what()), unknown_schedule_message(key));
            EXPECT_EQ(std::string(error.what()), "unknown schedule: " + key);
        }
    }
}

TEST(PackScheduleTest, ListHoldsTheEightRows) {
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::vector<std::tuple<std::string, std::string, int>> expected = {
        {"original_order", "original", 1}, {"reversed_order", "reversed", 1}, {"path_hash_order", "path_hash", 1},
        {"random_seed1", "random_seed1", 1}, {"random_seed2", "random_seed2", 1}, {"threads1", "threads1", 1},
        {"threads4", "threads4", 4},         {"threads8", "threads8", 8}};
    ASSERT_EQ(schedules.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(schedules[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(schedules[i].order_key, std::get<1>(expected[i]));
        EXPECT_EQ(schedules[i].threads, std::get<2>(expected[i]));
        EXPECT_EQ(schedules[i].order_key, PACK_SCHEDULE_NAMES[i]);
    }
}

TEST(DatasetWalkTest, ReadsRegularFilesUnderRelativeSlashPaths) {
    ScratchDir folder;
    for (const auto& path : PINNED_PATHS) write_file_from_string(folder / path, "data of " + path);
    write_file_from_string(folder / "empty.txt", "");
    fs::create_directories(folder.path() / "only_folders" / "deeper");

    const DatasetFiles files = read_dataset(folder.path());
    std::vector<std::string> keys;
    for (const auto& [path, bytes] : files) keys.push_back(path);
    std::vector<std::string> expected = PINNED_PATHS;
    expected.insert(expected.begin() + 6, "empty.txt");
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(files.at("empty.txt").empty());
    EXPECT_EQ(files.at("d/e/f.json"), bytes_of("data of d/e/f.json"));

    // A root spelled with a trailing separator or dot segments yields the same keys.
    for (const fs::path& root : {fs::path(folder.path().string() + "/"), folder.path() / "only_folders" / ".."}) {
        EXPECT_EQ(read_dataset(root), files) << root;
    }

    for (const auto& schedule : list_pack_schedules()) {
        const std::vector<DatasetEntry> rows = read_dataset_scheduled(folder.path(), schedule.order_key);
        ASSERT_EQ(rows.size(), files.size());
        std::vector<DatasetEntry> model;
        for (const auto& [path, bytes] : files) model.push_back(DatasetEntry{path, bytes});
        apply_pack_schedule(model, schedule.order_key);
        EXPECT_EQ(paths_of(rows), paths_of(model)) << schedule.name;
        EXPECT_EQ(dataset_files_from_entries(std::vector<DatasetEntry>(rows)), files) << schedule.name;
    }
}

TEST(DatasetWalkTest, EmptyAndFolderOnlyTreesYieldNothing) {
    ScratchDir folder;
    EXPECT_TRUE(read_dataset(folder.path()).empty());
    fs::create_directories(folder.path() / "a" / "b");
    EXPECT_TRUE(read_dataset(folder.path()).empty());
    for (const auto& key : PACK_SCHEDULE_NAMES) {
        EXPECT_TRUE(read_dataset_scheduled(folder.path(), key).empty()) << key;
    }
}

// A link to a file is packed under the link's own name with the target's bytes (so two names
// never collapse into one entry); links to folders are not entered; dangling links, FIFOs and
// sockets are skipped without being opened.
TEST(DatasetWalkTest, LinksAndSpecialFiles) {
    ScratchDir folder;
    ScratchDir outside;
    write_file_from_string(outside / "secret.txt", "outside bytes");
    write_file_from_string(outside / "tree/inner.txt", "inner");
    write_file_from_string(folder / "real/target.txt", "target bytes");
    fs::create_symlink("real/target.txt", folder.path() / "alias.txt");
    fs::create_symlink(outside.path() / "secret.txt", folder.path() / "external.txt");
    fs::create_directory_symlink(outside.path() / "tree", folder.path() / "linked_tree");
    fs::create_directory_symlink("..", folder.path() / "real" / "loop");
    fs::create_symlink("missing.txt", folder.path() / "dangling.txt");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);

    const DatasetFiles files = read_dataset(folder.path());
    std::vector<std::string> keys;
    for (const auto& [path, bytes] : files) keys.push_back(path);
    EXPECT_EQ(keys, (std::vector<std::string>{"alias.txt", "external.txt", "real/target.txt"}));
    EXPECT_EQ(files.at("alias.txt"), bytes_of("target bytes"));
    EXPECT_EQ(files.at("real/target.txt"), bytes_of("target bytes"));
    EXPECT_EQ(files.at("external.txt"), bytes_of("outside bytes"));
}

TEST(DatasetWalkTest, FileSystemFailuresAreVurnErrors) {
    ScratchDir folder;
    write_file_from_string(folder / "file.txt", "x");
    for (const fs::path& root : {folder.path() / "missing", folder.path() / "file.txt"}) {
        EXPECT_THROW(read_dataset(root), VurnError) << root;
        EXPECT_THROW(read_dataset_scheduled(root, "original"), VurnError) << root;
    }
    // The key is judged only after the walk, so a broken root reports the walk's failure.
    try {
        read_dataset_scheduled(folder.path() / "missing", "no_such_schedule");
        ADD_FAILURE();
    } catch (const VurnError& error) {
        EXPECT_EQ(std::string(error.what()).find("unknown schedule"), std::string::npos) << error.what();
    }
    EXPECT_THROW(read_dataset_scheduled(folder.path(), "no_such_schedule"), VurnError);
}

// One file larger than the memory could hold is refused before its bytes are held: read first and
// counted after, it met the allocator's failure or the out-of-memory killer instead of the message.
// The file is sparse: a terabyte that takes no disk.
TEST(DatasetWalkTest, FileLargerThanTheAvailableMemoryIsRefusedBeforeItIsRead) {
    ScratchDir folder;
    write_file_from_string(folder / "a_small.txt", "x");
    write_file_from_string(folder / "huge.bin", "");
    fs::resize_file(folder / "huge.bin", std::uintmax_t{1} << 40);
    ASSERT_EQ(::setenv("VURN_MEMORY_AVAILABLE", "1073741824", 1), 0);
    try {
        read_dataset_scheduled(folder.path(), "original");
        ADD_FAILURE() << "the walk read the file";
    } catch (const VurnError& error) {
        EXPECT_EQ(std::string(error.what()), not_enough_memory_message(std::uint64_t{1} << 30));
    }
    ::unsetenv("VURN_MEMORY_AVAILABLE");
}

TEST(DatasetWalkTest, UnreadableFilesAndFoldersFailTheWalk) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ScratchDir folder;
    write_file_from_string(folder / "locked/inner.txt", "x");
    write_file_from_string(folder / "private.txt", "y");
    fs::permissions(folder.path() / "private.txt", fs::perms::none);
    try {
        read_dataset(folder.path());
        ADD_FAILURE();
    } catch (const VurnError& error) {
        EXPECT_EQ(std::string(error.what()), std::string(MSG_CANNOT_OPEN_FILE) + (folder.path() / "private.txt").string());
    }
    fs::permissions(folder.path() / "private.txt", fs::perms::owner_read);
    fs::permissions(folder.path() / "locked", fs::perms::none);
    EXPECT_THROW(read_dataset(folder.path()), VurnError);
    fs::permissions(folder.path() / "locked", fs::perms::owner_all);
}

TEST(DatasetWalkTest, EntriesToMapKeepsTheLaterDuplicate) {
    std::vector<DatasetEntry> rows = {{"b", bytes_of("1")}, {"a", bytes_of("2")}, {"b", bytes_of("3")}};
    const DatasetFiles files = dataset_files_from_entries(std::move(rows));
    EXPECT_EQ(files, (DatasetFiles{{"a", bytes_of("2")}, {"b", bytes_of("3")}}));
}

// A folder whose bytes do not fit beside what the run already holds fails with a message of the
// user-input class instead of being read whole; with room the same folder is read at every worker
// count. A setting of 0 is no room at all.
TEST(DatasetWalkTest, FolderThatDoesNotFitInTheBudgetFailsBeforeItIsHeld) {
    ScratchDir folder;
    const std::uint64_t mib = 1024 * 1024;
    for (int i = 0; i < 20; ++i) write_file_from_string(folder / ("f" + std::to_string(i) + ".txt"), std::string(mib, 'x'));
    // The setting whose budget leaves `room` beside what this process holds now.
    const auto available_with_room = [](std::uint64_t room) {
        const std::uint64_t limit = memory_charged() + room;
        return std::to_string(limit + limit / 7 + 1);
    };
    struct Case {
        std::string available;
        bool fits;
    };
    for (const Case& c : {Case{available_with_room(8 * mib), false}, Case{available_with_room(96 * mib), true},
                          Case{"0", false}}) {
        SCOPED_TRACE(c.available);
        ASSERT_EQ(::setenv("VURN_MEMORY_AVAILABLE", c.available.c_str(), 1), 0);
        if (c.fits) {
            EXPECT_EQ(read_dataset(folder.path()).size(), 20u);
            continue;
        }
        EXPECT_EQ(failure_of([&] { read_dataset_scheduled(folder.path(), "original"); }),
                  not_enough_memory_message(std::stoull(c.available)));
    }
    ::unsetenv("VURN_MEMORY_AVAILABLE");
    EXPECT_EQ(not_enough_memory_message(4096 * mib),
              "not enough memory: packing this folder requires more than 3584 MiB of the 4096 MiB available");
}

// Regression: packing a shared folder followed a link another user planted there to a file only
// root could read, and stored it; that user then extracted it. A link met while walking is now
// followed only when its owner is trusted: in a sticky folder everyone may write to, and in every
// folder below one (another user's own folder inside it included), only this user and that
// folder's owner. Any other link (to a file, a folder, or nothing) fails the walk naming it, with
// a message of the path-safety class; elsewhere links are followed as before.
TEST_F(DatasetWalkLinksTest, LinksBelowASharedFolderAreFollowedOnlyWhenTheirOwnerIsTrusted) {
    const uid_t self = ::geteuid();
    enum class Where { shared, plain, inside_shared };
    enum class Target { file, folder, nothing };
    struct Case {
        const char* name;
        Where where;
        uid_t drop_owner;    // owner of tree/drop
        uid_t holder_owner;  // owner of tree/drop/own (inside_shared only), which then holds the link
        uid_t link_owner;
        Target target;
        bool followed;
        bool walk_drop = false;  // the shared folder is the folder packed
    };
    const std::vector<Case> cases = {
        {"another user's link to a file", Where::shared, self, 0, OTHER_USER, Target::file, false},
        {"another user's link to a folder", Where::shared, self, 0, OTHER_USER, Target::folder, false},
        {"another user's link to nothing", Where::shared, self, 0, OTHER_USER, Target::nothing, false},
        {"another user's link in the shared folder packed", Where::shared, self, 0, OTHER_USER, Target::file, false,
         true},
        {"a third user's link in another user's shared folder", Where::shared, OTHER_USER, 0, THIRD_USER,
         Target::file, false},
        {"this user's link", Where::shared, OTHER_USER, 0, self, Target::file, true},
        {"the folder owner's link", Where::shared, OTHER_USER, 0, OTHER_USER, Target::file, true},
        {"the folder owner's link to a folder", Where::shared, OTHER_USER, 0, OTHER_USER, Target::folder, true},
        {"another user's link in their own folder inside a shared one", Where::inside_shared, self, OTHER_USER,
         OTHER_USER, Target::file, false},
        {"the shared folder owner's link in another user's folder inside it", Where::inside_shared, THIRD_USER,
         OTHER_USER, THIRD_USER, Target::file, true},
        {"this user's link in another user's folder inside a shared one", Where::inside_shared, self, OTHER_USER, self,
         Target::file, true},
        {"another user's link outside shared folders", Where::plain, OTHER_USER, 0, OTHER_USER, Target::file, true},
        {"another user's link in this user's plain folder", Where::plain, self, 0, OTHER_USER, Target::file, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        write_file_from_string(scratch / "secret.txt", "root only");
        fs::permissions(scratch / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
        write_file_from_string(scratch / "secret_dir/inner.txt", "root only inside");
        const fs::path tree = scratch / "tree";
        write_file_from_string(tree / "plain.txt", "plain");
        const fs::path drop = tree / "drop";
        fs::path holder = drop;
        if (c.where == Where::plain) {
            fs::create_directories(drop);
            give(drop, c.drop_owner);
        } else {
            make_shared(drop, c.drop_owner);
        }
        if (c.where == Where::inside_shared) {
            holder = drop / "own";
            fs::create_directories(holder);
            give(holder, c.holder_owner);
        }
        const fs::path target = c.target == Target::file     ? scratch / "secret.txt"
                                : c.target == Target::folder ? scratch / "secret_dir"
                                                             : scratch / "missing.txt";
        plant_link(target, holder / "grab", c.link_owner);
        const fs::path root = c.walk_drop ? drop : tree;
        const std::string relative = (holder / "grab").lexically_relative(root).generic_string();

        if (!c.followed) {
            EXPECT_EQ(failure_of([&] { read_dataset(root); }), refusal_of(holder / "grab"));
            EXPECT_EQ(failure_of([&] { read_dataset_scheduled(root, "original"); }), refusal_of(holder / "grab"));
            continue;
        }
        const DatasetFiles files = read_dataset(root);
        EXPECT_EQ(files.at("plain.txt"), bytes_of("plain"));
        if (c.target == Target::file) {
            EXPECT_EQ(files.at(relative), bytes_of("root only"));
        } else {
            EXPECT_EQ(files.count(relative), 0u);
            EXPECT_EQ(files.size(), 1u);
        }
    }
}

// The folder to pack is reached through the same rules: another user's link on its way, in a
// shared folder, is refused; this user's is followed.
TEST_F(DatasetWalkLinksTest, TheFolderToPackIsReachedOnlyThroughTrustedLinks) {
    ScratchDir scratch;
    write_file_from_string(scratch / "real/inner/f.txt", "f");
    make_shared(scratch / "S", ::geteuid());
    plant_link(scratch / "real", scratch / "S" / "data", OTHER_USER);
    for (const std::string& tail : {std::string("data"), std::string("data/"), std::string("data/inner")}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(failure_of([&] { read_dataset((scratch / "S").string() + "/" + tail); }),
                  refusal_of(scratch / "S" / "data"));
    }
    give(scratch / "S" / "data", ::geteuid());
    EXPECT_EQ(read_dataset(scratch / "S" / "data"), (DatasetFiles{{"inner/f.txt", bytes_of("f")}}));
}

// A link the walk may follow can lead through a shared folder: every hop of its chain is judged
// there, and a refused hop is named as the resolution reached it.
TEST_F(DatasetWalkLinksTest, EveryHopOfAFollowedLinkIsJudged) {
    ScratchDir scratch;
    write_file_from_string(scratch / "secret.txt", "root only");
    write_file_from_string(scratch / "secret_dir/inner.txt", "inner");
    const fs::path shared = scratch / "S";
    make_shared(shared, ::geteuid());
    const fs::path tree = scratch / "tree";
    fs::create_directories(tree);
    // tree/a.txt -> S/hop -> secret.txt; tree/b.txt -> S/dir_hop/inner.txt, S/dir_hop -> secret_dir.
    plant_link(scratch / "secret.txt", shared / "hop", OTHER_USER);
    plant_link(scratch / "secret_dir", shared / "dir_hop", OTHER_USER);
    for (const auto& [name, hop, through] :
         std::vector<std::tuple<std::string, fs::path, fs::path>>{{"a.txt", shared / "hop", shared / "hop"},
                                                                 {"b.txt", shared / "dir_hop", shared / "dir_hop/inner.txt"}}) {
        SCOPED_TRACE(name);
        fs::remove(tree / "a.txt");
        fs::remove(tree / "b.txt");
        fs::create_symlink(through, tree / name);
        give(hop, OTHER_USER);
        EXPECT_EQ(failure_of([&] { read_dataset(tree); }), refusal_of(hop));
        give(hop, ::geteuid());
        EXPECT_EQ(read_dataset(tree).size(), 1u);
    }
    EXPECT_EQ(read_dataset(tree), (DatasetFiles{{"b.txt", bytes_of("inner")}}));
}

// What stands at a name when the walk opens it is what counts: an entry replaced by a link between
// the listing and the read is judged as a link (another user's, in a shared folder, is refused and
// never read), and another user's FIFO put in a file's place there is never opened.
TEST_F(DatasetWalkLinksTest, AnEntryReplacedAfterTheListingIsJudgedAsWhatItIsNow) {
    enum class Swap { file_for_link, folder_for_link, file_for_fifo };
    enum class Where { shared, inside_shared, plain };
    struct Case {
        const char* name;
        Swap swap;
        Where where;
        std::string expected;  // the walk's failure, relative to the scratch folder; empty: success
    };
    const std::vector<Case> cases = {
        {"a file for a link, in a shared folder", Swap::file_for_link, Where::shared, "link:tree/drop/f.txt"},
        {"a folder for a link, in a shared folder", Swap::folder_for_link, Where::shared, "link:tree/drop/sub"},
        {"a file for a link, in another user's folder in a shared one", Swap::file_for_link, Where::inside_shared,
         "link:tree/drop/own/f.txt"},
        {"a file for a FIFO, in a shared folder", Swap::file_for_fifo, Where::shared, "open:tree/drop/f.txt"},
        {"a file for a link, in a plain folder", Swap::file_for_link, Where::plain, ""},
        {"a folder for a link, in a plain folder", Swap::folder_for_link, Where::plain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        write_file_from_string(scratch / "secret.txt", "root only");
        write_file_from_string(scratch / "secret_dir/inner.txt", "root only inside");
        const fs::path tree = scratch / "tree";
        fs::path holder = tree / "drop";
        std::string holder_relative = "drop";
        if (c.where == Where::plain) {
            fs::create_directories(holder);
        } else {
            make_shared(holder, ::geteuid());
        }
        if (c.where == Where::inside_shared) {
            holder /= "own";
            holder_relative += "/own";
            fs::create_directories(holder);
            give(holder, OTHER_USER);
        }
        write_file_from_string(holder / "f.txt", "listed file");
        write_file_from_string(holder / "sub/g.txt", "listed folder");
        const fs::path fifo = holder / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        give(fifo, OTHER_USER);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

        const ScopedWalkSeam seam([&](const std::string& relative) {
            if (relative != holder_relative) return;
            switch (c.swap) {
                case Swap::file_for_link:
                    plant_link(scratch / "secret.txt", holder / "swap", OTHER_USER);
                    fs::rename(holder / "swap", holder / "f.txt");
                    break;
                case Swap::folder_for_link:
                    fs::rename(holder / "sub", scratch / "sub_moved");
                    plant_link(scratch / "secret_dir", holder / "sub", OTHER_USER);
                    break;
                case Swap::file_for_fifo: fs::rename(fifo, holder / "f.txt"); break;
            }
        });
        std::string expected = "";
        if (c.expected.rfind("link:", 0) == 0) expected = refusal_of(scratch / c.expected.substr(5));
        if (c.expected.rfind("open:", 0) == 0)
            expected = std::string(MSG_CANNOT_OPEN_FILE) + (scratch / c.expected.substr(5)).string();
        if (!expected.empty()) {
            EXPECT_EQ(failure_of([&] { read_dataset(tree); }), expected);
        } else {
            // Outside shared folders a link is followed as ever: a link to a folder is not entered.
            const DatasetFiles files = read_dataset(tree);
            if (c.swap == Swap::file_for_link) {
                EXPECT_EQ(files.at("drop/f.txt"), bytes_of("root only"));
            } else {
                EXPECT_EQ(files.count("drop/sub/inner.txt"), 0u);
                EXPECT_EQ(files.count("drop/sub/g.txt"), 0u);
            }
        }
        struct inotify_event event {};
        EXPECT_LT(::read(watch, &event, sizeof event), 0) << "the FIFO was opened";
        ::close(watch);
    }
}

// The same without a seam: another user renames a link to a root-only file and a file of their
// own over one name, turn by turn, while the folder is walked again and again. No walk ever
// yields the link's target.
TEST_F(DatasetWalkLinksTest, ALinkRacedOverAFileInASharedFolderIsNeverRead) {
    ScratchDir scratch;
    write_file_from_string(scratch / "secret.txt", "root only");
    const fs::path tree = scratch / "tree";
    const fs::path drop = tree / "drop";
    make_shared(drop, ::geteuid());
    write_file_from_string(drop / "f.txt", "the other user's own");
    give(drop / "f.txt", OTHER_USER);

    // The entries are made beside the tree, so only the name raced over is ever listed.
    const fs::path staging = scratch / "staging";
    fs::create_directories(staging);
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        for (int turn = 0; !stop.load(); ++turn) {
            const fs::path staged = staging / "next";
            std::error_code ignored;
            fs::remove(staged, ignored);
            if (turn % 2 == 0) {
                fs::create_symlink(scratch / "secret.txt", staged, ignored);
            } else {
                write_file_from_string(staged, "the other user's own");
            }
            static_cast<void>(::lchown(staged.c_str(), OTHER_USER, static_cast<gid_t>(-1)));
            fs::rename(staged, drop / "f.txt", ignored);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int walks = 0;
    std::string wrong;
    while (wrong.empty() && std::chrono::steady_clock::now() < end) {
        ++walks;
        try {
            const DatasetFiles files = read_dataset(tree);
            if (files.at("drop/f.txt") != bytes_of("the other user's own")) wrong = "read the link's target";
        } catch (const VurnError& error) {
            if (error.what() != refusal_of(drop / "f.txt")) wrong = error.what();
        }
    }
    stop.store(true);
    attacker.join();
    EXPECT_EQ(wrong, "");
    EXPECT_GT(walks, 0);
}

// A walk lists files in batches and lets go of a folder once its batch is read, so a tree of
// many folders is walked with a bounded set of descriptors (here under a limit far below the
// number of folders), and every file still arrives under its own path.
TEST(DatasetWalkTest, ATreeOfManyFoldersIsWalkedWithFewDescriptors) {
    ScratchDir folder;
    DatasetFiles expected;
    for (int i = 0; i < 600; ++i) {
        const std::string path = "g" + std::to_string(i % 7) + "/f" + std::to_string(i) + "/x.txt";
        expected.emplace(path, bytes_of(std::to_string(i)));
    }
    std::string deep = "deep";
    for (int level = 0; level < 30; ++level) deep += "/l" + std::to_string(level);
    expected.emplace(deep + "/bottom.txt", bytes_of("bottom"));
    testing::write_tree(folder.path(), expected);

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::string failure;
    DatasetFiles files;
    try {
        files = read_dataset(folder.path());
    } catch (const VurnError& error) {
        failure = error.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace vurn
