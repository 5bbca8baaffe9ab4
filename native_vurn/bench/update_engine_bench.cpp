// Update engine benchmarks: decoding every file of a many-small-file archive (each bundle stream
// decoded once, against the single-file decoder run per entry) and one whole edit of such an
// archive under each verify mode.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/update_engine.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "platform/user_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn;

// `files` text-like files of about 1 KiB in 8 folders, packed under auto-mixed.
fs::path make_archive(int files) {
    // The process id and file count keep concurrent runs and different sizes in separate folders.
    const fs::path folder = fs::temp_directory_path() /
                            ("vurn_update_bench_" + std::to_string(::getpid()) + "_" + std::to_string(files));
    fs::remove_all(folder);
    // The archive sits two levels down, and the clean-up in each benchmark depends on that depth.
    fs::create_directories(folder / "a" / "b");
    std::vector<DatasetEntry> rows;
    for (int i = 0; i < files; ++i) {
        std::string text;
        for (int line = 0; line < 24; ++line)
            text += "record " + std::to_string(i) + "," + std::to_string(line * 7 + i % 13) + ",value_text\n";
        // File 9 becomes dir1/file9.csv. File 0 becomes dir0/file0.csv, the path BM_UpdateOneFile
        // writes to.
        rows.push_back({"dir" + std::to_string(i % 8) + "/file" + std::to_string(i) + ".csv", Bytes(text.begin(), text.end())});
    }
    const fs::path archive = folder / "a" / "b" / "bench.vurn";
    pack_p7b_archive(std::move(rows), archive, make_pack_folder_options("auto-mixed"), false, nullptr,
                     MonotonicClock::now());
    return archive;
}

// Packing and loading happen before the loop, so only the decoding is timed. Items are files,
// which makes the rate comparable between archive sizes.
void BM_DecodeArchiveEntries(benchmark::State& state) {
    const fs::path archive_path = make_archive(static_cast<int>(state.range(0)));
    const LoadedArchive archive = read_archive(archive_path);
    for (auto _ : state) benchmark::DoNotOptimize(decode_archive_entries(archive));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Three steps up from bench.vurn pass b and a and reach the temporary folder itself; a change
    // to the depth in make_archive must be matched here, or the wrong folder is removed.
    fs::remove_all(archive_path.parent_path().parent_path().parent_path());
}

// The index is built once outside the loop. One iteration still decodes every entry of the file
// table, so its items per second compare directly with BM_DecodeArchiveEntries.
void BM_DecodeEachFileAlone(benchmark::State& state) {
    const fs::path archive_path = make_archive(static_cast<int>(state.range(0)));
    const LoadedArchive archive = read_archive(archive_path);
    const ArchiveIndex index = build_archive_index(archive);
    for (auto _ : state) {
        for (const Json& entry : json_as_array(json_at(archive.manifest, "file_table")))
            benchmark::DoNotOptimize(decode_archive_file(archive, index, entry));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove_all(archive_path.parent_path().parent_path().parent_path());
}

// Each iteration edits the archive left by the one before, as it is not rebuilt in between. The
// second benchmark argument is cast straight to VerifyMode, so the registered numbers must follow
// that enum's values.
void BM_UpdateOneFile(benchmark::State& state) {
    const fs::path archive_path = make_archive(static_cast<int>(state.range(0)));
    const BundleOptions options = make_pack_folder_options("auto-mixed");
    const auto mode = static_cast<VerifyMode>(state.range(1));
    int round = 0;
    for (auto _ : state) {
        // The counter makes the content differ each time ("round 0", "round 1"), so no edit
        // repeats the bytes already stored.
        const std::string text = "round " + std::to_string(round++) + "\n";
        std::vector<DatasetEntry> upserts;
        // This path exists in the packed set, so the edit replaces a file and the file count stays
        // the same.
        upserts.push_back({"dir0/file0.csv", Bytes(text.begin(), text.end())});
        benchmark::DoNotOptimize(
            apply_archive_upserts(UserPath::named_on_command_line(archive_path), std::move(upserts), options, mode));
    }
    fs::remove_all(archive_path.parent_path().parent_path().parent_path());
}

BENCHMARK(BM_DecodeArchiveEntries)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEachFileAlone)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond);
// The first number is the file count, the second the verify mode.
BENCHMARK(BM_UpdateOneFile)->Args({4000, 0})->Args({4000, 1})->Args({4000, 2})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
