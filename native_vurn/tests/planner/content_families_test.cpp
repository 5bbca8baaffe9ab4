// Tests of the extension rule, the content-family classifier, the negative guard and the
// auto-mixed decision at their boundaries (threshold, entropy bound, "negative/", dots in folders).
#include "planner/content_families.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::bytes_of;

// The seed is fixed, so the size is the only thing a caller varies. The tests rely on both 4096
// and 65536 of these bytes landing above the entropy bound.
Bytes family_random_bytes(std::size_t size) { return testing::xorshift_bytes(size, 0x243F6A8885A308D3ull, 32); }

// Every value in 0..count-1 equally often: entropy log2(count); 200 -> 7.64, 201 -> 7.65+.
Bytes uniform_bytes(int count) {
    // Four rounds change only the length, not the entropy: each value keeps the share 1/count, so
    // 201 gives 804 bytes at log2(201). A count above 256 would wrap in the cast and repeat
    // values, which breaks the formula.
    Bytes bytes;
    for (int round = 0; round < 4; ++round)
        for (int v = 0; v < count; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

// The extension runs from the last dot of the whole path, not of its last component, so a dot in a
// folder name drags the rest of the path along: "release1.2/readme" gives ".2/readme". Without a
// dot the result is empty, and a final dot gives ".".
TEST(ContentFamiliesTest, LowerExtension) {
    // Only ASCII letters are lowered: in the UTF-8 row the two bytes C3 84 stay as they are while
    // the Z after them becomes z.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/readme.MD", ".md"}, {"IMG.JPG", ".jpg"},   {"Makefile", ""},
        {"release1.2/readme", ".2/readme"}, {"a.b/C", ".b/c"}, {".bashrc", ".bashrc"},
        {"dir/file.", "."},       {"x.tar.GZ", ".gz"},  {"n.\xC3\x84Z", ".\xC3\x84z"},
        {"", ""},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(lower_extension(path), extension) << path;
}

TEST(ContentFamiliesTest, ExtensionSets) {
    EXPECT_TRUE(is_text_extension(".map"));
    // .jsonl sits in the structured set alone, which is why it is not text-like below, yet 40000
    // bytes of it still end up in large_text_solid.
    EXPECT_FALSE(is_text_extension(".jsonl"));
    EXPECT_TRUE(is_structured_text_extension(".jsonl"));
    EXPECT_FALSE(is_structured_text_extension(".md"));
    EXPECT_TRUE(is_precompressed_extension(".pptx"));
    EXPECT_FALSE(is_precompressed_extension(".bmp"));
    EXPECT_TRUE(is_project_text_extension(".env"));
    // Being outside this set sends a 100-byte x.log to generic_qdx instead of the small-text
    // bundle.
    EXPECT_FALSE(is_project_text_extension(".log"));
    // Membership is exact: the caller lower-cases, and a dotless or folder-bearing text matches nothing.
    EXPECT_FALSE(is_precompressed_extension(".JPG"));
    EXPECT_FALSE(is_text_extension("txt"));
    // This is the shape lower_extension returns for a dotless file in a dotted folder, such as
    // "a.b/txt".
    EXPECT_FALSE(is_text_extension(".b/txt"));
}

// A known extension settles the family whatever the bytes are. Entropy is consulted only for the
// remaining names and splits them into high_entropy and binary.
TEST(ContentFamiliesTest, ClassifyContentFamily) {
    // Sixteen a's and four b's carry about 0.72 bits per byte, far below the bound.
    const Bytes low = bytes_of("aaaaaaaaaaaaaaaabbbb");
    const Bytes high = family_random_bytes(1 << 16);
    struct Case {
        std::string path;
        // Points at low or high above, which outlive the table, so the 64 KiB sample is not copied
        // into every row that uses it.
        const Bytes* bytes;
        std::string family;
    };
    const Case cases[] = {
        {"notes.md", &high, "text"},  // the extension wins over the bytes
        {"a.TXT", &low, "text"},
        {"x/app.log", &low, "text_log"},
        {"data.json", &low, "json"},
        {"t.tsv", &low, "numeric_csv"},
        {"src/main.cpp", &high, "source"},
        {"lock.LOCK", &low, "source"},
        {"frame.yuv", &low, "raw_bitmap"},
        {"IMG.JPG", &low, "negative_control"},
        {"doc.pdf", &low, "negative_control"},
        {"data.bin", &high, "high_entropy"},
        {"data.bin", &low, "binary"},
        {"Makefile", &low, "binary"},
        {"LICENSE", &high, "high_entropy"},
        {"a.gz", &high, "high_entropy"},  // only in the sets, not in the table
        {"a.gz", &low, "binary"},
        {"events.jsonl", &low, "binary"},
        {"release1.2/readme.txt", &low, "text"},
        {"release1.2/readme", &low, "binary"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_content_family(c.path, *c.bytes), c.family) << c.path;

    // With .dat unknown to the table, entropy alone decides. The bound lies between log2(200) =
    // 7.644 and log2(201) = 7.651, so one more distinct value flips the family.
    EXPECT_EQ(classify_content_family("u.dat", uniform_bytes(200)), "binary");
    EXPECT_EQ(classify_content_family("u.dat", uniform_bytes(201)), "high_entropy");
    EXPECT_EQ(classify_content_family("empty", {}), "binary");
}

TEST(ContentFamiliesTest, TextLikeAndNegativeGuard) {
    // Either argument is enough: here the family with no extension, on the next line the extension
    // with a binary family.
    EXPECT_TRUE(is_text_like("source", ""));
    EXPECT_TRUE(is_text_like("binary", ".map"));
    EXPECT_FALSE(is_text_like("binary", ".jsonl"));
    EXPECT_FALSE(is_text_like("raw_bitmap", ".bmp"));

    // Low-entropy bytes, so each guarded row below owes its result to the path alone.
    const Bytes low = bytes_of("plain");
    struct Case {
        std::string path;
        bool guarded;
    };
    // "negative/" is matched as a case-sensitive substring, not as a whole folder name:
    // "my_negative/" hits, while "negatives/" and "negative.txt" lack the slash right after the
    // word. photo.png is guarded through its extension.
    for (const Case& c : {Case{"negative/a.txt", true}, Case{"x/y/negative/a.txt", true},
                          Case{"my_negative/a.txt", true}, Case{"negative", false}, Case{"Negative/a.txt", false},
                          Case{"negatives/a.txt", false}, Case{"a/negative.txt", false}, Case{"photo.png", true},
                          Case{"a.txt", false}}) {
        EXPECT_EQ(is_negative_guarded(c.path, low), c.guarded) << c.path;
    }
    EXPECT_TRUE(is_negative_guarded("data.bin", family_random_bytes(4096)));
    EXPECT_FALSE(is_negative_guarded("data.txt", family_random_bytes(4096)));  // the family comes from the extension
}

// The rows also pin the precedence: a precompressed extension wins over the negative guard
// (negative/pic.png), the guard wins over text (negative/a.txt), then size separates small from
// large text, and generic_qdx takes the rest. Unlike is_negative_guarded, this decision checks
// entropy even under a text extension, as noise.txt shows.
TEST(ContentFamiliesTest, AutoMixedDecisions) {
    // The limit is inclusive for small text: 32768 bytes are still bundled as small, 32769 are
    // large.
    const std::uint64_t threshold = 32768;
    struct Case {
        std::string path;
        Bytes bytes;
        std::string family;
        bool eligible;
    };
    // In generic_qdx eligibility depends on size: 10 bytes qualify, 40000 do not, and neither does
    // an empty file. An empty project text file remains eligible.
    const std::vector<Case> cases = {
        {"a.txt", Bytes(32768, 'a'), "small_text_project_bundle", true},
        {"a.txt", Bytes(32769, 'a'), "large_text_solid", true},
        {"empty.txt", {}, "small_text_project_bundle", true},
        {"x.log", Bytes(100, 'a'), "generic_qdx", true},  // not project text, not above the threshold
        {"x.log", Bytes(40000, 'a'), "large_text_solid", true},
        {"src/big.py", Bytes(40000, 'a'), "large_text_solid", true},
        {"events.jsonl", Bytes(40000, 'a'), "large_text_solid", true},
        {"events.jsonl", Bytes(100, 'a'), "generic_qdx", true},
        {"empty.unknown", {}, "generic_qdx", false},
        {"big.dat", Bytes(40000, 'a'), "generic_qdx", false},
        {"IMG.JPG", Bytes(10, 'a'), "already_compressed_or_media_store", false},
        {"negative/pic.png", Bytes(10, 'a'), "already_compressed_or_media_store", false},
        {"a.gz", Bytes(10, 'a'), "already_compressed_or_media_store", false},
        {"negative/a.txt", Bytes(10, 'a'), "high_entropy_guarded_store", false},
        {"sub_negative/a.txt", Bytes(10, 'a'), "high_entropy_guarded_store", false},
        {"data.bin", family_random_bytes(4096), "high_entropy_guarded_store", false},
        {"noise.txt", family_random_bytes(4096), "high_entropy_guarded_store", false},  // entropy guard on a text name
        {"raw.bmp", Bytes(10, 'a'), "generic_qdx", true},
        {"release1.2/readme", Bytes(10, 'a'), "generic_qdx", true},
        {"u.dat", uniform_bytes(200), "generic_qdx", true},
        {"u.dat", uniform_bytes(201), "high_entropy_guarded_store", false},
        {"u.txt", uniform_bytes(201), "high_entropy_guarded_store", false},
    };
    for (const Case& c : cases) {
        const FamilyDecision decision = choose_auto_mixed_family(c.path, c.bytes, threshold);
        EXPECT_EQ(decision.selected_family, c.family) << c.path << " " << c.bytes.size();
        EXPECT_EQ(decision.bundle_eligible, c.eligible) << c.path << " " << c.bytes.size();

        // A caller holding the content family gets the very same decision.
        const FamilyDecision with_family =
            choose_auto_mixed_family(c.path, c.bytes, threshold, classify_content_family(c.path, c.bytes));
        EXPECT_EQ(with_family.selected_family, decision.selected_family);
        EXPECT_EQ(with_family.selected_method, decision.selected_method);
        EXPECT_EQ(with_family.reason, decision.reason);
        EXPECT_EQ(with_family.bundle_eligible, decision.bundle_eligible);
    }
}

// The first three rows need no bytes because the path decides them, and an empty file is below any
// positive threshold.
TEST(ContentFamiliesTest, EachAutoMixedFamilyCarriesItsMethodAndReason) {
    struct Row {
        std::string path;
        Bytes bytes;
        std::string family, method, reason;
    };
    const std::vector<Row> rows = {
        {"a.zip", {}, "already_compressed_or_media_store", "STORE", "precompressed_media_or_compound_extension"},
        {"negative/a", {}, "high_entropy_guarded_store", "STORE", "high_entropy_or_negative_guard"},
        {"a.css", {}, "small_text_project_bundle", "P7B_solid", "small_text_project_extension_below_threshold"},
        {"a.csv", Bytes(9, 'a'), "large_text_solid", "LZ_RANGE", "large_text_like_extension"},
        {"a.o", Bytes(3, 'a'), "generic_qdx", "LZ_RANGE", "generic_qdx_fallback"},
    };
    for (const Row& row : rows) {
        // With a threshold of 8, the 9-byte .csv counts as large text, while the 3-byte .o reaches
        // the fallback because it is not text.
        const FamilyDecision decision = choose_auto_mixed_family(row.path, row.bytes, 8);
        EXPECT_EQ(decision.selected_family, row.family);
        EXPECT_EQ(decision.selected_method, row.method);
        EXPECT_EQ(decision.reason, row.reason);
    }
    // A threshold of 0 leaves no file eligible by size.
    EXPECT_FALSE(choose_auto_mixed_family("a.o", Bytes(1, 'a'), 0).bundle_eligible);
    // One byte already exceeds 0, so even a project text file skips the small bundle.
    EXPECT_EQ(choose_auto_mixed_family("a.txt", Bytes(1, 'a'), 0).selected_family, "large_text_solid");
}

}  // namespace
}  // namespace vurn
