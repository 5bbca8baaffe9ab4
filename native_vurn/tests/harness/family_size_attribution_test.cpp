// Family size attribution: shares of the attributed tables, payload booking by stream, families
// that exist through bundles alone, and the two family rankings.
#include "harness/family_size_attribution.hpp"

#include <gtest/gtest.h>

#include "manifest_fixtures.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::FileSpec;
using testing::manifest_of;
using testing::stream_entry;

struct Expected {
    std::string family, method;
    std::uint64_t files, input, payload, metadata, path, offset, bundle;
};

void expect_rows(const std::vector<FamilyAttributionRow>& rows, const std::vector<Expected>& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FamilyAttributionRow& row = rows[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.family);
        EXPECT_EQ(row.profile_name, "case");
        EXPECT_EQ(row.family_name, e.family);
        EXPECT_EQ(row.method, e.method);
        EXPECT_EQ(row.file_count, e.files);
        EXPECT_EQ(row.input_bytes, e.input);
        EXPECT_EQ(row.payload_bytes, e.payload);
        EXPECT_EQ(row.metadata_bytes, e.metadata);
        EXPECT_EQ(row.path_table_bytes, e.path);
        EXPECT_EQ(row.offset_table_bytes, e.offset);
        EXPECT_EQ(row.bundle_header_bytes, e.bundle);
        EXPECT_EQ(row.archive_bytes_estimated, e.metadata + e.payload);
        EXPECT_EQ(row.notes, "diagnostic_manifest_component_estimate");
    }
}

TEST(FamilySizeAttribution, SharesTheAttributedTablesByPathCharactersAndFileCount) {
    // alpha: 10 path characters, one file; beta: 30 characters, two files in two streams.
    const Json manifest = manifest_of(
        {{.path = "abcdefghij", .size = 5, .stream = 1, .offset = 0, .family = "alpha"},
         {.path = "klmnopqrstuvwxy", .size = 7, .stream = 2, .offset = 200, .family = "beta"},
         {.path = "KLMNOPQRSTUVWXY", .size = 8, .stream = 3, .offset = 0, .family = "beta"}},
        {stream_entry(1, "LZ_RANGE", 100), stream_entry(2, "STORE", 50), stream_entry(3, "LZ_RANGE", 70)});
    ArchiveSizeAttribution attribution;
    attribution.path_table_bytes = 101;       // 1010 / 40 = 25 and 3030 / 40 = 75: one byte left over
    attribution.file_table_bytes = 90;        // 30 per file
    attribution.family_table_bytes = 13;      // 6 per family
    attribution.method_metadata_bytes = 84;   // 42 per family
    expect_rows(attribute_family_sizes("case", manifest, attribution),
                {{"alpha", "LZ_RANGE", 1, 5, 100, 6 + 42 + 30 + 1 + 25, 25, 1, 0},
                 {"beta", "LZ_RANGE+STORE", 2, 15, 120, 6 + 42 + 60 + 3 + 75, 75, 3, 0}});
}

// A share is the exact floor of table x part / whole even where that product passes 2^64.
TEST(FamilySizeAttribution, SharesOfLargeTablesAreExact) {
    const Json manifest = manifest_of({{.path = "abcdefghij", .family = "alpha"},
                                       {.path = std::string(15, 'p'), .family = "beta"},
                                       {.path = std::string(15, 'q'), .family = "beta"}});
    const std::uint64_t p60 = std::uint64_t{1} << 60;
    ArchiveSizeAttribution attribution;
    attribution.path_table_bytes = 4 * p60;   // shared 10 : 30
    attribution.file_table_bytes = 12 * p60;  // shared 1 : 2
    const auto rows = attribute_family_sizes("case", manifest, attribution);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path_table_bytes, p60);
    EXPECT_EQ(rows[1].path_table_bytes, 3 * p60);
    EXPECT_EQ(rows[0].metadata_bytes, p60 + 4 * p60);
    EXPECT_EQ(rows[1].metadata_bytes, 3 * p60 + 8 * p60);
}

TEST(FamilySizeAttribution, BundlesStreamsAndChunkedFiles) {
    const Json manifest = manifest_of(
        {{.path = "a.txt", .size = 3, .stream = 1, .offset = 0, .family = "text"},
         // The later entry naming stream 1 takes its payload.
         {.path = "b.jpg", .size = 4, .stream = 1, .offset = 3, .family = "text", .selected_family = "media"},
         {.path = "c.log", .size = 9, .family = "logs"}},
        {stream_entry(1, "STORE", 40), stream_entry(9, "LZ_RANGE", 33)},
        {{"bundle_table", JsonArray{Json(JsonObject{{"support_family", "ghost"}}), Json(JsonObject{})}}});
    ArchiveSizeAttribution attribution;
    attribution.family_table_bytes = 10;  // 2 for each of five families
    // ghost and unknown exist through bundles alone; stream 9, named by no file, books to unknown.
    expect_rows(attribute_family_sizes("case", manifest, attribution),
                {{"ghost", "", 0, 0, 0, 2 + 24, 0, 0, 24},
                 {"logs", "chunked", 1, 9, 0, 2, 0, 0, 0},
                 {"media", "STORE", 1, 4, 40, 2 + 1, 0, 1, 0},
                 {"text", "STORE", 1, 3, 0, 2 + 1, 0, 1, 0},
                 {"unknown", "", 0, 0, 33, 2 + 24, 0, 0, 24}});
}

TEST(FamilySizeAttribution, UnknownPayloadIsDroppedWithoutAnUnknownFamily) {
    const Json manifest = manifest_of({{.path = "c.log", .size = 9, .family = "logs"}}, {stream_entry(4, "STORE", 12)});
    const auto rows = attribute_family_sizes("case", manifest, ArchiveSizeAttribution{});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload_bytes, 0u);
    EXPECT_TRUE(attribute_family_sizes("case", manifest_of({}), ArchiveSizeAttribution{}).empty());
}

TEST(FamilySizeAttribution, MalformedEntriesFail) {
    using testing::failure_of;
    EXPECT_EQ(failure_of([] { (void)attribute_family_sizes("c", manifest_of({{.path = "a", .size = -3}}), {}); }),
              "corrupt manifest number: original_file_size");
    EXPECT_EQ(failure_of([] {
                  (void)attribute_family_sizes("c", manifest_of({{.path = "a"}}, {JsonObject{{"payload_stream_id", 1}}}),
                                               {});
              }),
              "missing JSON key: encoded_byte_count");
}

TEST(FamilySizeAttribution, RankingsPutTheLargestFirst) {
    std::vector<FamilyAttributionRow> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].family_name = std::string(1, static_cast<char>('a' + i));
        rows[i].metadata_bytes = 10 * (i + 1);
        rows[i].payload_bytes = 100 - 10 * i;
    }
    sort_family_rows_by_metadata_bytes(rows);
    EXPECT_EQ(rows[0].family_name + rows[1].family_name + rows[2].family_name, "cba");
    sort_family_rows_by_payload_bytes(rows);
    EXPECT_EQ(rows[0].family_name + rows[1].family_name + rows[2].family_name, "abc");
}

}  // namespace
}  // namespace vurn
