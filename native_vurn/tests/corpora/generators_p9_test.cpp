// P9 generators: the mixed project snapshot (every family, exact sizes and endings) and the
// heterogeneous negative tree.
#include "corpora/generators_p9.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::ScratchDir;
using testing::text_of;

// Checks two generated trees, one of mixed project files and one of random data under varied
// extensions. In both, size and seed grow with the file index, so checking a low and a high index
// fixes the rule for a family. The byte total then catches a change in files that are not looked
// at singly. Expected random content is rebuilt with random_bytes from the size and seed.
TEST(MixedProjectSnapshot, FamiliesSizesAndEndings) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "snapshot", write_mixed_project_snapshot_corpus);
    expect_tree(files, 940, 4200100,
                {{"project/src/component_0.js", 78},
                 {"project/src/component_259.js", 80},
                 {"project/styles/component_0.css", 47},
                 {"project/config/config_0.json", 46},
                 {"logs/app_11.log", 180000},
                 {"media/image_0.jpg", 2048},
                 {"media/image_79.jpg", 2127},
                 {"archives/blob_19.zip", 4229},
                 {"generic/asset_0.dat", 3072},
                 {"generic/asset_1.dat", 3085},
                 {"generic/asset_39.dat", 3579}});
    EXPECT_EQ(text_of(files.at("project/config/config_0.json")), "{\"id\":0,\"profile\":\"auto-mixed\",\"stable\":true}\n");
    // The log is cut at exactly 180000 bytes, here two characters into a new line, so the file has
    // no final newline.
    EXPECT_TRUE(testing::ends_with(files.at("logs/app_0.log"), "checkpoint=canonical\n20"));
    const std::string series3 = text_of(files.at("telemetry/series_3.csv"));
    EXPECT_EQ(series3.rfind("ts,series,value_a,value_b\n0,s0,3,0\n", 0), 0u);
    // In series 3, row 100 holds 100 + 3 = 103 and 100 * 3 = 300, and the label is 100 mod 17 =
    // 15. Row 1500 of series 0 below shows the first value wrapping: 1500 - 1024 = 476.
    EXPECT_NE(series3.find("\n100,s15,103,300\n"), std::string::npos);
    EXPECT_NE(text_of(files.at("telemetry/series_0.csv")).find("\n1500,s4,476,0\n"), std::string::npos);
    // Generic assets repeat a 16-byte tag and grow by 13 bytes per index. 3072 is 192 whole tags,
    // 3085 stops 13 characters into the next one, and 3579 = 223 * 16 + 11 stops after 11.
    EXPECT_TRUE(testing::ends_with(files.at("generic/asset_0.dat"), "VURN-GENERIC-QDX"));
    EXPECT_TRUE(testing::ends_with(files.at("generic/asset_1.dat"), "QDXVURN-GENERIC-"));
    EXPECT_TRUE(testing::ends_with(files.at("generic/asset_39.dat"), "QDXVURN-GENERI"));
    EXPECT_EQ(files.at("media/image_0.jpg"), random_bytes(2048, 9100));
    EXPECT_EQ(files.at("archives/blob_19.zip"), random_bytes(4229, 9319));
}

TEST(P9NegativeHeterogeneous, BucketsAndSeeds) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "negative", write_p9_negative_heterogeneous_corpus);
    // Item i has 1024 + i bytes and seed 9700 + i, with 40 items to a bucket: item 359 is in
    // bucket 8 with 1383 bytes and seed 10059.
    expect_tree(files, 360, 433260,
                {{"negative/bucket_0/item_0.jpg", 1024},
                 {"negative/bucket_0/item_2.webp", 1026},
                 {"negative/bucket_0/item_8.bin", 1032},
                 {"negative/bucket_1/item_40.zip", 1064},
                 {"negative/bucket_8/item_359.bin", 1383}});
    EXPECT_EQ(files.at("negative/bucket_0/item_8.bin"), random_bytes(1032, 9708));
    EXPECT_EQ(files.at("negative/bucket_8/item_359.bin"), random_bytes(1383, 10059));
}

}  // namespace
}  // namespace vurn
