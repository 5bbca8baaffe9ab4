// Throughput of the Json writer and reader on a manifest-shaped document of 100,000 file
// entries, the largest documents the system moves through Json.
#include <benchmark/benchmark.h>

#include <string>

#include "format/json.hpp"

namespace {

// Times turning a manifest-like document into text and parsing that text back. The document is
// built from the file count alone, without random input, so both directions work on the same
// content for a given count. Each entry mixes strings, integers, an integer array and a fractional
// number to exercise the different value types. Building the document, and for the reader its
// text, happens before the timed loop.
vurn::Json make_manifest(std::uint64_t files) {
    vurn::JsonArray entries;
    entries.reserve(files);
    for (std::uint64_t i = 0; i < files; ++i) {
        vurn::JsonObject entry;
        entry.emplace("path", vurn::Json("project/src/module_" + std::to_string(i % 97) + "/file_" +
                                         std::to_string(i) + ".txt"));
        // Varies the number of digits between entries; entry 2 gets 2 * 4099 + 17 = 8215.
        entry.emplace("original_size", vurn::json_from_u64(i * 4099 + 17));
        entry.emplace("sha256", vurn::Json(std::string(64, 'a')));
        entry.emplace("chunk_ids", vurn::json_array_from_u64s(std::vector<std::uint64_t>{i, i + 1, i + 2}));
        entry.emplace("ratio", vurn::Json(0.123456 * static_cast<double>(i % 1000)));
        entries.emplace_back(std::move(entry));
    }
    return vurn::Json(vurn::JsonObject{{"file_table", vurn::Json(std::move(entries))}});
}

void BM_JsonSerialize(benchmark::State& state) {
    const vurn::Json doc = make_manifest(static_cast<std::uint64_t>(state.range(0)));
    // Lives outside the loop because the text's length is needed for the rate after the last text
    // is gone.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = vurn::json_serialize(doc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = vurn::json_serialize(make_manifest(static_cast<std::uint64_t>(state.range(0))));
    for (auto _ : state) {
        vurn::Json doc = vurn::parse_json_text(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

// The two counts, a hundredfold apart, show whether the time grows in step with the document.
BENCHMARK(BM_JsonSerialize)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
