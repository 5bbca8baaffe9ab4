// SHA-256 (FIPS 180-4): the incremental context, one-shot helpers returning lower-case hex, and the
// dataset digest that names a whole folder tree. Compression runs on the x86 SHA extensions when
// the processor has them (chosen once per process) and on portable code otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "format/dataset.hpp"

namespace vurn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A plain value; a default-constructed context is ready for a new message.
struct Sha256Context {
    std::array<std::uint32_t, 8> state{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    std::array<std::uint8_t, 64> block{};
    std::uint64_t bit_count = 0;   // message length in bits, modulo 2^64
    std::uint64_t block_fill = 0;  // bytes held in block, 0 .. 63 between calls
};

void sha256_init(Sha256Context& context);
void sha256_update(Sha256Context& context, const std::uint8_t* data, std::size_t length);
void sha256_update_string(Sha256Context& context, std::string_view text);
// Returns the digest and leaves the context initialised for a new message.
Sha256Digest sha256_final(Sha256Context& context);
// One 64-byte block into the state; fill and bit count are untouched.
void sha256_compress_block(Sha256Context& context, const std::uint8_t* block);

std::string sha256_hex_bytes(ByteView bytes);
std::string sha256_hex_string(std::string_view text);
Sha256Digest sha256_raw(ByteView bytes);

// Over every file in path byte order: u32le path length, path, u64le file length, raw file digest.
// The file digests are taken on the worker pool.
std::string compute_dataset_sha256(const DatasetFiles& files);

// One file of a dataset whose digest is already known (lower-case hex of its bytes).
struct DatasetDigestRow {
    std::string_view path;
    std::uint64_t size = 0;
    std::string_view sha256_hex;
};

// The same dataset digest from rows given in path byte order, without reading any file byte.
std::string dataset_sha256_from_digests(std::span<const DatasetDigestRow> rows);

// ---- compression engines. The functions above use the one chosen at first use; these let
// tests and benchmarks run each engine on purpose.
enum class Sha256Engine { portable, hardware };

bool sha256_hardware_available();
Sha256Engine sha256_active_engine();
inline constexpr std::string_view MSG_SHA256_HARDWARE_UNAVAILABLE = "sha256 hardware engine unavailable";
// Asking for the hardware engine where it is unavailable throws MSG_SHA256_HARDWARE_UNAVAILABLE.
void sha256_update_with(Sha256Engine engine, Sha256Context& context, const std::uint8_t* data,
                        std::size_t length);
Sha256Digest sha256_final_with(Sha256Engine engine, Sha256Context& context);
Sha256Digest sha256_raw_with(Sha256Engine engine, ByteView bytes);

}  // namespace vurn
