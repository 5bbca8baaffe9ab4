// Random-byte stream and repeat-to-length rules that every generated corpus is built from.
#include "corpora/corpus_primitives.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace vurn {
namespace {

// Each byte is the low byte of one 32-bit generator output, so n bytes consume n outputs. The
// 10000-byte run shows it: 4123659995 mod 256 = 219 = 0xDB. Datasets are compared by digest, so
// taking another byte, or four bytes per output, would change every random file.
TEST(RandomBytes, MatchesPublishedMt19937Outputs) {
    EXPECT_TRUE(random_bytes(0, 101).empty());
    EXPECT_TRUE(random_bytes(0, 0).empty());
    EXPECT_EQ(random_bytes(8, 101), (Bytes{0x5F, 0x0B, 0x51, 0x46, 0x3F, 0x57, 0xFD, 0x4B}));
    EXPECT_EQ(random_bytes(8, 1), (Bytes{0x25, 0xEB, 0x8C, 0x48, 0xFF, 0x89, 0xCB, 0x85}));
    // The 10000th output under the default seed is 4123659995 (0xF5C9_7FDB).
    const Bytes long_run = random_bytes(10000, 5489);
    // Has to stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(long_run.size(), 10000u);
    EXPECT_EQ(long_run.back(), 0xDB);
}

// The length doesn't influence the stream and no state carries over between calls: seed 7 starts
// the same way both times. The size assertion matters because an empty run would count as a prefix
// of anything.
TEST(RandomBytes, ShorterCallIsPrefixOfLonger) {
    const Bytes short_run = random_bytes(100, 7);
    const Bytes long_run = random_bytes(1000, 7);
    ASSERT_EQ(short_run.size(), 100u);
    EXPECT_TRUE(std::equal(short_run.begin(), short_run.end(), long_run.begin()));
    EXPECT_NE(random_bytes(100, 8), short_run);
}

TEST(RepeatToLength, TextAndBytesAgree) {
    struct Case {
        const char* pattern;
        std::size_t length;
        const char* expected;
    };
    // Covers a cut inside the pattern, an exact fit, less than one pattern, nothing, and whole
    // repeats. For "abc" and 7, two copies give 6 characters and the third is cut after "a".
    const Case cases[] = {
        {"abc", 7, "abcabca"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"abc", 0, ""}, {"abc", 6, "abcabc"},
        {"x", 4, "xxxx"},
        {"small dependency package with repeated documentation\n", 40, "small dependency package with repeated d"},
    };
    for (const Case& c : cases) {
        const std::string text = repeat_text_to_length(c.pattern, c.length);
        EXPECT_EQ(text, c.expected) << c.pattern << " " << c.length;
        const Bytes bytes = repeat_bytes_to_length(c.pattern, c.length);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.pattern << " " << c.length;
    }
}

// An empty pattern is an error only when there is something to fill: length 0 gives an empty
// result, length 5 has to throw.
TEST(RepeatToLength, EmptyPatternFailsInsteadOfLooping) {
    EXPECT_EQ(repeat_text_to_length("", 0), "");
    EXPECT_TRUE(repeat_bytes_to_length("", 0).empty());
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two would have different types and the braced list could not be deduced.
    for (const auto& call : {+[] { repeat_text_to_length("", 5); }, +[] { repeat_bytes_to_length("", 5); }}) {
        try {
            call();
            ADD_FAILURE() << "expected a failure";
        } catch (const VurnError& error) {
            EXPECT_EQ(error.what(), std::string(REPEAT_PATTERN_EMPTY_MESSAGE));
        }
    }
}

TEST(IndexedText, PlainDecimal) {
    EXPECT_EQ(indexed_text("item_", 0, ".txt"), "item_0.txt");
    EXPECT_EQ(indexed_text("group_", 1234), "group_1234");
    // The largest 64-bit unsigned value, 2^64 - 1; a signed or narrower index would print
    // something else.
    EXPECT_EQ(indexed_text("", 18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace vurn
