// The compact cells of the study matrices, the method count of a plan, relative sizes, fixed
// notation and flat file names.
#include "harness/report_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "format/json.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::failure_of;

// Every cell is formatted while the table is being built, and the loop below only compares. The
// inputs are listed out of order on purpose: "Z" (0x5a) must come before "a" (0x61), and 0xc3 must
// compare as an unsigned byte to land after "z".
TEST(ReportHelpers, CompactCellsAreInByteOrderOfKey) {
    const struct {
        const char* name;
        std::string cell;
        const char* expected;
    } cases[] = {
        {"upper case before lower case", format_total_map({{"a", 2}, {"Z", 1}}), "Z=1;a=2"},
        {"empty total map", format_total_map({}), ""},
        {"totals of 2^63 and above", format_total_map({{"big", std::numeric_limits<std::uint64_t>::max()}}),
         "big=18446744073709551615"},
        {"method counts", format_method_counts({{"STORE", 3}, {"LZ_RANGE", 12}}), "LZ_RANGE=12;STORE=3"},
        {"negative count stays signed", format_method_counts({{"RLE", -1}}), "RLE=-1"},
        {"empty method map", format_method_counts({}), ""},
        {"set members joined by +", format_set_map({{"text", {"STORE", "LZ_RANGE"}}, {"media", {"STORE"}}}),
         "media=STORE;text=LZ_RANGE+STORE"},
        {"empty set", format_set_map({{"key", {}}}), "key="},
        {"empty set map", format_set_map({}), ""},
        {"bytes above 0x7f sort last", format_total_map({{"\xc3\xa9", 1}, {"z", 2}}), "z=2;\xc3\xa9=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.cell, c.expected) << c.name;
}

// The result is the first size relative to the second: 150 against 100 gives 50, and 50 against
// 100 gives -50. A second size of zero gives 0 whatever the first one is, so 7 against 0 yields
// neither infinity nor NaN.
TEST(ReportHelpers, PercentDifference) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // 2^63 is the smallest value that a signed 64-bit conversion would turn negative, which would
    // spoil both quotients that use it.
    const std::uint64_t half = std::uint64_t{1} << 63;
    const struct {
        std::uint64_t a, b;
        double expected;
    } cases[] = {
        {150, 100, 50.0}, {50, 100, -50.0}, {7, 0, 0.0}, {0, 0, 0.0}, {0, 123, -100.0}, {100, 100, 0.0},
        // Converted as unsigned values: 2^64-1 rounds to 2^64, which is twice 2^63.
        {top, half, 100.0}, {half, top, -50.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(percent_difference(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The count reads only `method` of each entry in `chunk_plan`, so these plans carry no other
// field. An empty list is a valid plan and gives an empty map.
TEST(ReportHelpers, CountChunkMethods) {
    const Json plan = parse_json_text(
        R"({"chunk_plan":[{"method":"LZ_RANGE"},{"method":"STORE"},{"method":"LZ_RANGE"}]})");
    const MethodCounts counts = count_chunk_methods(plan);
    EXPECT_EQ(format_method_counts(counts), "LZ_RANGE=2;STORE=1");
    EXPECT_TRUE(count_chunk_methods(parse_json_text(R"({"chunk_plan":[]})")).empty());

    // A missing key is reported by its name, while a value of the wrong type gives a message that
    // names no key. The cases take the wrong type at each level in turn: the list, an entry, and
    // the method.
    const struct {
        const char* plan;
        const char* message;
    } failures[] = {
        {R"({"plan":[]})", "missing JSON key: chunk_plan"},
        {R"({"chunk_plan":[{"base":1}]})", "missing JSON key: method"},
        {R"({"chunk_plan":{}})", "bad variant access"},
        {R"({"chunk_plan":[3]})", "bad variant access"},
        {R"({"chunk_plan":[{"method":4}]})", "bad variant access"},
    };
    for (const auto& f : failures) {
        const Json bad = parse_json_text(f.plan);
        EXPECT_EQ(failure_of([&] { count_chunk_methods(bad); }), f.message) << f.plan;
    }
}

TEST(ReportHelpers, FixedNotation) {
    EXPECT_EQ(format_fixed(1.5, 3), "1.500");
    EXPECT_EQ(format_fixed(2.0 / 3.0, 6), "0.666667");
    EXPECT_EQ(format_fixed(0.0, 6), "0.000000");
    // 1e300 has 301 digits before the point; the point and one decimal make 303.
    EXPECT_EQ(format_fixed(1e300, 1).size(), 303u);  // wider than any fixed buffer
}

// The default is six significant digits without trailing zeros. 123456 just fits, while 1234567
// needs an exponent and is rounded; on the small side 0.0001 is the last power of ten written
// without one.
TEST(ReportHelpers, GeneralNotationIsTheStreamDefault) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.0, "0"},           {0.5, "0.5"},         {2.0 / 3.0, "0.666667"}, {123456.0, "123456"},
        {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}, {0.00001234, "1.234e-05"}, {100.25, "100.25"},
        {-3.0, "-3"},         {1e300, "1e+300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_general(c.value), c.expected) << c.expected;
        // A new stream for each value keeps precision and flags at their defaults. The literals
        // above pin the text itself, and this comparison pins its agreement with the stream.
        std::ostringstream stream;
        stream << c.value;
        EXPECT_EQ(format_general(c.value), stream.str());
    }
}

TEST(ReportHelpers, SanitizeFileName) {
    EXPECT_EQ(sanitize_file_name("a\\b:c?.txt"), "a_b_c_.txt");
    EXPECT_EQ(sanitize_file_name("media/image_0.jpg"), "media_image_0.jpg");
    // Nine characters are replaced and nine underscores come out: each one is replaced on its own,
    // and a run is not collapsed.
    EXPECT_EQ(sanitize_file_name("/\\:*?\"<>|"), "_________");
    // Spaces, quotes, shell characters and the two bytes of a non-ASCII letter pass through
    // unchanged.
    EXPECT_EQ(sanitize_file_name("keep it's \xc3\xa9 $(x);"), "keep it's \xc3\xa9 $(x);");
    EXPECT_EQ(sanitize_file_name(""), "");
}

// An output folder named with a line feed must not forge a line of a study's report.
TEST(ReportHelpers, StudyReportLinesKeepEveryPathOnItsLine) {
    // The line feed comes out as the four characters \x0a, so the report still has exactly three
    // lines and "forged=1" stays inside the summary path.
    EXPECT_EQ(study_report_lines("p_ok=true", {{"matrix", "out/m.csv"}, {"summary", "out\nforged=1/s.md"}}),
              "p_ok=true\nmatrix=out/m.csv\nsummary=out\\x0aforged=1/s.md\n");
}

}  // namespace
}  // namespace vurn
