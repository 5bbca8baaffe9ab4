// Tests of the dataset walks (relative paths, file kinds, links, failures) and of the schedule
// orders, pinned for a small set of paths against an independent model of the seeded shuffle.
#include "planner/dataset_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/error.hpp"
#include "format/file_io.hpp"

namespace vurn {
namespace {
namespace fs = std::filesystem;

using testing::bytes_of;
using testing::ScratchDir;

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

// A folder whose bytes pass half of the available memory fails with a message of the user-input
// class instead of being read whole; within the limit the same folder is read at every worker count.
TEST(DatasetWalkTest, FolderLargerThanHalfTheAvailableMemoryFailsBeforeItIsHeld) {
    ScratchDir folder;
    for (int i = 0; i < 20; ++i) write_file_from_string(folder / ("f" + std::to_string(i) + ".txt"), std::string(100, 'x'));
    struct Case {
        const char* available;
        bool fits;
    };
    const std::uint64_t mib = 1024 * 1024;
    // 2000 bytes read against a limit of half the figure.
    for (const Case& c : {Case{"3999", false}, Case{"4000", true}, Case{"0", true}}) {
        SCOPED_TRACE(c.available);
        ASSERT_EQ(::setenv("VURN_MEMORY_AVAILABLE", c.available, 1), 0);
        if (c.fits) {
            EXPECT_EQ(read_dataset(folder.path()).size(), 20u);
            continue;
        }
        try {
            read_dataset_scheduled(folder.path(), "original");
            ADD_FAILURE() << "the walk did not stop";
        } catch (const VurnError& error) {
            EXPECT_EQ(std::string(error.what()), not_enough_memory_message(3999));
        }
    }
    ::unsetenv("VURN_MEMORY_AVAILABLE");
    EXPECT_EQ(not_enough_memory_message(4096 * mib),
              "not enough memory: packing this folder requires more than 2048 MiB, half of the 4096 MiB available");
}

}  // namespace
}  // namespace vurn
