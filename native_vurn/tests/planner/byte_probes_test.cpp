// Tests of the byte probes: vector counter against the scalar rule (every length around the
// block size, every byte value, long runs that fill the lane counters), the threaded sums, and
// the entropy, similarity, text score and median at their defining cases.
#include "planner/byte_probes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/build_profile.hpp"

namespace vurn {
namespace {

using testing::bytes_of;

Bytes pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    return testing::xorshift_bytes(size, seed * 0x9E3779B97F4A7C15ull + 1, 29);
}

// Written from the class definitions, independently of the counters under test.
ProbeStats reference_counts(ByteView bytes) {
    ProbeStats stats;
    stats.input_bytes = bytes.size();
    for (std::uint8_t b : bytes) {
        if (b == 0) ++stats.zero_count;
        if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x7F)) ++stats.ascii_count;
        if (b == '\t' || b == '\n' || b == ' ' || b == ',' || b == ':' || b == ';' || b == '|') ++stats.separator_count;
    }
    return stats;
}

TEST(ByteProbesTest, EveryByteValueOnce) {
    Bytes all(256);
    for (int v = 0; v < 256; ++v) all[v] = static_cast<std::uint8_t>(v);
    const ProbeStats expected{256, 1, 98, 7};
    EXPECT_EQ(probe_bytes_scalar(all), expected);
    EXPECT_EQ(probe_bytes_avx2(all), expected);
    EXPECT_EQ(byte_entropy(all), 8.0);
}

TEST(ByteProbesTest, VectorEqualsScalarForEveryLengthAndByteValue) {
    // Lengths 0..100 cover the bytewise tail alone, one block exactly, blocks plus tails.
    for (int value = 0; value < 256; ++value) {
        const Bytes run(100, static_cast<std::uint8_t>(value));
        for (std::size_t length = 0; length <= run.size(); ++length) {
            const ByteView view(run.data(), length);
            const ProbeStats expected = reference_counts(view);
            ASSERT_EQ(probe_bytes_scalar(view), expected) << value << " " << length;
            ASSERT_EQ(probe_bytes_avx2(view), expected) << value << " " << length;
        }
    }
    // Mixed bytes at every start offset, so blocks start unaligned.
    const Bytes mixed = pseudo_random_bytes(200, 7);
    for (std::size_t start = 0; start < 32; ++start) {
        for (std::size_t length = 0; length <= 100; ++length) {
            const ByteView view(mixed.data() + start, length);
            ASSERT_EQ(probe_bytes_avx2(view), reference_counts(view)) << start << " " << length;
        }
    }
}

TEST(ByteProbesTest, LargeBuffersDoNotOverflowLaneCounters) {
    // A run of one class far past 255 blocks would wrap an 8-bit lane counter if never folded.
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{' '}, std::uint8_t{'a'}, std::uint8_t{0xFF}}) {
        const Bytes run(255 * 32 * 3 + 17, value);
        EXPECT_EQ(probe_bytes_avx2(run), reference_counts(run)) << int(value);
    }
    const Bytes large = pseudo_random_bytes((1u << 20) + 31, 3);
    EXPECT_EQ(probe_bytes_avx2(large), reference_counts(large));
    EXPECT_EQ(probe_bytes_scalar(large), reference_counts(large));
}

TEST(ByteProbesTest, ParallelSumsEqualSerialSums) {
    DatasetFiles files;
    ProbeStats serial;
    for (int i = 0; i < 11; ++i) {
        Bytes bytes = pseudo_random_bytes(1000 + 97 * i, i);
        if (i % 3 == 0) bytes = bytes_of("name,value;x|y:z\tline\r\n");
        serial += reference_counts(bytes);
        files.emplace("f" + std::to_string(i), std::move(bytes));
    }
    for (int threads : {-3, 0, 1, 2, 3, 4, 8, 64}) {
        EXPECT_EQ(probe_files_parallel(files, threads), serial) << threads;
    }
    const DatasetFiles three(files.begin(), std::next(files.begin(), 3));
    ProbeStats three_serial;
    for (const auto& [path, bytes] : three) three_serial += reference_counts(bytes);
    EXPECT_EQ(probe_files_parallel(three, 8), three_serial);
    EXPECT_EQ(probe_files_parallel(DatasetFiles{}, 8), ProbeStats{});
    const DatasetFiles one(files.begin(), std::next(files.begin()));
    EXPECT_EQ(probe_files_parallel(one, 8), reference_counts(one.begin()->second));
}

TEST(ByteProbesTest, WorkerCountsItsStrideOfFiles) {
    std::vector<Bytes> owned;
    for (int i = 0; i < 5; ++i) owned.push_back(Bytes(std::size_t(1) << i, 'a'));  // sizes 1, 2, 4, 8, 16
    const std::vector<ByteView> views(owned.begin(), owned.end());
    struct Case {
        std::size_t start, stride;
        std::uint64_t bytes;
    };
    for (const Case& c : {Case{0, 1, 31}, Case{1, 2, 2 + 8}, Case{0, 2, 1 + 4 + 16}, Case{4, 3, 16}, Case{5, 1, 0},
                          Case{2, 0, 4}, Case{1, SIZE_MAX, 2}, Case{9, 0, 0}}) {
        const ProbeStats stats = probe_files_worker(c.start, c.stride, views);
        EXPECT_EQ(stats.input_bytes, c.bytes) << c.start << " " << c.stride;
        EXPECT_EQ(stats.ascii_count, c.bytes);
    }
}

TEST(ByteProbesTest, Entropy) {
    EXPECT_EQ(byte_entropy({}), 0.0);
    EXPECT_EQ(byte_entropy(Bytes(1000, 'x')), 0.0);
    EXPECT_EQ(byte_entropy(bytes_of("abab")), 1.0);
    const double p = 2.0 / 3.0, q = 1.0 / 3.0;
    EXPECT_DOUBLE_EQ(byte_entropy(bytes_of("aab")), -(std::log2(p) * p) - std::log2(q) * q);
    // Uniform over 200 and 201 values: log2 of the count, either side of the 7.65 guard.
    Bytes uniform;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 200; ++v) uniform.push_back(static_cast<std::uint8_t>(v));
    EXPECT_NEAR(byte_entropy(uniform), std::log2(200.0), 1e-12);
}

TEST(ByteProbesTest, Similarity) {
    struct Case {
        std::string a, b;
        double expected;
    };
    for (const Case& c : {Case{"abc", "abd", 2.0 / 3.0}, Case{"abc", "ab", 2.0 / 3.0}, Case{"ab", "abc", 2.0 / 3.0},
                          Case{"abc", "", 0.0}, Case{"", "", 0.0}, Case{"same", "same", 1.0}, Case{"abcd", "wxyz", 0.0}}) {
        EXPECT_DOUBLE_EQ(byte_similarity(bytes_of(c.a), bytes_of(c.b)), c.expected) << c.a << "|" << c.b;
    }
}

TEST(ByteProbesTest, TextScore) {
    struct Case {
        std::string bytes;
        double expected;
    };
    const Case cases[] = {
        {"", 0.0},
        {"plain text\r\n", 1.0},                     // 1 + 0.1, capped
        {"\xC3", 0.0},                               // lead byte without continuation
        {"\xC3\xA9", 0.1},                           // valid, no text bytes
        {"a\xC3\xA9", 1.0 / 3.0 + 0.1},
        {"ab\xC3", 2.0 / 3.0},                       // truncated at the end
        {"\xE0\x80", 0.0},                           // three-byte form cut short
        {"\xF0\x9F\x98\x80", 0.1},
        {"\xF8\x80\x80\x80\x80", 0.0},               // no five-byte forms
        {"\x80", 0.0},
        {"\xC0\x80", 0.1},                           // overlong forms are not rejected
        {"\x7F", 0.1},                               // valid UTF-8, not a text byte
        {std::string("\0\0", 2), 0.1},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ascii_utf8_score(bytes_of(c.bytes)), c.expected) << c.bytes.size();
    }
    // A stray continuation byte or a two-byte character at every position of an ASCII run.
    for (std::size_t position = 0; position < 24; ++position) {
        Bytes stray(24, 'a');
        stray[position] = 0x80;
        EXPECT_DOUBLE_EQ(ascii_utf8_score(stray), 23.0 / 24.0) << position;
        if (position + 1 < 24) {
            Bytes accented(24, 0x01);  // valid UTF-8 but no text bytes, so only the 0.1 shows
            accented[position] = 0xC3;
            accented[position + 1] = 0xA9;
            EXPECT_DOUBLE_EQ(ascii_utf8_score(accented), 0.1) << position;
        }
    }
}

TEST(ByteProbesTest, MedianFileSize) {
    auto dataset = [](std::vector<std::size_t> sizes) {
        DatasetFiles files;
        for (std::size_t i = 0; i < sizes.size(); ++i) files.emplace("f" + std::to_string(i), Bytes(sizes[i]));
        return files;
    };
    EXPECT_EQ(median_file_size({}), 0.0);
    EXPECT_EQ(median_file_size(dataset({5})), 5.0);
    EXPECT_EQ(median_file_size(dataset({10, 1, 2})), 2.0);
    EXPECT_EQ(median_file_size(dataset({10, 3, 1, 2})), 2.5);
    EXPECT_EQ(median_file_size(dataset({0, 0})), 0.0);
}

TEST(ByteProbesTest, KernelActivityMatchesTheBuild) {
    EXPECT_EQ(probe_avx2_kernel_active(), avx2_build_enabled() && __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
}  // namespace vurn
