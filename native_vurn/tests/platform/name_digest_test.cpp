// The platform's short digest of names: SipHash-2-4 as its authors pin it, and the 16 hex digits
// the temporary names take from it.
#include "platform/name_digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vurn {
namespace {

// The reference vectors of SipHash-2-4 (64-bit output): key 00 01 .. 0f, messages 00 01 .. n-1.
TEST(NameDigest, SipHashGivesTheReferenceVectors) {
    struct Case {
        std::size_t length;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
        {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const Case& c : cases) {
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
        EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), c.digest) << c.length;
    }
}

TEST(NameDigest, HexIsSixteenLowerCaseDigitsOfTheDigest) {
    for (const std::string text : {"", "a", "vurn-native replacement 1 2 3"}) {
        const std::string hex = name_digest_hex(text);
        ASSERT_EQ(hex.size(), 16u);
        EXPECT_EQ(std::stoull(hex, nullptr, 16), name_digest(text)) << text;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(name_digest("a:1:2"), name_digest("a:1:3"));
}

}  // namespace
}  // namespace vurn
