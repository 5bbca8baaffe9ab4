// Throughput of the byte probes and the content-family decision on 1 MiB buffers: the scalar
// against the vector class counter, the entropy pass, and the auto-mixed decision per file.
#include <benchmark/benchmark.h>

#include "planner/byte_probes.hpp"
#include "planner/content_families.hpp"

namespace {

// Runs four byte probes and the family decision over one shared buffer, so their speeds can be
// compared on identical input. An xorshift generator with a fixed seed fills the buffer, which
// makes the bytes the same in every run. buffer() builds it on first use and then hands out the
// same reference, and each benchmark reports its rate from that buffer's size.
vurn::Bytes mixed_bytes(std::size_t size) {
    vurn::Bytes bytes(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    // Bit 6 of the index switches the class every 64 bytes: bytes 0 to 63 take any value, while
    // bytes 64 to 127 use the top six bits of x and stay within 0x20 to 0x5F.
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Half text-like, half arbitrary, so no branch predictor learns the classes.
        bytes[i] = (i & 64) ? static_cast<std::uint8_t>(0x20 + (x >> 58)) : static_cast<std::uint8_t>(x >> 40);
    }
    return bytes;
}

const vurn::Bytes& buffer() {
    static const vurn::Bytes bytes = mixed_bytes(1 << 20);
    return bytes;
}

void BM_probe_scalar(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vurn::probe_bytes_scalar(buffer()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer().size()));
}

void BM_probe_avx2(benchmark::State& state) {
    // The label records which kernel really ran, so a figure close to the scalar one can be read
    // correctly on a machine without the vector kernel.
    state.SetLabel(vurn::probe_avx2_kernel_active() ? "vector" : "scalar fallback");
    for (auto _ : state) benchmark::DoNotOptimize(vurn::probe_bytes_avx2(buffer()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer().size()));
}

void BM_entropy(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vurn::byte_entropy(buffer()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer().size()));
}

void BM_text_score(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vurn::ascii_utf8_score(buffer()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer().size()));
}

void BM_auto_mixed_decision(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(vurn::choose_auto_mixed_family("src/data.bin", buffer(), 32768));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer().size()));
}

}  // namespace

BENCHMARK(BM_probe_scalar);
BENCHMARK(BM_probe_avx2);
BENCHMARK(BM_entropy);
BENCHMARK(BM_text_score);
BENCHMARK(BM_auto_mixed_decision);
BENCHMARK_MAIN();
