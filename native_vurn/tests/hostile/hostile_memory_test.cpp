// What a run holds at once against the run's memory budget, whatever an archive or an input
// declares: bases kept for later files, reversed delta chains, an edit of many small files, and
// endless input under the process's own address-space limit. The budget is set for each run by
// VURN_MEMORY_AVAILABLE or prlimit; honest archives still restore byte for byte within it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "commands/update_commands.hpp"
#include "commands/update_engine.hpp"
#include "delta_fan_out.hpp"
#include "../format/archive_fixtures.hpp"
#include "format/archive_decoders.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "format/memory_refusal.hpp"
#include "platform/memory_budget.hpp"
#include "platform/memory_tracker.hpp"
#include "hostile_support.hpp"
#include "many_file_archives.hpp"

namespace vurn::hostile_memory {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr const char* TIME_PROGRAM = "/usr/bin/time";

// A sanitizer build keeps freed memory in quarantine, and reserves more address space than any
// limit these tests set, so its peaks say nothing and prlimit cannot start it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_PEAKS = false;
#else
constexpr bool MEASURES_PEAKS = true;
#endif

struct MeasuredRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::uint64_t peak_kib = 0;
};

// A shell command line ("$0" is the program) in `working` under /usr/bin/time, with
// VURN_MEMORY_AVAILABLE set when `available` is not 0.
MeasuredRun run_measured(const std::string& command_line, const fs::path& working, std::uint64_t available) {
    const fs::path peak_path = working.string() + ".peak";
    std::vector<std::pair<std::string, std::string>> environment;
    if (available != 0) environment.emplace_back("VURN_MEMORY_AVAILABLE", std::to_string(available));
    const ProgramRun run = testing::run_process(
        TIME_PROGRAM, {"-f", "%M", "-o", peak_path.string(), "/bin/sh", "-c", command_line, VURN_NATIVE_PATH}, working,
        "/dev/null", environment);
    MeasuredRun measured{run.exit_code, run.out, run.err, 0};
    const std::string report = hostile::text_of_file(peak_path);
    const std::size_t last_line = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
    measured.peak_kib = std::stoull(report.substr(last_line == std::string::npos ? 0 : last_line + 1));
    fs::remove(peak_path);
    return measured;
}

const std::vector<std::string> RESTORING_COMMANDS = {
    "\"$0\" --verify a.vurn --verify=safe",
    "\"$0\" --extract a.vurn --output out",
};

// Regression: files f000..f030 of 64 MiB, each a delta on the first, and a last file of 1-byte
// deltas on each of them (86 KB of JSON archive, every size and digest honest) made a safe verify
// and an extract hold every base to the last file: 1,990 MiB, whatever the memory available. A
// base kept for a later file is now dropped when the budget has no room for it and decoded again
// when that file needs it; the restore is the same and holds about the budget.
TEST(HostileMemory, BasesKeptForALaterFileStayWithinTheBudget) {
    testing::ScratchDir scratch;
    constexpr std::uint32_t link = 16u << 20;
    constexpr int files = 12;
    hostile::DeltaFanOut archive(link);
    std::vector<std::uint64_t> bases;
    archive.add_file("f00", {archive.root()}, link);
    bases.push_back(archive.root());
    for (int i = 1; i < files; ++i) {
        bases.push_back(archive.add_link(archive.root()));
        archive.add_file("f" + std::string(i < 10 ? "0" : "") + std::to_string(i), {bases.back()}, link);
    }
    std::vector<std::uint64_t> tail;
    for (const std::uint64_t base : bases) tail.push_back(archive.add_link(base, 1));
    archive.add_file("z", tail, tail.size());
    archive.write(scratch / "a.vurn");
    ASSERT_LT(fs::file_size(scratch / "a.vurn"), 200000u);

    constexpr std::uint64_t available = 128 * MIB;  // a budget of 4 bases; the files keep 12
    for (const std::string& command : RESTORING_COMMANDS) {
        SCOPED_TRACE(command);
        fs::remove_all(scratch / "out");
        const MeasuredRun run = run_measured(command, scratch.path(), available);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (MEASURES_PEAKS) {
            EXPECT_LT(run.peak_kib * 1024, memory_limit_for(available) + 48 * MIB) << run.peak_kib << " KiB";
        }
    }
    EXPECT_EQ(fs::file_size(scratch / "out/f07"), link);
    EXPECT_EQ(read_file_bytes(scratch / "out/z"), Bytes(files, 0));
}

// Regression: one file of chunks [1..N, 0], chunk i a delta on chunk i+1, held its whole declared
// size while its first chunk was decoded (63 links of 64 MiB: 4,102 MiB; 255 links ended in
// std::bad_alloc). Links the budget cannot keep are decoded again when listed, within a bound on
// that work; a chain that would need more is refused with the budget's line, before anything is
// written, instead of being held.
TEST(HostileMemory, AReversedDeltaChainIsRestoredWithinTheBudgetOrRefused) {
    constexpr std::uint32_t link = 8u << 20;
    constexpr std::uint64_t available = 64 * MIB;  // a budget of 4 links
    struct Case {
        const char* name;
        std::size_t links;
        bool restores;
    };
    const Case cases[] = {
        {"15 links: some decoded again", 15, true},
        {"63 links: past the bound on decoding again", 63, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        hostile::DeltaFanOut archive(link);
        std::vector<std::uint64_t> ids = archive.add_chain(archive.root(), c.links);
        std::reverse(ids.begin(), ids.end());
        ids.push_back(archive.root());
        const std::uint64_t size = std::uint64_t{link} * ids.size();
        archive.add_file("chain.bin", ids, size);
        archive.write(scratch / "a.vurn");
        std::vector<std::string> commands = RESTORING_COMMANDS;
        commands.push_back("\"$0\" --extract-file a.vurn --path chain.bin --output one.bin");
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            const MeasuredRun run = run_measured(command, scratch.path(), available);
            if (c.restores) {
                EXPECT_EQ(run.exit_code, 0) << run.err;
            } else {
                EXPECT_EQ(run.exit_code, 1) << run.err;
                EXPECT_TRUE(hostile::single_error_message(run.err)
                                .starts_with(std::string(MSG_NOT_ENOUGH_MEMORY) + std::string(HOLDING_DELTA_BASES)))
                    << run.err;
                EXPECT_EQ(run.out, "");
                EXPECT_FALSE(fs::exists(scratch / "out"));
                EXPECT_FALSE(fs::exists(scratch / "one.bin"));
            }
            if (MEASURES_PEAKS) {
                EXPECT_LT(run.peak_kib * 1024, memory_limit_for(available) + 48 * MIB) << run.peak_kib << " KiB";
            }
        }
        if (c.restores) {
            EXPECT_EQ(fs::file_size(scratch / "out/chain.bin"), size);
            EXPECT_EQ(fs::file_size(scratch / "one.bin"), size);
        }
    }
}

// Regression: an update list of 300,000 three-byte files (12.9 MB) with 256 MiB available passed
// the bound on the list's bytes and the repack peaked at 499-517 MiB. An edit now counts a cost for
// every file it repacks and refuses one that does not fit, leaving the archive as it was.
TEST(HostileMemory, AnEditOfManySmallFilesCountsEachFileItRepacks) {
    testing::ScratchDir scratch;
    const Bytes before = hostile::pack_small_archive(scratch.path());
    constexpr int files = 60000;
    std::string list = R"({"updates":[)";
    for (int i = 0; i < files; ++i)
        list += (i == 0 ? "" : ",") + std::string(R"({"path":"f/)") + std::to_string(i) + R"(","data_base64":"YWJj"})";
    write_file_from_string(scratch / "rows.json", list + "]}");
    const std::set<std::string> tree = hostile::tree_of(scratch.path());

    constexpr std::uint64_t available = 128 * MIB;
    const MeasuredRun run = run_measured("\"$0\" --update-files a.vurn --input rows.json", scratch.path(), available);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(hostile::single_error_message(run.err), not_enough_memory_for_repack(files + 1, available));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file_bytes(scratch / "a.vurn"), before);
    EXPECT_EQ(hostile::tree_of(scratch.path()), tree);
    if (MEASURES_PEAKS) {
        EXPECT_LT(run.peak_kib * 1024, memory_limit_for(available) + 48 * MIB) << run.peak_kib << " KiB";
    }
    // The same list fits where the memory does.
    const MeasuredRun fits =
        run_measured("\"$0\" --update-files a.vurn --input rows.json", scratch.path(), 4096 * MIB);
    EXPECT_EQ(fits.exit_code, 0) << fits.err;
}

// Regression: the memory available was read from /proc/meminfo alone, so endless standard input
// under an address-space limit of 1 GiB ended in std::bad_alloc (exit 5) after 37 s instead of the
// class-1 line. The budget is now sized from the process's own limits too.
TEST(HostileMemory, EndlessInputUnderAnAddressSpaceLimitEndsWithTheBudgetsLine) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "a sanitizer build reserves more address space than the limit";
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    testing::ScratchDir scratch;
    const Bytes before = hostile::pack_small_archive(scratch.path());
    for (const std::string& command : {std::string("--update-file a.vurn --path z --input -"),
                                       std::string("--update-files a.vurn --input -")}) {
        SCOPED_TRACE(command);
        const MeasuredRun run = run_measured(
            "/usr/bin/prlimit --as=1073741824 \"$0\" " + command + " < /dev/zero", scratch.path(), 0);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const std::string message = hostile::single_error_message(run.err);
        EXPECT_TRUE(message.starts_with(std::string(MSG_NOT_ENOUGH_MEMORY) + std::string(READING_THIS_INPUT) +
                                        " requires more than "))
            << message;
        EXPECT_EQ(read_file_bytes(scratch / "a.vurn"), before);
    }
}

// Two CPUs this process may run on, as taskset's list ("4,5"); empty when it has fewer.
std::string two_allowed_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
    std::vector<int> cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 2; --cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    return cpus.size() == 2 ? std::to_string(cpus[1]) + "," + std::to_string(cpus[0]) : "";
}

// Regression: under an address-space limit a verify of an honest archive whose stream is decoded
// in pieces aborted ("terminate called without an active exception") or never ended, when the
// second thread of the stream's relay could not start: the first was left running on a condition
// variable the unwinding destroyed. Over a sweep of limits on two CPUs, every run now ends by
// itself, with its result or the budget's line. The archive (one stored stream of 56 MiB) is
// mapped beside everything the budget counts, which is what leaves a thread's stack no room.
TEST(HostileMemory, AVerifyUnderEveryAddressSpaceLimitEndsWithItsResultOrTheBudgetsLine) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "a sanitizer build reserves more address space than the limit";
    for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/timeout", "/usr/bin/taskset"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    const std::string cpus = two_allowed_cpus();
    if (cpus.empty()) GTEST_SKIP() << "this process may run on fewer than two CPUs";
    testing::ScratchDir scratch;
    write_binary_file(scratch / "data/r.bin", testing::xorshift_bytes(56 << 20));
    const ProgramRun pack = hostile::run_program(
        {"--pack-folder", "data", "--archive", "a.vurn", "--profile", "store", "--verify=off"}, scratch.path());
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    fs::remove_all(scratch / "data");
    // The budget sets a stack aside for each hardware thread; above that, from no room to enough,
    // a step at a time: the relay's threads fail to start somewhere in between.
    struct rlimit stack {};
    std::uint64_t stack_bytes = 8 * MIB;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) stack_bytes = stack.rlim_cur;
    const std::uint64_t set_aside = std::max(1u, std::thread::hardware_concurrency()) * stack_bytes;
    int ended = 0;
    for (std::uint64_t limit = set_aside; limit <= set_aside + 48 * MIB; limit += 2 * MIB) {
        SCOPED_TRACE(std::to_string(limit / MIB) + " MiB");
        const MeasuredRun run = run_measured("/usr/bin/timeout -s KILL 20 /usr/bin/taskset -c " + cpus +
                                                 " /usr/bin/prlimit --as=" + std::to_string(limit) +
                                                 " \"$0\" --verify a.vurn --verify=checksums-only",
                                             scratch.path(), 0);
        if (run.exit_code == 0) {
            ++ended;
            continue;
        }
        EXPECT_EQ(run.exit_code, 1) << "a signal, a hang (killed) or another failure: " << run.err;
        EXPECT_TRUE(hostile::single_error_message(run.err).starts_with(MSG_NOT_ENOUGH_MEMORY)) << run.err;
    }
    EXPECT_GT(ended, 0) << "the sweep never reached a limit the verify fits in";
}

// Regression: with VURN_MEMORY_AVAILABLE=0, --inspect, a safe verify, --extract and
// --extract-file of a small archive succeeded (each thread's first batch went through unchecked)
// while --list refused. A limit of 0 is no room: every command that does work refuses.
TEST(HostileMemory, ALimitOfZeroRefusesEveryCommandThatDoesWork) {
    testing::ScratchDir scratch;
    hostile::pack_small_archive(scratch.path());
    const std::vector<std::vector<std::string>> commands = {
        {"--list", "a.vurn"},
        {"--inspect", "a.vurn"},
        {"--verify", "a.vurn", "--verify=safe"},
        {"--verify", "a.vurn", "--verify=checksums-only"},
        {"--extract", "a.vurn", "--output", "out"},
        {"--extract-file", "a.vurn", "--path", "a.txt", "--output", "-"},
        {"--pack-folder", "data", "--archive", "b.vurn"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        const ProgramRun run =
            testing::run_process(VURN_NATIVE_PATH, command, scratch.path(), "/dev/null", {{"VURN_MEMORY_AVAILABLE", "0"}});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(hostile::single_error_message(run.err).starts_with(MSG_NOT_ENOUGH_MEMORY)) << run.err;
    }
    EXPECT_FALSE(fs::exists(scratch / "out"));
    EXPECT_FALSE(fs::exists(scratch / "b.vurn"));
}

// Regression: a bad VURN_MEMORY_AVAILABLE replaced the usage text of a command line naming no
// work. The help texts and such a command line never read the setting; a run that does work
// reads it before anything else.
TEST(HostileMemory, OnlyRunsThatDoWorkReadTheMemorySetting) {
    testing::ScratchDir scratch;
    const ProgramRun usage = testing::run_process(VURN_NATIVE_PATH, {"--help"}, scratch.path());
    ASSERT_EQ(usage.exit_code, 0);
    const struct {
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, usage.out, ""},
        {{}, 1, usage.out, ""},
        {{"--output", "out"}, 1, usage.out, ""},
        {{"--list", "a.vurn"}, 1, "", "error=" + std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + "lots\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments.front());
        const ProgramRun run = testing::run_process(VURN_NATIVE_PATH, c.arguments, scratch.path(), "/dev/null",
                                                    {{"VURN_MEMORY_AVAILABLE", "lots"}});
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    const ProgramRun version =
        testing::run_process(VURN_NATIVE_PATH, {"--version"}, scratch.path(), "/dev/null", {{"VURN_MEMORY_AVAILABLE", "lots"}});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.err, "");
}

// A group of its own under a cgroup file system, with its memory limited; removed at the end.
// Empty when no such group can be made here (no cgroup file system, or not ours to write).
class LimitedCgroup {
public:
    explicit LimitedCgroup(std::uint64_t limit) {
        const std::string name = "vurn-test-" + std::to_string(::getpid());
        const struct {
            const char* root;
            const char* limit_file;
        } kinds[] = {{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"}, {"/sys/fs/cgroup", "memory.max"}};
        for (const auto& kind : kinds) {
            const fs::path folder = fs::path(kind.root) / name;
            std::error_code error;
            if (!fs::create_directory(folder, error) || error) continue;
            if (fs::exists(folder / kind.limit_file)) {
                // A cgroup file is written in place: it cannot be replaced by another.
                std::ofstream(folder / kind.limit_file) << limit << std::flush;
                std::uint64_t set = 0;
                if (std::ifstream(folder / kind.limit_file) >> set && set == limit) {
                    folder_ = folder;
                    return;
                }
            }
            fs::remove(folder, error);
        }
    }
    ~LimitedCgroup() {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove(folder_, ignored);
    }
    LimitedCgroup(const LimitedCgroup&) = delete;
    LimitedCgroup& operator=(const LimitedCgroup&) = delete;

    bool made() const { return !folder_.empty(); }
    // A shell line that enters the group, then runs `command_line`.
    std::string enter_then(const std::string& command_line) const {
        return "echo $$ > '" + (folder_ / "cgroup.procs").string() + "' && " + command_line;
    }

private:
    fs::path folder_;
};

// Regression: in a memory-limited cgroup, endless standard input was read until the kernel killed
// the run, as the memory available was MemAvailable alone. The budget reads the group's room.
TEST(HostileMemory, EndlessInputInAMemoryLimitedCgroupEndsWithTheBudgetsLine) {
    constexpr std::uint64_t limit = 256 * MIB;
    const LimitedCgroup group(limit);
    if (!group.made())
        GTEST_SKIP() << "no cgroup file system here lets this test make a memory-limited group; the reading of "
                        "cgroup limits is still tested on a tree of files by the platform suite";
    testing::ScratchDir scratch;
    const Bytes before = hostile::pack_small_archive(scratch.path());
    const MeasuredRun run = run_measured(
        group.enter_then("exec \"$0\" --update-file a.vurn --path z --input - < /dev/zero"), scratch.path(), 0);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::string message = hostile::single_error_message(run.err);
    EXPECT_TRUE(message.starts_with(std::string(MSG_NOT_ENOUGH_MEMORY) + std::string(READING_THIS_INPUT) +
                                    " requires more than "))
        << message;
    EXPECT_TRUE(message.ends_with(" MiB available")) << message;
    EXPECT_EQ(read_file_bytes(scratch / "a.vurn"), before);
}

// Regression: a JSON manifest padded with an unknown member holding millions of empty arrays (a
// 30 MB archive with 10 M of them) made --list, --inspect and verify build some 800 MiB of nodes,
// whatever the memory available. The reader now draws what the document holds from the budget as
// it builds it, and a document that does not fit ends the run with the budget's line; where it
// fits, the unknown member is read and ignored as before.
TEST(HostileMemory, APaddedJsonManifestIsReadWithinTheBudgetOrRefused) {
    testing::ScratchDir scratch;
    hostile::pack_small_archive(scratch.path());
    const LoadedArchive small = read_archive(scratch / "a.vurn");
    const std::string text = json_serialize(small.manifest);
    constexpr std::size_t arrays = 2'000'000;  // 6 MB of text, some 170 MB of nodes
    std::string padded = R"({"padding":[)";
    padded.reserve(text.size() + 3 * arrays + 16);
    for (std::size_t i = 0; i < arrays; ++i) padded += i == 0 ? "[]" : ",[]";
    padded += "],";
    padded.append(text, 1);
    write_container(scratch / "padded.vurn", testing::bytes_of(padded), small.payload_bytes, small.sha256_original,
                    small.compression_plan_hash, 0);

    constexpr std::uint64_t available = 64 * MIB;
    const std::vector<std::string> readers = {
        "\"$0\" --list padded.vurn",
        "\"$0\" --inspect padded.vurn",
        "\"$0\" --verify padded.vurn --verify=safe",
    };
    for (const std::string& command : readers) {
        SCOPED_TRACE(command);
        const MeasuredRun run = run_measured(command, scratch.path(), available);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(hostile::single_error_message(run.err), not_enough_memory_for(READING_THE_MANIFEST, available));
        EXPECT_EQ(run.out, "");
        if (MEASURES_PEAKS) {
            EXPECT_LT(run.peak_kib * 1024, memory_limit_for(available) + 48 * MIB) << run.peak_kib << " KiB";
        }
    }
    // With room for it, the padding is read and ignored: the files list as they did.
    const MeasuredRun list = run_measured("\"$0\" --list padded.vurn", scratch.path(), 4096 * MIB);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    const MeasuredRun plain = run_measured("\"$0\" --list a.vurn", scratch.path(), 4096 * MIB);
    EXPECT_EQ(list.out, plain.out);
}

// The manifest of a bundle archive of `files` small files, in a container.
void write_many_file_bundle(const fs::path& archive, std::size_t files) {
    DatasetFiles dataset;
    for (std::size_t i = 0; i < files; ++i) dataset.emplace("d/f" + std::to_string(i) + ".txt", Bytes{'x'});
    const testing::BundleArchive bundle = testing::make_bundle_archive(dataset);
    write_container(archive, bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash,
                    MANIFEST_FLAG_P7B);
}

// Regression: --inspect of a bundle archive of 1.2 M files built the whole manifest document to
// count its tables, 1,533 MiB and 24 s against 196 MiB for --list of the same archive, and
// --inspect --families the same to total them. Both now read the bundle tables that --list reads,
// and print what the document would have given.
TEST(HostileMemory, InspectHoldsAboutWhatListHoldsOfAManyFileArchive) {
    testing::ScratchDir scratch;
    // A sanitizer build measures no peak: its runs only compare the reports, on a smaller archive.
    const std::size_t files = MEASURES_PEAKS ? 200'000 : 20'000;
    write_many_file_bundle(scratch / "many.vurn", files);

    const MeasuredRun list = run_measured("\"$0\" --list many.vurn > /dev/null", scratch.path(), 0);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const LoadedArchive archive = read_archive(scratch / "many.vurn");
    reseal_archive_with_json_manifest(archive, scratch / "as_json.vurn", archive.manifest);
    // The lines are the document's: the same archive with its document as a JSON manifest reports
    // the same, but for the length of the manifest and of the archive.
    const auto without_sizes = [](std::string report) {
        for (const std::string_view key : {"\nmanifest_bytes=", "\ntotal_archive_bytes="}) {
            const std::size_t start = report.find(key);
            if (start != std::string::npos) report.erase(start + 1, report.find('\n', start + 1) - start);
        }
        return report;
    };
    for (const std::string options : {"", " --families"}) {
        SCOPED_TRACE(options);
        const MeasuredRun inspect = run_measured("\"$0\" --inspect many.vurn" + options, scratch.path(), 0);
        ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
        if (MEASURES_PEAKS) {
            // The document alone held about ten times what the tables hold.
            EXPECT_LT(inspect.peak_kib, list.peak_kib + list.peak_kib / 2 + 16 * 1024)
                << "inspect " << inspect.peak_kib << " KiB, list " << list.peak_kib << " KiB";
        }
        const MeasuredRun as_json = run_measured("\"$0\" --inspect as_json.vurn" + options, scratch.path(), 0);
        ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
        EXPECT_EQ(without_sizes(inspect.out), without_sizes(as_json.out));
        EXPECT_NE(without_sizes(inspect.out), inspect.out);
    }
}

// Regression: --extract-file and --inspect --why of a bundle archive of 200,000 files built the
// whole manifest document to find their one file: 350 MiB where --list takes 65 MiB, and for a
// million files 3 GiB, or std::bad_alloc under an address-space limit of 2 GiB. They now find it
// in the bundle tables --list reads, and print and write what the document gave: the same archive
// resealed with its document as a JSON manifest reports the same. Readers of a JSON or compact
// manifest, which --list reads as the document, stay within what --list takes of it too (measured
// on 50,000 files: their document costs seconds to build at 200,000).
TEST(HostileMemory, OneFileOfAManyFileArchiveCostsAboutWhatListCosts) {
    testing::ScratchDir scratch;
    constexpr std::size_t chosen = 12'357;
    // A sanitizer build measures no peak: its runs only show the reports, on smaller archives.
    const std::size_t scale = MEASURES_PEAKS ? 1 : 4;
    write_many_file_bundle(scratch / "bundle.vurn", 200'000 / scale);
    write_many_file_bundle(scratch / "small_bundle.vurn", 50'000 / scale);
    testing::write_many_file_compact(scratch / "compact.vurn", 50'000 / scale);
    {
        const LoadedArchive bundle = read_archive(scratch / "small_bundle.vurn");
        reseal_archive_with_json_manifest(bundle, scratch / "as_json.vurn", bundle.manifest);
    }
    const std::string bundle_path = "d/f" + std::to_string(chosen) + ".txt";
    const struct {
        const char* archive;
        std::string path;
        std::string bytes;
    } archives[] = {
        {"bundle.vurn", bundle_path, "x"},
        {"small_bundle.vurn", bundle_path, "x"},
        {"as_json.vurn", bundle_path, "x"},
        {"compact.vurn", testing::many_file_path(chosen), testing::many_file_text(chosen)},
    };
    std::map<std::string, std::string> why_of;
    for (const auto& a : archives) {
        SCOPED_TRACE(a.archive);
        const std::string archive = std::string(" ") + a.archive;
        const MeasuredRun list = run_measured("\"$0\" --list" + archive + " > /dev/null", scratch.path(), 0);
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const MeasuredRun extract =
            run_measured("\"$0\" --extract-file" + archive + " --path " + a.path + " --output -", scratch.path(), 0);
        EXPECT_EQ(extract.exit_code, 0) << extract.err;
        EXPECT_EQ(extract.out, a.bytes);
        const MeasuredRun why = run_measured("\"$0\" --inspect" + archive + " --why " + a.path, scratch.path(), 0);
        EXPECT_EQ(why.exit_code, 0) << why.err;
        EXPECT_TRUE(why.out.starts_with("path=" + a.path + "\nsize=" + std::to_string(a.bytes.size()) + "\n"))
            << why.out;
        why_of[a.archive] = why.out;
        if (MEASURES_PEAKS) {
            EXPECT_LT(extract.peak_kib, list.peak_kib + list.peak_kib / 2 + 16 * 1024)
                << "extract-file " << extract.peak_kib << " KiB, list " << list.peak_kib << " KiB";
            EXPECT_LT(why.peak_kib, list.peak_kib + list.peak_kib / 2 + 16 * 1024)
                << "why " << why.peak_kib << " KiB, list " << list.peak_kib << " KiB";
        }
    }
    EXPECT_EQ(why_of["small_bundle.vurn"], why_of["as_json.vurn"]);
}

// Regression: a bundle or compact manifest cut behind the fields in front of its string table and
// given a count of N strings, each one zero byte, made every reader reserve a string object per
// declared string: a 20 MB archive took 652 MB whatever the budget, and std::bad_alloc (exit 5)
// under an address-space limit of 400 MB. The table now holds its bytes and a 4-byte end per
// string, drawn from the budget: about the archive's size, or the budget's line when it does not
// fit; past the table the archive ends where its file count should be, a damaged archive.
TEST(HostileMemory, AStringTableOfEmptyStringsCostsAboutTheArchivesSize) {
    testing::ScratchDir scratch;
    constexpr std::size_t strings = 16'000'000;
    write_many_file_bundle(scratch / "bundle.vurn", 1000);
    testing::write_many_file_compact(scratch / "compact.vurn", 1000);
    for (const std::string kind : {"bundle", "compact"}) {
        SCOPED_TRACE(kind);
        const LoadedArchive archive = read_archive(scratch / (kind + ".vurn"));
        const Bytes bomb = testing::string_table_bomb(archive.manifest_bytes, strings);
        const std::uint32_t flags = kind == "bundle" ? MANIFEST_FLAG_P7B : MANIFEST_FLAG_COMPACT;
        write_container(scratch / "bomb.vurn", bomb, archive.payload_bytes, archive.sha256_original,
                        archive.compression_plan_hash, flags);
        const std::uint64_t archive_size = fs::file_size(scratch / "bomb.vurn");

        constexpr std::uint64_t available = 64 * MIB;  // a budget of 32 MiB; the table holds 64
        const MeasuredRun refused = run_measured("\"$0\" --list bomb.vurn", scratch.path(), available);
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        EXPECT_EQ(hostile::single_error_message(refused.err), not_enough_memory_for(READING_THE_MANIFEST, available));
        EXPECT_EQ(refused.out, "");

        const MeasuredRun read = run_measured("\"$0\" --list bomb.vurn", scratch.path(), 4096 * MIB);
        EXPECT_EQ(read.exit_code, 2) << read.err;
        EXPECT_EQ(hostile::single_error_message(read.err), MSG_TRUNCATED_VARINT);
        if (MEASURES_PEAKS) {
            EXPECT_LT(refused.peak_kib * 1024, archive_size + 32 * MIB) << refused.peak_kib << " KiB";
            // The mapped archive and the table's ends: a string object each took 32 bytes.
            EXPECT_LT(read.peak_kib * 1024, 6 * archive_size + 32 * MIB) << read.peak_kib << " KiB";
        }
        if (MEASURES_PEAKS && ::access("/usr/bin/prlimit", X_OK) == 0) {
            const MeasuredRun limited =
                run_measured("/usr/bin/prlimit --as=419430400 \"$0\" --list bomb.vurn", scratch.path(), 0);
            EXPECT_NE(limited.exit_code, 5) << limited.err;
            EXPECT_EQ(hostile::single_error_message(limited.err), MSG_TRUNCATED_VARINT);
        }
    }
}

// VURN_MEMORY_AVAILABLE for the rest of a test run in this process, cleared at its end.
class AvailableForThisTest {
public:
    explicit AvailableForThisTest(std::uint64_t bytes) { set(bytes); }
    ~AvailableForThisTest() { ::unsetenv("VURN_MEMORY_AVAILABLE"); }
    AvailableForThisTest(const AvailableForThisTest&) = delete;
    AvailableForThisTest& operator=(const AvailableForThisTest&) = delete;
    void set(std::uint64_t bytes) { ::setenv("VURN_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1); }
    // Sets the figure whose budget leaves `room` beside what this process holds now (the
    // allocator counts the test's own fixtures too), and returns it.
    std::uint64_t leave_room(std::uint64_t room) {
        const std::uint64_t limit = memory_charged() + room;
        const std::uint64_t bytes = limit + limit / 7 + 1;
        set(bytes);
        return bytes;
    }
};

// Regression: the decoders a caller reaches one stream, chunk or file at a time held what they
// decoded without drawing on the budget: a stream, a file copied out of its bundle stream, a file
// assembled from its chunks and the delta chain below a chunk. Each now draws before it holds,
// and what does not fit ends with the budget's line naming it.
TEST(HostileMemory, DecodersOfOneStreamChunkOrFileDrawFromTheBudget) {
    constexpr std::size_t big = 24 * MIB;
    const Bytes zeros(big, 0);
    testing::ArchiveBuilder builder;
    const std::uint64_t stream = builder.add_bundle({{"big.bin", zeros}}, "LZ_RANGE");
    const std::uint64_t root = builder.add_chunk("LZ_RANGE", Bytes(8 * MIB, 0));
    std::uint64_t top = root;
    for (int i = 0; i < 3; ++i) {
        // Every base is a chunk of some file, as the packers write them.
        if (i > 0) builder.add_chunked_file("link" + std::to_string(i) + ".bin", Bytes(8 * MIB, 0), {top});
        top = builder.add_delta_chunk(top, Bytes(8 * MIB, 0), Bytes(8 * MIB, 0));
    }
    builder.add_chunked_file("chain.bin", Bytes(8 * MIB, 0), {top});
    builder.add_chunked_file("root.bin", Bytes(8 * MIB, 0), {root});
    const LoadedArchive archive = builder.loaded();
    const ArchiveIndex index = build_archive_index(archive);
    const Json& stream_entry = *index.streams.at(stream);
    const Json& big_file = *index.files.find("big.bin");
    const Json& chain_file = *index.files.find("chain.bin");
    const auto refusal = [](std::string_view what, std::uint64_t available) {
        return not_enough_memory_for(what, available);
    };

    AvailableForThisTest available(0);
    std::uint64_t figure = available.leave_room(16 * MIB);
    EXPECT_EQ(testing::failure_of([&] { decode_stream(archive, index, stream_entry); }),
              refusal(std::string(DECODING_STREAM) + std::to_string(stream), figure));
    EXPECT_EQ(testing::failure_of([&] { decode_archive_file(archive, index, big_file); }),
              refusal(std::string(DECODING_STREAM) + std::to_string(stream), figure));

    available.leave_room(36 * MIB);  // the file beside two links of its chain, dropped as it climbs
    EXPECT_EQ(decode_archive_file(archive, index, chain_file), Bytes(8 * MIB, 0));
    ChunkCache cache;
    EXPECT_EQ(decode_chunk(archive, index, top, cache), Bytes(8 * MIB, 0));

    figure = available.leave_room(40 * MIB);  // the stream fits, the file copied out of it beside it does not
    EXPECT_EQ(decode_stream(archive, index, stream_entry).size(), big);
    EXPECT_EQ(testing::failure_of([&] { decode_archive_file(archive, index, big_file); }),
              refusal(std::string(RESTORING_FILE) + "big.bin", figure));

    figure = available.leave_room(6 * MIB);  // not one link
    ChunkCache small_cache;
    EXPECT_EQ(testing::failure_of([&] { decode_chunk(archive, index, top, small_cache); }),
              refusal(std::string(HOLDING_CHUNK) + std::to_string(root), figure));

    available.leave_room(128 * MIB);
    EXPECT_EQ(decode_archive_file(archive, index, big_file), zeros);
}

// A command line run under prlimit with the given limits ("--as=N", "--data=N").
std::string under_prlimit(const std::string& limit, const std::string& command) {
    return "/usr/bin/prlimit " + limit + " " + command;
}

// Regression: an edit held the whole decoded archive and drew nothing for it. Sixteen sparse
// files of 32 MiB (a 0.5 MB archive) were edited at 1,580 MiB with a budget of 64, and under an
// address-space limit ended with std::bad_alloc (exit 5); a mapping the limit refused was reported
// as "cannot open file: /proc/self/fd/8". The allocator now counts the decoded files, and each
// limit ends the edit with the budget's line, the archive as it was.
TEST(HostileMemory, AnEditOfSparseFilesIsRefusedByTheBudgetUnderEachLimit) {
    if (::access(TIME_PROGRAM, X_OK) != 0) GTEST_SKIP() << TIME_PROGRAM << " is not installed";
    testing::ScratchDir scratch;
    for (int i = 0; i < 16; ++i) {
        const fs::path file = scratch / "sparse" / ("f" + std::to_string(10 + i) + ".bin");
        write_file_from_string(file, "");
        fs::resize_file(file, 32 * MIB);
    }
    const MeasuredRun pack = run_measured("\"$0\" --pack-folder sparse --archive z.vurn", scratch.path(), 0);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    const Bytes archive = read_file_bytes(scratch / "z.vurn");
    ASSERT_LT(archive.size(), 1000000u);

    const std::string edit = "\"$0\" --delete-file z.vurn --path f10.bin";
    struct Case {
        const char* name;
        std::string command_line;
        std::uint64_t available;
        std::uint64_t peak_bound;  // 0: no bound measured
    };
    std::vector<Case> cases = {{"a budget of 112 MiB", edit, 128 * MIB, 128 * MIB + 16 * MIB}};
    if (MEASURES_PEAKS && ::access("/usr/bin/prlimit", X_OK) == 0)
        cases.push_back({"an address space of 384 MiB", under_prlimit("--as=402653184", edit), 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasuredRun run = run_measured(c.command_line, scratch.path(), c.available);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const std::string message = hostile::single_error_message(run.err);
        EXPECT_TRUE(message.starts_with(MSG_NOT_ENOUGH_MEMORY)) << message;
        if (MEASURES_PEAKS && c.peak_bound != 0) {
            EXPECT_LT(run.peak_kib * 1024, c.peak_bound) << run.peak_kib << " KiB";
        }
        EXPECT_EQ(read_file_bytes(scratch / "z.vurn"), archive);
        EXPECT_FALSE(fs::exists(update_temp_path(scratch / "z.vurn")));
    }
}

// Regression: a pack counted the bytes it read but not what it holds per file: 200,000 files of
// 80 bytes (16 MiB) peaked at 507-578 MiB with 256 MiB available, and under an address-space
// limit ended with std::bad_alloc. Every allocation now counts, so a pack of many small files
// that does not fit is refused with the pack's line and writes nothing, and the same pack with
// room completes.
// Forty thousand files of 80 bytes under `folder`, a thousand to a subfolder.
void write_many_small_files(const fs::path& folder) {
    for (int i = 0; i < 40000; ++i) {
        const std::string name = std::to_string(100000 + i);
        write_file_from_string(folder / name.substr(0, 3) / name, std::string(74, 'x') + name);
    }
}

TEST(HostileMemory, APackOfManySmallFilesCountsWhatItHoldsPerFile) {
    if (::access(TIME_PROGRAM, X_OK) != 0) GTEST_SKIP() << TIME_PROGRAM << " is not installed";
    testing::ScratchDir scratch;
    write_many_small_files(scratch / "many");
    constexpr std::uint64_t available = 48 * MIB;
    const std::string pack = "\"$0\" --pack-folder many --archive m.vurn";
    const MeasuredRun refused = run_measured(pack, scratch.path(), available);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(hostile::single_error_message(refused.err),
              not_enough_memory_text("packing this folder", memory_limit_for(available), available));
    if (MEASURES_PEAKS) {
        EXPECT_LT(refused.peak_kib * 1024, available + 16 * MIB) << refused.peak_kib << " KiB";
    }
    EXPECT_FALSE(fs::exists(scratch / "m.vurn"));

    const MeasuredRun roomy = run_measured(pack, scratch.path(), 1024 * MIB);
    EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
    // The budget is most of what is available: a run whose peak fits completes under a setting a
    // little above that peak.
    if (MEASURES_PEAKS) {
        fs::remove(scratch / "m.vurn");
        const std::uint64_t fits = roomy.peak_kib * 1024 + roomy.peak_kib * 1024 / 4;
        const MeasuredRun near = run_measured(pack, scratch.path(), fits);
        EXPECT_EQ(near.exit_code, 0) << near.err << " at " << fits << " bytes available";
    }
}

// Regression: a limit that read 0 turned the budget off (VURN_MEMORY_AVAILABLE=0 accepted any
// pack, and a data limit below what the program starts with ended in exit 5), a setting that is
// not a byte count was ignored without a word, and small figures printed as "0 MiB". Each now
// ends in the user's class with its own line.
TEST(HostileMemory, EachLimitSetsTheBudgetAndZeroIsNoRoom) {
    testing::ScratchDir scratch;
    static_cast<void>(hostile::pack_small_archive(scratch.path()));
    const std::string pack = "\"$0\" --pack-folder data --archive b.vurn";
    const std::string no_room = not_enough_memory_text("packing this folder", 0, 0);
    struct Case {
        const char* name;
        std::string command_line;
        const char* setting;  // VURN_MEMORY_AVAILABLE, or null
        int exit_code;
        std::string message;  // the error line, or "" for a success
    };
    std::vector<Case> cases = {
        {"a setting of 0", pack, "0", 1, no_room},
        {"a setting with a unit", pack, "256MiB", 0, ""},
        {"a negative setting", pack, "-1", 1, std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + "-1"},
        {"a setting in words", pack, "lots", 1, std::string(MSG_MEMORY_AVAILABLE_NOT_A_SIZE) + "lots"},
    };
    if (MEASURES_PEAKS && ::access("/usr/bin/prlimit", X_OK) == 0)
        cases.push_back({"a data limit below the start", under_prlimit("--data=8388608", pack), nullptr, 1, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(scratch / "b.vurn");
        std::vector<std::pair<std::string, std::string>> environment;
        if (c.setting != nullptr) environment.emplace_back("VURN_MEMORY_AVAILABLE", c.setting);
        const ProgramRun run = testing::run_process("/bin/sh", {"-c", c.command_line, VURN_NATIVE_PATH},
                                                    scratch.path(), "/dev/null", environment);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.exit_code == 0) continue;
        const std::string message = hostile::single_error_message(run.err);
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with(MSG_NOT_ENOUGH_MEMORY)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(message.find(" 0 MiB"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(scratch / "b.vurn"));
    }
}

// The room under a cgroup's memory limit sizes the budget as the other limits do: a pack of many
// small files in a cgroup of 48 MiB ends with the budget's line, not the kernel's killer.
TEST(HostileMemory, APackInASmallCgroupEndsWithTheBudgetsLine) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "the sanitizer's own reservations do not fit a small cgroup";
    const hostile::ChildMemoryCgroup cgroup(48 * MIB);
    if (cgroup.folder().empty()) GTEST_SKIP() << "no memory cgroup can be made below this process's own here";
    testing::ScratchDir scratch;
    write_many_small_files(scratch / "many");
    const std::string command = "echo $$ > '" + (cgroup.folder() / "cgroup.procs").string() +
                                "' && exec \"$0\" --pack-folder many --archive m.vurn";
    const ProgramRun run = testing::run_process("/bin/sh", {"-c", command, VURN_NATIVE_PATH}, scratch.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::string message = hostile::single_error_message(run.err);
    EXPECT_TRUE(message.starts_with(std::string(MSG_NOT_ENOUGH_MEMORY) + "packing this folder")) << message;
    EXPECT_FALSE(fs::exists(scratch / "m.vurn"));
}

}  // namespace
}  // namespace vurn::hostile_memory
