// Fuzz target of the payload-method decoders (layout in payload_fuzz_input.hpp). A decoder either
// refuses its stream or returns what its contract promises: exactly the expected size for the
// byte-plane methods, at most the expected size for inflate and delta residuals. The data bytes
// are also encoded with the method's own encoder and must decode back to themselves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "format/deflate.hpp"
#include "format/payload_methods.hpp"
#include "fuzz_support.hpp"
#include "payload_fuzz_input.hpp"

namespace {

using namespace vurn;
using fuzz::PayloadOperation;

// Each input picks one decoder, which first gets the fuzzed bytes and then a stream freshly
// encoded from those same bytes. The first decode runs inside accepts, where a refusal is a valid
// outcome; the round trip runs outside it and must succeed. Size checks on fuzzed streams sit
// inside the accepted call, so they apply only when the decoder returns a result. The small
// helpers choose matching names, encoders and word sizes for both halves.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Word sizes byte_unshuffle accepts for data of this length.
bool valid_word_size(std::uint64_t word_size, std::size_t length) {
    // Sizes up to SHUFFLE_WORD_SIZE pass even for shorter data, larger ones only if one whole word
    // fits. Round trips are skipped for other sizes, because a refusal there would count as a
    // finding.
    return word_size != 0 && (word_size <= SHUFFLE_WORD_SIZE || word_size <= length);
}

// The default stands for zigzag_delta16, the only other operation the caller passes. The choice
// must stay in step with precondition, or a stream would be decoded under another method's name.
std::string_view preconditioned_name(PayloadOperation operation) {
    switch (operation) {
        case PayloadOperation::byteplane2: return PAYLOAD_METHOD_BYTEPLANE2_RANGE;
        case PayloadOperation::delta16: return PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE;
        default: return PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
    }
}

// Does the encoder's transform only; the caller deflates the result to get the stream that
// decode_preconditioned reads.
Bytes precondition(PayloadOperation operation, ByteView data) {
    switch (operation) {
        case PayloadOperation::byteplane2: return byte_shuffle(data, BYTEPLANE_WORD_SIZE);
        case PayloadOperation::delta16: return delta16_byteplane(data, false);
        default: return delta16_byteplane(data, true);
    }
}

// Names decode_preconditioned must refuse before it inflates anything.
constexpr std::array<std::string_view, 8> NOT_PRECONDITIONED = {
    PAYLOAD_METHOD_STORE, PAYLOAD_METHOD_RLE, PAYLOAD_METHOD_RANGE0, PAYLOAD_METHOD_LZ_RANGE,
    PAYLOAD_METHOD_DELTA_BASE_RESIDUAL, PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, "", "byteplane2_range"};

// The parameter byte changes its meaning with the operation: base length, word size, index into
// the refused names or zigzag switch. The RLE, deflate and preconditioned cases do not use it.
void decode_and_round_trip(PayloadOperation operation, std::uint64_t expected, std::uint8_t parameter,
                           ByteView data) {
    switch (operation) {
        case PayloadOperation::rle:
            fuzz::accepts([&] { rle_decode(data); });
            fuzz::require(same_bytes(rle_decode(rle_encode(data)), data), "RLE round trip");
            break;
        case PayloadOperation::range0:
        case PayloadOperation::lz_range: {
            const ZlibBinding zlib;
            fuzz::accepts(
                [&] { fuzz::require(inflate_raw(zlib, data, expected).size() <= expected, "inflate past limit"); });
            // Both methods share the inflate side and differ only in the strategy used to encode.
            const int strategy =
                operation == PayloadOperation::range0 ? DEFLATE_STRATEGY_HUFFMAN_ONLY : DEFLATE_STRATEGY_DEFAULT;
            fuzz::require(same_bytes(inflate_raw(zlib, deflate_raw(zlib, data, strategy), data.size()), data),
                          "deflate round trip");
            break;
        }
        case PayloadOperation::delta_residual: {
            const ZlibBinding zlib;
            // Clamped because first() must not ask for more than the span holds: a parameter of
            // 200 with 50 data bytes gives a 50-byte base and an empty rest.
            const ByteView base = data.first(std::min<std::size_t>(parameter, data.size()));
            const ByteView rest = data.subspan(base.size());
            fuzz::accepts([&] {
                const std::size_t restored = apply_delta_residual(base, rest, expected, zlib).size();
                fuzz::require(restored <= expected, "delta residual past expected size");
                // Accepted, so the residual holds its 8-byte header; past the base, only listed changes.
                const std::size_t listed = (inflate_raw(zlib, rest, UINT64_MAX).size() - 8) / 5;
                // With a 10-byte base and a residual that inflates to 23 bytes, (23 - 8) / 5 = 3
                // changes are listed, so the target may hold at most 13 bytes.
                fuzz::require(restored <= base.size() + listed, "delta target past its base and changes");
            });
            // Here the rest serves as the target instead of as a residual, so the target may be
            // shorter or longer than its base, and either may be empty.
            const Bytes residual = encode_delta_residual(base, rest, zlib);
            fuzz::require(same_bytes(apply_delta_residual(base, residual, rest.size(), zlib), rest),
                          "delta residual round trip");
            break;
        }
        case PayloadOperation::byte_shuffle: {
            const ZlibBinding zlib;
            // The raw parameter goes in unchecked, zero and oversized words included, to exercise
            // the decoder's own refusals.
            fuzz::accepts([&] {
                fuzz::require(decode_byte_shuffle_range(data, expected, parameter, zlib).size() == expected,
                              "byte shuffle decode size");
            });
            if (valid_word_size(parameter, data.size())) {
                // Shuffle first, then deflate: the decoder undoes the two in reverse order.
                const Bytes stream = deflate_raw(zlib, byte_shuffle(data, parameter), DEFLATE_STRATEGY_DEFAULT);
                fuzz::require(same_bytes(decode_byte_shuffle_range(stream, data.size(), parameter, zlib), data),
                              "byte shuffle round trip");
            }
            break;
        }
        case PayloadOperation::byteplane2:
        case PayloadOperation::delta16:
        case PayloadOperation::zigzag_delta16: {
            const ZlibBinding zlib;
            const std::string_view name = preconditioned_name(operation);
            fuzz::accepts([&] {
                fuzz::require(decode_preconditioned(name, data, expected, zlib).size() == expected,
                              "preconditioned decode size");
            });
            const Bytes stream = deflate_raw(zlib, precondition(operation, data), DEFLATE_STRATEGY_DEFAULT);
            fuzz::require(same_bytes(decode_preconditioned(name, stream, data.size(), zlib), data),
                          "preconditioned round trip");
            break;
        }
        case PayloadOperation::not_preconditioned: {
            const ZlibBinding zlib;
            // The remainder keeps the index inside the table: with 8 names, a parameter of 10
            // picks entry 2, PAYLOAD_METHOD_RANGE0.
            const std::string_view name = NOT_PRECONDITIONED[parameter % NOT_PRECONDITIONED.size()];
            // The reverse of the other cases: a refusal is required here, whatever the data and
            // expected size are.
            fuzz::require(!fuzz::accepts([&] { decode_preconditioned(name, data, expected, zlib); }),
                          "decode_preconditioned accepted another method");
            break;
        }
        case PayloadOperation::byte_unshuffle:
            fuzz::accepts([&] {
                fuzz::require(byte_unshuffle(data, expected, parameter).size() == expected, "byte unshuffle size");
            });
            if (valid_word_size(parameter, data.size())) {
                // Tests the shuffle pair without deflate in between, so a failure here points at
                // the byte planes alone.
                fuzz::require(same_bytes(byte_unshuffle(byte_shuffle(data, parameter), data.size(), parameter), data),
                              "byte plane round trip");
            }
            break;
        case PayloadOperation::undo_delta16: {
            // The low bit selects the variant, and the same value must go to both encoder and
            // decoder for the round trip to hold.
            const bool zigzag = (parameter & 1) != 0;
            fuzz::accepts([&] {
                fuzz::require(undo_delta16_byteplane(data, expected, zigzag).size() == expected,
                              "undo delta16 size");
            });
            fuzz::require(same_bytes(undo_delta16_byteplane(delta16_byteplane(data, zigzag), data.size(), zigzag), data),
                          "delta16 round trip");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Shorter inputs lack the operation, size and parameter bytes read below.
    if (size < fuzz::PAYLOAD_INPUT_HEADER_SIZE) return 0;
    // The remainder maps each possible byte to an operation number below the count, so no input is
    // wasted on an unknown one.
    const auto operation = static_cast<PayloadOperation>(data[0] % fuzz::PAYLOAD_OPERATION_COUNT);
    // Three little-endian bytes: 0x10, 0x27, 0x00 give 10,000. The largest value is 16,777,215,
    // which caps the size a decoder is asked for.
    const std::uint64_t expected = data[1] | std::uint64_t{data[2]} << 8 | std::uint64_t{data[3]} << 16;
    const ByteView body = fuzz::input_view(data, size).subspan(fuzz::PAYLOAD_INPUT_HEADER_SIZE);
    // Only the decodes of the fuzzed bytes may refuse; a round trip that throws is a finding.
    decode_and_round_trip(operation, expected, data[4], body);
    return 0;
}
