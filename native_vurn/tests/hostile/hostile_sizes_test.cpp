// Sizes an archive or an input claims against what it can honestly hold: a few kilobytes of
// archive never make a reader allocate a gigabyte, and an edit never reads standard input without
// end. Each archive here is small and sealed with digests that agree, so only the size is wrong;
// the program must refuse it in its class with one error line, writing nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "commands/update_commands.hpp"
#include "delta_fan_out.hpp"
#include "format/archive_decoders.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "format/payload_methods.hpp"
#include "format/update_list.hpp"
#include "hostile_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

void put_u32le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Each command fails with exactly this message and exit code, and writes no output.
void expect_refused(const fs::path& work, const std::vector<std::vector<std::string>>& commands,
                    const std::string& message, int exit_code) {
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const ProgramRun run = hostile::run_program(command, work);
        EXPECT_EQ(run.exit_code, exit_code) << run.err;
        EXPECT_EQ(hostile::single_error_message(run.err), message);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(work / "out"));
        EXPECT_FALSE(fs::exists(work / "one.bin"));
    }
}

// Regression: a 2,670-byte JSON-manifest archive whose delta stream was an 8-byte residual
// declaring a 1,500 MiB target (and a manifest claiming that logical size) made the safe verify
// run 90 s at 1.5 GB resident and pass. The target may outrun its base only by the positions the
// residual lists, so every restoring command now refuses it as corrupt before allocating it.
TEST(HostileSizes, ADeltaTargetBeyondItsBaseAndChangesIsRefusedBeforeItIsAllocated) {
    testing::ScratchDir scratch;
    const ZlibBinding zlib;
    constexpr std::uint32_t target = 1500u << 20;
    Bytes residual;
    put_u32le(residual, target);
    put_u32le(residual, 0);
    const Bytes delta_stream = deflate_raw(zlib, residual, DEFLATE_STRATEGY_DEFAULT);

    testing::ArchiveBuilder builder;
    const Bytes base = testing::sample_bytes(2048, 1);
    const std::uint64_t base_chunk = builder.add_chunk("STORE", base);
    const std::uint64_t delta_chunk =
        builder.add_chunk(builder.add_stream("DELTA_BASE_RESIDUAL", delta_stream, base, Json(base_chunk)));
    builder.add_chunked_file("big.bin", base, {base_chunk, delta_chunk});
    Json manifest = builder.manifest();
    testing::stream_at(manifest, 1)["uncompressed_logical_byte_count"] = Json(target);
    testing::file_at(manifest, 0)["original_file_size"] = Json(std::uint64_t{target} + base.size());
    builder.write_with(scratch / "a.vurn", manifest);
    ASSERT_LT(fs::file_size(scratch / "a.vurn"), 8192u);

    expect_refused(scratch.path(),
                   {{"--verify", "a.vurn", "--verify=safe"},
                    {"--extract", "a.vurn", "--output", "out"},
                    {"--extract-file", "a.vurn", "--path", "big.bin", "--output", "one.bin"}},
                   std::string(MSG_DELTA_TARGET_OVER_BASE), 2);
}

// Peak resident memory of the built program running `command` in `work`, in KiB, with its run.
std::pair<ProgramRun, std::uint64_t> run_measured(const fs::path& work, const std::vector<std::string>& command) {
    const fs::path report = work.string() + ".peak";
    std::vector<std::string> arguments = {"-f", "%M", "-o", report.string(), VURN_NATIVE_PATH};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const ProgramRun run = testing::run_process("/usr/bin/time", arguments, work);
    const std::string text = hostile::text_of_file(report);
    fs::remove(report);
    return {run, std::stoull(text.substr(text.rfind('\n', text.size() - 2) + 1))};
}

// A sanitizer build keeps freed memory in quarantine, so its peaks say nothing of what is held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_PEAKS = false;
#else
constexpr bool MEASURES_PEAKS = true;
#endif

// Far below what any of these archives would cost a reader that decoded what its chunks claim.
constexpr std::uint64_t FAN_OUT_PEAK_KIB = 64 << 10;

// Regression: a 61 KB JSON archive whose one file, declared one byte long, listed 60 delta chunks of
// 20 MiB, each on the one before, cost a safe verify 1.2 GB and passed (every chunk was decoded before
// the cut to the recorded size, and every delta base kept for the whole restore); a star of 100 such
// deltas on one base cost extract-file 2.0 GB. A file's chunks must now add up to its recorded size,
// checked before any chunk is decoded, and a delta base must be a chunk of a file whose chunks add
// up (as in every archive the packers write), so each shape is refused at once as corrupt.
TEST(HostileSizes, DeltaFanOutBeyondWhatTheFilesDeclareIsRefusedBeforeDecoding) {
    constexpr std::uint32_t link = 20u << 20;
    struct Case {
        const char* name;
        std::string (*write)(hostile::DeltaFanOut&);  // builds the shape, returns the expected message
    };
    const Case cases[] = {
        {"a chain of 60 links for a one-byte file",
         [](hostile::DeltaFanOut& a) {
             std::vector<std::uint64_t> ids = a.add_chain(a.root(), 59);
             ids.insert(ids.begin(), a.root());
             a.add_file("one.bin", ids, 1);
             return std::string(MSG_FILE_CHUNK_SIZES) + "one.bin";
         }},
        {"a star of 100 deltas on one base for a one-byte file",
         [](hostile::DeltaFanOut& a) {
             std::vector<std::uint64_t> ids{a.root()};
             for (int i = 0; i < 100; ++i) ids.push_back(a.add_link(a.root()));
             a.add_file("one.bin", ids, 1);
             return std::string(MSG_FILE_CHUNK_SIZES) + "one.bin";
         }},
        {"chunks short of the recorded size",
         [](hostile::DeltaFanOut& a) {
             a.add_file("one.bin", {a.root()}, a.link_size() + 1);
             return std::string(MSG_FILE_CHUNK_SIZES) + "one.bin";
         }},
        {"a one-byte delta on a chain listed by a file that claims one byte",
         [](hostile::DeltaFanOut& a) {
             std::vector<std::uint64_t> chain = a.add_chain(a.root(), 59);
             const std::uint64_t last = chain.back();
             a.add_file("one.bin", {a.add_link(last, 1)}, 1);
             chain.insert(chain.begin(), a.root());
             a.add_file("z.bin", chain, 1);
             return std::string(MSG_DELTA_BASE_NOT_IN_A_FILE) + std::to_string(last);
         }},
        {"a one-byte delta on a chain that no file lists",
         [](hostile::DeltaFanOut& a) {
             const std::uint64_t last = a.add_chain(a.root(), 59).back();
             a.add_file("one.bin", {a.add_link(last, 1)}, 1);
             return std::string(MSG_DELTA_BASE_NOT_IN_A_FILE) + std::to_string(last);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        hostile::DeltaFanOut archive(link);
        const std::string message = c.write(archive);
        archive.write(scratch / "a.vurn");
        ASSERT_LT(fs::file_size(scratch / "a.vurn"), 200000u);
        const std::vector<std::vector<std::string>> commands = {
            {"--verify", "a.vurn", "--verify=safe"},
            {"--extract", "a.vurn", "--output", "out"},
            {"--extract-file", "a.vurn", "--path", "one.bin", "--output", "one.bin"},
        };
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0]);
            const auto [run, peak_kib] = run_measured(scratch.path(), command);
            EXPECT_EQ(run.exit_code, 2) << run.err;
            EXPECT_EQ(hostile::single_error_message(run.err), message);
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(fs::exists(scratch / "out"));
            EXPECT_FALSE(fs::exists(scratch / "one.bin"));
            if (MEASURES_PEAKS) {
                EXPECT_LT(peak_kib, FAN_OUT_PEAK_KIB);
            }
        }
    }
}

// A chain whose links its file does declare is sound, and restored one link at a time: each base
// leaves memory once the delta built on it is decoded. Every base used to be kept to the end, so
// this chain of 16 links of 8 MiB held all 128 MiB of them.
TEST(HostileSizes, ADeclaredDeltaChainIsRestoredOneLinkAtATime) {
    testing::ScratchDir scratch;
    hostile::DeltaFanOut archive(8u << 20);
    std::vector<std::uint64_t> ids = archive.add_chain(archive.root(), 15);
    ids.insert(ids.begin(), archive.root());
    archive.add_file("chain.bin", ids, std::uint64_t{16} * archive.link_size());
    archive.write(scratch / "a.vurn");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--verify", "a.vurn", "--verify=safe"},
          std::vector<std::string>{"--extract-file", "a.vurn", "--path", "chain.bin", "--output", "chain.bin"}}) {
        SCOPED_TRACE(command[0]);
        const auto [run, peak_kib] = run_measured(scratch.path(), command);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (MEASURES_PEAKS) {
            EXPECT_LT(peak_kib, FAN_OUT_PEAK_KIB);
        }
    }
    EXPECT_EQ(fs::file_size(scratch / "chain.bin"), std::uint64_t{128} << 20);
}

// Regression: a 366 KB compact manifest whose one 200 KB string was the path, family and folder
// layer of 2,000 records took 1.2 GB and 135 s to refuse (20,000 records ended in bad_alloc).
// The reader now keeps the bundle reader's budget of copied text, and every reader refuses at once.
TEST(HostileSizes, ACompactManifestOfOneLongStringUsedByEveryRecordIsRefusedAtOnce) {
    testing::ScratchDir scratch;
    const Bytes dataset_digest(32, 0x11);
    const Bytes plan_hash(32, 0x22);
    const std::string_view magic = COMPACT_MANIFEST_MAGIC;
    Bytes manifest(magic.begin(), magic.end());
    put_uvarint(manifest, COMPACT_MANIFEST_VERSION);
    put_packed_bytes(manifest, dataset_digest);
    put_packed_bytes(manifest, plan_hash);
    put_uvarint(manifest, 0);
    put_uvarint(manifest, 2);
    put_packed_string(manifest, "");
    put_packed_string(manifest, std::string(200000, 'p'));
    constexpr std::uint64_t records = 2000;
    put_uvarint(manifest, records);
    for (std::uint64_t i = 0; i < records; ++i) {
        // id, path, size, digest, no chunk ids, family, folder layer: all three texts the long one
        put_uvarint(manifest, i);
        put_uvarint(manifest, 1);
        put_uvarint(manifest, 0);
        manifest.insert(manifest.end(), 32, 0x33);
        put_uvarint(manifest, 0);
        put_uvarint(manifest, 1);
        put_uvarint(manifest, 1);
    }
    for (int table = 0; table < 4; ++table) put_uvarint(manifest, 0);
    write_container(scratch / "a.vurn", manifest, Bytes{}, to_hex_vector(dataset_digest), to_hex_vector(plan_hash),
                    MANIFEST_FLAG_COMPACT);
    ASSERT_LT(fs::file_size(scratch / "a.vurn"), 400000u);

    expect_refused(scratch.path(),
                   {{"--list", "a.vurn"},
                    {"--inspect", "a.vurn"},
                    {"--verify", "a.vurn", "--verify=safe"},
                    {"--extract", "a.vurn", "--output", "out"}},
                   std::string(MSG_COMPACT_TEXT_BUDGET), 2);
}

// Regression: "--update-file a.vurn --path z --input - < /dev/zero" grew to 16.8 GB resident and
// ended in bad_alloc (exit 5). An edit's input now stops at the run's memory budget, as a packed
// folder does, with a user-input failure; the archive is left as it was.
TEST(HostileSizes, AnEditReadingEndlessStandardInputStopsAtTheMemoryBudget) {
    testing::ScratchDir scratch;
    write_file_from_string(scratch / "data/a.txt", "alpha\n");
    write_file_from_string(scratch / "data/b.txt", "beta\n");
    const ProgramRun pack = hostile::run_program({"--pack-folder", "data", "--archive", "a.vurn"}, scratch.path());
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    const Bytes archive = read_file_bytes(scratch / "a.vurn");
    const std::set<std::string> tree = hostile::tree_of(scratch.path());

    const std::string available = std::to_string(std::uint64_t{16} << 20);
    const std::string message = not_enough_memory_for_input_message(std::uint64_t{16} << 20);
    const std::vector<std::vector<std::string>> commands = {
        {"--update-file", "a.vurn", "--path", "z", "--input", "-"},
        {"--update-files", "a.vurn", "--input", "-"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const ProgramRun run = testing::run_process(VURN_NATIVE_PATH, command, scratch.path(), "/dev/zero",
                                                    {{"VURN_MEMORY_AVAILABLE", available}});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(hostile::single_error_message(run.err), message);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_file_bytes(scratch / "a.vurn"), archive);
        EXPECT_EQ(hostile::tree_of(scratch.path()), tree);
    }
}

// A run of a shell command line in `working` with VURN_MEMORY_AVAILABLE set, its standard error
// caught, under /usr/bin/time: the exit code, the error output and the peak resident memory of the
// largest process of the line, in KiB. (A process forked from this one starts with this one's
// resident pages on its record, so time, a small program of its own, does the counting.)
struct MeasuredRun {
    int exit_code = -1;
    std::string err;
    std::uint64_t peak_kib = 0;
};

constexpr const char* TIME_PROGRAM = "/usr/bin/time";

MeasuredRun run_measured(const std::string& command_line, const fs::path& working, std::uint64_t available) {
    const fs::path peak_path = working.string() + ".peak";
    const ProgramRun run = testing::run_process(
        TIME_PROGRAM, {"-f", "%M", "-o", peak_path.string(), "/bin/sh", "-c", command_line, VURN_NATIVE_PATH}, working,
        "/dev/null", {{"VURN_MEMORY_AVAILABLE", std::to_string(available)}});
    MeasuredRun measured{run.exit_code, run.err, 0};
    // time notes a failed command on a line of its own before the figure.
    const std::string report = hostile::text_of_file(peak_path);
    const std::size_t last_line = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
    measured.peak_kib = std::stoull(report.substr(last_line == std::string::npos ? 0 : last_line + 1));
    fs::remove(peak_path);
    return measured;
}

// Regression: standard input was gathered in one buffer grown by doubling and bounded by what it
// counted, not by its room, so the old and the new buffer were resident together: with a bound of
// 129 MiB (258 MiB available) the program peaked at 261 MiB before it refused the input. And an
// update list was parsed whole into a generic document before anything was counted: 40 MB of
// {"updates":[0,0,...]} held 1.6 GB, then failed with "bad variant access" (exit 5). Standard input
// now stays within the bound and a block, a list's rows are counted against the same bound as its
// text, and a list of the wrong shape is refused where it goes wrong.
TEST(HostileSizes, AnEditsInputAndTheRowsReadFromItStayWithinTheBoundInMemory) {
    testing::ScratchDir scratch;
    const Bytes archive = hostile::pack_small_archive(scratch.path());

    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    // A bound just past a power of two: a doubled buffer then holds nearly twice the bound.
    constexpr std::uint64_t available = 78 * MIB;
    const std::uint64_t bound = memory_limit_for(available);
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t room = 32 * MIB;  // the sanitizer's red zones and shadow of every allocation
#else
    constexpr std::uint64_t room = 16 * MIB;
#endif
    // 600,000 rows of empty files: 24 MB of text, which fits; the rows it names do not.
    std::string rows = R"({"updates":[)";
    for (int i = 0; i < 600000; ++i) rows += (i == 0 ? "" : ",") + std::string(R"({"path":"f/)") + std::to_string(i) + R"(","data_base64":""})";
    write_file_from_string(scratch / "rows.json", rows + "]}");
    std::string zeros = R"({"updates":[0)";
    zeros.reserve(24 * MIB);
    while (zeros.size() < 24 * MIB) zeros += ",0";
    write_file_from_string(scratch / "zeros.json", zeros + "]}");

    if (::access(TIME_PROGRAM, X_OK) != 0) GTEST_SKIP() << TIME_PROGRAM << " is not installed";
    // What the program holds before it reads anything: a few MiB, tens under the sanitizers.
    const std::uint64_t start_kib = run_measured("\"$0\" --version", scratch.path(), available).peak_kib;
    const std::string too_large = not_enough_memory_for_input_message(available);
    const std::string twice_the_bound = "head -c " + std::to_string(2 * bound) + " /dev/zero | \"$0\" ";
    struct Case {
        const char* name;
        std::string command_line;
        std::string message;
    };
    const Case cases[] = {
        {"update-file from a pipe", twice_the_bound + "--update-file a.vurn --path z --input -", too_large},
        {"update-files from a pipe", twice_the_bound + "--update-files a.vurn --input -", too_large},
        {"a list whose rows pass the bound", "\"$0\" --update-files a.vurn --input rows.json", too_large},
        {"a list of numbers", "\"$0\" --update-files a.vurn --input - < zeros.json",
         std::string(MSG_UPDATE_NOT_OBJECT) + "updates[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasuredRun run = run_measured(c.command_line, scratch.path(), available);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(hostile::single_error_message(run.err), c.message);
        // Beside what it starts with, the program holds the bound, a block and some room.
        EXPECT_LT((run.peak_kib - std::min(run.peak_kib, start_kib)) * 1024, bound + room)
            << run.peak_kib << " KiB at the peak, " << start_kib << " KiB at the start";
        EXPECT_EQ(read_file_bytes(scratch / "a.vurn"), archive);
    }
}

}  // namespace
}  // namespace vurn
