// Metadata compaction estimate (string table, compact rows, delta offsets, the caps and the
// saving) and the store-class guard.
#include "harness/metadata_compaction.hpp"

#include <gtest/gtest.h>

#include "manifest_fixtures.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::FileSpec;
using testing::manifest_of;

ArchiveSizeAttribution tables(std::uint64_t path, std::uint64_t file, std::uint64_t offset, std::uint64_t total) {
    ArchiveSizeAttribution a;
    a.path_table_bytes = path;
    a.file_table_bytes = file;
    a.offset_table_bytes = offset;
    a.total_archive_bytes = total;
    return a;
}

void expect_estimate(const MetadataCompactionEstimate& e, std::uint64_t path, std::uint64_t file,
                     std::uint64_t offset, std::uint64_t archive, std::uint64_t saved) {
    EXPECT_EQ(e.path_table_bytes_after, path);
    EXPECT_EQ(e.file_table_bytes_after, file);
    EXPECT_EQ(e.offset_table_bytes_after, offset);
    EXPECT_EQ(e.archive_bytes_after, archive);
    EXPECT_EQ(e.bytes_saved_estimate, saved);
}

TEST(MetadataCompaction, EmptyFileTableCostsThreeEmptySets) {
    expect_estimate(estimate_metadata_compaction(manifest_of({}), tables(10, 0, 0, 1000)), 3, 0, 0, 993, 7);
    expect_estimate(estimate_metadata_compaction(manifest_of({}), tables(2, 0, 0, 1000)), 2, 0, 0, 1000, 0);
    // A saving at least as large as the archive leaves the archive size as it was.
    expect_estimate(estimate_metadata_compaction(manifest_of({}), tables(500, 500, 0, 5)), 3, 0, 0, 5, 997);
}

TEST(MetadataCompaction, RowsStringsAndOffsets) {
    // "README" at the top: folder "." (2 bytes), extension "" (1), stem "README" (7), each set
    // with a count byte: 13 string bytes. A 128-byte file costs 35 + 2 row bytes, 38 in a stream.
    expect_estimate(estimate_metadata_compaction(manifest_of({{.path = "README", .size = 128}}),
                                                 tables(5, 100, 100, 500)),
                    5, 37, 0, 500 - (205 - 50), 205 - 50);
    expect_estimate(estimate_metadata_compaction(manifest_of({{.path = "README", .size = 128, .stream = 5, .offset = 0}}),
                                                 tables(100, 100, 100, 500)),
                    13, 38, 1, 500 - (300 - 52), 300 - 52);
    // One stream with offsets 300, 0, 100: deltas 0, 100, 200 cost 1 + 1 + 2. Stems x1, x2, y.
    const Json streamed = manifest_of({{.path = "a/x1.js", .size = 10, .stream = 7, .offset = 300},
                                       {.path = "a/x2.js", .size = 10, .stream = 7, .offset = 0},
                                       {.path = "a/y.js", .size = 10, .stream = 7, .offset = 100}});
    // Strings: folders 1 + 2, extensions 1 + 4, stems 1 + 3 + 3 + 2 = 17; rows 3 x 37 = 111.
    expect_estimate(estimate_metadata_compaction(streamed, tables(1000, 1000, 2, 5000)), 17, 111, 2,
                    5000 - (2002 - 132), 2002 - 132);
}

TEST(MetadataCompaction, MalformedEntriesFail) {
    using testing::failure_of;
    EXPECT_EQ(failure_of([] {
                  (void)estimate_metadata_compaction(manifest_of({{.path = "a", .size = 1, .stream = 2}}), {});
              }),
              "missing JSON key: bundle_offset");
    EXPECT_EQ(failure_of([] {
                  (void)estimate_metadata_compaction(manifest_of({{.path = "a", .size = -1, .stream = 2, .offset = 0}}),
                                                     {});
              }),
              "corrupt manifest number: original_file_size");
}

TEST(MetadataCompaction, StoreClassGuard) {
    struct Case {
        std::optional<std::string> family, selected;
        bool store;
    };
    const Case cases[] = {
        {"text", "high_entropy_guarded_store", true},
        {std::nullopt, "already_compressed_or_media_store", true},
        {"negative_control", std::nullopt, false},
        {"high_entropy", std::nullopt, true},
        {"high_entropy", "small_text", false},  // the selected family decides
        {std::nullopt, std::nullopt, false},    // "unknown"
        {"STORE", std::nullopt, false},         // case-sensitive
    };
    for (const Case& c : cases) {
        const Json manifest = manifest_of({{.path = "a", .family = c.family, .selected_family = c.selected},
                                           {.path = "b", .selected_family = "store_only"}});
        EXPECT_EQ(all_files_store_class(manifest), c.store) << c.family.value_or("-") << c.selected.value_or("-");
    }
    EXPECT_TRUE(all_files_store_class(manifest_of({})));
}

}  // namespace
}  // namespace vurn
