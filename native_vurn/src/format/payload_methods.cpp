// The reversible transforms of the payload methods. Every decoder sizes its output from lengths it
// has checked against what the stream holds or against the size its caller expects, never from
// a length alone.
#include "format/payload_methods.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/error.hpp"

namespace vurn {

namespace {

void store_u32le(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t load_u32le(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

[[noreturn]] void fail_word_size(std::uint64_t word_size) {
    fail(std::string(MSG_BAD_BYTE_SHUFFLE_WORD_SIZE) + std::to_string(word_size));
}

// Planes at or beyond the data's length are empty, so a word size past the length lays the bytes
// out exactly as the length itself would; working with the smaller one bounds every loop by the data.
std::size_t effective_word_size(std::uint64_t word_size, std::size_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(word_size, length));
}

std::uint16_t zigzag16(std::uint16_t delta) {
    const auto signed_delta = static_cast<std::int16_t>(delta);
    return static_cast<std::uint16_t>((delta << 1) ^ (signed_delta < 0 ? 0xFFFF : 0));
}

std::uint16_t unzigzag16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 1) ^ ((value & 1) != 0 ? 0xFFFF : 0));
}

std::uint64_t saturating_residual_size(std::uint64_t target_size) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (target_size > (max - DELTA_RESIDUAL_HEADER_SIZE) / DELTA_RESIDUAL_CHANGE_SIZE) return max;
    return DELTA_RESIDUAL_HEADER_SIZE + DELTA_RESIDUAL_CHANGE_SIZE * target_size;
}

}  // namespace

// ---- run pairs

Bytes rle_encode(ByteView input) {
    const std::size_t n = input.size();
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = i + std::min<std::size_t>(n - i, RLE_MAX_RUN);
        std::size_t j = i + 1;
        while (j < end && input[j] == input[i]) ++j;
        ++pairs;
        i = j;
    }
    Bytes out(2 * pairs);
    std::size_t o = 0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = i + std::min<std::size_t>(n - i, RLE_MAX_RUN);
        std::size_t j = i + 1;
        while (j < end && input[j] == input[i]) ++j;
        out[o++] = static_cast<std::uint8_t>(j - i);
        out[o++] = input[i];
        i = j;
    }
    return out;
}

Bytes rle_decode(ByteView pairs) {
    if (pairs.size() % 2 != 0) fail(std::string(MSG_INVALID_RLE_PAYLOAD));
    std::size_t total = 0;  // at most 127.5 times the pairs' length: cannot wrap
    for (std::size_t i = 0; i < pairs.size(); i += 2) total += pairs[i];
    Bytes out(total);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i] == 0) continue;
        std::memset(o, pairs[i + 1], pairs[i]);
        o += pairs[i];
    }
    return out;
}

// ---- byte planes

Bytes byte_shuffle(ByteView input, std::uint64_t word_size) {
    // A word size of 0 has no planes and would drop every byte.
    if (word_size == 0) fail_word_size(word_size);
    const std::size_t n = input.size();
    Bytes out(n);
    if (n == 0) return out;
    const std::size_t w = effective_word_size(word_size, n);
    std::uint8_t* o = out.data();
    for (std::size_t k = 0; k < w; ++k) {
        for (std::size_t i = k; i < n; i += w) *o++ = input[i];
    }
    return out;
}

Bytes byte_unshuffle(ByteView planes, std::uint64_t original_size, std::uint64_t word_size) {
    // The word size comes from a manifest; the encoders only ever write 2 and 4.
    if (word_size == 0 || (word_size > original_size && word_size > SHUFFLE_WORD_SIZE)) fail_word_size(word_size);
    // The planes hold original_size bytes together and lie back to back, so every plane ends
    // inside the stream exactly when the stream holds original_size bytes.
    if (planes.size() < original_size) fail(std::string(MSG_BAD_BYTE_SHUFFLE_PAYLOAD));
    const auto n = static_cast<std::size_t>(original_size);
    Bytes out(n);
    if (n == 0) return out;
    const std::size_t w = effective_word_size(word_size, n);
    const std::uint8_t* p = planes.data();
    for (std::size_t k = 0; k < w; ++k) {
        for (std::size_t i = k; i < n; i += w) out[i] = *p++;
    }
    return out;
}

// ---- 16-bit deltas

Bytes delta16_byteplane(ByteView input, bool zigzag) {
    const std::size_t n = input.size();
    const std::size_t words = n / 2;
    Bytes out(n);
    // Plane 0 (low bytes, then an odd last byte) is (n + 1) / 2 long; plane 1 follows it.
    std::uint8_t* low = out.data();
    std::uint8_t* high = out.data() + (n + 1) / 2;
    std::uint16_t previous = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = static_cast<std::uint16_t>(input[2 * i] | input[2 * i + 1] << 8);
        auto delta = static_cast<std::uint16_t>(word - previous);
        previous = word;
        if (zigzag) delta = zigzag16(delta);
        low[i] = static_cast<std::uint8_t>(delta);
        high[i] = static_cast<std::uint8_t>(delta >> 8);
    }
    if (n % 2 != 0) low[words] = input[n - 1];
    return out;
}

Bytes undo_delta16_byteplane(ByteView transformed, std::uint64_t logical_size, bool zigzag) {
    if (transformed.size() < logical_size) fail(std::string(MSG_BAD_BYTE_SHUFFLE_PAYLOAD));
    const auto n = static_cast<std::size_t>(logical_size);
    const std::size_t words = n / 2;
    Bytes out(n);
    const std::uint8_t* low = transformed.data();
    const std::uint8_t* high = transformed.data() + (n + 1) / 2;
    std::uint16_t current = 0;
    for (std::size_t i = 0; i < words; ++i) {
        auto value = static_cast<std::uint16_t>(low[i] | high[i] << 8);
        if (zigzag) value = unzigzag16(value);
        current = static_cast<std::uint16_t>(current + value);
        out[2 * i] = static_cast<std::uint8_t>(current);
        out[2 * i + 1] = static_cast<std::uint8_t>(current >> 8);
    }
    if (n % 2 != 0) out[n - 1] = low[words];
    return out;
}

// ---- deflating decoders

Bytes decode_byte_shuffle_range(ByteView stream, std::uint64_t original_size, std::uint64_t word_size,
                                const ZlibApi& api) {
    const Bytes planes = inflate_raw(api, stream, original_size);
    return byte_unshuffle(planes, original_size, word_size);
}

Bytes decode_preconditioned(std::string_view method, ByteView stream, std::uint64_t logical_size,
                            const ZlibApi& api) {
    if (method == PAYLOAD_METHOD_BYTEPLANE2_RANGE) {
        return byte_unshuffle(inflate_raw(api, stream, logical_size), logical_size, BYTEPLANE_WORD_SIZE);
    }
    if (method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE) {
        return undo_delta16_byteplane(inflate_raw(api, stream, logical_size), logical_size, false);
    }
    if (method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE) {
        return undo_delta16_byteplane(inflate_raw(api, stream, logical_size), logical_size, true);
    }
    fail(MSG_UNSUPPORTED_PRECONDITIONED_METHOD, method);
}

// ---- delta residuals

Bytes encode_delta_residual(ByteView base, ByteView target, const ZlibApi& api) {
    if (target.size() > std::numeric_limits<std::uint32_t>::max()) fail(std::string(MSG_DELTA_TARGET_TOO_LARGE));
    const std::size_t t = target.size();
    const std::size_t common = std::min(t, base.size());
    std::size_t changes = t - common;
    for (std::size_t p = 0; p < common; ++p) changes += target[p] != base[p] ? 1 : 0;

    Bytes residual(DELTA_RESIDUAL_HEADER_SIZE + DELTA_RESIDUAL_CHANGE_SIZE * changes);
    store_u32le(residual.data(), static_cast<std::uint32_t>(t));
    store_u32le(residual.data() + 4, static_cast<std::uint32_t>(changes));
    std::uint8_t* o = residual.data() + DELTA_RESIDUAL_HEADER_SIZE;
    for (std::size_t p = 0; p < t; ++p) {
        if (p < common && target[p] == base[p]) continue;
        store_u32le(o, static_cast<std::uint32_t>(p));
        o[4] = target[p];
        o += DELTA_RESIDUAL_CHANGE_SIZE;
    }
    return deflate_raw(api, residual, DEFLATE_STRATEGY_DEFAULT);
}

Bytes apply_delta_residual(ByteView base, ByteView stream, std::uint64_t expected_size, const ZlibApi& api) {
    // An encoder lists each position below the target length once, so no honest residual is longer.
    const Bytes r = inflate_raw(api, stream, saturating_residual_size(expected_size));
    if (r.size() < DELTA_RESIDUAL_HEADER_SIZE) fail(std::string(MSG_INVALID_DELTA_PAYLOAD));
    const std::uint32_t target_size = load_u32le(r.data());
    const std::uint32_t change_count = load_u32le(r.data() + 4);
    if (target_size > expected_size) fail(std::string(MSG_DELTA_TARGET_OVER_EXPECTED));
    // The logical size is a manifest's word too. Every position at or beyond the base's end is a
    // listed change, so the target can outrun its base by no more than the changes the residual
    // both counts and holds: checked before the target is allocated.
    const std::size_t listed = (r.size() - DELTA_RESIDUAL_HEADER_SIZE) / DELTA_RESIDUAL_CHANGE_SIZE;
    const std::uint64_t beyond_base = target_size > base.size() ? target_size - base.size() : 0;
    if (beyond_base > std::min<std::uint64_t>(change_count, listed)) fail(std::string(MSG_DELTA_TARGET_OVER_BASE));

    Bytes out(target_size);
    const std::size_t kept = std::min<std::size_t>(target_size, base.size());
    std::copy_n(base.data(), kept, out.data());
    for (std::size_t j = 0; j < change_count; ++j) {
        if (j >= listed) fail(std::string(MSG_TRUNCATED_DELTA_CHANGES));
        const std::uint8_t* change = r.data() + DELTA_RESIDUAL_HEADER_SIZE + DELTA_RESIDUAL_CHANGE_SIZE * j;
        const std::uint32_t position = load_u32le(change);
        if (position >= target_size) fail_damaged(MSG_DELTA_INDEX_OUTSIDE_TARGET);
        out[position] = change[4];
    }
    return out;
}

}  // namespace vurn
