// Primitive byte encodings of the archive format: varints, little-endian integers, packed bytes,
// id lists, hex and base64. Every reader checks a length against what remains behind the cursor
// before it trusts it, so hostile lengths fail cleanly instead of wrapping.
#include "format/byte_encodings.hpp"

#include <algorithm>
#include <array>

#include "platform/error.hpp"

namespace vurn {

namespace {

std::uint64_t remaining_after(ByteView bytes, std::uint64_t cursor) {
    return cursor < bytes.size() ? bytes.size() - cursor : 0;
}

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t NOT_BASE64 = -1;

// The 6-bit value of each alphabet byte; NOT_BASE64 for every other byte, "=" included.
constexpr std::array<std::int8_t, 256> BASE64_VALUES = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(NOT_BASE64);
    for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i)
        values[static_cast<std::uint8_t>(BASE64_ALPHABET[i])] = static_cast<std::int8_t>(i);
    return values;
}();

std::int8_t base64_value(char c) { return BASE64_VALUES[static_cast<std::uint8_t>(c)]; }

// What encoders put between lines and groups: space, TAB, LF, VT, FF and CR.
bool is_base64_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void put_uvarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_svarint(Bytes& out, std::int64_t value) {
    // Built on unsigned arithmetic so that -2^63 shifts without overflow.
    const auto u = static_cast<std::uint64_t>(value);
    const std::uint64_t sign = value < 0 ? ~std::uint64_t{0} : 0;
    put_uvarint(out, (u << 1) ^ sign);
}

void put_u32le(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u64le(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_packed_bytes(Bytes& out, ByteView bytes) {
    put_uvarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_packed_string(Bytes& out, std::string_view text) {
    put_uvarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void put_id_list(Bytes& out, std::span<const std::uint64_t> ids) {
    if (ids.empty()) return;
    put_uvarint(out, ids[0]);
    for (std::size_t i = 1; i < ids.size(); ++i) {
        put_svarint(out, static_cast<std::int64_t>(ids[i] - ids[i - 1]));
    }
}

std::size_t varint_encoded_size(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

std::uint64_t read_uvarint(ByteView bytes, std::uint64_t& cursor) {
    if (cursor >= bytes.size()) fail_with(MSG_TRUNCATED_VARINT);
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        const std::uint8_t byte = bytes[cursor++];
        // At shift 63 only the lowest value bit survives; stored archives rely on the rest
        // being dropped rather than rejected.
        result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return result;
        shift += 7;
        if (shift > 63) fail_with(MSG_VARINT_TOO_LARGE);
        if (cursor >= bytes.size()) fail_with(MSG_TRUNCATED_VARINT);
    }
}

std::int64_t read_svarint(ByteView bytes, std::uint64_t& cursor) {
    const std::uint64_t u = read_uvarint(bytes, cursor);
    return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
}

Bytes read_packed_bytes(ByteView bytes, std::uint64_t& cursor) {
    const std::uint64_t length = read_uvarint(bytes, cursor);
    if (length > remaining_after(bytes, cursor)) fail_with(MSG_TRUNCATED_PACKED_BYTES);
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(cursor);
    Bytes result(first, first + static_cast<std::ptrdiff_t>(length));
    cursor += length;
    return result;
}

std::string read_packed_string(ByteView bytes, std::uint64_t& cursor) {
    const std::uint64_t length = read_uvarint(bytes, cursor);
    if (length > remaining_after(bytes, cursor)) fail_with(MSG_TRUNCATED_PACKED_BYTES);
    std::string result(reinterpret_cast<const char*>(bytes.data() + cursor), length);
    cursor += length;
    return result;
}

std::vector<std::uint64_t> read_id_list(ByteView bytes, std::uint64_t& cursor, std::uint64_t count) {
    std::vector<std::uint64_t> ids;
    if (count == 0) return ids;
    // Every id takes at least one byte, so a count beyond the remainder cannot be honest.
    ids.reserve(static_cast<std::size_t>(std::min(count, remaining_after(bytes, cursor))));
    std::uint64_t id = read_uvarint(bytes, cursor);
    if (static_cast<std::int64_t>(id) < 0) fail_with(MSG_NEGATIVE_DELTA_ID);
    ids.push_back(id);
    for (std::uint64_t i = 1; i < count; ++i) {
        id += static_cast<std::uint64_t>(read_svarint(bytes, cursor));
        if (static_cast<std::int64_t>(id) < 0) fail_with(MSG_NEGATIVE_DELTA_ID);
        ids.push_back(id);
    }
    return ids;
}

std::uint64_t read_u64le_at(ByteView bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) fail_with(MSG_TRUNCATED_U64);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::uint64_t>(i)];
    return value;
}

std::string to_hex(const std::uint8_t* data, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::string to_hex_vector(ByteView bytes) { return to_hex(bytes.data(), bytes.size()); }

Bytes hex_to_bytes(std::string_view text) {
    if (text.size() % 2 != 0) fail_with(MSG_BAD_HEX_LENGTH);
    Bytes bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A pair must be two digits: the lenient partial parse ("1g" as 0x01) would let a
        // damaged digest through as a different value.
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) fail_with(MSG_INVALID_STOUL_ARGUMENT);
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return bytes;
}

std::size_t base64_most_bytes(std::size_t text_size) { return text_size / 4 * 3 + text_size % 4 * 3 / 4; }

bool base64_decode_to(std::string_view text, Bytes& out) {
    out.reserve(out.size() + base64_most_bytes(text.size()));
    std::uint32_t bits = 0;    // the group's values so far, 6 bits each
    std::size_t in_group = 0;  // alphabet characters of the group so far
    bool padding = false;
    for (const char c : text) {
        if (is_base64_space(c)) continue;
        if (c == '=') {
            // One character of a group holds only 6 bits, no byte: whatever the text meant, it is not
            // there. Otherwise "=" ends the data; only more "=" may follow it.
            if (in_group == 1) return false;
            padding = true;
            continue;
        }
        const std::int8_t value = base64_value(c);
        // A value after the padding would have to be read as more data or dropped: two readings.
        if (value == NOT_BASE64 || padding) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++in_group < 4) continue;
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        out.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        in_group = 0;
    }
    if (in_group == 1) return false;
    // A short last group: 2 characters hold one byte, 3 two; the bits left over are dropped.
    if (in_group >= 2) out.push_back(static_cast<std::uint8_t>(bits >> (6 * in_group - 8)));
    if (in_group == 3) out.push_back(static_cast<std::uint8_t>(bits >> 2));
    return true;
}

Bytes base64_decode(std::string_view text) {
    Bytes out;
    if (!base64_decode_to(text, out)) fail_with(MSG_INVALID_BASE64_INPUT);
    return out;
}

}  // namespace vurn
