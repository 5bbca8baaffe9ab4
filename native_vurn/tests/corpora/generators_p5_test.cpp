// P5 generators: sized structured trees (with and without pad), the many-small, versioned and
// negative-control trees, and byte-identical regeneration.
#include "corpora/generators_p5.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::read_tree;
using testing::ScratchDir;
using testing::text_of;

TEST(StructuredCorpus, SmallTargetStaysAboveTargetWithoutPad) {
    ScratchDir temp;
    const auto root = temp.path() / "small";
    // The lambda fixes target and scale, since the regeneration check passes a generator nothing
    // but the root.
    const DatasetFiles files = testing::expect_regenerates_identically(
        root, [](const auto& r) { write_structured_corpus(r, 1048576, 1); });
    // The target steers the size of single files by integer division, such as 1048576 / 20 =
    // 52428, and is not a cap: the tree ends at 1402234 bytes. Being above the target, it gets no
    // pad file.
    expect_tree(files, 31, 1402234,
                {{"logs/app_0.log", 1048576 / 20}, {"logs/app_7.log", 1048576 / 20},
                 {"raw/frame_000.raw", 1048576 / 5}, {"raw/frame_001.bmp", 1048576 / 6}});
    EXPECT_EQ(files.count("pad/structured_pad.txt"), 0u);
    EXPECT_EQ(text_of(files.at("raw/frame_001.bmp")).substr(0, 11), "BMVURNQDXBM");
    const std::string json = text_of(files.at("json/config_3.json"));
    // Searching backwards from position 0 can match only there, so a result of 0 means that the
    // text starts with this prefix.
    EXPECT_EQ(json.rfind("{\"version\":3,\"selector\":\"checkpointed_qdx\",\"rows\":[{\"chunk\":0,\"gain\":3,"
                         "\"family\":\"json\",\"path\":\"src/module_0.py\"},",
                         0),
              0u);
    EXPECT_NE(json.find("{\"chunk\":1,\"gain\":34,\"family\":\"json\",\"path\":\"src/module_1.py\"}"), std::string::npos);
    // The gain starts at 3 and rises by 31 per chunk, but wraps: chunk 599 would reach 3 + 31 *
    // 599 = 18572 and holds 2188, which is 16384 less. This end of the file guards the wrap and
    // the count of 600 rows.
    EXPECT_TRUE(testing::ends_with(files.at("json/config_3.json"), "{\"chunk\":599,\"gain\":2188,\"family\":\"json\",\"path\":\"src/module_5.py\"}]}\n"));
    EXPECT_EQ(text_of(files.at("csv/telemetry_1.csv")).substr(0, 55),
              "ts,series,value_a,value_b,value_c\n0,sensor_0,1,1,0\n1,se");
}

TEST(StructuredCorpus, LargeTargetsAndPadding) {
    ScratchDir temp;
    write_structured_corpus(temp.path() / "logs_json_csv", 3145728, 1);
    const DatasetFiles padded = read_tree(temp.path() / "logs_json_csv");
    // Without the pad the tree holds 3010054 bytes, below the target, so one extra file of 135674
    // bytes fills it up to exactly 3145728.
    expect_tree(padded, 32, 3145728, {{"pad/structured_pad.txt", 3145728 - 3010054}});
    EXPECT_EQ(text_of(padded.at("pad/structured_pad.txt")).substr(0, 49),
              "canonical checkpoint support cut pressure budget\n");

    write_structured_corpus(temp.path() / "medium", 26214400, 4);
    const DatasetFiles medium = read_tree(temp.path() / "medium");
    // The scale multiplies the log divisor, 20 * 4 = 80, while the raw frame stays a fifth of the
    // target. The total again exceeds the target, hence no pad.
    expect_tree(medium, 118, 29775712, {{"logs/app_31.log", 26214400 / 80}, {"raw/frame_000.raw", 26214400 / 5}});
    EXPECT_EQ(medium.count("pad/structured_pad.txt"), 0u);
}

// Log sizes are the target divided by 20 * scale, which has no value at scale 0, so the generator
// has to fail with its own message.
TEST(StructuredCorpus, ZeroScaleIsRejected) {
    ScratchDir temp;
    EXPECT_EQ(testing::failure_of([&] { write_structured_corpus(temp.path() / "zero", 1048576, 0); }),
              std::string(STRUCTURED_SCALE_ZERO_MESSAGE));
}

TEST(P5Generators, ManySmallVersionedAndNegativeControls) {
    ScratchDir temp;
    const DatasetFiles small =
        testing::expect_regenerates_identically(temp.path() / "many_small", write_p5_many_small_corpus);
    expect_tree(small, 1000, 360635, {{"small/item_0_0.txt", 350}});
    EXPECT_TRUE(small.count("small/item_3_345.txt"));
    EXPECT_EQ(text_of(small.at("small/item_0_0.txt"))
                  .rfind("file=0\nfamily=small\nselector=checkpointed_qdx\nrow,0,gain,0,metadata,24\nrow,1,", 0),
              0u);

    write_versioned_sources_corpus(temp.path() / "versions");
    const DatasetFiles versions = read_tree(temp.path() / "versions");
    expect_tree(versions, 80, 2489414, {{"versions/selector_v0.py", 31117}});
    EXPECT_TRUE(testing::ends_with(versions.at("versions/selector_v79.py"), "def checkpoint_119():\n    return 3\n\n"));

    const DatasetFiles negative =
        testing::expect_regenerates_identically(temp.path() / "negative", write_p5_negative_controls_corpus);
    // Six files: five of 524288 bytes and one of 1048576.
    expect_tree(negative, 6, 5 * 524288 + 1048576,
                {{"media/sample.jpg", 524288}, {"archives/sample.zip", 524288}, {"random/high_entropy.bin", 1048576}});
    // The seeds differ, 101 and 106. Under one shared seed the shorter file would be a prefix of
    // the longer one, and the random data would no longer be independent between files.
    EXPECT_EQ(negative.at("media/sample.jpg"), random_bytes(524288, 101));
    EXPECT_EQ(negative.at("random/high_entropy.bin"), random_bytes(1048576, 106));
}

}  // namespace
}  // namespace vurn
