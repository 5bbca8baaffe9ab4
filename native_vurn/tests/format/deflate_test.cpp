// Tests of the run-time zlib binding (library search and entry-point rules) and of raw deflate
// and inflate: round trips under both strategies, multi-round outputs, damaged streams, and the
// cap that stops a stream from inflating beyond what its caller expects.
#include "format/deflate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/error.hpp"
#include "platform/zlib_loader.hpp"

namespace vurn {
namespace {

using testing::failure_of;
using testing::xorshift_bytes;

Bytes text_like_bytes(std::size_t size) {
    static const std::string words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon: ", "zeta;"};
    Bytes bytes;
    bytes.reserve(size);
    std::uint64_t i = 0;
    while (bytes.size() < size) {
        const std::string& w = words[(i * 7 + i / 5) % 6];
        for (char c : w) {
            if (bytes.size() == size) break;
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
        ++i;
    }
    return bytes;
}

// ---- binding

TEST(ZlibBinding, BindsEveryEntryPointAndReleaseDropsThem) {
    ZlibApi api = load_zlib_api();
    EXPECT_NE(api.module, nullptr);
    EXPECT_NE(api.inflateInit2_, nullptr);
    EXPECT_NE(api.inflate, nullptr);
    EXPECT_NE(api.inflateEnd, nullptr);
    EXPECT_NE(api.deflateInit2_, nullptr);
    EXPECT_NE(api.deflate, nullptr);
    EXPECT_NE(api.deflateEnd, nullptr);
    ASSERT_NE(api.zlibVersion, nullptr);
    EXPECT_EQ(std::string(api.zlibVersion()).substr(0, 2), "1.");
    release_zlib_api(api);
    EXPECT_EQ(api.module, nullptr);
    EXPECT_EQ(api.inflate, nullptr);
    EXPECT_EQ(api.zlibVersion, nullptr);
    release_zlib_api(api);  // releasing an unbound binding does nothing

    // Every decode binds anew: binding again after a release must work.
    ZlibBinding again;
    EXPECT_EQ(inflate_raw(again, deflate_raw(again, Bytes{1, 2, 3}, DEFLATE_STRATEGY_DEFAULT), 3), (Bytes{1, 2, 3}));
}

TEST(ZlibBinding, NoLibraryUnderAnyNameFails) {
    const char* names[] = {"libvurn-no-such-zlib.so.1", "/nonexistent/libz.so.1"};
    const ZlibLibrary library = open_zlib_library(names);
    EXPECT_EQ(library.status, ZlibLoadStatus::library_not_found);
    EXPECT_EQ(failure_of([&] { bind_zlib_api(library); }), MSG_ZLIB_NOT_FOUND);
}

TEST(ZlibBinding, FirstLibraryThatLoadsMustHoldEveryExport) {
    // libc loads but lacks zlib's exports; the complete zlib after it is never tried.
    const char* names[] = {"libvurn-no-such-zlib.so.1", "libc.so.6", "libz.so.1"};
    const ZlibLibrary library = open_zlib_library(names);
    EXPECT_EQ(library.status, ZlibLoadStatus::entry_point_missing);
    EXPECT_EQ(library.module, nullptr);
    EXPECT_EQ(failure_of([&] { bind_zlib_api(library); }), MSG_ZLIB_EXPORTS_MISSING);
}

TEST(ZlibBinding, FallsBackToTheFixedInstallPaths) {
    const auto defaults = default_zlib_library_names();
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_STREQ(defaults[0], "libz.so.1");
    const char* names[] = {"libvurn-no-such-zlib.so.1", defaults[1], defaults[2]};
    const ZlibLibrary library = open_zlib_library(names);
    ASSERT_EQ(library.status, ZlibLoadStatus::loaded);
    const ZlibApi api = bind_zlib_api(library);
    const Bytes input = text_like_bytes(5000);
    EXPECT_EQ(inflate_raw(api, deflate_raw(api, input, DEFLATE_STRATEGY_DEFAULT), input.size()), input);
    close_zlib_library(library.module);
}

// ---- round trips

struct RoundTripCase {
    const char* name;
    Bytes input;
};

class DeflateRoundTrip : public ::testing::TestWithParam<int> {
protected:
    ZlibBinding zlib;
};

TEST_P(DeflateRoundTrip, InflateRestoresEveryInput) {
    const int strategy = GetParam();
    const std::vector<RoundTripCase> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text, output above 32 KiB", text_like_bytes(1 << 20)},
        {"random, stream above 32 KiB", xorshift_bytes(200000)},
        {"zeros, many output rounds", Bytes(3 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = deflate_raw(zlib, c.input, strategy);
        EXPECT_FALSE(stream.empty());
        EXPECT_EQ(inflate_raw(zlib, stream, c.input.size()), c.input);
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, DeflateRoundTrip,
                         ::testing::Values(DEFLATE_STRATEGY_DEFAULT, DEFLATE_STRATEGY_HUFFMAN_ONLY));

TEST(Deflate, StrategiesDifferAndHuffmanOnlyFindsNoMatches) {
    ZlibBinding zlib;
    const Bytes input = text_like_bytes(100000);
    const Bytes lz = deflate_raw(zlib, input, DEFLATE_STRATEGY_DEFAULT);
    const Bytes huffman = deflate_raw(zlib, input, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    EXPECT_LT(lz.size() * 4, huffman.size());
    EXPECT_EQ(deflate_raw(zlib, input, DEFLATE_STRATEGY_DEFAULT), lz);  // deterministic
}

// ---- damaged streams

TEST(Inflate, DamagedAndTruncatedStreams) {
    ZlibBinding zlib;
    const Bytes input = xorshift_bytes(70000);
    const Bytes stream = deflate_raw(zlib, input, DEFLATE_STRATEGY_DEFAULT);

    const Bytes truncated(stream.begin(), stream.end() - 3);
    EXPECT_EQ(failure_of([&] { inflate_raw(zlib, truncated, input.size()); }), inflate_failed_message(-5));
    EXPECT_EQ(failure_of([&] { inflate_raw(zlib, Bytes{}, 0); }), inflate_failed_message(-5));

    Bytes trailing = stream;
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(inflate_raw(zlib, trailing, input.size()), input);

    // Block type 3 is reserved in every deflate stream: a data error.
    EXPECT_EQ(failure_of([&] { inflate_raw(zlib, Bytes{0xFF, 0xFF, 0xFF}, 100); }), inflate_failed_message(-3));
    const std::string random_failure = failure_of([&] { inflate_raw(zlib, xorshift_bytes(4096, 7), 1 << 20); });
    ASSERT_EQ(random_failure.rfind(MSG_INFLATE_FAILED_PREFIX, 0), 0u) << random_failure;
    EXPECT_LT(std::stoi(random_failure.substr(MSG_INFLATE_FAILED_PREFIX.size())), 0);
}

TEST(Inflate, EmptyInputDeflatesToAFinalEmptyBlock) {
    ZlibBinding zlib;
    const Bytes stream = deflate_raw(zlib, Bytes{}, DEFLATE_STRATEGY_DEFAULT);
    EXPECT_EQ(stream, (Bytes{0x03, 0x00}));
    EXPECT_TRUE(inflate_raw(zlib, stream, 0).empty());
}

// ---- output cap

TEST(Inflate, OutputIsCappedByTheExpectedSize) {
    ZlibBinding zlib;
    const Bytes zeros(1 << 20, 0);
    const Bytes stream = deflate_raw(zlib, zeros, DEFLATE_STRATEGY_DEFAULT);
    ASSERT_LT(stream.size(), 2000u);

    EXPECT_EQ(inflate_raw(zlib, stream, zeros.size()), zeros);
    EXPECT_EQ(inflate_raw(zlib, stream, UINT64_MAX), zeros);  // no cap: grows with the output
    for (std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{32768},
                              std::uint64_t{zeros.size() - 1}}) {
        SCOPED_TRACE(cap);
        EXPECT_EQ(failure_of([&] { inflate_raw(zlib, stream, cap); }), MSG_INFLATE_OVER_EXPECTED);
    }
    // A cap that stops exactly at the end of the data is not exceeded, even when the stream's
    // final block arrives after the last output byte.
    const Bytes one = deflate_raw(zlib, Bytes{7}, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    EXPECT_EQ(inflate_raw(zlib, one, 1), (Bytes{7}));
    EXPECT_EQ(failure_of([&] { inflate_raw(zlib, one, 0); }), MSG_INFLATE_OVER_EXPECTED);
    // The exit class is derived from the text; "payload" puts it in archive corruption (2).
    EXPECT_NE(std::string(MSG_INFLATE_OVER_EXPECTED).find("payload"), std::string::npos);
}

}  // namespace
}  // namespace vurn
