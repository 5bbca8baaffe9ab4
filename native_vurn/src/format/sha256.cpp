// SHA-256 (FIPS 180-4) and the dataset digest. Whole blocks are compressed straight from the
// caller's buffer; only a partial block is copied into the context. The compression engine is
// chosen once per process: the x86 SHA extensions when present, the portable rounds otherwise.
#include "format/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "format/sha256_x86.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {

namespace {

using CompressFn = void (*)(std::uint32_t state[8], const std::uint8_t* data, std::size_t block_count);

// `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value. The callers here pass constants from 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Builds the word from single bytes, so the result does not depend on the host's byte order or on
// alignment: 01 02 03 04 gives 0x01020304. Widening each byte first keeps the shift by 24 out of
// signed int.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Reads `block_count` * 64 bytes from `data` and updates `state` in place; a count of 0 leaves it
// alone. It knows nothing of padding or message length, which `final_using` supplies.
void compress_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t block_count) {
    for (; block_count > 0; --block_count, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        // Each later word needs the words 16, 15, 7 and 2 places before it, so the first 16 must
        // be loaded and the loop must run upwards. Sums wrap modulo 2^32, as the algorithm
        // requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choose + SHA256_ROUND_CONSTANTS[i] + w[i];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The shift runs from `h` down to `a` so that each value is copied before it is
            // overwritten; `t1` and `t2` were taken from the old values above.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The rounds' result is added to the state from before the block, which chains each block
        // to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

bool hardware_available_once() {
    // A function-local static is initialized once even when several threads arrive together, so
    // the processor is asked a single time.
    static const bool available = sha256_x86::supported();
    return available;
}

// An explicit request for the hardware engine fails when it is absent and does not fall back to
// the portable rounds, so a caller never gets a different engine than it named.
CompressFn engine_function(Sha256Engine engine) {
    if (engine == Sha256Engine::portable) return compress_blocks_portable;
    if (!hardware_available_once()) fail(std::string(MSG_SHA256_HARDWARE_UNAVAILABLE));
    return sha256_x86::compress_blocks;
}

CompressFn active_function() {
    static const CompressFn chosen =
        hardware_available_once() ? sha256_x86::compress_blocks : compress_blocks_portable;
    return chosen;
}

// Keeps `block_fill` between 0 and 63 from call to call. With 60 bytes waiting and 200 arriving, 4
// complete the waiting block, 192 are compressed in place as three blocks, and the last 4 are
// copied, leaving `block_fill` at 4.
void update_using(CompressFn compress, Sha256Context& context, const std::uint8_t* data,
                  std::size_t length) {
    context.bit_count += static_cast<std::uint64_t>(length) * 8;
    // Returns before any `memcpy`, so an empty view may carry a null pointer.
    if (length == 0) return;
    if (context.block_fill > 0) {
        const std::size_t take = std::min<std::size_t>(64 - context.block_fill, length);
        std::memcpy(context.block.data() + context.block_fill, data, take);
        context.block_fill += take;
        data += take;
        length -= take;
        // Still no full block: the input is used up, and going on would overwrite the waiting
        // bytes from the start of the buffer.
        if (context.block_fill < 64) return;
        compress(context.state.data(), context.block.data(), 1);
        context.block_fill = 0;
    }
    const std::size_t whole_blocks = length / 64;
    if (whole_blocks > 0) {
        compress(context.state.data(), data, whole_blocks);
        data += whole_blocks * 64;
        length -= whole_blocks * 64;
    }
    if (length > 0) {
        std::memcpy(context.block.data(), data, length);
        context.block_fill = length;
    }
}

Sha256Digest final_using(CompressFn compress, Sha256Context& context) {
    std::uint8_t* block = context.block.data();
    std::size_t fill = static_cast<std::size_t>(context.block_fill);
    // There is room for this byte, since an update never leaves a full block behind.
    block[fill++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes waiting the marker makes 56 and
    // all fits in one block; with 56 it makes 57, so this block is filled with zeros and the
    // length goes into a second one.
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        compress(context.state.data(), block, 1);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    // The bit count goes in most significant byte first: for "abc" it is 24, so bytes 56 to 62 are
    // 0 and byte 63 is 0x18.
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(context.bit_count >> (56 - 8 * i));
    compress(context.state.data(), block, 1);

    Sha256Digest digest;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (24 - 8 * j));
        }
    }
    // Leaves the context ready for a new message; the state just read out is gone, so a second
    // final would give the digest of empty input.
    sha256_init(context);
    return digest;
}

Sha256Digest raw_using(CompressFn compress, ByteView bytes) {
    Sha256Context context;
    update_using(compress, context, bytes.data(), bytes.size());
    return final_using(compress, context);
}

}  // namespace

void sha256_init(Sha256Context& context) { context = Sha256Context{}; }

void sha256_update(Sha256Context& context, const std::uint8_t* data, std::size_t length) {
    update_using(active_function(), context, data, length);
}

void sha256_update_string(Sha256Context& context, std::string_view text) {
    update_using(active_function(), context, reinterpret_cast<const std::uint8_t*>(text.data()),
                 text.size());
}

Sha256Digest sha256_final(Sha256Context& context) { return final_using(active_function(), context); }

// Changes the state alone: neither `bit_count` nor the waiting bytes are touched, so a later
// `sha256_final` does not count this block in the length. `block` must have 64 readable bytes.
void sha256_compress_block(Sha256Context& context, const std::uint8_t* block) {
    active_function()(context.state.data(), block, 1);
}

Sha256Digest sha256_raw(ByteView bytes) { return raw_using(active_function(), bytes); }

std::string sha256_hex_bytes(ByteView bytes) {
    const Sha256Digest digest = sha256_raw(bytes);
    return to_hex(digest.data(), digest.size());
}

std::string sha256_hex_string(std::string_view text) {
    return sha256_hex_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Hashes the files in parallel, then feeds one record per file to a single digest in the
// container's order. A record is the path length (4 bytes), the path, the file size (8 bytes) and
// the raw file digest (32 bytes): "a.txt" takes 49 bytes.
std::string compute_dataset_sha256(const DatasetFiles& files) {
    const CompressFn compress = active_function();
    std::vector<const DatasetFiles::value_type*> entries;
    entries.reserve(files.size());
    for (const auto& entry : files) entries.push_back(&entry);
    std::vector<Sha256Digest> file_digests(entries.size());
    // Each task writes only its own slot, sized beforehand, so no lock is needed and the order in
    // which tasks end does not affect the result.
    parallel_for(entries.size(), [&](std::size_t i) { file_digests[i] = raw_using(compress, entries[i]->second); });

    Sha256Context dataset;
    Bytes record;  // reused: one file's length fields and digest, never its contents
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, bytes] = *entries[i];
        record.clear();
        // The length in front of the path fixes where the path ends, so different paths and sizes
        // cannot run together into the same bytes.
        put_u32le(record, static_cast<std::uint32_t>(path.size()));
        update_using(compress, dataset, record.data(), record.size());
        update_using(compress, dataset, reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
        record.clear();
        put_u64le(record, bytes.size());
        record.insert(record.end(), file_digests[i].begin(), file_digests[i].end());
        update_using(compress, dataset, record.data(), record.size());
    }
    const Sha256Digest digest = final_using(compress, dataset);
    return to_hex(digest.data(), digest.size());
}

// Builds the same records as `compute_dataset_sha256` from digests already known, without the
// contents. The results agree only if the rows come in the same order as the files there.
std::string dataset_sha256_from_digests(std::span<const DatasetDigestRow> rows) {
    const CompressFn compress = active_function();
    Sha256Context dataset;
    Bytes record;
    for (const DatasetDigestRow& row : rows) {
        record.clear();
        put_u32le(record, static_cast<std::uint32_t>(row.path.size()));
        record.insert(record.end(), row.path.begin(), row.path.end());
        put_u64le(record, row.size);
        // The record holds the digest's raw bytes, not its text, so 64 hex digits become 32 bytes.
        const Bytes digest = hex_to_bytes(row.sha256_hex);
        record.insert(record.end(), digest.begin(), digest.end());
        update_using(compress, dataset, record.data(), record.size());
    }
    const Sha256Digest digest = final_using(compress, dataset);
    return to_hex(digest.data(), digest.size());
}

bool sha256_hardware_available() { return hardware_available_once(); }

Sha256Engine sha256_active_engine() {
    return active_function() == compress_blocks_portable ? Sha256Engine::portable : Sha256Engine::hardware;
}

// The context does not record an engine, so the caller names it again for each update and for the
// final.
void sha256_update_with(Sha256Engine engine, Sha256Context& context, const std::uint8_t* data,
                        std::size_t length) {
    update_using(engine_function(engine), context, data, length);
}

Sha256Digest sha256_final_with(Sha256Engine engine, Sha256Context& context) {
    return final_using(engine_function(engine), context);
}

Sha256Digest sha256_raw_with(Sha256Engine engine, ByteView bytes) {
    return raw_using(engine_function(engine), bytes);
}

}  // namespace vurn
