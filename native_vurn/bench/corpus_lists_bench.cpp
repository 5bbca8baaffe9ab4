// Generation time of the study corpus lists, each alone and all ten in one pass, written into a
// fresh temporary output folder (the studies regenerate them on every call).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "corpora/corpus_lists.hpp"

namespace {

namespace fs = std::filesystem;

// Times the corpus list generators, six of them alone and all ten in sequence. Each benchmark
// passes its generator to run_list, which calls it with one output folder per process and deletes
// that folder once timing is over. The process id in the folder name keeps two simultaneous runs
// apart, and benchmarks within a run reuse the same path one after another.
fs::path bench_output() {
    static const fs::path output = fs::temp_directory_path() / ("vurn_corpus_bench_" + std::to_string(::getpid()));
    return output;
}

// Accepts anything callable with a path whose result has size(); reading that size keeps the
// result in use. The removal sits after the loop, so it is not timed.
template <typename List>
void run_list(benchmark::State& state, List list) {
    const fs::path output = bench_output();
    for (auto _ : state) {
        benchmark::DoNotOptimize(list(output).size());
    }
    fs::remove_all(output);
}

void all_lists(const fs::path& output) {
    vurn::make_p5_corpora(output);
    vurn::make_p7b_corpora(output);
    vurn::make_p7b_real_corpora(output);
    vurn::make_p9_auto_mixed_corpora(output);
    vurn::make_p10_real_folder_corpora(output);
    vurn::make_p11_perf_corpora(output);
    vurn::make_p12_corpora(output);
    vurn::make_p13_corpora(output);
    vurn::make_p14_beta_corpora(output);
    vurn::make_p16_corpora(output);
}

void BM_p5(benchmark::State& state) { run_list(state, vurn::make_p5_corpora); }
void BM_p7b(benchmark::State& state) { run_list(state, vurn::make_p7b_corpora); }
void BM_p7b_real(benchmark::State& state) { run_list(state, vurn::make_p7b_real_corpora); }
void BM_p12(benchmark::State& state) { run_list(state, vurn::make_p12_corpora); }
void BM_p14(benchmark::State& state) { run_list(state, vurn::make_p14_beta_corpora); }
void BM_p16(benchmark::State& state) { run_list(state, vurn::make_p16_corpora); }
void BM_all_lists(benchmark::State& state) {
    run_list(state, [](const fs::path& output) {
        all_lists(output);
        // all_lists() returns nothing, so a short string supplies the size() that run_list asks
        // for.
        return std::string("all");
    });
}

}  // namespace

// The fixed count of three stops the library from choosing its own number of passes over slow,
// file-writing work.
BENCHMARK(BM_p5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_p7b)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_p7b_real)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_p12)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_p14)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_p16)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_all_lists)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
