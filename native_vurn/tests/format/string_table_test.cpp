// Tests of the binary manifests' string table: the texts it hands out, the failures of a table the
// bytes cannot hold (the byte readers' own, before anything is reserved), and a table too large
// for the run's memory budget refused with the budget's line.
#include "format/string_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/byte_encodings.hpp"
#include "format/memory_refusal.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {
namespace {

using testing::failure_of;

constexpr std::string_view WHAT = "reading the test table";

Bytes packed(const std::vector<std::string>& texts) {
    Bytes out;
    for (const std::string& text : texts) put_packed_string(out, text);
    return out;
}

TEST(StringTable, HandsOutEachTextAndLeavesTheCursorBehindThem) {
    const std::vector<std::vector<std::string>> tables = {
        {},
        {""},
        {"a", "", "bcd", std::string(300, 'x'), std::string("nul\0inside", 10)},
    };
    for (const auto& texts : tables) {
        SCOPED_TRACE(texts.size());
        Bytes bytes = {0xEE};
        const Bytes body = packed(texts);
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes.push_back(0x7F);  // what follows the table is left alone
        std::uint64_t cursor = 1;
        StringTable table = read_string_table(bytes, cursor, texts.size(), WHAT);
        EXPECT_EQ(cursor, bytes.size() - 1);
        ASSERT_EQ(table.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(table[i], texts[i]);
        // A moved table keeps its texts.
        const StringTable moved = std::move(table);
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(moved[i], texts[i]);
    }
}

// A table the bytes cannot hold fails as reading its texts one by one fails, whatever its count
// declares, and the count reserves nothing before that.
TEST(StringTable, ATableTheBytesCannotHoldFailsAsItsFirstShortText) {
    const struct {
        const char* name;
        Bytes bytes;
        std::uint64_t count;
    } cases[] = {
        {"count past the bytes", packed({"a", "b"}), 3},
        {"count of 2^63", packed({"a"}), std::uint64_t{1} << 63},
        {"text past the bytes", {5, 'a', 'b'}, 1},
        {"length of 2^64 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1},
        {"length varint too long", Bytes(11, 0xFF), 1},
        {"length varint cut", {0x80}, 1},
        {"no bytes", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = failure_of([&] {
            std::uint64_t cursor = 0;
            for (std::uint64_t i = 0; i < c.count; ++i) read_packed_string(c.bytes, cursor);
        });
        ASSERT_NE(expected, testing::NO_FAILURE);
        EXPECT_EQ(failure_of([&] {
                      std::uint64_t cursor = 0;
                      read_string_table(c.bytes, cursor, c.count, WHAT);
                  }),
                  expected);
    }
}

// Regression: every declared string was one string object (32 bytes) before its text was read, so
// a table of N empty strings, N bytes of manifest, held 32 N bytes whatever the budget said. The
// table holds its texts and a 4-byte end per text, counted by the allocator while it lives, and a
// table that does not fit is refused with the budget's line.
TEST(StringTable, ATableOfManyEmptyTextsHoldsFourBytesEachWithinTheBudget) {
    constexpr std::size_t count = std::size_t{4} << 20;
    const Bytes zeros(count, 0);
    struct Available {
        explicit Available(std::uint64_t bytes) { ::setenv("VURN_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1); }
        ~Available() { ::unsetenv("VURN_MEMORY_AVAILABLE"); }
    };
    {
        const Available available(std::uint64_t{8} << 20);  // a budget of 4 MiB, the table needs 16
        EXPECT_EQ(failure_of([&] {
                      std::uint64_t cursor = 0;
                      read_string_table(zeros, cursor, count, WHAT);
                  }),
                  not_enough_memory_for(WHAT, std::uint64_t{8} << 20));
    }
    const Available available(std::uint64_t{256} << 20);
    const std::uint64_t held_before = memory_charged();
    {
        std::uint64_t cursor = 0;
        const StringTable table = read_string_table(zeros, cursor, count, WHAT);
        EXPECT_EQ(cursor, count);
        EXPECT_EQ(table.size(), count);
        EXPECT_EQ(table[count - 1], "");
        // Counted by the allocator, to within a batch of its own reporting.
        EXPECT_NEAR(static_cast<double>(memory_charged() - held_before), 4.0 * count, double(std::uint64_t{1} << 20));
    }
    EXPECT_LT(memory_charged(), held_before + (std::uint64_t{1} << 20));
}

}  // namespace
}  // namespace vurn
