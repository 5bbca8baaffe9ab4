// Throughput of SHA-256 over a 64 MiB buffer on each compression engine, and of the dispatching
// one-shot helper the rest of the program calls. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include "format/sha256.hpp"

namespace {

// Three benchmarks hash one shared buffer, so their figures differ by engine and not by input. The
// buffer is built on the first call and kept until the program ends; each benchmark fetches it
// before its timed loop, which leaves the filling out of the measurement.
const vurn::Bytes& message() {
    static const vurn::Bytes bytes = [] {
        vurn::Bytes b(64u << 20);
        // The xorshift state must start non-zero, since zero would map to itself and fill the
        // buffer with zeros.
        std::uint32_t x = 2463534242u;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

void run(benchmark::State& state, vurn::Sha256Engine engine) {
    // SkipWithError does not leave the function, so the return is needed to keep the hardware
    // engine from running on a processor without it.
    if (engine == vurn::Sha256Engine::hardware && !vurn::sha256_hardware_available()) {
        state.SkipWithError("processor lacks the SHA extensions");
        return;
    }
    const vurn::Bytes& bytes = message();
    for (auto _ : state) benchmark::DoNotOptimize(vurn::sha256_raw_with(engine, bytes));
    // The total over all iterations, 67,108,864 bytes each; the library divides it by the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

void BM_sha256_64MiB_hardware(benchmark::State& state) { run(state, vurn::Sha256Engine::hardware); }
void BM_sha256_64MiB_portable(benchmark::State& state) { run(state, vurn::Sha256Engine::portable); }

void BM_sha256_64MiB_dispatch(benchmark::State& state) {
    const vurn::Bytes& bytes = message();
    for (auto _ : state) benchmark::DoNotOptimize(vurn::sha256_raw(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_sha256_64MiB_hardware)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sha256_64MiB_portable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sha256_64MiB_dispatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
