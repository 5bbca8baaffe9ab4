// P7B small-file generators: shard layout and exact shard texts, the mixed tree, the random
// negatives, counts at and below zero, and byte-identical regeneration.
#include "corpora/generators_p7b.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::read_tree;
using testing::ScratchDir;
using testing::text_of;

// Checks three small-file writers by reading back the trees they write. The shard writer takes a
// file count and is tested alone, first for exact text, then for totals at growing counts, then
// for counts that yield no files. The mixed tree reuses the same shard layout under small_pack, so
// its shard sizes follow from those tests. Random assets are compared with random_bytes called
// with the same size and seed, which ties each file's content to its index.
TEST(ManySmallShards, ExactTextsAndFolders) {
    ScratchDir temp;
    const auto root = temp.path() / "shards";
    const DatasetFiles files = testing::expect_regenerates_identically(
        root, [](const auto& r) { write_many_small_shards_corpus(r, 1235); });
    EXPECT_EQ(files.size(), 1235u);
    EXPECT_EQ(text_of(files.at("shards/group_0/item_0.txt")),
              "selector=checkpointed_qdx\nfile=0\nkind=many_small\n"
              "row,0,support,0,pressure,0\nrow,1,support,0,pressure,1\nrow,2,support,0,pressure,2\n"
              "row,3,support,0,pressure,3\nrow,4,support,0,pressure,4\n");
    EXPECT_EQ(files.at("shards/group_0/item_0.txt").size(), 184u);
    // A folder holds 100 items, so item 1234 lands in group 1234 / 100 = 12. Within a file,
    // support stays fixed while pressure rises by one per row, here from 22 to 26.
    EXPECT_EQ(text_of(files.at("shards/group_12/item_1234.txt")),
              "selector=checkpointed_qdx\nfile=1234\nkind=many_small\n"
              "row,0,support,10,pressure,22\nrow,1,support,10,pressure,23\nrow,2,support,10,pressure,24\n"
              "row,3,support,10,pressure,25\nrow,4,support,10,pressure,26\n");
    // Thirteen bytes over item 0: three more digits in the file number, and one more in both
    // support and pressure on each of the five rows.
    EXPECT_EQ(files.at("shards/group_12/item_1234.txt").size(), 197u);
    // Items 99 and 100 sit on either side of the folder boundary.
    EXPECT_TRUE(files.count("shards/group_0/item_99.txt"));
    EXPECT_TRUE(files.count("shards/group_1/item_100.txt"));
}

TEST(ManySmallShards, CountsAndFolderNumbers) {
    struct Case {
        std::int32_t count;
        std::size_t files;
        std::uint64_t bytes;
        std::size_t groups;
    };
    const Case cases[] = {{100, 100, 19148, 1}, {1000, 1000, 192495, 10}, {10000, 10000, 1935010, 100}};
    ScratchDir temp;
    for (const Case& c : cases) {
        const auto root = temp.path() / std::to_string(c.count);
        write_many_small_shards_corpus(root, c.count);
        const DatasetFiles files = read_tree(root);
        expect_tree(files, c.files, c.bytes, {});
        std::size_t groups = 0;
        // The tree map holds files by path, so the group folders are counted on disk.
        for (const auto& entry : std::filesystem::directory_iterator(root / "shards")) {
            groups += entry.is_directory() ? 1 : 0;
        }
        EXPECT_EQ(groups, c.groups) << c.count;
    }
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "10000" / "shards" / "group_99" / "item_9999.txt"));
}

TEST(ManySmallShards, ZeroOrNegativeCountLeavesEmptyRoot) {
    ScratchDir temp;
    for (const std::int32_t count : {0, -5}) {
        const auto root = temp.path() / "empty";
        // Both passes share one root. Creating a stale folder each time means the count of -5 also
        // has something to clear, instead of finding the folder the first pass emptied.
        std::filesystem::create_directories(root / "old");
        write_many_small_shards_corpus(root, count);
        EXPECT_TRUE(std::filesystem::is_directory(root));
        EXPECT_TRUE(std::filesystem::is_empty(root)) << count;
    }
}

TEST(MixedSmallMedium, ShardsBesideMediumLogs) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "mixed", write_mixed_small_medium_corpus);
    // 1200 shards and 80 logs make 1280 files. A log has 250 lines, numbered 0 to 249, each naming
    // its module once, so the two-digit module 79 costs 250 bytes more than module 0.
    expect_tree(files, 1280, 1244465,
                {{"small_pack/shards/group_0/item_0.txt", 184}, {"small_pack/shards/group_11/item_1199.txt", 192},
                 {"medium/module_0.log", 12447}, {"medium/module_79.log", 12447 + 250}});
    EXPECT_FALSE(files.count("small_pack/shards/group_12/item_1200.txt"));
    EXPECT_TRUE(testing::ends_with(files.at("medium/module_0.log"), "\nmodule=0,line=249,selector=canonical,checkpoint=2\n"));
}

TEST(NegativeSmallFiles, RandomAssetsUnderMediaNames) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "negative", write_negative_small_files_corpus);
    // Sizes run from 512 to 575 and start over every 64 assets: asset 64 is back at 512, and 895 =
    // 13 * 64 + 63 gives 575.
    expect_tree(files, 896, 486976,
                {{"negative/random_0/asset_0.jpg", 512},
                 {"negative/random_0/asset_63.mp4", 575},
                 {"negative/random_0/asset_64.pdf", 512},
                 {"negative/random_8/asset_895.png", 575}});
    // The seed is 7000 plus the asset number, so asset 895 uses 7895.
    EXPECT_EQ(files.at("negative/random_0/asset_0.jpg"), random_bytes(512, 7000));
    EXPECT_EQ(files.at("negative/random_8/asset_895.png"), random_bytes(575, 7895));
    std::size_t in_last = 0;
    for (const auto& [path, bytes] : files) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Folder 8 holds assets 800 to 895, hence 96.
        in_last += path.rfind("negative/random_8/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(in_last, 96u);
}

}  // namespace
}  // namespace vurn
