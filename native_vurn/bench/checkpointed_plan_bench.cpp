// Whole checkpointed-plan build on generated folders of about 10, 100 and 400 MiB (prose, logs,
// near-duplicate files and one zero-filled file), reporting time and the peak resident memory of
// each build alone, so the growth with the input can be read off directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "format/json.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/process_info.hpp"

namespace {

namespace fs = std::filesystem;
// Generates a folder of a given size, builds a checkpointed plan from it once and reports chunk
// count, time and peak memory. The generators draw from one seeded random engine, so the order of
// their calls decides the content, and the same size gives the same files again. Each group of
// files is written until a running byte total passes its share, and the zero-filled file takes
// what is left. Generation and removal stay outside the timed loop.
constexpr std::uint64_t MIB = 1 << 20;

void write_file(const fs::path& path, const std::string& bytes) {
    // An output stream does not create missing folders, so the parents must exist before the file
    // is opened.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any later step reads the folder.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string prose(std::mt19937& generator, std::uint64_t size) {
    static const std::vector<std::string> words = {"archive", "folder", "chunk", "verify", "stream", "the", "of",
                                                   "restore", "digest", "plan", "and", "payload", "manifest", "a"};
    std::string text;
    while (text.size() < size) {
        text += words[generator() % words.size()];
        text += generator() % 12 == 0 ? ".\n" : " ";
    }
    // The loop stops only after passing the size, so the last word is cut to give exactly the
    // requested length.
    text.resize(size);
    return text;
}

std::string log_lines(std::mt19937& generator, std::uint64_t size, std::uint64_t& clock) {
    static const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    std::string text;
    while (text.size() < size) {
        // The clock is the caller's variable, so time never steps back from one log file to the
        // next; a value of 12345 is printed as 12.345.
        clock += generator() % 900;
        text += "2024-05-01T" + std::to_string(clock / 1000) + "." + std::to_string(clock % 1000) + " " +
                levels[generator() % 4] + " service=api request_id=" + std::to_string(generator() % 100000) +
                " latency_ms=" + std::to_string(generator() % 5000) + "\n";
    }
    text.resize(size);
    return text;
}

// About 30% prose, 30% logs, 25% near-duplicates of a few bases, 15% one file of zeros.
fs::path generate_dataset(std::uint64_t total_mib) {
    const fs::path root = fs::temp_directory_path() / ("vurn_ckpt_bench_" + std::to_string(total_mib));
    // Clears what an interrupted run may have left, since stray files would enter the plan.
    fs::remove_all(root);
    const std::uint64_t total = total_mib * MIB;
    std::mt19937 generator(static_cast<std::uint32_t>(total_mib));
    std::uint64_t written = 0;
    // The limits are cumulative. For 10 MiB, documents run to at least 3 MiB, then three 1 MiB
    // logs pass 6 MiB, then ten 256 KiB variants pass 8.5 MiB.
    for (int i = 0; written < total * 30 / 100; ++i) {
        const std::uint64_t size = 20000 + generator() % 180000;
        write_file(root / "docs" / ("part" + std::to_string(i % 7)) / ("doc" + std::to_string(i) + ".txt"),
                   prose(generator, size));
        written += size;
    }
    std::uint64_t clock = 0;
    for (int i = 0; written < total * 60 / 100; ++i) {
        write_file(root / "logs" / ("app" + std::to_string(i) + ".log"), log_lines(generator, MIB, clock));
        written += MIB;
    }
    std::vector<std::string> bases;
    for (int b = 0; b < 4; ++b) bases.push_back(prose(generator, 256 * 1024));
    for (int i = 0; written < total * 85 / 100; ++i) {
        std::string copy = bases[static_cast<std::size_t>(i) % bases.size()];
        // At most 40 of 262,144 bytes differ from the base, fewer if a position is drawn twice.
        for (int k = 0; k < 40; ++k) copy[generator() % copy.size()] = '#';
        write_file(root / "variants" / ("v" + std::to_string(i) + ".txt"), copy);
        written += copy.size();
    }
    // The min keeps the unsigned subtraction from wrapping if the earlier groups overshot the
    // total; the file is then empty.
    write_file(root / "disk.img", std::string(total - std::min(total, written), '\0'));
    return root;
}

// Linux: writing 5 resets the peak resident size, so each build's peak is its own.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CheckpointedPlan(benchmark::State& state) {
    const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
    const fs::path root = generate_dataset(mib);
    std::uint64_t chunks = 0;
    double peak = 0;
    for (auto _ : state) {
        // The reset has to come right before the build, or the peak would still include the
        // dataset generation.
        reset_peak_rss();
        const vurn::Json plan = vurn::build_support_cut_plan(root, "original", 1, vurn::EPOCH_BYTE_BUDGET);
        chunks = vurn::json_as_array(vurn::json_at(plan, "chunk_plan")).size();
        peak = vurn::peak_working_set_mib();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["input_mib"] = static_cast<double>(mib);
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["peak_rss_mib"] = peak;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * MIB));
    fs::remove_all(root);
}

// One iteration per size means one build each, and real time counts the wall clock instead of the
// main thread's CPU time.
BENCHMARK(BM_CheckpointedPlan)->Arg(10)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
