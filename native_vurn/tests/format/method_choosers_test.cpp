// Tests of the two payload choosers: the chunk chooser's smallest-wins rule with its name-order
// ties and BYTE_SHUFFLE_RANGE threshold, and the bundle chooser's margins, forced modes and
// preconditioners. Sizes come from the bound zlib, so cases state their preconditions.
#include "format/method_choosers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/byte_encodings.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

using testing::bytes_of;

// Feeds generated and hand-picked inputs to the choosers and compares method, parameters and size
// with what the rules predict. Where a prediction depends on compressed sizes, the test measures
// them through the same zlib binding instead of hard-coding them. Each result of a chooser call in
// the tables then goes through expect_describes, which decodes it by its reported method. The
// noise comes from a fixed seed, so inputs repeat on each run.
Bytes pseudo_random_bytes(std::size_t size) { return testing::xorshift_bytes(size, 0x2545F4914F6CDD1Dull); }

// Shifts pick the bytes, so the layout does not depend on the host: sample 0x0102 becomes 02 01.
// Low bytes sit at even offsets, which is what the two-byte planes separate.
Bytes little_endian16(const std::vector<std::uint16_t>& samples) {
    Bytes bytes;
    for (std::uint16_t v : samples) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

// Sample i is i * step modulo 65536. After the first sample each delta equals step, so the delta
// planes are nearly constant and deflate to very little; ramp16(4096, 3) ends at 12285 and does
// not wrap.
Bytes ramp16(std::size_t count, std::uint16_t step) {
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::uint16_t>(i * step);
    return little_endian16(samples);
}

// Small signed steps (-3 .. 3): plain deltas flip their high byte between 00 and FF, zigzag
// deltas keep it at zero.
Bytes wandering16(std::size_t count) {
    std::vector<std::uint16_t> samples(count);
    const Bytes noise = pseudo_random_bytes(count);
    std::uint16_t v = 1000;
    // The remainder binds first, so noise gives 0 .. 6 and the step is -3 .. 3. The running value
    // is updated before it is stored, so the first sample is already 1000 plus a step.
    for (std::size_t i = 0; i < count; ++i) samples[i] = v = static_cast<std::uint16_t>(v + noise[i] % 7 - 3);
    return little_endian16(samples);
}

// Measures with the deflate call and binding that the tests hand to the choosers, so thresholds
// and ties hold for the zlib in use.
std::size_t deflated_size(const ZlibApi& api, ByteView input, int strategy = DEFLATE_STRATEGY_DEFAULT) {
    return deflate_raw(api, input, strategy).size();
}

// Every result must describe its input and decode back to it.
void expect_describes(const EncodedPayload& p, const Bytes& input, const ZlibApi& api) {
    EXPECT_EQ(p.original_size, input.size());
    EXPECT_EQ(p.decoded_sha256, sha256_hex_bytes(input));
    // Neither chooser is given a base chunk, so a result that names one could not be decoded.
    EXPECT_FALSE(p.base_chunk_id.has_value());
    Bytes decoded;
    if (p.method == PAYLOAD_METHOD_STORE) {
        decoded = p.bytes;
    } else if (p.method == PAYLOAD_METHOD_RLE) {
        decoded = rle_decode(p.bytes);
    } else if (p.method == PAYLOAD_METHOD_RANGE0 || p.method == PAYLOAD_METHOD_LZ_RANGE) {
        // One decoder serves both names because a raw deflate stream reads the same whichever
        // strategy wrote it; the strategy changes only its size.
        decoded = inflate_raw(api, p.bytes, input.size());
    } else if (p.method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        decoded = decode_byte_shuffle_range(p.bytes, input.size(), SHUFFLE_WORD_SIZE, api);
    } else {
        // Any other name lands here, and decode_preconditioned refuses names it does not know, so
        // an unexpected method fails the test.
        decoded = decode_preconditioned(p.method, p.bytes, input.size(), api);
    }
    EXPECT_EQ(decoded, input) << p.method;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own binding.
class ChooserTest : public ::testing::Test {
protected:
    ZlibBinding zlib;
};

// ---- chunk chooser

TEST_F(ChooserTest, ChunkChooserKeepsTheSmallestWithNameOrderTies) {
    // On equal size the alphabetically first name wins: BYTE_SHUFFLE_RANGE, LZ_RANGE, RANGE0, RLE,
    // STORE. Two equal bytes show it: RLE writes count and value, 02 61, which is 2 bytes like
    // STORE, and RLE sorts first. The 16-byte case spells its parameters out, so it pins the exact
    // text and not just agreement with chunk_byte_shuffle_params.
    const struct {
        const char* name;
        Bytes input;
        std::string_view method;
        std::string params;
    } cases[] = {
        {"empty: RLE ties STORE at 0", {}, PAYLOAD_METHOD_RLE, "{}"},
        {"two equal bytes: RLE ties STORE at 2", {0x61, 0x61}, PAYLOAD_METHOD_RLE, "{}"},
        {"noise: nothing beats STORE", pseudo_random_bytes(4096), PAYLOAD_METHOD_STORE, "{}"},
        {"LZ_RANGE ties RANGE0", bytes_of("egabefcgdahfcfgaceehbacbbaafghefgg"), PAYLOAD_METHOD_LZ_RANGE,
         std::string(PARAMS_CHUNK_LZ_RANGE)},
        {"BYTE_SHUFFLE_RANGE ties LZ_RANGE",
         hex_to_bytes("02000000000000000000000003000000010000000000000000000000030000000100000001000000"),
         PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, chunk_byte_shuffle_params(40)},
        {"16 bytes: BYTE_SHUFFLE_RANGE tried", hex_to_bytes("00000000010000000200000003000000"),
         PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, R"({"original_size":16,"word_size":4})"},
        {"text", bytes_of(std::string(50, 'x') + "some text, some text, some more text"), PAYLOAD_METHOD_LZ_RANGE,
         std::string(PARAMS_CHUNK_LZ_RANGE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedPayload p = encode_chunk_best(c.input, zlib);
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(p.params_json, c.params);
        expect_describes(p, c.input, zlib);
    }
    // The tie cases rest on these sizes from the bound zlib.
    const Bytes lz_tie = bytes_of("egabefcgdahfcfgaceehbacbbaafghefgg");
    EXPECT_EQ(deflated_size(zlib, lz_tie), deflated_size(zlib, lz_tie, DEFLATE_STRATEGY_HUFFMAN_ONLY));
    const Bytes shuffle_tie =
        hex_to_bytes("02000000000000000000000003000000010000000000000000000000030000000100000001000000");
    // Compares the plain and the shuffled input under the default strategy; if these sizes drifted
    // apart, the table case would no longer exercise a tie.
    EXPECT_EQ(deflated_size(zlib, shuffle_tie), deflated_size(zlib, byte_shuffle(shuffle_tie, 4)));
    // The lengths pin the literal texts, so an added space or a renamed key shows up here.
    EXPECT_EQ(std::string(PARAMS_CHUNK_RANGE0).size(), 41u);
    EXPECT_EQ(std::string(PARAMS_CHUNK_LZ_RANGE).size(), 32u);
}

TEST_F(ChooserTest, ChunkChooserTriesByteShuffleFromSixteenBytesOn) {
    // The 15-byte prefix would shuffle smaller than anything else, but is too short to try.
    const Bytes input15 = hex_to_bytes("000000000100000002000000030000");
    const EncodedPayload p = encode_chunk_best(input15, zlib);
    // An ASSERT, because the next check proves nothing unless shuffling would really have won on
    // size.
    ASSERT_LT(deflated_size(zlib, byte_shuffle(input15, 4)), p.bytes.size());
    EXPECT_NE(p.method, PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE);
    expect_describes(p, input15, zlib);
}

TEST_F(ChooserTest, ChunkChooserPicksHuffmanOnlyForSkewedNoise) {
    // A small alphabet without repeats to match: Huffman-only codes it tighter than the default
    // strategy, whose few short matches cost more than they save.
    Bytes input = pseudo_random_bytes(8192);
    // Reduces each noise byte to a, b or c. The order stays random, so what can be saved lies in
    // the short codes for three symbols rather than in long matches.
    for (auto& b : input) b = static_cast<std::uint8_t>('a' + b % 3);
    const std::size_t huffman = deflated_size(zlib, input, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    ASSERT_LT(huffman, deflated_size(zlib, input));
    const EncodedPayload p = encode_chunk_best(input, zlib);
    EXPECT_EQ(p.method, PAYLOAD_METHOD_RANGE0);
    EXPECT_EQ(p.params_json, PARAMS_CHUNK_RANGE0);
    EXPECT_EQ(p.bytes.size(), huffman);
    expect_describes(p, input, zlib);
}

// ---- bundle chooser

TEST_F(ChooserTest, BundleChooserTakesLzRangeOnlyBeyondItsMargin) {
    // Runs of zeros deflate to a few bytes, so lengths around 20 cross the 16-byte margin.
    bool saw_equality = false;
    // The expected method is worked out from d for each length instead of from a fixed crossover.
    // If d were 4, length 20 would stay STORE, as 4 + 16 is not below 20, and length 21 would
    // switch to LZ_RANGE.
    for (std::size_t n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        const Bytes input(n, 0);
        const std::size_t d = deflated_size(zlib, input);
        // Adds the margin to d instead of subtracting it from n, since n - 16 would wrap for
        // lengths below 16. The flag records that the exact boundary came up; without it, a
        // chooser using "at most" instead of "less than" could pass unnoticed.
        saw_equality |= d + BUNDLE_LZ_MARGIN == n;
        const EncodedPayload p = encode_bundle_payload(input, false, false, false, zlib);
        if (d + BUNDLE_LZ_MARGIN < n) {
            EXPECT_EQ(p.method, PAYLOAD_METHOD_LZ_RANGE);
            EXPECT_EQ(p.params_json, PARAMS_BUNDLE_LZ_RANGE);
        } else {
            EXPECT_EQ(p.method, PAYLOAD_METHOD_STORE);
            EXPECT_EQ(p.params_json, "{}");
        }
        expect_describes(p, input, zlib);
    }
    EXPECT_TRUE(saw_equality) << "no length put deflated size + 16 exactly at the input size";
}

TEST_F(ChooserTest, BundleChooserForcedModes) {
    const Bytes noise = pseudo_random_bytes(1000);
    const Bytes ramp = ramp16(2048, 1);
    // Preconditioners stay enabled for the whole table, so the ramp, whose deltas deflate very
    // well, shows that a forced mode skips them. The order of precedence is forced STORE, then
    // forced LZ_RANGE, then the size rules.
    const struct {
        const char* name;
        Bytes input;
        bool store_forced;
        bool lz_range_forced;
        std::string_view method;
    } cases[] = {
        {"LZ_RANGE forced on empty input", {}, false, true, PAYLOAD_METHOD_LZ_RANGE},
        {"LZ_RANGE forced on noise, larger than its input", noise, false, true, PAYLOAD_METHOD_LZ_RANGE},
        {"LZ_RANGE forced: no preconditioner tried", ramp, false, true, PAYLOAD_METHOD_LZ_RANGE},
        {"STORE forced wins over LZ_RANGE forced", ramp, true, true, PAYLOAD_METHOD_STORE},
        {"STORE forced", ramp, true, false, PAYLOAD_METHOD_STORE},
        {"noise stays STORE", noise, false, false, PAYLOAD_METHOD_STORE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedPayload p = encode_bundle_payload(c.input, c.store_forced, c.lz_range_forced, true, zlib);
        EXPECT_EQ(p.method, c.method);
        expect_describes(p, c.input, zlib);
    }
    // Deflate cannot shrink noise and still adds its block framing, so forcing it must return the
    // larger stream instead of falling back to STORE.
    EXPECT_GT(encode_bundle_payload(noise, false, true, false, zlib).bytes.size(), noise.size());
}

TEST_F(ChooserTest, BundleChooserPreconditioners) {
    const Bytes ramp = ramp16(4096, 3);
    const Bytes wander = wandering16(4096);
    // Wandering samples part the two delta forms: a step of -1 is FFFF as a plain delta but 0001
    // in zigzag, so the zigzag high plane is zero after the first sample. The empty and three-byte
    // inputs are too short to save any margin and stay STORE.
    const struct {
        const char* name;
        Bytes input;
        bool preconditioners;
        std::string_view method;
        std::string_view params;
    } cases[] = {
        // Plain and zigzag deltas of a ramp are equally small: the later one is not 8 bytes smaller.
        {"ramp", ramp, true, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, PARAMS_BUNDLE_DELTA16},
        {"wandering samples", wander, true, PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE, PARAMS_BUNDLE_ZIGZAG_DELTA16},
        {"ramp without preconditioners", ramp, false, PAYLOAD_METHOD_LZ_RANGE, PARAMS_BUNDLE_LZ_RANGE},
        {"empty input", {}, true, PAYLOAD_METHOD_STORE, "{}"},
        {"three bytes", {1, 2, 3}, true, PAYLOAD_METHOD_STORE, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedPayload p = encode_bundle_payload(c.input, false, false, c.preconditioners, zlib);
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(p.params_json, c.params);
        expect_describes(p, c.input, zlib);
    }
    EXPECT_EQ(std::string(PARAMS_BUNDLE_LZ_RANGE).size(), 60u);
    // No case above ends in BYTEPLANE2, so its parameter text is checked here by length alone.
    EXPECT_EQ(std::string(PARAMS_BUNDLE_BYTEPLANE2).size(), 104u);
    EXPECT_EQ(std::string(PARAMS_BUNDLE_DELTA16).size(), 111u);
    EXPECT_EQ(std::string(PARAMS_BUNDLE_ZIGZAG_DELTA16).size(), 118u);
}

// Calls the comparison step directly with a hand-made current best, because real inputs would
// rarely give a saving of exactly 8. With a candidate of e bytes, a best of e + 8 stays and a best
// of e + 9 is replaced.
TEST_F(ChooserTest, PreconditionedCandidateMustSaveMoreThanEightBytes) {
    const Bytes ramp = ramp16(1024, 1);
    const Bytes preconditioned = delta16_byteplane(ramp, false);
    const std::size_t e = deflated_size(zlib, preconditioned);
    for (std::size_t saving : {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{100}}) {
        SCOPED_TRACE(saving);
        EncodedPayload best;
        best.method = std::string(PAYLOAD_METHOD_LZ_RANGE);
        // Only the length matters here; the filler is never decoded.
        best.bytes = Bytes(e + saving, 0xAB);
        best.original_size = ramp.size();
        // A marker that must survive: size and digest describe the raw input, which is the same
        // for each candidate, so a replacement may change only method, bytes and parameters.
        best.decoded_sha256 = "digest stays";
        best.params_json = std::string(PARAMS_BUNDLE_LZ_RANGE);
        keep_smaller_bundle_candidate(best, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, preconditioned,
                                      PARAMS_BUNDLE_DELTA16, zlib);
        if (saving > PRECONDITIONER_MARGIN) {
            EXPECT_EQ(best.method, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE);
            EXPECT_EQ(best.bytes.size(), e);
            EXPECT_EQ(best.params_json, PARAMS_BUNDLE_DELTA16);
        } else {
            EXPECT_EQ(best.method, PAYLOAD_METHOD_LZ_RANGE);
            EXPECT_EQ(best.bytes.size(), e + saving);
        }
        EXPECT_EQ(best.original_size, ramp.size());
        EXPECT_EQ(best.decoded_sha256, "digest stays");
    }
}

}  // namespace
}  // namespace vurn
