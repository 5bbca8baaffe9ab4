// P11 generators: random media, one-line scripts in 25-file packages, and the cut-off large logs.
#include "corpora/generators_p11.hpp"

#include <gtest/gtest.h>

#include <map>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::ScratchDir;
using testing::text_of;

TEST(MediaStoreHeavy, SizesSeedsAndExtensions) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "media", write_media_store_heavy_corpus);
    // Blob i has 8192 + i bytes and seed 12000 + i, so the 120 files total 983040 + 7140 = 990180.
    expect_tree(files, 120, 990180,
                {{"media/blob_0.jpg", 8192}, {"media/blob_4.docx", 8196}, {"media/blob_119.zip", 8311}});
    EXPECT_EQ(files.at("media/blob_4.docx"), random_bytes(8196, 12004));
    std::map<std::string, int> per_extension;
    for (const auto& [path, bytes] : files) {
        // Counts by the text from the last dot on, so the check doesn't depend on the order in
        // which extensions are handed out. Six extensions at 20 files each account for all 120.
        ++per_extension[path.substr(path.rfind('.'))];
    }
    EXPECT_EQ(per_extension, (std::map<std::string, int>{
                                 {".docx", 20}, {".jpg", 20}, {".mp4", 20}, {".pdf", 20}, {".png", 20}, {".zip", 20}}));
}

TEST(ManySmallJs, PackagesOfTwentyFive) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "js", write_many_small_js_corpus);
    // File numbers run on across packages: file i lies in pkg_(i / 25), so file_25 opens pkg_1 and
    // file_1499 ends pkg_59. Each extra digit adds a byte: 10 * 50 + 90 * 51 + 900 * 52 + 500 * 53
    // = 78390.
    expect_tree(files, 1500, 78390,
                {{"packages/pkg_0/file_0.js", 50},
                 {"packages/pkg_0/file_24.js", 51},
                 {"packages/pkg_1/file_25.js", 51},
                 {"packages/pkg_59/file_1499.js", 53}});
    EXPECT_EQ(text_of(files.at("packages/pkg_0/file_0.js")), "export const value0 = 'deterministic-small-file';\n");
}

TEST(LargeTextLogs, CutMidLine) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "logs", write_large_text_logs_corpus);
    expect_tree(files, 6, 360000, {{"logs/large_0.log", 60000}, {"logs/large_5.log", 60000}});
    const std::string log = text_of(files.at("logs/large_5.log"));
    // 731 ended lines of 82 bytes make 59942, and the 58 bytes of the cut line bring the log to
    // 60000.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 731);
    EXPECT_TRUE(testing::ends_with(files.at("logs/large_5.log"), "\n2026-05-29T13:00:00Z INFO p11 performance track family=lar"));
    // The content doesn't depend on the file number, so the logs are duplicates of each other,
    // here shown for the first and the last.
    EXPECT_EQ(files.at("logs/large_0.log"), files.at("logs/large_5.log"));
}

}  // namespace
}  // namespace vurn
