// A short digest of a text for the names the platform layer gives its own files: a temporary name
// drawn from the identity of the file it names (device, inode, owner, times), so a file of that
// name is provably the very file it was made for and a copy, another file, never matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vurn {

// SipHash-2-4 of the text under the key (key_0, key_1): the two halves of the 16 key bytes, each
// read little-endian.
std::uint64_t siphash24(std::uint64_t key_0, std::uint64_t key_1, std::string_view text);
// SipHash-2-4 of the text under a fixed key: 64 bits, every bit depending on every input byte.
std::uint64_t name_digest(std::string_view text);
// The same as 16 lower-case hex digits, most significant first.
std::string name_digest_hex(std::string_view text);

}  // namespace vurn
