// Tests of the primitive byte encodings: exact bytes of the writers, the readers' handling of
// truncated, oversized and hostile input, and the text forms (hex, base64).
#include "format/byte_encodings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

using testing::bytes_of;
using testing::failure_message;

TEST(ByteEncodings, UvarintWritesExactBytesAndReadsBack) {
    struct Case {
        std::uint64_t value;
        Bytes encoded;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {U64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out = {0xEE};  // writers append, never overwrite
        put_uvarint(out, c.value);
        Bytes expected = {0xEE};
        expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(varint_encoded_size(c.value), c.encoded.size());
        std::uint64_t cursor = 1;
        EXPECT_EQ(read_uvarint(out, cursor), c.value);
        EXPECT_EQ(cursor, out.size());
    }
}

TEST(ByteEncodings, SvarintZigzagMapping) {
    struct Case {
        std::int64_t value;
        std::uint64_t zigzag;
    };
    const std::vector<Case> cases = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {I64_MAX, U64_MAX - 1}, {I64_MIN, U64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes svarint, uvarint;
        put_svarint(svarint, c.value);
        put_uvarint(uvarint, c.zigzag);
        EXPECT_EQ(svarint, uvarint);
        std::uint64_t cursor = 0;
        EXPECT_EQ(read_svarint(svarint, cursor), c.value);
        EXPECT_EQ(cursor, svarint.size());
    }
}

TEST(ByteEncodings, ReadUvarintEdgeCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t cursor;
        std::optional<std::uint64_t> value;  // nothing: expect the error
        std::string_view error;
        std::uint64_t cursor_after;
    };
    const Bytes nine_ff(9, 0xFF);
    auto with = [&](std::uint8_t last) {
        Bytes b = nine_ff;
        b.push_back(last);
        return b;
    };
    const std::vector<Case> cases = {
        {"ten bytes max", with(0x01), 0, U64_MAX, {}, 10},
        {"tenth byte upper bits dropped", with(0x7F), 0, U64_MAX, {}, 10},
        {"non-minimal accepted", {0x80, 0x80, 0x00, 0x2A}, 0, 0, {}, 3},
        {"reads at cursor", {0x01, 0x02, 0x03}, 2, 3, {}, 3},
        {"eleventh byte wanted", with(0xFF), 0, std::nullopt, MSG_VARINT_TOO_LARGE, 0},
        {"continuation at end", {0x80}, 0, std::nullopt, MSG_TRUNCATED_VARINT, 0},
        {"cursor at end", {0x01}, 1, std::nullopt, MSG_TRUNCATED_VARINT, 0},
        {"cursor beyond end", {0x01}, 5, std::nullopt, MSG_TRUNCATED_VARINT, 0},
        {"cursor far beyond end", {0x01}, U64_MAX, std::nullopt, MSG_TRUNCATED_VARINT, 0},
        {"empty buffer", {}, 0, std::nullopt, MSG_TRUNCATED_VARINT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t cursor = c.cursor;
        if (c.value) {
            EXPECT_EQ(read_uvarint(c.bytes, cursor), *c.value);
            EXPECT_EQ(cursor, c.cursor_after);
        } else {
            EXPECT_EQ(failure_message([&] { read_uvarint(c.bytes, cursor); }), std::string(c.error));
        }
    }
}

TEST(ByteEncodings, FixedWidthLittleEndian) {
    Bytes out;
    put_u32le(out, 0x01020304u);
    put_u64le(out, 0x1122334455667788ull);
    EXPECT_EQ(out, (Bytes{0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(read_u64le_at(out, 4), 0x1122334455667788ull);
}

TEST(ByteEncodings, ReadU64leAtBounds) {
    Bytes bytes(12);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(read_u64le_at(bytes, 0), 0x0807060504030201ull);
    EXPECT_EQ(read_u64le_at(bytes, 4), 0x0C0B0A0908070605ull);  // length - 8
    const std::string truncated(MSG_TRUNCATED_U64);
    for (const std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{12}, std::uint64_t{13},
                                       U64_MAX - 3, U64_MAX}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(failure_message([&] { read_u64le_at(bytes, offset); }), truncated);
    }
    EXPECT_EQ(failure_message([&] { read_u64le_at(Bytes{}, 0); }), truncated);
}

TEST(ByteEncodings, PackedBytesAndStringsRoundTrip) {
    const std::string text("a\0b\xC3\xA9", 5);  // embedded NUL and UTF-8 stay as they are
    const Bytes raw = {0x00, 0xFF, 0x10};
    Bytes out;
    put_packed_string(out, text);
    put_packed_bytes(out, raw);
    put_packed_string(out, "");
    put_packed_bytes(out, Bytes(200, 0x5A));  // two-byte length
    EXPECT_EQ(out.size(), 1 + 5 + 1 + 3 + 1 + 2 + 200u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x05, 'a', 0x00, 'b', 0xC3, 0xA9}));

    std::uint64_t cursor = 0;
    EXPECT_EQ(read_packed_string(out, cursor), text);
    EXPECT_EQ(read_packed_bytes(out, cursor), raw);
    EXPECT_EQ(read_packed_string(out, cursor), "");
    EXPECT_EQ(read_packed_bytes(out, cursor), Bytes(200, 0x5A));
    EXPECT_EQ(cursor, out.size());
}

// A length near 2^64 must be compared with the remainder, not added to the cursor.
TEST(ByteEncodings, PackedLengthBeyondRemainderIsTruncated) {
    Bytes huge;
    put_uvarint(huge, U64_MAX);
    huge.insert(huge.end(), {1, 2, 3});
    Bytes one_short = {0x04, 1, 2, 3};
    const std::string truncated(MSG_TRUNCATED_PACKED_BYTES);
    for (const Bytes* input : {&huge, &one_short}) {
        std::uint64_t cursor = 0;
        EXPECT_EQ(failure_message([&] { read_packed_bytes(*input, cursor); }), truncated);
        cursor = 0;
        EXPECT_EQ(failure_message([&] { read_packed_string(*input, cursor); }), truncated);
    }
    // A missing length is the varint's failure.
    std::uint64_t cursor = 0;
    EXPECT_EQ(failure_message([&] { read_packed_bytes(Bytes{}, cursor); }), std::string(MSG_TRUNCATED_VARINT));
}

TEST(ByteEncodings, IdListDeltaCoding) {
    struct Case {
        std::vector<std::uint64_t> ids;
        std::optional<Bytes> body;  // nothing: checked by round trip only
    };
    const std::uint64_t top = static_cast<std::uint64_t>(I64_MAX);
    const std::vector<Case> cases = {
        {{}, Bytes{}},
        {{5, 3, 10}, Bytes{0x05, 0x03, 0x0E}},
        {{7}, Bytes{0x07}},
        {{0, top, 0}, std::nullopt},  // deltas of +(2^63 - 1) and -(2^63 - 1)
        {{top, top, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        Bytes out;
        put_id_list(out, c.ids);
        if (c.body) {
            EXPECT_EQ(out, *c.body);
        }
        std::uint64_t cursor = 0;
        EXPECT_EQ(read_id_list(out, cursor, c.ids.size()), c.ids);
        EXPECT_EQ(cursor, out.size());
    }
}

TEST(ByteEncodings, IdListRejectsHostileInput) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t count;
        std::string_view error;
    };
    Bytes first_too_big;
    put_uvarint(first_too_big, std::uint64_t{1} << 63);
    const std::vector<Case> cases = {
        {"delta below zero", {0x01, 0x03}, 2, MSG_NEGATIVE_DELTA_ID},
        {"first id above 2^63 - 1", first_too_big, 1, MSG_NEGATIVE_DELTA_ID},
        {"count beyond bytes", {0x01, 0x02}, 3, MSG_TRUNCATED_VARINT},
        {"huge count", {0x01, 0x02}, U64_MAX, MSG_TRUNCATED_VARINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t cursor = 0;
        EXPECT_EQ(failure_message([&] { read_id_list(c.bytes, cursor, c.count); }), std::string(c.error));
    }
    // Count 0 reads nothing, even with the cursor at the end.
    std::uint64_t cursor = 2;
    EXPECT_TRUE(read_id_list(Bytes{0x01, 0x02}, cursor, 0).empty());
    EXPECT_EQ(cursor, 2u);
}

TEST(ByteEncodings, HexText) {
    const Bytes sample = {0x00, 0x0A, 0xFF};
    EXPECT_EQ(to_hex(sample.data(), sample.size()), "000aff");
    EXPECT_EQ(to_hex_vector(sample), "000aff");
    EXPECT_EQ(to_hex_vector(Bytes{}), "");

    Bytes every_byte(256);
    for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hex_to_bytes(to_hex_vector(every_byte)), every_byte);
}

TEST(ByteEncodings, HexToBytesCases) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;  // nothing: expect the error
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"", Bytes{}, {}},
        {"0aFF", Bytes{0x0A, 0xFF}, {}},
        {"DeadBEEF", Bytes{0xDE, 0xAD, 0xBE, 0xEF}, {}},
        {"abc", std::nullopt, MSG_BAD_HEX_LENGTH},
        {"zz0", std::nullopt, MSG_BAD_HEX_LENGTH},  // length is checked before any digit
        {"zz", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
        {"00zz", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
        // Pairs that are not two digits are refused rather than half-read.
        {"1g", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
        {" f", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
        {"-1", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
        {"+f", std::nullopt, MSG_INVALID_STOUL_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(hex_to_bytes(c.text), *c.bytes);
        } else {
            EXPECT_EQ(failure_message([&] { hex_to_bytes(c.text); }), std::string(c.error));
        }
    }
}

// Regression: the decoder stopped at the first "=", so "QQ==QkM=" read as "A" (other decoders give
// "ABC" or refuse), "QU=JD" as "A", and "=QUJD", "Q=Q=" and "Q" as no bytes at all; an update list
// stored those bytes and reported success. Regression: the mend then refused all but the canonical
// form, so the wrapped lines a MIME encoder writes, spaces, unpadded text and nonzero leftover bits
// failed, though each decodes to one byte string that every decoder agrees on. Those read again;
// what still fails is a text with two readings.
TEST(ByteEncodings, Base64ReadsWhatEncodersWriteAndRefusesWhatHasTwoReadings) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;  // nothing: refused, "invalid base64 input"
    };
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"QUJD", bytes_of("ABC")},
        {"QUI=", bytes_of("AB")},
        {"QQ==", bytes_of("A")},
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        {"aGVsbG8sIHdvcmxkIQ==", bytes_of("hello, world!")},
        {"AAAA", Bytes{0, 0, 0}},
        // white space of every kind, wherever it stands, padding and line ends included
        {"QU JD", bytes_of("ABC")},
        {"QUJD\n", bytes_of("ABC")},
        {" \tQ\rU\nJ\vD\f ", bytes_of("ABC")},
        {"aGVsbG8s\nIHdvcmxk\nIQ==\n", bytes_of("hello, world!")},
        {"QQ =\n=", bytes_of("A")},
        // missing or partial padding, and padding behind a whole group
        {"QQ", bytes_of("A")},
        {"QUJ", bytes_of("AB")},
        {"QQ=", bytes_of("A")},
        {"QUJD=", bytes_of("ABC")},
        {"QUJD====", bytes_of("ABC")},
        {"=", Bytes{}},
        {"====", Bytes{}},
        // leftover bits that complete no byte are dropped
        {"QR==", bytes_of("A")},
        {"QUJ=", bytes_of("AB")},
        {"QR", bytes_of("A")},
        // data after the padding: read on or stop there? Two readings, refused
        {"QQ==QkM=", std::nullopt},
        {"QU=JD", std::nullopt},
        {"=QUJD", std::nullopt},
        {"QUJD=Q", std::nullopt},
        // a last group of one character holds no byte
        {"Q", std::nullopt},
        {"Q=Q=", std::nullopt},
        {"Q===", std::nullopt},
        {"QUJDQ", std::nullopt},
        {"QUJD Q\n", std::nullopt},
        // bytes outside the alphabet
        {"QU-D", std::nullopt},
        {"QU_D", std::nullopt},
        {std::string("QU\0D", 4), std::nullopt},
        {"QU\xC3\xA9", std::nullopt},
        {"QQ==!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(base64_decode(c.text), *c.bytes);
        } else {
            EXPECT_EQ(failure_message([&] { base64_decode(c.text); }), std::string(MSG_INVALID_BASE64_INPUT));
            Bytes out;
            EXPECT_FALSE(base64_decode_to(c.text, out));
        }
    }
}

TEST(ByteEncodings, Base64DecodesEveryByteValueAndAppends) {
    // Encoded here group by group from the alphabet, independent of the decoder.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const std::size_t size : {std::size_t{2999}, std::size_t{3000}, std::size_t{3001}}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
        std::string text;
        for (std::size_t i = 0; i < data.size(); i += 3) {
            const std::size_t left = data.size() - i;
            const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                        (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) | (left > 2 ? data[i + 2] : 0u);
            text += alphabet[(group >> 18) & 63];
            text += alphabet[(group >> 12) & 63];
            text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
            text += left > 2 ? alphabet[group & 63] : '=';
        }
        EXPECT_EQ(base64_decode(text), data);
        EXPECT_LE(data.size(), base64_most_bytes(text.size()));
        // As a MIME encoder writes it (76-column lines), and without its padding.
        std::string wrapped;
        for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
        EXPECT_EQ(base64_decode(wrapped), data);
        const std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(base64_decode(unpadded), data);
        EXPECT_LE(data.size(), base64_most_bytes(unpadded.size()));
        Bytes appended = bytes_of("head");
        ASSERT_TRUE(base64_decode_to(text, appended));
        EXPECT_EQ(Bytes(appended.begin() + 4, appended.end()), data);
        EXPECT_EQ(Bytes(appended.begin(), appended.begin() + 4), bytes_of("head"));
    }
}

}  // namespace
}  // namespace vurn
