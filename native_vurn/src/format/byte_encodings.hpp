// Primitive byte encodings every binary structure of an archive is built from: LEB128 and zigzag
// varints, little-endian integers, length-prefixed bytes and texts, delta-coded id lists, hex and
// base64. Writers append to a caller's buffer; readers take the whole buffer and advance a cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace vurn {

// Failure texts of the readers; each is the whole message.
inline constexpr std::string_view MSG_TRUNCATED_VARINT = "truncated varint";
inline constexpr std::string_view MSG_VARINT_TOO_LARGE = "varint too large";
inline constexpr std::string_view MSG_TRUNCATED_PACKED_BYTES = "truncated packed bytes";
inline constexpr std::string_view MSG_NEGATIVE_DELTA_ID = "negative delta id";
inline constexpr std::string_view MSG_TRUNCATED_U64 = "truncated u64";
inline constexpr std::string_view MSG_BAD_HEX_LENGTH = "bad hex length";
inline constexpr std::string_view MSG_INVALID_BASE64_INPUT = "invalid base64 input";
// The Windows runtime's text for a failed hexadecimal conversion; raised by hand so every
// platform prints the same message. Other readers of hex digits (JSON \u escapes) share it.
inline constexpr std::string_view MSG_INVALID_STOUL_ARGUMENT = "invalid stoul argument";

// ---- writers: append, never fail
void put_uvarint(Bytes& out, std::uint64_t value);
void put_svarint(Bytes& out, std::int64_t value);
void put_u32le(Bytes& out, std::uint32_t value);
void put_u64le(Bytes& out, std::uint64_t value);
void put_packed_bytes(Bytes& out, ByteView bytes);
void put_packed_string(Bytes& out, std::string_view text);
// The body only: the caller writes the count in front of it.
void put_id_list(Bytes& out, std::span<const std::uint64_t> ids);

// Bytes put_uvarint writes for the value.
std::size_t varint_encoded_size(std::uint64_t value);

// ---- readers: start at cursor, leave it just behind what they consumed, throw VurnError
std::uint64_t read_uvarint(ByteView bytes, std::uint64_t& cursor);
std::int64_t read_svarint(ByteView bytes, std::uint64_t& cursor);
Bytes read_packed_bytes(ByteView bytes, std::uint64_t& cursor);
std::string read_packed_string(ByteView bytes, std::uint64_t& cursor);
std::vector<std::uint64_t> read_id_list(ByteView bytes, std::uint64_t& cursor, std::uint64_t count);
// Absolute offset; no cursor is involved.
std::uint64_t read_u64le_at(ByteView bytes, std::uint64_t offset);

// ---- text forms
// Value of a hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
std::string to_hex(const std::uint8_t* data, std::size_t length);
std::string to_hex_vector(ByteView bytes);
// Accepts upper- and lower-case digits; every pair must be two hexadecimal digits.
Bytes hex_to_bytes(std::string_view text);
// Base64 of the RFC 4648 alphabet, read as encoders write it: white space (space, TAB, LF, VT, FF,
// CR) is skipped wherever it stands, the padding may be missing, and the bits a short last group
// leaves over are dropped. Refused, since the text would then stand for no one byte string: a byte
// outside the alphabet, anything but "=" and white space after the first "=", and a last group of a
// single character. The empty text (or padding alone) is no bytes. Appends the bytes to `out` and
// returns true, or returns false (then `out` holds whatever was decoded before the fault).
bool base64_decode_to(std::string_view text, Bytes& out);
// The same, failing with "invalid base64 input".
Bytes base64_decode(std::string_view text);
// The most bytes a text of this many characters decodes to.
std::size_t base64_most_bytes(std::size_t text_size);

}  // namespace vurn
