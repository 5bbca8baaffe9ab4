// Benchmarks of the chunked-variant manifests: JSON and compact writing from a plan of many
// chunks, compact reading, and parsing the JSON manifest text as the reference reader.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "format/compact_manifest.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace {

using namespace vurn;

// Holds a synthetic plan and its matching stream records, the input that the manifest writers take
// together. make_big_plan() fills both in one pass so that ids, methods and digests agree, and
// big_plan() keeps a single instance for all benchmarks. The writers are timed on that instance
// directly, while the two readers first write a manifest from it outside the timed loop and then
// parse it repeatedly.
struct BigPlan {
    Json plan;
    std::vector<PayloadStreamRecord> streams;
};

// files × chunks_per_file chunks of 4096 bytes, one stream per chunk, one checkpoint per file.
BigPlan make_big_plan(std::uint64_t files, std::uint64_t chunks_per_file) {
    JsonArray file_table, chunk_plan, probes, checkpoints;
    BigPlan big;
    // Counts across all files and is never reset, so chunk c of file f has id f * chunks_per_file
    // + c; with five chunks per file, file 2 starts at 10.
    std::uint64_t chunk_id = 0;
    for (std::uint64_t f = 0; f < files; ++f) {
        const std::string path = "tree/folder" + std::to_string(f % 97) + "/file" + std::to_string(f) + ".txt";
        std::vector<std::uint64_t> ids;
        for (std::uint64_t c = 0; c < chunks_per_file; ++c, ++chunk_id) {
            ids.push_back(chunk_id);
            // One digest per chunk, derived from its id, is used in both the probe entry and the
            // stream record so that they match.
            const std::string digest = sha256_hex_string(std::to_string(chunk_id));
            // The checkpoint id is the file's number, which ties each chunk to the one checkpoint
            // entry made for its file below.
            chunk_plan.push_back(Json(JsonObject{{"base_chunk_id", Json()},
                                                 {"checkpoint_id", Json(f)},
                                                 {"chunk_id", Json(chunk_id)},
                                                 {"method", Json(c % 2 ? "LZ_RANGE" : "STORE")},
                                                 {"payload_stream_id", Json(chunk_id)},
                                                 {"pressure_source", Json("file_checkpoint_individual_best")},
                                                 {"support_id", Json()}}));
            probes.push_back(Json(JsonObject{{"ascii_utf8_score", Json(0.97)},
                                             {"byte_entropy", Json(4.123456)},
                                             {"chunk_id", Json(chunk_id)},
                                             {"content_family", Json("text")},
                                             {"cross_file_similarity", Json(0.5)},
                                             {"folder_layer", Json("tree/folder" + std::to_string(f % 97))},
                                             {"metadata_cost_estimate", Json(24)},
                                             {"numeric_csv_like_score", Json(0.0)},
                                             {"offset", Json(c * 4096)},
                                             {"path", Json(path)},
                                             {"repetition_score", Json(0.25)},
                                             {"sha256", Json(digest)},
                                             {"similarity_to_previous_chunks", Json(0.125)},
                                             {"size", Json(4096)},
                                             {"zero_run_score", Json(0.0)}}));
            PayloadStreamRecord record;
            record.payload_stream_id = chunk_id;
            record.chunk_id = chunk_id;
            // Must follow the same odd and even rule as the chunk plan entry above, so that plan
            // and stream name the same method.
            record.method = c % 2 ? "LZ_RANGE" : "STORE";
            // Only the length is set, and nothing is compressed. With five chunks, a file has
            // three of 4096 bytes and two of 1500, 15,288 bytes in all.
            record.encoded_bytes.resize(c % 2 ? 1500 : 4096);
            record.uncompressed_logical_byte_count = 4096;
            record.decoded_sha256 = digest;
            // The record is moved after its last use, so its buffer is not copied for each of the
            // 100,000 chunks.
            big.streams.push_back(std::move(record));
        }
        // Comes after the chunk loop because it needs the complete id list; the file entry below
        // repeats the same list.
        checkpoints.push_back(Json(JsonObject{{"checkpoint_id", Json(f)},
                                              {"member_chunk_ids", json_array_from_u64s(ids)},
                                              {"scope_key", Json(path)},
                                              {"scope_type", Json("file")}}));
        file_table.push_back(Json(JsonObject{
            {"chunk_ids", json_array_from_u64s(ids)},
            {"file_id", Json(f)},
            {"metadata_flags", Json(JsonObject{{"family", Json("text")}, {"folder_layer", Json("tree")}})},
            {"path", Json(path)},
            {"path_hash", Json(sha256_hex_string(path))},
            {"sha256", Json(sha256_hex_string(path + "#content"))},
            {"size", Json(chunks_per_file * 4096)}}));
    }
    // The tables are moved in, so they must not be used afterwards. The support table is empty, in
    // line with the null support id in each chunk.
    big.plan = Json(JsonObject{{"checkpoint_table", Json(std::move(checkpoints))},
                               {"chunk_plan", Json(std::move(chunk_plan))},
                               {"file_table", Json(std::move(file_table))},
                               {"probe_summary", Json(std::move(probes))},
                               {"support_cut_table", Json(JsonArray{})}});
    return big;
}

const BigPlan& big_plan() {
    // 20,000 files of five chunks make 100,000 chunks and streams. The instance is const, so no
    // benchmark can change the input of the next.
    static const BigPlan plan = make_big_plan(20000, 5);
    return plan;
}

// Initialised before main() runs, and passed below for both digest arguments of the writers.
const std::string DIGEST = sha256_hex_string("dataset");

void BM_write_json_manifest(benchmark::State& state) {
    const BigPlan& big = big_plan();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The JSON and compact writers get the same plan, streams and fixed arguments, so their
        // times and manifest sizes can be compared directly.
        const std::string text = write_json_manifest(big.plan, big.streams, 125, DIGEST, DIGEST);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["manifest_bytes"] = static_cast<double>(bytes);
    // The rate counts bytes of manifest text, not the bytes of the files that the plan describes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_write_json_manifest)->Unit(benchmark::kMillisecond);

void BM_parse_json_manifest(benchmark::State& state) {
    const BigPlan& big = big_plan();
    // Written once before the loop, so the figure covers parsing alone.
    const std::string text = write_json_manifest(big.plan, big.streams, 125, DIGEST, DIGEST);
    for (auto _ : state) {
        Json document = parse_json_text(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_json_manifest)->Unit(benchmark::kMillisecond);

void BM_write_compact_manifest(benchmark::State& state) {
    const BigPlan& big = big_plan();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Bytes manifest = write_compact_manifest(big.plan, big.streams, 125, DIGEST, DIGEST);
        // Saved on each pass because the manifest is destroyed at the end of the iteration, while
        // both figures below need its size.
        bytes = manifest.size();
        benchmark::DoNotOptimize(manifest.data());
    }
    state.counters["manifest_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_write_compact_manifest)->Unit(benchmark::kMillisecond);

// Takes no fixed number where the plain writer gets 125. It sets no byte count, so its result is
// read as time per call against the plain compact writer.
void BM_write_compact_manifest_converged(benchmark::State& state) {
    const BigPlan& big = big_plan();
    for (auto _ : state) {
        const Bytes manifest = write_compact_manifest_converged(big.plan, big.streams, DIGEST, DIGEST);
        benchmark::DoNotOptimize(manifest.data());
    }
}
BENCHMARK(BM_write_compact_manifest_converged)->Unit(benchmark::kMillisecond);

void BM_read_compact_manifest(benchmark::State& state) {
    const BigPlan& big = big_plan();
    // Uses the same arguments as the compact writing benchmark, so both rates refer to a manifest
    // made from the same input.
    const Bytes manifest = write_compact_manifest(big.plan, big.streams, 125, DIGEST, DIGEST);
    for (auto _ : state) {
        Json document = read_compact_manifest(manifest);
        // Keeps the parsed document in use, so the compiler cannot drop the read.
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size()));
}
BENCHMARK(BM_read_compact_manifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
