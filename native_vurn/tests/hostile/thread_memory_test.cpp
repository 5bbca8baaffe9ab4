// What a run's threads cost is inside its budget: for every thread count (VURN_THREADS stands in
// for a host with that many cores) an extract, a verify and a pack end with their result or the
// budget's line, never the kernel's killer, in memory cgroups of 32 to 256 MiB; without a cgroup
// their peak stays within the budget plus a constant that does not grow with the threads; and
// under a tight address-space limit the refusal names two sizes. Every result that is given is
// the same bytes whatever the thread count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.hpp"
#include "hostile_support.hpp"
#include "platform/file_io.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn::thread_memory {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr const char* TIME_PROGRAM = "/usr/bin/time";
const std::vector<int> THREAD_COUNTS = {1, 8, 64, 128, 256};

// A sanitizer build keeps freed memory in quarantine and reserves far more address space than
// these limits: neither its peaks nor its fit in a small group say anything.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_PEAKS = false;
#else
constexpr bool MEASURES_PEAKS = true;
#endif

// Files of 64 KiB to 448 KiB of words and numbers: 128 streams of their own under the generic
// profile, so every worker has one to decode and keeps a buffer for it.
void write_word_files(const fs::path& folder, std::size_t count) {
    std::uint64_t state = 61;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<std::string> words;
    for (int w = 0; w < 2000; ++w) {
        std::string word;
        for (std::uint64_t n = 2 + next() % 8; n > 0; --n) word.push_back(static_cast<char>('a' + next() % 26));
        words.push_back(word);
    }
    for (std::size_t f = 0; f < count; ++f) {
        const std::size_t size = (64 << 10) + next() % (384 << 10);
        std::string text;
        while (text.size() < size) {
            text += words[next() % words.size()];
            text += next() % 10 == 0 ? " " + std::to_string(next() % 100000) + "\n" : " ";
        }
        text.resize(size);
        const std::string number = std::to_string(1000 + f).substr(1);
        write_file_from_string(folder / ("g" + number + ".txt"), text);
    }
}

// The archive every run reads, its source, and what a run on one thread gives.
// The fixture's folder lies beside the program in the build folder, on a disk: a test run's
// temporary folder may be in memory (tmpfs), where every byte a run in a small cgroup writes or
// maps is charged to that cgroup as memory no budget of the program's can see or give back.
class DiskScratch {
public:
    DiskScratch()
        : path_(fs::path(VURN_NATIVE_PATH).parent_path() / ("thread_memory_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~DiskScratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    DiskScratch(const DiskScratch&) = delete;
    DiskScratch& operator=(const DiskScratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct Fixture {
    DiskScratch scratch;
    std::uint64_t archive_bytes = 0;
    std::string verify_report;
};

const Fixture& fixture() {
    static const std::unique_ptr<Fixture> made = [] {
        auto f = std::make_unique<Fixture>();
        write_word_files(f->scratch / "data", 128);
        const ProgramRun pack = testing::run_process(
            VURN_NATIVE_PATH, {"--pack-folder", "data", "--archive", "a.vurn", "--profile", "generic"},
            f->scratch.path(), "/dev/null", {{"VURN_THREADS", "1"}});
        EXPECT_EQ(pack.exit_code, 0) << pack.err;
        f->archive_bytes = fs::file_size(f->scratch / "a.vurn");
        const ProgramRun verify = testing::run_process(VURN_NATIVE_PATH, {"--verify", "a.vurn", "--verify=full"},
                                                       f->scratch.path(), "/dev/null", {{"VURN_THREADS", "1"}});
        EXPECT_EQ(verify.exit_code, 0) << verify.err;
        f->verify_report = verify.out;
        return f;
    }();
    return *made;
}

// One run of the table: its command line (from the fixture's folder, "$0" the program) and,
// once it has ended, what it left.
struct TableRun {
    TableRun(std::string l, std::string c, std::string o)
        : label(std::move(l)), command(std::move(c)), output(std::move(o)) {}
    std::string label;
    std::string command;  // the shell words after the program
    std::string output;   // what an exit 0 leaves: a folder or an archive (empty: the report)
    int exit_code = -1;
    std::string out;
    std::string err;
    std::uint64_t peak_kib = 0;
};

std::vector<TableRun> runs_for(int threads, const std::string& tag) {
    const std::string id = tag + "-" + std::to_string(threads);
    return {
        {"extract, " + std::to_string(threads) + " threads", "--extract a.vurn --output out" + id, "out" + id},
        {"verify, " + std::to_string(threads) + " threads", "--verify a.vurn --verify=full", ""},
        {"pack, " + std::to_string(threads) + " threads", "--pack-folder data --archive p" + id + ".vurn --profile generic",
         "p" + id + ".vurn"},
    };
}

// Starts every run at once, each under `wrap` (its shell command line, to a shell command
// line), with its own thread count; waits for all and reads what each left.
void run_all(std::vector<TableRun>& runs, const std::vector<int>& threads,
             const std::function<std::string(std::size_t, const std::string&)>& wrap) {
    const fs::path& folder = fixture().scratch.path();
    // Each run's command line is an argument of the shell that starts them all ("$0" in it is
    // the program), so no quoting of one line goes into another.
    std::string script;
    std::vector<std::string> arguments = {"-c", "", VURN_NATIVE_PATH};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string base = "r" + std::to_string(i);
        script += "(/bin/sh -c \"${" + std::to_string(i + 1) + "}\" \"$0\" > " + base + ".out 2> " + base +
                  ".err; echo $? > " + base + ".rc) &\n";
        arguments.push_back(wrap(i, "env VURN_THREADS=" + std::to_string(threads[i]) + " \"$0\" " + runs[i].command));
    }
    script += "wait\n";
    arguments[1] = script;
    const ProgramRun all = testing::run_process("/bin/sh", arguments, folder);
    ASSERT_EQ(all.exit_code, 0) << all.err;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string base = (folder / ("r" + std::to_string(i))).string();
        runs[i].exit_code = std::stoi(hostile::text_of_file(base + ".rc"));
        runs[i].out = hostile::text_of_file(base + ".out");
        runs[i].err = hostile::text_of_file(base + ".err");
        const fs::path peak = base + ".peak";
        if (fs::exists(peak)) {
            const std::string report = hostile::text_of_file(peak);
            const std::size_t last = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
            runs[i].peak_kib = std::stoull(report.substr(last == std::string::npos ? 0 : last + 1));
        }
        for (const char* end : {".rc", ".out", ".err", ".peak"}) fs::remove(base + end);
    }
}

// Exit 0 with the bytes a run on one thread gives, or exit 1 with the budget's line; never a
// signal. Takes away what the run left.
void expect_result_or_refusal(const TableRun& run, const std::string& where) {
    const Fixture& f = fixture();
    const fs::path output = f.scratch / run.output;
    if (run.exit_code == 0) {
        if (run.output.empty()) {
            EXPECT_EQ(run.out, f.verify_report) << where;
        } else if (run.output.ends_with(".vurn")) {
            EXPECT_EQ(read_file_bytes(output), read_file_bytes(f.scratch / "a.vurn")) << where;
        } else {
            const std::set<std::string> names = hostile::tree_of(f.scratch / "data");
            EXPECT_EQ(hostile::tree_of(output), names) << where;
            for (const std::string& name : names)
                EXPECT_EQ(read_file_bytes(output / name), read_file_bytes(f.scratch / "data" / name)) << where << name;
        }
    } else {
        EXPECT_EQ(run.exit_code, 1) << where << " ended by a signal or another failure: " << run.err;
        const std::string message = hostile::single_error_message(run.err);
        EXPECT_TRUE(message.starts_with(MSG_NOT_ENOUGH_MEMORY)) << where << ": " << message;
    }
    if (!run.output.empty()) fs::remove_all(output);
}

// Regression: in a cgroup of 128 MiB, an extract and a full verify with 128 threads were killed
// by the kernel every time (so at 256 threads, and at 64 threads in 32 to 64 MiB): what each
// thread cost (its stack, its allocator arena, the blocks it kept) lay outside the budget. Each
// run now starts no more threads than its budget holds.
// Regression: in a cgroup of 32 MiB the files a restore wrote stood in the page cache, charged to
// the group and dirty until written back, and under load the kernel ended even one-thread runs
// (its reclaim of a group cannot write them out). The writes now go to disk in pieces and leave
// the cache, within an allowance the budget counts.
// Regression: under a budget of 64 MiB a pack with 64 threads or more refused where one thread
// fitted: the walk's threads stayed charged, and each kept zlib's work areas. A pack now runs on
// no more threads than the budget holds beside the folder, and writes the same bytes.
TEST(ThreadMemory, EveryThreadCountInEveryCgroupEndsWithItsResultOrTheBudgetsLine) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "the sanitizer's own reservations do not fit a small cgroup";
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a memory cgroup here";
    if (hostile::ChildMemoryCgroup(32 * MIB, "-probe").folder().empty())
        GTEST_SKIP() << "no memory cgroup can be made below this process's own here; the reading of cgroup limits "
                        "is still tested on a tree of files by the platform suite";
    for (const std::uint64_t limit : {32 * MIB, 64 * MIB, 128 * MIB, 256 * MIB}) {
        // One group of runs for each limit, all at once, each in a group of its own.
        std::vector<TableRun> runs;
        std::vector<int> threads;
        for (const int count : THREAD_COUNTS) {
            for (TableRun& run : runs_for(count, "c" + std::to_string(limit / MIB))) {
                runs.push_back(std::move(run));
                threads.push_back(count);
            }
        }
        std::vector<std::unique_ptr<hostile::ChildMemoryCgroup>> groups;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            groups.push_back(std::make_unique<hostile::ChildMemoryCgroup>(limit, "-" + std::to_string(i)));
            ASSERT_FALSE(groups.back()->folder().empty());
        }
        run_all(runs, threads, [&](std::size_t i, const std::string& line) { return groups[i]->enter(line); });
        std::cout << "cgroup of " << limit / MIB << " MiB:";
        for (const TableRun& run : runs) std::cout << " " << run.label << " exit " << run.exit_code << ";";
        std::cout << "\n";
        for (const TableRun& run : runs) {
            const std::string where = run.label + " in a cgroup of " + std::to_string(limit / MIB) + " MiB";
            expect_result_or_refusal(run, where);
            // Where a pack fits on one thread it fits on any number.
            if (run.output.ends_with(".vurn") && runs[2].exit_code == 0) {
                EXPECT_EQ(run.exit_code, 0) << where << ": " << run.err;
            }
            // From 128 MiB the budget holds a restore of this archive at any thread count.
            if (limit >= 128 * MIB && !run.output.ends_with(".vurn")) {
                EXPECT_EQ(run.exit_code, 0) << where << ": " << run.err;
            }
        }
    }
}

// Regression: without a cgroup, the peak of an extract under a budget of 64 MiB grew with the
// threads (archive included: 60 MiB with 1 thread, 73 with 8, 113 with 64). The peak is now the
// budget, the mapped archive (left out of the budget by design) and a constant, whatever the count.
TEST(ThreadMemory, ThePeakStaysWithinTheBudgetWhateverTheThreadCount) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "a sanitizer build's peaks say nothing";
    if (::access(TIME_PROGRAM, X_OK) != 0) GTEST_SKIP() << TIME_PROGRAM << " is not installed";
    constexpr std::uint64_t BUDGET = 64 * MIB;
    // The program's own pages, the thread library's and malloc's that no count sees, and the
    // page-table and kernel records of the mapping: the same for one thread or 256.
    constexpr std::uint64_t CONSTANT = 16 * MIB;
    const std::uint64_t archive = fixture().archive_bytes;
    std::vector<TableRun> runs;
    std::vector<int> threads;
    for (const int count : THREAD_COUNTS) {
        for (TableRun& run : runs_for(count, "p")) {
            runs.push_back(std::move(run));
            threads.push_back(count);
        }
    }
    run_all(runs, threads, [&](std::size_t i, const std::string& line) {
        return std::string(TIME_PROGRAM) + " -f %M -o r" + std::to_string(i) + ".peak env VURN_MEMORY_AVAILABLE=" +
               std::to_string(BUDGET) + " " + line.substr(4);
    });
    std::cout << "peak resident KiB under a budget of 64 MiB (archive " << archive / 1024 << " KiB):\n";
    for (const TableRun& run : runs) {
        std::cout << "  " << run.label << ": " << run.peak_kib << " KiB, exit " << run.exit_code << "\n";
        expect_result_or_refusal(run, run.label);
        // A pack holds the folder and its encoding at once, near this budget, and fits it at
        // one thread, so at every count; a restore holds far less than it.
        EXPECT_EQ(run.exit_code, 0) << run.label << ": " << run.err;
        EXPECT_LE(run.peak_kib * 1024, BUDGET + archive + CONSTANT) << run.label;
    }
}

// Regression: under an address-space limit of 16 to 72 MiB, an extract of a 1 MB archive said
// "requires more than 0 bytes of the 0 bytes available": every thread's 8 MiB stack was taken
// from the room before the budget was sized. The threads now reserve small stacks, each charged
// as it starts; the run restores, or its refusal names what it had, two sizes in one unit.
TEST(ThreadMemory, UnderATightAddressSpaceTheRefusalNamesTwoSizes) {
    if (!MEASURES_PEAKS) GTEST_SKIP() << "a sanitizer build reserves more address space than the limit";
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    testing::ScratchDir scratch;
    write_word_files(scratch / "data", 4);
    ASSERT_EQ(hostile::run_program({"--pack-folder", "data", "--archive", "a.vurn", "--profile", "generic"},
                                   scratch.path())
                  .exit_code,
              0);
    const std::regex refusal("requires more than ([0-9]+) (MiB|KiB|bytes?) of the ([0-9]+) (MiB|KiB|bytes?) available");
    bool restored = false;
    for (std::uint64_t limit = 16 * MIB; limit <= 72 * MIB; limit += 8 * MIB) {
        for (const int threads : {8, 64}) {
            const std::string where = std::to_string(limit / MIB) + " MiB, " + std::to_string(threads) + " threads";
            const ProgramRun run = testing::run_process(
                "/usr/bin/prlimit", {"--as=" + std::to_string(limit), VURN_NATIVE_PATH, "--extract", "a.vurn", "--output", "out"},
                scratch.path(), "/dev/null", {{"VURN_THREADS", std::to_string(threads)}});
            if (run.exit_code == 0) {
                restored = true;
                EXPECT_EQ(hostile::tree_of(scratch / "out"), hostile::tree_of(scratch / "data")) << where;
            } else {
                EXPECT_EQ(run.exit_code, 1) << where << ": " << run.err;
                const std::string message = hostile::single_error_message(run.err);
                EXPECT_TRUE(message.starts_with(MSG_NOT_ENOUGH_MEMORY)) << where << ": " << message;
                std::smatch figures;
                ASSERT_TRUE(std::regex_search(message, figures, refusal)) << where << ": " << message;
                EXPECT_NE(figures[1].str(), "0") << where << ": " << message;
                EXPECT_NE(figures[3].str(), "0") << where << ": " << message;
                EXPECT_EQ(figures[2].str(), figures[4].str()) << where << ": " << message;
            }
            fs::remove_all(scratch / "out");
        }
    }
    EXPECT_TRUE(restored) << "no limit up to 72 MiB let the extract of a 1 MB archive run";
}

}  // namespace
}  // namespace vurn::thread_memory
