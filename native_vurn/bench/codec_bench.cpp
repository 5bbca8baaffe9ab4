// Throughput of raw deflate and inflate and of every payload method's encoder and decoder on
// 64 MiB of mixed data (text-like, 16-bit binary samples, zeros and noise in 1 MiB blocks), plus
// the chunk chooser on 4 KiB chunks. Bytes per second are of the logical (decoded) data.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "format/deflate.hpp"
#include "format/method_choosers.hpp"
#include "format/payload_methods.hpp"

namespace vurn {
namespace {

// Times deflate, inflate, the payload methods and the choosers on one deterministic buffer that
// cycles through four kinds of 1 MiB block. The buffer, the delta base and the zlib binding are
// function-local statics, built on first use and then shared. encode() and decode() map a method
// name to the matching calls and must stay in step, because the decode benchmark feeds one into
// the other and compares the result with the input. Encoding and decoding use a fixed single
// iteration, so whatever must not be timed has to happen before the loop.
constexpr std::size_t DATA_SIZE = std::size_t{64} << 20;
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
// Eight blocks, so the choosers see each of the four kinds of data twice.
constexpr std::size_t CHOOSER_SIZE = std::size_t{8} << 20;
constexpr std::size_t CHUNK_SIZE = 4096;

Bytes make_mixed_data(std::size_t size) {
    static const std::string_view words[] = {"request", "served", "path=/api/v1/items", "level=info",
                                             "user_id=", "latency_ms=", "\n", "error", "retry", ", "};
    Bytes data(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    // Captures x by reference, so all blocks draw from one continuing sequence.
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // Declared outside the block loop, so the samples of a later binary block carry on from the
    // last value of the earlier one.
    std::uint16_t sample = 0;
    for (std::size_t block = 0; block * BLOCK_SIZE < size; ++block) {
        const std::size_t begin = block * BLOCK_SIZE;
        const std::size_t end = std::min(size, begin + BLOCK_SIZE);
        switch (block % 4) {
            case 0:  // text-like
                for (std::size_t i = begin; i < end;) {
                    // The modulus must equal the number of entries in words, which is ten.
                    const std::string_view w = words[next() % 10];
                    // Checking i against end as well cuts a word short at the block edge, so text
                    // never spills into the next block.
                    for (std::size_t k = 0; k < w.size() && i < end; ++k) data[i++] = static_cast<std::uint8_t>(w[k]);
                    if (i < end) data[i++] = static_cast<std::uint8_t>('0' + next() % 10);
                }
                break;
            case 1:  // binary: slowly wandering 16-bit samples
                for (std::size_t i = begin; i + 1 < end; i += 2) {
                    // The step is between -4 and 4. The sum is unsigned and wraps, and the cast
                    // keeps the low 16 bits: a sample of 0 with a step of -4 becomes 65532.
                    sample = static_cast<std::uint16_t>(sample + next() % 9 - 4);
                    // The low byte goes first, so byte-plane methods can gather the slowly
                    // changing high bytes together.
                    data[i] = static_cast<std::uint8_t>(sample);
                    data[i + 1] = static_cast<std::uint8_t>(sample >> 8);
                }
                break;
            // Nothing to write, because the buffer starts out zeroed.
            case 2:  // zeros
                break;
            default:  // noise
                for (std::size_t i = begin; i < end; ++i) data[i] = static_cast<std::uint8_t>(next() >> 24);
                break;
        }
    }
    return data;
}

const Bytes& mixed_data() {
    static const Bytes data = make_mixed_data(DATA_SIZE);
    return data;
}

// A delta base: the data with one byte in 1000 changed and the last 1 MiB missing.
const Bytes& delta_base() {
    static const Bytes base = [] {
        // Needs data longer than one block. Of 64 MiB the base keeps 63, so the final noise block
        // has no counterpart in the base.
        Bytes b(mixed_data().begin(), mixed_data().end() - BLOCK_SIZE);
        // XOR with a nonzero value always changes the byte, so offsets 0, 1000, 2000 and so on are
        // sure to differ.
        for (std::size_t i = 0; i < b.size(); i += 1000) b[i] ^= 0x5A;
        return b;
    }();
    return base;
}

const ZlibApi& zlib() {
    static const ZlibBinding binding;
    return binding;
}

// The argument must be one of the nine method names: any name not matched above the end is treated
// as the plain 16-bit delta variant, without an error.
Bytes encode(std::string_view method, ByteView input) {
    const ZlibApi& api = zlib();
    if (method == PAYLOAD_METHOD_STORE) return Bytes(input.begin(), input.end());
    if (method == PAYLOAD_METHOD_RLE) return rle_encode(input);
    // RANGE0 and LZ_RANGE differ only in the deflate strategy. Both give a raw deflate stream,
    // which is why decode() needs a single inflate branch for the two.
    if (method == PAYLOAD_METHOD_RANGE0) return deflate_raw(api, input, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    if (method == PAYLOAD_METHOD_LZ_RANGE) return deflate_raw(api, input, DEFLATE_STRATEGY_DEFAULT);
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) return encode_delta_residual(delta_base(), input, api);
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        return deflate_raw(api, byte_shuffle(input, SHUFFLE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
    }
    if (method == PAYLOAD_METHOD_BYTEPLANE2_RANGE) {
        return deflate_raw(api, byte_shuffle(input, BYTEPLANE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
    }
    const bool zigzag = method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
    return deflate_raw(api, delta16_byteplane(input, zigzag), DEFLATE_STRATEGY_DEFAULT);
}

// The size is the decoded length, which the inflating methods are given along with the stream;
// STORE and RLE work without it.
Bytes decode(std::string_view method, ByteView stream, std::uint64_t size) {
    const ZlibApi& api = zlib();
    if (method == PAYLOAD_METHOD_STORE) return Bytes(stream.begin(), stream.end());
    if (method == PAYLOAD_METHOD_RLE) return rle_decode(stream);
    if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) return inflate_raw(api, stream, size);
    // Must be the same base that encode() used, or the residual would be applied to other bytes.
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) return apply_delta_residual(delta_base(), stream, size, api);
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        return decode_byte_shuffle_range(stream, size, SHUFFLE_WORD_SIZE, api);
    }
    // Takes the byte-plane and both delta variants; the method name is passed on so that the
    // callee can tell them apart.
    return decode_preconditioned(method, stream, size, api);
}

void BM_deflate_raw(benchmark::State& state) {
    const Bytes& data = mixed_data();
    const int strategy = static_cast<int>(state.range(0));
    std::size_t encoded = 0;
    for (auto _ : state) {
        const Bytes stream = deflate_raw(zlib(), data, strategy);
        // Kept outside the loop's scope because the ratio is computed after timing ends; below 1
        // means the stream is smaller than the data.
        encoded = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(encoded) / static_cast<double>(data.size());
}

void BM_inflate_raw(benchmark::State& state) {
    const Bytes& data = mixed_data();
    // Compressed once before the loop, so that only inflation is timed.
    const Bytes stream = deflate_raw(zlib(), data, DEFLATE_STRATEGY_DEFAULT);
    for (auto _ : state) {
        const Bytes out = inflate_raw(zlib(), stream, data.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_encode(benchmark::State& state, std::string_view method) {
    const Bytes& data = mixed_data();
    // Builds the static base now; otherwise the single timed iteration would also pay for copying
    // 63 MiB and changing it.
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) delta_base();
    std::size_t encoded = 0;
    for (auto _ : state) {
        const Bytes stream = encode(method, data);
        encoded = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(encoded) / static_cast<double>(data.size());
}

void BM_decode(benchmark::State& state, std::string_view method) {
    const Bytes& data = mixed_data();
    // Encoding up front also builds the delta base when the method needs it, so neither cost
    // reaches the timed loop.
    const Bytes stream = encode(method, data);
    for (auto _ : state) {
        const Bytes out = decode(method, stream, data.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Decodes once more outside the timing to compare with the input, and a mismatch marks the
    // benchmark as failed instead of reporting a speed.
    if (decode(method, stream, data.size()) != data) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_encode_chunk_best(benchmark::State& state) {
    // first() requires the buffer to hold at least this many bytes, so CHOOSER_SIZE must not
    // exceed DATA_SIZE.
    const ByteView data = ByteView(mixed_data()).first(CHOOSER_SIZE);
    for (auto _ : state) {
        std::size_t total = 0;
        // 8 MiB in steps of 4096 gives 2048 separate chooser calls per iteration; the min would
        // shorten a last partial chunk if the sizes stopped dividing evenly.
        for (std::size_t at = 0; at < data.size(); at += CHUNK_SIZE) {
            total += encode_chunk_best(data.subspan(at, std::min(CHUNK_SIZE, data.size() - at)), zlib()).bytes.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Unlike the chunk chooser, this one receives the whole 8 MiB in a single call.
void BM_encode_bundle_payload(benchmark::State& state) {
    const ByteView data = ByteView(mixed_data()).first(CHOOSER_SIZE);
    for (auto _ : state) {
        const EncodedPayload p = encode_bundle_payload(data, false, false, true, zlib());
        benchmark::DoNotOptimize(p.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The name serves twice, as the benchmark's label and pasted onto PAYLOAD_METHOD_ to pick the
// constant, so it must match a constant's suffix exactly. Three repetitions of one iteration are
// reported only as aggregates.
#define VURN_METHOD_BENCH(fn, name)                                                            \
    BENCHMARK_CAPTURE(fn, name, PAYLOAD_METHOD_##name)->Unit(benchmark::kMillisecond)->Iterations(1) \
        ->Repetitions(3)->ReportAggregatesOnly(true)

// Each Arg value arrives in the benchmark as state.range(0), here the deflate strategy.
BENCHMARK(BM_deflate_raw)->Arg(DEFLATE_STRATEGY_DEFAULT)->Arg(DEFLATE_STRATEGY_HUFFMAN_ONLY)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_inflate_raw)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
VURN_METHOD_BENCH(BM_encode, STORE);
VURN_METHOD_BENCH(BM_encode, RLE);
VURN_METHOD_BENCH(BM_encode, RANGE0);
VURN_METHOD_BENCH(BM_encode, LZ_RANGE);
VURN_METHOD_BENCH(BM_encode, DELTA_BASE_RESIDUAL);
VURN_METHOD_BENCH(BM_encode, BYTE_SHUFFLE_RANGE);
VURN_METHOD_BENCH(BM_encode, BYTEPLANE2_RANGE);
VURN_METHOD_BENCH(BM_encode, DELTA16_BYTEPLANE_RANGE);
VURN_METHOD_BENCH(BM_encode, ZIGZAG_DELTA16_BYTEPLANE_RANGE);
VURN_METHOD_BENCH(BM_decode, STORE);
VURN_METHOD_BENCH(BM_decode, RLE);
VURN_METHOD_BENCH(BM_decode, RANGE0);
VURN_METHOD_BENCH(BM_decode, LZ_RANGE);
VURN_METHOD_BENCH(BM_decode, DELTA_BASE_RESIDUAL);
VURN_METHOD_BENCH(BM_decode, BYTE_SHUFFLE_RANGE);
VURN_METHOD_BENCH(BM_decode, BYTEPLANE2_RANGE);
VURN_METHOD_BENCH(BM_decode, DELTA16_BYTEPLANE_RANGE);
VURN_METHOD_BENCH(BM_decode, ZIGZAG_DELTA16_BYTEPLANE_RANGE);
BENCHMARK(BM_encode_chunk_best)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_encode_bundle_payload)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vurn

BENCHMARK_MAIN();
