// The verdict of a variant row from its base and schedule packs.
#include "harness/bundle_study_runs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../test_support.hpp"

namespace vurn {
namespace {


// Each pack carries the same decoded_sha256, "digest", so the digest argument of a row alone
// decides whether the digests agree. Fields not set here keep the defaults of PackResult.
PackResult schedule_pack(std::string hash, bool decoded, bool clean) {
    PackResult result;
    result.semantic_plan_hash = std::move(hash);
    result.decoded_sha256 = "digest";
    result.decoded_ok = decoded;
    result.negative_clean = clean;
    return result;
}

TEST(BundleStudyRuns, VariantVerdicts) {
    const PackResult base = schedule_pack("h", true, true);
    const std::vector<PackResult> good(8, base);
    struct Case {
        const char* name;
        std::vector<PackResult> schedules;
        PackResult base;
        std::string digest;
        bool negative;
        std::size_t unique_hashes;
        bool decoded;
        bool guarded;
        std::string_view behavior;
    };
    // Each variation copies the eight good packs and replaces one of them, so a changed verdict
    // can only come from that pack. The indexes 5, 3 and 7 need the vector to keep at least eight
    // elements.
    std::vector<PackResult> unclean = good;
    unclean[5] = schedule_pack("h", true, false);
    std::vector<PackResult> undecoded = good;
    undecoded[3] = schedule_pack("h", false, true);
    std::vector<PackResult> two_hashes = good;
    // "a smaller hash" sorts before "h" because 'a' is less than 'h', and it sits in the last
    // pack, so taking the first pack's hash or the base's would give the wrong answer.
    two_hashes[7] = schedule_pack("a smaller hash", true, true);
    // Rows are filled by position, so the field order of Case matters. Only the second row expects
    // guarded: it needs a negative dataset with base and schedules all clean. One unclean pack
    // there changes the behavior but leaves decoded true.
    const Case cases[] = {
        {"all good, not negative", good, base, "digest", false, 1, true, false, NOT_NEGATIVE_PROFILE},
        {"all good, negative", good, base, "digest", true, 1, true, true, GUARDED_STORE_PASSTHROUGH},
        {"one schedule pack not clean", unclean, base, "digest", true, 1, true, false, STRUCTURE_EXTRACTION_REGRESSION},
        {"unclean pack of a dataset that is not negative", unclean, base, "digest", false, 1, true, false,
         NOT_NEGATIVE_PROFILE},
        {"base digest is not the dataset's", good, base, "another digest", false, 1, false, false, NOT_NEGATIVE_PROFILE},
        {"one schedule pack not decoded", undecoded, base, "digest", false, 1, false, false, NOT_NEGATIVE_PROFILE},
        {"two plan hashes", two_hashes, base, "digest", false, 2, true, false, NOT_NEGATIVE_PROFILE},
        {"base not clean", good, schedule_pack("h", true, false), "digest", true, 1, true, false,
         STRUCTURE_EXTRACTION_REGRESSION},
    };
    for (const Case& c : cases) {
        const VariantVerdict verdict = judge_variant(c.base, c.schedules, c.digest, c.negative);
        EXPECT_EQ(verdict.unique_hashes, c.unique_hashes) << c.name;
        EXPECT_EQ(verdict.decoded, c.decoded) << c.name;
        EXPECT_EQ(verdict.guarded, c.guarded) << c.name;
        EXPECT_EQ(verdict.behavior, c.behavior) << c.name;
        // The first of the distinct hashes in byte order, whichever schedule gave it.
        EXPECT_EQ(verdict.smallest_hash, c.unique_hashes == 2 ? "a smaller hash" : "h") << c.name;
    }
    // With no schedules the smallest hash is empty even though the base has "h", so the base hash
    // is no fallback.
    EXPECT_EQ(judge_variant(base, {}, "digest", false).smallest_hash, "");
    EXPECT_TRUE(is_negative_dataset("negative_precompressed_random_smallfiles"));
    EXPECT_TRUE(is_negative_dataset("p7b_negative"));
    // The match is case-sensitive: "negative" counts at the start or the end of a name, "Negative"
    // does not.
    EXPECT_FALSE(is_negative_dataset("real_like_Negative"));
}

}  // namespace
}  // namespace vurn
