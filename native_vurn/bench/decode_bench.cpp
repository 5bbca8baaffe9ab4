// Restore throughput of whole archives, in bytes of restored data per second: extraction (read,
// validate, decode, verify, write) and the no-write verification, over a chunked archive of
// medium files and a bundle archive of many small files, both built here.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/container.hpp"
#include "format/dataset.hpp"
#include "format/deflate.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace {

using vurn::Bytes;
using vurn::ByteView;
using vurn::Json;
using vurn::JsonArray;
using vurn::JsonObject;

// Log-like text: compresses about as well as source trees and logs do.
Bytes text_file(std::size_t size, std::uint64_t seed) {
    Bytes out;
    // A line has at most 52 characters and is added only while the text is short of the size, so
    // the overshoot stays below 64 and the buffer never reallocates.
    out.reserve(size + 64);
    // The added 1 gives seed 0 a nonzero start; an xorshift state of zero would stay zero for
    // ever.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::string line = "2024-05-" + std::to_string(10 + x % 20) + " worker-" + std::to_string(x % 16) +
                                 " processed item " + std::to_string(x % 100000) + " status=ok\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    // Cuts the last line so that the file has exactly the requested size.
    out.resize(size);
    return out;
}

// The same name gives the same path throughout one process, which main() relies on to find the
// archives again; the process id separates parallel runs.
std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("vurn_decode_bench_" + std::to_string(::getpid()) + "_" + name);
}

// Describes an archive on disk. The byte count is of the restored files, not of the archive, and
// is what the reported rates are based on.
struct BenchArchive {
    std::filesystem::path path;
    std::uint64_t dataset_bytes = 0;
    std::uint64_t files = 0;
};

// 256 files of 64 KiB in 4 KiB LZ_RANGE chunks under a JSON manifest.
const BenchArchive& chunked_archive() {
    // The lambda runs once, on the first call, so the three chunked benchmarks share one archive
    // file and later ones find it ready.
    static const BenchArchive archive = [] {
        BenchArchive a;
        a.path = scratch("chunked.vurn");
        const vurn::ZlibBinding zlib;
        vurn::DatasetFiles dataset;
        JsonArray files, chunks, streams;
        Bytes payload;
        for (std::uint64_t f = 0; f < 256; ++f) {
            const std::string path = "dir" + std::to_string(f % 8) + "/file" + std::to_string(f) + ".log";
            Bytes data = text_file(64 << 10, f);
            std::vector<std::uint64_t> ids;
            // A 64 KiB file gives 16 chunks, so the whole archive holds 4096 of them.
            for (std::size_t at = 0; at < data.size(); at += 4096) {
                const ByteView piece = ByteView(data).subspan(at, std::min<std::size_t>(4096, data.size() - at));
                const Bytes encoded = vurn::deflate_raw(zlib, piece, vurn::DEFLATE_STRATEGY_DEFAULT);
                // Taken before the stream is appended, so the id equals its position in the
                // directory. Chunk and stream share it: the first chunk of file 2 has id 32.
                const std::uint64_t id = streams.size();
                JsonObject stream;
                // Null because these chunks are compressed on their own, without a delta base.
                stream["base_chunk_id"] = nullptr;
                stream["byte_length"] = encoded.size();
                // The digest covers the decoded bytes, so it can be checked only after inflating.
                stream["decoded_sha256"] = vurn::sha256_hex_bytes(piece);
                stream["encoded_byte_count"] = encoded.size();
                stream["method_id"] = "LZ_RANGE";
                stream["method_specific_flags"] = JsonObject{};
                stream["payload_stream_id"] = id;
                stream["uncompressed_logical_byte_count"] = piece.size();
                streams.emplace_back(std::move(stream));
                JsonObject chunk;
                chunk["chunk_id"] = id;
                chunk["payload_stream_id"] = id;
                chunks.emplace_back(std::move(chunk));
                // Encoded bytes are appended in the order of the stream directory. The entries
                // hold lengths but no offsets, so the two orders must stay the same.
                payload.insert(payload.end(), encoded.begin(), encoded.end());
                ids.push_back(id);
            }
            JsonObject file;
            file["canonical_path"] = path;
            file["chunk_ids"] = vurn::json_array_from_u64s(ids);
            file["file_sha256"] = vurn::sha256_hex_bytes(data);
            file["original_file_size"] = data.size();
            files.emplace_back(std::move(file));
            // The size has to be read before the next line moves the data away.
            a.dataset_bytes += data.size();
            dataset[path] = std::move(data);
        }
        a.files = dataset.size();
        // Computed over the finished dataset; this digest and the plan's digest go both into the
        // manifest and to the container writer, so the two places agree.
        const std::string original = vurn::compute_dataset_sha256(dataset);
        const std::string plan = vurn::sha256_hex_string("bench plan");
        JsonObject doc;
        doc["chunk_table"] = std::move(chunks);
        doc["compression_plan_hash"] = plan;
        doc["file_table"] = std::move(files);
        doc["payload_stream_directory"] = std::move(streams);
        doc["sha256_original"] = original;
        const std::string text = vurn::json_serialize(Json(std::move(doc)));
        vurn::write_container(a.path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              payload, original, plan, 0);
        return a;
    }();
    return archive;
}

// 20,000 files of 200 to 1,400 bytes in bundles of 64 under a bundle manifest.
const BenchArchive& bundle_archive() {
    // Built once on first use, like the chunked archive, and shared by the three bundle
    // benchmarks.
    static const BenchArchive archive = [] {
        BenchArchive a;
        a.path = scratch("bundle.vurn");
        const vurn::ZlibBinding zlib;
        vurn::DatasetFiles dataset;
        // Sizes run from 200 to 1399 bytes; file 40, for example, gets 200 + 1480 % 1200 = 480.
        // The division by 500 spreads the files over 40 folders.
        for (std::uint64_t f = 0; f < 20000; ++f) {
            dataset["src/mod" + std::to_string(f / 500) + "/f" + std::to_string(f) + ".txt"] =
                text_file(200 + (f * 37) % 1200, f);
        }
        vurn::P7BManifestInput input;
        input.options.path_string_table = false;
        input.sha256_original = vurn::compute_dataset_sha256(dataset);
        input.compression_plan_hash = vurn::sha256_hex_string("bench bundle plan");
        // Collects the strings the manifest rows use, and the paths join them below. The set drops
        // duplicates, so each string gets a single index.
        std::set<std::string> texts{"", ".", ".txt", "text", "small_file_bundle", "reason", "bundle"};
        Bytes payload;
        vurn::P7BManifestStream stream;
        Bytes joined;
        // Compresses the open bundle, records it and starts an empty one. It works on the
        // surrounding variables by reference, so it must run after a file's bytes and offset have
        // been added.
        auto close_stream = [&] {
            // Makes the final call harmless when the last bundle was closed exactly at 64 members.
            if (stream.members.empty()) return;
            const Bytes encoded = vurn::deflate_raw(zlib, joined, vurn::DEFLATE_STRATEGY_DEFAULT);
            // The position the stream is about to take in the list, which matches the number its
            // files were already given in stream_of_path.
            stream.index = input.streams.size();
            stream.scope_key = "bundle";
            stream.folder = ".";
            stream.extension = ".txt";
            stream.route = "small_file_bundle";
            // Both sizes and the digest must be taken before joined is cleared; the digest is of
            // the joined plain bytes, not of the compressed ones.
            stream.payload = {"LZ_RANGE", encoded.size(), joined.size(), vurn::sha256_hex_bytes(joined)};
            input.payload_stream_ids[stream.index] = stream.index;
            input.streams.push_back(std::move(stream));
            payload.insert(payload.end(), encoded.begin(), encoded.end());
            // The stream was moved from, so it is set back to a fresh value before it takes new
            // members.
            stream = {};
            joined.clear();
        };
        std::uint64_t index = 0;
        for (const auto& [path, data] : dataset) {
            input.files.push_back({index, path, ".", ".txt", "text", "small_file_bundle", "reason", data.size(),
                                   vurn::sha256_hex_bytes(data)});
            // The open bundle is not in the list yet, so the list's size is the index it will get.
            // Files of the first bundle get 0, those of the second get 1.
            input.stream_of_path[path] = input.streams.size();
            // Increments only after the file row above has used the same index, so members refer
            // to rows by position.
            stream.members.push_back(index++);
            // Recorded before the append, so it is the file's start within the joined bytes: 0 for
            // the first member, the first file's size for the second.
            stream.member_offsets[path] = joined.size();
            joined.insert(joined.end(), data.begin(), data.end());
            texts.insert(path);
            a.dataset_bytes += data.size();
            if (stream.members.size() == 64) close_stream();
        }
        // 20,000 files fill 312 bundles and leave 32 files, which this call writes as the last
        // bundle.
        close_stream();
        for (const std::string& text : texts) {
            // The table's size before the append is the position the string is about to take.
            input.string_index[text] = input.string_table.size();
            input.string_table.push_back(text);
        }
        const Bytes manifest = vurn::write_p7b_manifest(input, vurn::CONTAINER_HEADER_SIZE);
        // The flag marks the manifest as a bundle manifest, where the chunked archive passes 0 for
        // its JSON one.
        vurn::write_container(a.path, manifest, payload, input.sha256_original, input.compression_plan_hash,
                              vurn::MANIFEST_FLAG_P7B);
        a.files = dataset.size();
        return a;
    }();
    return archive;
}

// Called after the loop, when the iteration count is final.
void report(benchmark::State& state, const BenchArchive& archive) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.dataset_bytes));
    state.counters["files"] = static_cast<double>(archive.files);
}

// Every iteration extracts into the same folder, and the clean-up comes after the loop so that
// deleting the files is not timed.
void extract(benchmark::State& state, const BenchArchive& archive) {
    const auto out = scratch("out");
    for (auto _ : state) benchmark::DoNotOptimize(vurn::extract_archive_to_dir(archive.path, out));
    std::filesystem::remove_all(out);
    report(state, archive);
}

// What the verify command's no-write mode does: read, validate, index, restore without writes.
void verify(benchmark::State& state, const BenchArchive& archive) {
    for (auto _ : state) {
        const vurn::LoadedArchive loaded = vurn::read_archive(archive.path);
        const vurn::ArchiveIndex index = vurn::build_archive_index(loaded);
        benchmark::DoNotOptimize(vurn::decode_archive_files(loaded, index, scratch("never"), false));
    }
    report(state, archive);
}

// The restore alone, on an archive already read and indexed.
void decode_only(benchmark::State& state, const BenchArchive& archive) {
    // Reading and indexing are done once before the loop, so the difference from verify() shows
    // what those two steps cost.
    const vurn::LoadedArchive loaded = vurn::read_archive(archive.path);
    const vurn::ArchiveIndex index = vurn::build_archive_index(loaded);
    for (auto _ : state) benchmark::DoNotOptimize(vurn::decode_archive_files(loaded, index, scratch("never"), false));
    report(state, archive);
}

// The archive is built while the argument is evaluated, before the timed loop starts. 256 files of
// 64 KiB make the 16 MiB in the name.
void BM_extract_chunked_16MiB(benchmark::State& state) { extract(state, chunked_archive()); }
void BM_verify_chunked_16MiB(benchmark::State& state) { verify(state, chunked_archive()); }
void BM_decode_only_chunked_16MiB(benchmark::State& state) { decode_only(state, chunked_archive()); }
void BM_extract_bundle_20k_files(benchmark::State& state) { extract(state, bundle_archive()); }
void BM_verify_bundle_20k_files(benchmark::State& state) { verify(state, bundle_archive()); }
void BM_decode_only_bundle_20k_files(benchmark::State& state) { decode_only(state, bundle_archive()); }

BENCHMARK(BM_extract_chunked_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify_chunked_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_only_chunked_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_extract_bundle_20k_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify_bundle_20k_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_only_bundle_20k_files)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, because the archives may be deleted only after the
// last benchmark that shares them.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code the removal does not throw, so a failed clean-up does not change the exit
    // code. An archive that no selected benchmark asked for was never built.
    std::error_code ignored;
    std::filesystem::remove(scratch("chunked.vurn"), ignored);
    std::filesystem::remove(scratch("bundle.vurn"), ignored);
    return 0;
}
