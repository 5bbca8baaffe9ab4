// SipHash-2-4 (Aumasson and Bernstein), which mixes short inputs well at little cost. The key is
// fixed: the digest names files, it guards no secret. Nobody can forge a name bound to a file
// they do not have; whoever has the file could name it anyway.
#include "platform/name_digest.hpp"

namespace vurn {
namespace {

constexpr std::uint64_t KEY_0 = 0x7675726e2d6e6174ULL;  // "vurn-nat"
constexpr std::uint64_t KEY_1 = 0x6976652d6e616d65ULL;  // "ive-name"

constexpr std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
    SipState(std::uint64_t key_0, std::uint64_t key_1)
        : v0(key_0 ^ 0x736f6d6570736575ULL), v1(key_1 ^ 0x646f72616e646f6dULL), v2(key_0 ^ 0x6c7967656e657261ULL),
          v3(key_1 ^ 0x7465646279746573ULL) {}
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;

    void round() {
        v0 += v1;
        v1 = rotate(v1, 13) ^ v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate(v1, 17) ^ v2;
        v2 = rotate(v2, 32);
    }
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

// Eight bytes of the text as a little-endian word, whatever the host's byte order.
std::uint64_t word_at(std::string_view text, std::size_t at, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return word;
}

}  // namespace

std::uint64_t siphash24(std::uint64_t key_0, std::uint64_t key_1, std::string_view text) {
    SipState state(key_0, key_1);
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) state.absorb(word_at(text, at, 8));
    state.absorb(word_at(text, whole, text.size() - whole) | (static_cast<std::uint64_t>(text.size() & 0xFF) << 56));
    state.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t name_digest(std::string_view text) { return siphash24(KEY_0, KEY_1, text); }

std::string name_digest_hex(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::uint64_t digest = name_digest(text);
    std::string hex(16, '0');
    for (int i = 0; i < 16; ++i) hex[static_cast<std::size_t>(i)] = HEX[(digest >> (60 - 4 * i)) & 0xF];
    return hex;
}

}  // namespace vurn
