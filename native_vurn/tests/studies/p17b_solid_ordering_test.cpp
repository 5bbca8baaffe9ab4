// The ordering diagnostics: the stream measures and the gap-reason rules at their boundaries,
// then the whole study from prepared P17A outputs.
#include "studies/p17b_solid_ordering.hpp"

#include <gtest/gtest.h>

#include "../harness/manifest_fixtures.hpp"
#include "bundle_study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P17bStreamSizes, CountAverageUpperMedianAndLargest) {
    const StreamSizeStats none = stream_size_stats(manifest_of({}), 500);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.average, 0u);
    EXPECT_EQ(none.median, 0u);
    EXPECT_EQ(none.largest, 0u);

    const StreamSizeStats four =
        stream_size_stats(manifest_of({}, {stream_entry(0, "STORE", 40), stream_entry(1, "LZ_RANGE", 10),
                                           stream_entry(2, "STORE", 30), stream_entry(3, "RANGE0", 20)}),
                          103);
    EXPECT_EQ(four.count, 4u);
    EXPECT_EQ(four.average, 25u);  // the payload bytes over the count, rounded down
    EXPECT_EQ(four.median, 30u);   // the upper of the two middle sizes
    EXPECT_EQ(four.largest, 40u);

    // A size that is not a whole number is refused as a corrupt manifest number.
    EXPECT_NE(failure_of([] {
                  stream_size_stats(manifest_of({}, {Json(JsonObject{{"encoded_byte_count", Json(1.5)}})}), 1);
              }),
              NO_FAILURE);
}

TEST(P17bGapReason, FirstRuleThatHoldsAtEachBoundary) {
    const auto streams = [](std::uint64_t count, std::uint64_t average) {
        StreamSizeStats s;
        s.count = count;
        s.average = average;
        return s;
    };
    struct Case {
        std::string_view label;
        std::string_view id;
        std::string_view ordering;
        std::uint64_t manifest, archive;
        StreamSizeStats streams;
        std::uint64_t current;
        std::string_view reason;
    };
    const Case cases[] = {
        {"negative whatever its sizes", "negative_mixed_precompressed_random", "extension_global", 900, 1000,
         streams(100, 10), 5000, GAP_GUARDED_STORE},
        {"manifest over a quarter", "docs", "current_canonical", 251, 1000, streams(100, 10), 0, GAP_METADATA},
        {"manifest exactly a quarter", "docs", "current_canonical", 250, 1000, streams(1, 10), 0,
         GAP_PAYLOAD_ENTROPY},
        {"many small streams", "docs", "current_canonical", 10, 1000, streams(33, 8191), 0, GAP_PARTITIONING},
        {"32 streams is not many", "docs", "current_canonical", 10, 1000, streams(32, 10), 0, GAP_PAYLOAD_ENTROPY},
        {"8192 bytes is not small", "docs", "current_canonical", 10, 1000, streams(33, 8192), 0,
         GAP_PAYLOAD_ENTROPY},
        {"smaller non-canonical ordering", "docs", "tar_like_path_order", 10, 999, streams(1, 10), 1000,
         GAP_ORDERING},
        {"as large as current", "docs", "tar_like_path_order", 10, 1000, streams(1, 10), 1000, GAP_PAYLOAD_ENTROPY},
        {"canonical ordering never ordering", "docs", "current_canonical", 10, 900, streams(1, 10), 1000,
         GAP_PAYLOAD_ENTROPY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p17b_gap_reason(c.id, c.ordering, c.manifest, c.archive, c.streams, c.current), c.reason)
            << c.label;
    }
}

}  // namespace
}  // namespace vurn
