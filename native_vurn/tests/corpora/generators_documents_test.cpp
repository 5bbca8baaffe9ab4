// Document, log, media and negative generators: counts, totals, exact endings and seeds.
#include "corpora/generators_documents.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::ScratchDir;
using testing::text_of;

TEST(LogsConfig, AccessLogsAndServices) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "logs", write_logs_config_corpus);
    // The total pins the sizes of files not listed: 8 logs of 25000 bytes and 8 service files of
    // 50 give 200400.
    expect_tree(files, 16, 200400, {{"logs/access_0.log", 25000}, {"config/service_0.toml", 50}});
    const std::string log = text_of(files.at("logs/access_7.log"));
    // Logs are cut at a byte length, not at a line end. The 333 ended lines take 333 * 75 = 24975
    // bytes, and the unended tail checked next fills the last 25.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 333);
    EXPECT_TRUE(testing::ends_with(files.at("logs/access_7.log"), "status=200\n2026-05-29T12:00:00Z INFO"));
    EXPECT_EQ(text_of(files.at("config/service_0.toml")), "name=\"service_0\"\nprofile=\"auto-mixed\"\nverify=true\n");
}

TEST(MixedDocsMediaConfig, PagesSnapshotsPhotosContracts) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "mixed", write_mixed_docs_media_config_corpus);
    // Four kinds of 25 files each. Pages give 12500 bytes, snapshots 10 * 47 + 15 * 48 = 1190,
    // photos 303300 as they grow by 11 bytes per index, and contracts 452100 as they grow by 7;
    // together 769090.
    expect_tree(files, 100, 769090,
                {{"docs/page_0.md", 500}, {"config/snapshot_0.json", 47}, {"config/snapshot_24.json", 48},
                 {"media/photo_24.jpg", 12000 + 11 * 24}, {"docs/contract_24.pdf", 18168}});
    const std::string page = text_of(files.at("docs/page_3.md"));
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 28);
    EXPECT_TRUE(testing::ends_with(files.at("docs/page_3.md"), "stable\n# VURN pro"));
    // Size and seed both follow the index: photo 24 has seed 11100 + 24 and contract 24 has 11200
    // + 24, which keeps the two kinds on separate streams.
    EXPECT_EQ(files.at("media/photo_24.jpg"), random_bytes(12264, 11124));
    EXPECT_EQ(files.at("docs/contract_24.pdf"), random_bytes(18168, 11224));
}

TEST(NegativeHeterogeneous, BucketsOfThirty) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "negative", write_negative_heterogeneous_corpus);
    // File i has 2048 + i bytes and lies in bucket i / 30, so 179 falls in bucket 5. The total is
    // 180 * 2048 + 16110 = 384750, where 16110 is the sum of 0 to 179.
    expect_tree(files, 180, 384750,
                {{"negative/bucket_0/asset_0.jpg", 2048}, {"negative/bucket_0/asset_4.gz", 2052},
                 {"negative/bucket_0/asset_6.docx", 2054}, {"negative/bucket_1/asset_30.docx", 2078},
                 {"negative/bucket_5/asset_179.zip", 2227}});
    EXPECT_EQ(files.at("negative/bucket_0/asset_0.jpg"), random_bytes(2048, 11300));
    EXPECT_EQ(files.at("negative/bucket_5/asset_179.zip"), random_bytes(2227, 11479));
}

TEST(DocsConfig, ChaptersServicesProfiles) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "docs", write_docs_config_corpus);
    // Sizes vary only with the digits of the index. Chapter 0 has a 13-byte heading part and 18
    // bytes of body, 31 in all; chapter 119 has two more digits and so 33.
    expect_tree(files, 360, 16110,
                {{"docs/chapter_0.md", 31}, {"docs/chapter_119.md", 33}, {"config/service_0.yml", 49},
                 {"env/profile_0.env", 51}});
    EXPECT_EQ(text_of(files.at("docs/chapter_0.md")), "# Chapter 0\n\nConfiguration and ");
    EXPECT_EQ(text_of(files.at("env/profile_0.env")), "VURN_PROFILE=auto-mixed\nVURN_VERIFY=safe\nVURN_ID=0\n");
}

}  // namespace
}  // namespace vurn
