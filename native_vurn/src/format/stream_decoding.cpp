// Decoding one payload stream: the methods that need no chunk context, the stream's digest, the
// totals of decoding work, and a file cut from a decoded stream and checked against its digest.
// Hands verified bytes on to the chunk decoder, the stream restores and the single-file extract.
#include "format/decoder_stages.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "format/deflate.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/hardware.hpp"

namespace vurn::decoding {
namespace {

bool is_preconditioned(std::string_view method) {
    return method == PAYLOAD_METHOD_BYTEPLANE2_RANGE || method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE ||
           method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

// Run pairs expand up to 127 times; the total is known from the pairs alone, so an oversized
// stream is refused before anything is allocated.
Bytes decode_rle_within(ByteView pairs, ManifestStreamRef stream_entry) {
    if (pairs.size() % 2 == 0) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < pairs.size(); i += 2) total += pairs[i];
        if (total > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
    }
    return rle_decode(pairs);
}

// Totals of decode_work_so_far.
std::atomic<std::uint64_t> encoded_bytes_decoded{0};
std::atomic<std::uint64_t> decoded_bytes_made{0};

// Each worker inflates into a buffer of its own kept from stream to stream, so small streams
// cost no fresh pages; a buffer grown past SCRATCH_KEPT is given back.

RawBuffer& inflate_scratch() {
    thread_local RawBuffer scratch;
    return scratch;
}

// The id a refusal names a stream by: read without failing, as the scheduler peeks at numbers.
std::uint64_t peek_stream_id(ManifestStreamRef stream) {
    return stream.json() ? peek_u64(*stream.json(), manifest_key::payload_stream_id) : stream.id();
}

}  // namespace

bool is_payload_method(std::string_view method) {
    return method == PAYLOAD_METHOD_STORE || method == PAYLOAD_METHOD_RLE || method == PAYLOAD_METHOD_RANGE0 ||
           method == PAYLOAD_METHOD_LZ_RANGE || method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL ||
           method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE || method == PAYLOAD_METHOD_BYTEPLANE2_RANGE ||
           method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE || method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

// Every method that needs no chunk context. Returns false for a name it does not decode.
bool decode_without_context(std::string_view method, ByteView encoded, ManifestStreamRef stream_entry,
                            const ZlibApi& api, Bytes& out) {
    if (method == PAYLOAD_METHOD_STORE) {
        out.reserve(encoded.size());
        advise_huge_pages(out.data(), out.capacity());
        out.assign(encoded.begin(), encoded.end());
    } else if (method == PAYLOAD_METHOD_RLE) {
        out = decode_rle_within(encoded, stream_entry);
    } else if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) {
        out = inflate_raw(api, encoded, declared_size(stream_entry));
    } else if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        const std::uint64_t original_size = stream_entry.shuffle_original_size();
        // The flags come from the manifest too: they may not raise the stream's own size cap.
        if (original_size > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
        const std::uint64_t word_size = stream_entry.shuffle_word_size();
        out = decode_byte_shuffle_range(encoded, original_size, word_size, api);
    } else if (is_preconditioned(method)) {
        out = decode_preconditioned(method, encoded, declared_size(stream_entry), api);
    } else {
        return false;
    }
    return true;
}

void verify_decoded(ByteView bytes, const Json& stream_entry, const std::string& failure, DecodeTiming* timing) {
    const auto start = Clock::now();
    if (sha256_hex_bytes(bytes) != json_as_string_ref(json_at(stream_entry, manifest_key::decoded_sha256)))
        fail(failure);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

// Fails with the stream's mismatch message unless the digest is the one its entry declares.
void check_stream_digest(const Sha256Digest& digest, ManifestStreamRef stream_entry) {
    if (!stream_entry.digest_is(digest)) fail(std::string(MSG_STREAM_SHA_MISMATCH) + stream_id_text(stream_entry));
}

void count_decoding(std::uint64_t encoded, std::uint64_t decoded) {
    encoded_bytes_decoded.fetch_add(encoded, std::memory_order_relaxed);
    decoded_bytes_made.fetch_add(decoded, std::memory_order_relaxed);
}

bool decodes_in_pieces(std::string_view method) {
    return method == PAYLOAD_METHOD_STORE || method == PAYLOAD_METHOD_RLE || method == PAYLOAD_METHOD_RANGE0 ||
           method == PAYLOAD_METHOD_LZ_RANGE;
}

// A number of the manifest read without failing (0 for anything else); only for scheduling, never
// for decoding, so a malformed entry still fails where the decoder reads it.
std::uint64_t peek_u64(const Json& entry, std::string_view key) {
    try {
        return json_as_u64(json_at(entry, key));
    } catch (...) {
        return 0;
    }
}

std::uint64_t peek_declared_size(ManifestStreamRef stream) {
    try {
        return stream.declared_size();
    } catch (...) {
        return 0;
    }
}

std::string peek_method(ManifestStreamRef stream) {
    try {
        return std::string(stream.method());
    } catch (...) {
        return std::string();
    }
}

// The same bytes and failures as inflate_raw, in the worker's scratch buffer (valid until the
// worker's next stream).
ByteView inflate_into_scratch(const ZlibApi& api, ByteView encoded, std::uint64_t declared) {
    RawBuffer& scratch = inflate_scratch();
    const std::uint64_t bound =
        encoded.size() > (SIZE_MAX >> 12) ? SIZE_MAX : encoded.size() * MAX_INFLATE_RATIO + PIECE_SIZE;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>({declared, bound, SIZE_MAX}));
    scratch.grow(first, 0);
    RawInflater inflater(api, encoded, declared);
    std::size_t filled = 0;
    while (!inflater.ended()) {
        if (filled == scratch.size()) scratch.grow(std::max(scratch.size() * 2, PIECE_SIZE), filled);
        filled += inflater.read(scratch.span().subspan(filled));
    }
    return ByteView(scratch.span()).first(filled);
}

void trim_inflate_scratch() {
    RawBuffer& scratch = inflate_scratch();
    if (scratch.size() > SCRATCH_KEPT) scratch.release();
}

// A stream decoded whole, its decoded bytes drawn into `draw` first; the caller holds the draw as
// long as it holds the bytes. A size the entry cannot give draws nothing: the decoder refuses it.
Bytes decode_stream_drawn(const LoadedArchive& archive, const ArchiveIndex& index, ManifestStreamRef stream,
                          DecodeTiming* timing, MemoryDraw& draw) {
    const ZlibBinding binding;
    const std::string_view method = stream.method();
    const ByteView encoded = slice_payload_stream(archive, index, stream, timing);
    const std::uint64_t decoded_size = method == PAYLOAD_METHOD_STORE ? encoded.size() : peek_declared_size(stream);
    if (decoded_size > UNDRAWN_HOLDING_BYTES)
        draw_or_fail(draw, decoded_size, std::string(DECODING_STREAM) + std::to_string(peek_stream_id(stream)));
    auto start = Clock::now();
    Bytes decoded;
    if (!decode_without_context(method, encoded, stream, binding, decoded))
        fail(MSG_STREAM_NEEDS_CHUNK_CONTEXT, method);
    count_decoding(encoded.size(), decoded.size());
    add_time(timing, &DecodeTiming::inflate_ms, start);
    start = Clock::now();
    check_stream_digest(sha256_raw(decoded), stream);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
    return decoded;
}

void cut_to_original_size(FileView& file, ManifestFileRef file_entry) {
    std::uint64_t remaining = file_entry.original_size();
    std::size_t kept = 0;
    file.size = 0;
    for (; kept < file.pieces.size() && remaining > 0; ++kept) {
        ByteView& piece = file.pieces[kept];
        if (piece.size() > remaining) piece = piece.first(remaining);
        remaining -= piece.size();
        file.size += piece.size();
    }
    // Pieces behind the cut hold no bytes of the file; empty ones inside it are harmless.
    file.pieces.resize(kept);
}

Sha256Digest digest_of(const FileView& file) {
    Sha256Context context;
    for (const ByteView piece : file.pieces) sha256_update(context, piece.data(), piece.size());
    return sha256_final(context);
}

// Fails with the file's mismatch message unless the digest is the one its entry records.
void check_file_digest(const Sha256Digest& digest, ManifestFileRef file_entry, const std::string& path) {
    if (!file_entry.digest_is(digest)) fail(MSG_FILE_SHA_MISMATCH, path);
}

void verify_file(const FileView& file, ManifestFileRef file_entry, const std::string& path, Sha256Digest& digest,
                 DecodeTiming* timing) {
    const auto start = Clock::now();
    digest = digest_of(file);
    check_file_digest(digest, file_entry, path);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

// The file's slice of its decoded bundle stream; false when the slice does not lie inside it.
bool bundle_slice(ByteView stream, ManifestFileRef file_entry, ByteView& slice) {
    const std::uint64_t offset = file_entry.bundle_offset();
    const std::uint64_t size = file_entry.bundle_size();
    if (offset > stream.size() || size > stream.size() - offset) return false;
    slice = stream.subspan(offset, size);
    return true;
}

}  // namespace vurn::decoding

namespace vurn {

DecodeWork decode_work_so_far() {
    return {decoding::encoded_bytes_decoded.load(std::memory_order_relaxed),
            decoding::decoded_bytes_made.load(std::memory_order_relaxed)};
}

Bytes decode_stream(const LoadedArchive& archive, const ArchiveIndex& index, const Json& stream_entry,
                    DecodeTiming* timing) {
    MemoryDraw draw;
    return decoding::decode_stream_drawn(archive, index, stream_entry, timing, draw);
}

}  // namespace vurn
