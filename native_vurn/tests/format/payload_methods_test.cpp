// Tests of the payload methods: exact layouts of run pairs, byte planes, 16-bit deltas and delta
// residuals; round trips of all nine methods with streams deflated under either strategy; the
// failure texts; and the size checks that stop hostile streams before they allocate.
#include "format/payload_methods.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

using testing::failure_of;
using testing::xorshift_bytes;

// Text, 16-bit samples, zeros and noise, so every transform sees structure and none.
Bytes mixed_bytes(std::size_t size) {
    Bytes bytes;
    bytes.reserve(size);
    const std::string text = "timestamp=1700000000 level=info msg=\"request served\" path=/api/v1/items\n";
    // The extra byte keeps the noise non-empty for sizes below 4, so the modulus further down is
    // never zero.
    const Bytes noise = xorshift_bytes(size / 4 + 1);
    std::size_t i = 0;
    while (bytes.size() < size) {
        // Switches content every 8192 bytes, so one full cycle takes 32 KiB. An input of 100001
        // bytes passes through three cycles and ends 1697 bytes into a text stretch.
        switch ((bytes.size() / 8192) % 4) {
            case 0: bytes.push_back(static_cast<std::uint8_t>(text[i % text.size()])); break;
            case 1: bytes.push_back(static_cast<std::uint8_t>((i / 2 * 3) >> ((i % 2) * 8))); break;
            // Writes sample number i / 2 times 3, low byte at even i and high byte at odd i. At i
            // = 8192 the sample is 12288, or 0x3000, giving 00 then 30. The narrowing cast drops
            // higher bits, so samples wrap at 65536.
            case 2: bytes.push_back(0); break;
            default: bytes.push_back(noise[i % noise.size()]); break;
        }
        ++i;
    }
    return bytes;
}

// ---- run pairs

TEST(Rle, EncodesRunsOfAtMost255) {
    // A pair is a count byte followed by the value. 300 equal bytes split into 255 + 45, hence FF
    // 61 2D 61, and 510 split into two full pairs with no empty pair after them. A value that
    // returns after a break starts a new pair.
    const struct {
        Bytes input;
        Bytes pairs;
    } cases[] = {
        {Bytes(300, 0x61), {0xFF, 0x61, 0x2D, 0x61}},
        {{}, {}},
        {{1, 1, 2, 1}, {2, 1, 1, 2, 1, 1}},
        {Bytes(510, 0), {0xFF, 0, 0xFF, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rle_encode(c.input), c.pairs);
        EXPECT_EQ(rle_decode(c.pairs), c.input);
    }
}

TEST(Rle, DecodeAcceptsZeroCountsAndRefusesOddLengths) {
    EXPECT_EQ(rle_decode(Bytes{0x03, 0x78, 0x02, 0x79}), (Bytes{0x78, 0x78, 0x78, 0x79, 0x79}));
    // A zero count is legal and adds nothing, so a non-empty stream may decode to nothing.
    EXPECT_EQ(rle_decode(Bytes{0x00, 0x41}), Bytes{});
    // The last byte is a count without its value; pairs before it do not rescue the stream.
    EXPECT_EQ(failure_of([] { rle_decode(Bytes{0x03, 0x78, 0x02}); }), MSG_INVALID_RLE_PAYLOAD);
}

// ---- byte planes

TEST(ByteShuffle, PlaneLayout) {
    // Plane k collects byte k of each word, and the planes follow one another. Seven bytes with
    // word size 4 give 1 5, then 2 6, then 3 7, then 4: an incomplete last word simply leaves the
    // later planes one byte shorter. When the word is longer than the data, each plane holds at
    // most one byte and the order does not change.
    const struct {
        Bytes input;
        std::uint64_t word_size;
        Bytes planes;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 4, {1, 5, 2, 6, 3, 7, 4}},
        {{1, 2}, 4, {1, 2}},
        {{1, 2, 3, 4, 5}, 2, {1, 3, 5, 2, 4}},
        {{1, 2, 3}, 1, {1, 2, 3}},
        {{}, 4, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byte_shuffle(c.input, c.word_size), c.planes);
        EXPECT_EQ(byte_unshuffle(c.planes, c.input.size(), c.word_size), c.input);
    }
}

TEST(ByteShuffle, UnshuffleRoundTripsEveryLengthAndWordSize) {
    const Bytes data = xorshift_bytes(37);
    for (std::size_t length = 0; length <= data.size(); ++length) {
        const ByteView input(data.data(), length);
        for (std::uint64_t word_size = 1; word_size <= 9; ++word_size) {
            // Skips the pairs that byte_unshuffle refuses, those where the word exceeds both the
            // data and 4. Word size 4 stays in even for lengths 0 to 3.
            if (word_size > length && word_size > SHUFFLE_WORD_SIZE) continue;
            const Bytes planes = byte_shuffle(input, word_size);
            ASSERT_EQ(byte_unshuffle(planes, length, word_size), Bytes(input.begin(), input.end()))
                << length << " " << word_size;
        }
    }
}

TEST(ByteShuffle, UnshuffleChecksTheStreamAndTheWordSize) {
    const Bytes planes = byte_shuffle(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, 4);
    // An output of zero bytes needs nothing from the stream, so leftover bytes are no error.
    EXPECT_EQ(byte_unshuffle(Bytes{9, 9, 9}, 0, 4), Bytes{});
    // Eight bytes cannot fill nine positions, so a short stream fails, while a long one, below,
    // has its surplus ignored.
    EXPECT_EQ(failure_of([&] { byte_unshuffle(ByteView(planes).first(8), 9, 4); }), MSG_BAD_BYTE_SHUFFLE_PAYLOAD);
    Bytes longer = planes;
    longer.push_back(0xEE);
    EXPECT_EQ(byte_unshuffle(longer, 9, 4), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Word sizes reach the decoder from a manifest. The encoders write 4 even for chunks shorter
    // than 4 bytes, so that stays valid; 0 and sizes beyond both the data and 4 describe no layout.
    EXPECT_EQ(byte_unshuffle(Bytes{1, 2}, 2, 4), (Bytes{1, 2}));
    // A word of 5 exceeds 4 but not the data, which makes it a valid layout with one byte in each
    // plane.
    EXPECT_EQ(byte_unshuffle(Bytes{1, 2, 3, 4, 5}, 5, 5), (Bytes{1, 2, 3, 4, 5}));
    // Six is the first size beyond both limits for five bytes. The huge values guard against
    // arithmetic that wraps: 5 + UINT64_MAX - 1 comes out as 3 in 64 bits and would look like a
    // small count. The refused number is appended to the message in decimal.
    for (std::uint64_t word_size : {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{1} << 63, UINT64_MAX}) {
        EXPECT_EQ(failure_of([&] { byte_unshuffle(Bytes{1, 2, 3, 4, 5}, 5, word_size); }),
                  std::string(MSG_BAD_BYTE_SHUFFLE_WORD_SIZE) + std::to_string(word_size));
    }
    EXPECT_EQ(failure_of([] { byte_shuffle(Bytes{1, 2}, 0); }), std::string(MSG_BAD_BYTE_SHUFFLE_WORD_SIZE) + "0");
    EXPECT_NE(std::string(MSG_BAD_BYTE_SHUFFLE_WORD_SIZE).find("payload"), std::string::npos);
}

// ---- 16-bit deltas

TEST(Delta16, PlainAndZigzagLayouts) {
    // In the first case the words 5 and 3 give deltas 5 and -2, that is 0005 and FFFE, or 10 and 3
    // in zigzag. The odd byte 09 has no partner, so it is left as it is and ends the low plane,
    // ahead of the high bytes. The first word is its own delta, as if preceded by zero.
    const struct {
        Bytes input;
        Bytes plain;
        Bytes zigzag;
    } cases[] = {
        {{0x05, 0x00, 0x03, 0x00, 0x09}, {0x05, 0xFE, 0x09, 0x00, 0xFF}, {0x0A, 0x03, 0x09, 0x00, 0x00}},
        {{0x42}, {0x42}, {0x42}},
        {{}, {}, {}},
        // Words 0, 0xFFFF, 0, 0xFFFE, 0: deltas 0, -1, 1, -2, 2 zigzag to 0, 1, 2, 3, 4.
        {{0, 0, 0xFF, 0xFF, 0, 0, 0xFE, 0xFF, 0, 0},
         {0, 0xFF, 1, 0xFE, 2, 0, 0xFF, 0, 0xFF, 0},
         {0, 1, 2, 3, 4, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delta16_byteplane(c.input, false), c.plain);
        EXPECT_EQ(delta16_byteplane(c.input, true), c.zigzag);
        EXPECT_EQ(undo_delta16_byteplane(c.plain, c.input.size(), false), c.input);
        EXPECT_EQ(undo_delta16_byteplane(c.zigzag, c.input.size(), true), c.input);
    }
    // Undoing deltas reports a short stream with the same message as the plain unshuffle.
    EXPECT_EQ(failure_of([] { undo_delta16_byteplane(Bytes{1, 2, 3}, 4, false); }), MSG_BAD_BYTE_SHUFFLE_PAYLOAD);
}

// ---- all nine methods, each stream deflated under either strategy

struct MethodCase {
    std::string_view method;
    // Tells the round trip whether to build the stream by deflating a transformed input or to use
    // the STORE or RLE bytes directly.
    bool deflating;
};

// A new method has to be added here and given a branch in transformed_for and decode_method;
// otherwise the round trip does not cover it.
const MethodCase ALL_METHODS[] = {
    {PAYLOAD_METHOD_STORE, false},
    {PAYLOAD_METHOD_RLE, false},
    {PAYLOAD_METHOD_RANGE0, true},
    {PAYLOAD_METHOD_LZ_RANGE, true},
    {PAYLOAD_METHOD_DELTA_BASE_RESIDUAL, true},
    {PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, true},
    {PAYLOAD_METHOD_BYTEPLANE2_RANGE, true},
    {PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, true},
    {PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE, true},
};

// The bytes a deflating method hands to deflate.
Bytes transformed_for(std::string_view method, ByteView input, ByteView base, const ZlibApi& api) {
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) return byte_shuffle(input, SHUFFLE_WORD_SIZE);
    if (method == PAYLOAD_METHOD_BYTEPLANE2_RANGE) return byte_shuffle(input, 2);
    if (method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE) return delta16_byteplane(input, false);
    if (method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE) return delta16_byteplane(input, true);
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
        // The encoder hands out its residual already deflated, so it is inflated again to get the
        // bare bytes, which the caller can then deflate under the strategy being tested.
        // UINT64_MAX lifts the size limit, as the residual's length is not known here.
        return inflate_raw(api, encode_delta_residual(base, input, api), UINT64_MAX);
    }
    // RANGE0 and LZ_RANGE deflate the input unchanged.
    return Bytes(input.begin(), input.end());
}

// Mirrors transformed_for on the reading side. STORE and RLE take their length from the stream and
// ignore size, the residual is the one method that reads base, and names without a branch go on to
// decode_preconditioned.
Bytes decode_method(std::string_view method, ByteView stream, std::uint64_t size, ByteView base,
                    const ZlibApi& api) {
    if (method == PAYLOAD_METHOD_STORE) return Bytes(stream.begin(), stream.end());
    if (method == PAYLOAD_METHOD_RLE) return rle_decode(stream);
    if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) return inflate_raw(api, stream, size);
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        return decode_byte_shuffle_range(stream, size, SHUFFLE_WORD_SIZE, api);
    }
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) return apply_delta_residual(base, stream, size, api);
    return decode_preconditioned(method, stream, size, api);
}

// The parameter is the deflate strategy, so each decoder has to read streams of both kinds.
class MethodRoundTrip : public ::testing::TestWithParam<int> {
protected:
    ZlibBinding zlib;
};

TEST_P(MethodRoundTrip, EveryMethodRestoresItsInput) {
    const int strategy = GetParam();
    const Bytes mixed = mixed_bytes(100001);  // above 32 KiB, odd length
    Bytes near_copy(mixed.begin(), mixed.begin() + 90000);
    // XOR with a non-zero value changes each byte it touches, here 91 of them. Against the full
    // 100001 bytes the residual lists those 91 plus the 10001 positions behind the copy, 10092
    // changes in all; at 5 bytes each plus the 8-byte header, that is 50468 bytes.
    for (std::size_t i = 0; i < near_copy.size(); i += 997) near_copy[i] ^= 0x5A;
    // The last row's target is a prefix of its base, so its residual lists no change and the
    // result comes purely from cutting the base.
    const struct {
        const char* name;
        Bytes input;
        Bytes base;
    } inputs[] = {
        {"empty", {}, {1, 2, 3}},
        {"odd 16-bit samples", {0x05, 0x00, 0x03, 0x00, 0x09}, {}},
        {"mixed above 32 KiB, shorter base", mixed, near_copy},
        {"mixed prefix, longer base", Bytes(mixed.begin(), mixed.begin() + 40000), mixed},
    };
    for (const MethodCase& m : ALL_METHODS) {
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(m.method) + " / " + in.name);
            Bytes stream;
            if (!m.deflating) {
                // STORE and RLE have no deflate step, so they run identically under both
                // parameters.
                stream = m.method == PAYLOAD_METHOD_RLE ? rle_encode(in.input) : in.input;
            } else {
                stream = deflate_raw(zlib, transformed_for(m.method, in.input, in.base, zlib), strategy);
            }
            EXPECT_EQ(decode_method(m.method, stream, in.input.size(), in.base, zlib), in.input);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, MethodRoundTrip,
                         ::testing::Values(DEFLATE_STRATEGY_DEFAULT, DEFLATE_STRATEGY_HUFFMAN_ONLY));

TEST(DecodePreconditioned, RefusesOtherMethodsBeforeInflating) {
    ZlibBinding zlib;
    const Bytes not_deflate{0xFF, 0xFF, 0xFF};  // inflating this would fail differently
    // BYTE_SHUFFLE_RANGE is refused because it has its own decoder, and the lower-case spelling
    // because names must match exactly.
    for (std::string_view method : {PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, PAYLOAD_METHOD_LZ_RANGE,
                                    std::string_view("byteplane2_range"), std::string_view("")}) {
        EXPECT_EQ(failure_of([&] { decode_preconditioned(method, not_deflate, 3, zlib); }),
                  std::string(MSG_UNSUPPORTED_PRECONDITIONED_METHOD) + std::string(method));
    }
}

// ---- delta residuals

Bytes residual(std::uint32_t target_size, std::uint32_t change_count,
               const std::vector<std::pair<std::uint32_t, std::uint8_t>>& changes) {
    // Builds the raw format by hand: target size and change count as 32-bit little-endian numbers,
    // then 5 bytes for each change, a 32-bit position and the new value. residual(2, 1, {{1, 9}})
    // is 13 bytes long. The count is separate from the list so that tests can make the two
    // disagree.
    Bytes r;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(target_size);
    put32(change_count);
    for (const auto& [position, value] : changes) {
        put32(position);
        r.push_back(value);
    }
    return r;
}

TEST(DeltaResidual, ListsChangedAndMissingPositions) {
    ZlibBinding zlib;
    // A position is listed if its byte differs from the base or lies behind the base's end, even
    // when the byte there is zero: turning 1 2 into 0 2 0 5 lists positions 0, 2 and 3. Bytes the
    // target drops are not listed; the target size alone says where to cut.
    const struct {
        const char* name;
        Bytes base;
        Bytes target;
        Bytes residual;
    } cases[] = {
        {"target equals base", {1, 2, 3}, {1, 2, 3}, residual(3, 0, {})},
        {"empty base", {}, {7, 8}, residual(2, 2, {{0, 7}, {1, 8}})},
        {"shorter target", {1, 2, 3, 4}, {1, 9}, residual(2, 1, {{1, 9}})},
        {"longer target", {1, 2}, {0, 2, 0, 5}, residual(4, 3, {{0, 0}, {2, 0}, {3, 5}})},
        {"empty target", {1, 2}, {}, residual(0, 0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = encode_delta_residual(c.base, c.target, zlib);
        // Compares the residual byte for byte, since a round trip alone would also pass with
        // needless or reordered changes.
        EXPECT_EQ(inflate_raw(zlib, stream, UINT64_MAX), c.residual);
        EXPECT_EQ(apply_delta_residual(c.base, stream, c.target.size(), zlib), c.target);
    }
}

TEST(DeltaResidual, ApplyCutsOrZeroFillsTheBaseAndLetsLaterChangesWin) {
    ZlibBinding zlib;
    const auto apply = [&](const Bytes& base, const Bytes& r, std::uint64_t expected) {
        return apply_delta_residual(base, deflate_raw(zlib, r, DEFLATE_STRATEGY_DEFAULT), expected, zlib);
    };
    EXPECT_EQ(apply({1, 2, 3, 4, 5}, residual(3, 0, {}), 3), (Bytes{1, 2, 3}));
    // Behind a shorter base the target starts as zeros; the encoder lists each of those positions.
    EXPECT_EQ(apply({1}, residual(4, 3, {{1, 0}, {2, 9}, {3, 0}}), 4), (Bytes{1, 0, 9, 0}));
    // The allowance behind the base counts entries, not distinct positions. Three entries permit
    // three bytes on an empty base although position 2 comes twice and position 1 not at all;
    // position 1 keeps its zero, and position 2 ends as 6, not 1.
    EXPECT_EQ(apply({}, residual(3, 3, {{2, 1}, {0, 4}, {2, 6}}), 3), (Bytes{4, 0, 6}));
    // Bytes after the last listed change are ignored.
    Bytes extra = residual(2, 1, {{1, 9}});
    // The residual is now 15 bytes, still within the 18 that a two-byte target can need, so it is
    // the surplus rule that is tested and not the inflate limit.
    extra.insert(extra.end(), {0xAA, 0xBB});
    EXPECT_EQ(apply({1, 2}, extra, 2), (Bytes{1, 9}));
}

TEST(DeltaResidual, Failures) {
    ZlibBinding zlib;
    // The base is fixed at 3 bytes, so targets up to 3 need no added positions and the other
    // checks can be reached.
    const auto apply_failure = [&](const Bytes& r, std::uint64_t expected) {
        const Bytes stream = deflate_raw(zlib, r, DEFLATE_STRATEGY_DEFAULT);
        return failure_of([&] { apply_delta_residual(Bytes{1, 2, 3}, stream, expected, zlib); });
    };
    // The rows separate checks that could hide one another. For a one-byte target an encoder
    // writes at most 8 + 5 = 13 bytes, so the 18-byte residual fails while inflating. The last row
    // counts two changes but holds one: the count would allow 3 + 2 = 5 bytes, the held change
    // only 4, so a declared target of 5 is refused before the missing change is reported.
    const struct {
        const char* name;
        Bytes residual;
        std::uint64_t expected;
        std::string_view message;
    } cases[] = {
        {"shorter than its header", {3, 0, 0, 0, 0, 0, 0}, 3, MSG_INVALID_DELTA_PAYLOAD},
        {"fewer changes than counted", residual(3, 2, {{0, 1}}), 3, MSG_TRUNCATED_DELTA_CHANGES},
        {"partial last change", [] { Bytes r = residual(3, 1, {{0, 1}}); r.pop_back(); return r; }(), 3,
         MSG_TRUNCATED_DELTA_CHANGES},
        {"position at the target length", residual(3, 1, {{3, 1}}), 3, MSG_DELTA_INDEX_OUTSIDE_TARGET},
        {"change count near 2^32", residual(3, 0xFFFFFFFF, {{0, 1}}), 3, MSG_TRUNCATED_DELTA_CHANGES},
        // A 13-byte residual must not make a 4 GiB target.
        {"target beyond the logical size", residual(0xFFFFFFFF, 0, {}), 3, MSG_DELTA_TARGET_OVER_EXPECTED},
        {"residual longer than any honest one", residual(1, 2, {{0, 1}, {0, 2}}), 1, MSG_INFLATE_OVER_EXPECTED},
        // The base is 3 bytes: a longer target must list each position behind it.
        {"target past its base with no change", residual(4, 0, {}), 4, MSG_DELTA_TARGET_OVER_BASE},
        {"target past its base by more than it lists", residual(6, 2, {{3, 1}, {4, 2}}), 6, MSG_DELTA_TARGET_OVER_BASE},
        {"changes counted but not held", residual(5, 2, {{3, 1}}), 5, MSG_DELTA_TARGET_OVER_BASE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_failure(c.residual, c.expected), c.message) << c.name;
    }
    // The leading bits select a block type that deflate reserves, which zlib reports as data error
    // -3; the residual decoder passes that failure on under the inflate message.
    EXPECT_EQ(failure_of([&] { apply_delta_residual(Bytes{}, Bytes{0xFF, 0xFF}, 3, zlib); }),
              inflate_failed_message(-3));
    EXPECT_NE(std::string(MSG_DELTA_TARGET_OVER_EXPECTED).find("payload"), std::string::npos);
    EXPECT_NE(std::string(MSG_DELTA_TARGET_OVER_BASE).find("payload"), std::string::npos);
}

// Regression: an 8-byte residual declaring a 1,500 MiB target, in a stream whose manifest claimed
// that logical size too, made every reader allocate and fill the whole target before its digest
// failed. The encoder lists every position at or beyond the base's end, so the target may outrun
// the base only by the changes listed; anything longer is refused before the target exists (had
// it been allocated, this call would have returned 1,500 MiB instead of failing).
TEST(DeltaResidual, RefusesATargetBeyondItsBaseAndChangesBeforeAllocatingIt) {
    ZlibBinding zlib;
    // 1500 times 2^20 is 1,572,864,000, which fits the 32-bit size field, so the header itself is
    // well formed.
    constexpr std::uint32_t target = 1500u << 20;
    const Bytes stream = deflate_raw(zlib, residual(target, 0, {}), DEFLATE_STRATEGY_DEFAULT);
    // Passing the target as the logical size too satisfies the check against the expected size.
    // What remains is the bound from the base: 4096 bytes plus no changes.
    EXPECT_EQ(failure_of([&] { apply_delta_residual(Bytes(4096, 7), stream, target, zlib); }),
              MSG_DELTA_TARGET_OVER_BASE);
    // Exactly the encoder's bound still restores: every position behind the base is listed.
    const Bytes base = {1, 2, 3};
    // Three base bytes plus two changes make exactly 5, the largest target this pair permits.
    const Bytes at_bound = deflate_raw(zlib, residual(5, 2, {{3, 8}, {4, 9}}), DEFLATE_STRATEGY_DEFAULT);
    EXPECT_EQ(apply_delta_residual(base, at_bound, 5, zlib), (Bytes{1, 2, 3, 8, 9}));
    // Every encoding of a target longer than its base is within the bound.
    for (const std::size_t length : {std::size_t{3}, std::size_t{4}, std::size_t{100}, std::size_t{5000}}) {
        // Length 3 equals the base and needs no allowance. The longer ones need one entry for each
        // byte behind position 2, whatever its value.
        const Bytes longer = xorshift_bytes(length);
        const Bytes encoded = encode_delta_residual(base, longer, zlib);
        EXPECT_EQ(apply_delta_residual(base, encoded, longer.size(), zlib), longer) << length;
    }
}

// The header stores the target size in 32 bits, so 2^32 is the first length it cannot express; cut
// to 32 bits it would read as 0.
TEST(DeltaResidual, RefusesTargetsBeyondThirtyTwoBitPositions) {
    // 4 GiB of untouched zero pages: the refusal must come before any byte is read.
    constexpr std::size_t size = std::size_t{1} << 32;
    // A private anonymous mapping gets memory only for pages that are touched, and MAP_NORESERVE
    // asks for no swap to be set aside. A Bytes of this size would write 4 GiB just to exist.
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const ByteView target(static_cast<const std::uint8_t*>(pages), size);
    ZlibBinding zlib;
    EXPECT_EQ(failure_of([&] { encode_delta_residual(Bytes{}, target, zlib); }), MSG_DELTA_TARGET_TOO_LARGE);
    // The view points into the mapping without owning it, so the pages must stay mapped until the
    // encoder call is over.
    munmap(pages, size);
}

// ---- expected sizes cap every deflating decoder

TEST(PayloadDecoders, StreamsLargerThanTheirLogicalSizeFail) {
    ZlibBinding zlib;
    const Bytes zeros(1 << 20, 0);  // about 1 KiB deflated
    const std::uint64_t claimed = 4096;
    const std::string_view preconditioned[] = {PAYLOAD_METHOD_BYTEPLANE2_RANGE, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE,
                                               PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE};
    for (std::string_view method : preconditioned) {
        // Zeros stay zeros under each of these transforms, so one input yields a tiny stream with
        // a large output for every method.
        const Bytes stream = deflate_raw(zlib, transformed_for(method, zeros, {}, zlib), DEFLATE_STRATEGY_DEFAULT);
        EXPECT_EQ(failure_of([&] { decode_preconditioned(method, stream, claimed, zlib); }), MSG_INFLATE_OVER_EXPECTED)
            << method;
        // Decodes the same stream with its true size, which shows that the earlier failure came
        // from the claimed size and not from the stream.
        EXPECT_EQ(decode_preconditioned(method, stream, zeros.size(), zlib), zeros) << method;
    }
    const Bytes shuffled = deflate_raw(zlib, byte_shuffle(zeros, 4), DEFLATE_STRATEGY_DEFAULT);
    // The logical size caps the inflated output, so decoding stops once 4096 bytes are exceeded
    // instead of first producing the full 1 MiB.
    EXPECT_EQ(failure_of([&] { decode_byte_shuffle_range(shuffled, claimed, 4, zlib); }), MSG_INFLATE_OVER_EXPECTED);
    // A stream shorter than its logical size keeps its own message.
    EXPECT_EQ(failure_of([&] { decode_byte_shuffle_range(shuffled, zeros.size() + 1, 4, zlib); }),
              MSG_BAD_BYTE_SHUFFLE_PAYLOAD);
    // The planes made with word size 4 can serve a two-byte method here because the data is zeros
    // in any order. Inflating ends one byte short of the claimed size without an error, and the
    // unshuffle step then reports the gap.
    EXPECT_EQ(failure_of([&] { decode_preconditioned(PAYLOAD_METHOD_BYTEPLANE2_RANGE, shuffled, zeros.size() + 1, zlib); }),
              MSG_BAD_BYTE_SHUFFLE_PAYLOAD);
}

}  // namespace
}  // namespace vurn
