// Outside archivers: every baseline with its tools present (restoring a dataset whose file names
// hold quotes, "$(...)" and spaces into an output folder named like a shell attack) and absent
// (PATH narrowed); fake tools that exit 0 without an archive, hang, or restore a wrong tree; the
// reference decoder run; the two quoting texts; and the size and delta cells of a baseline.
#include "harness/baselines.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "format/sha256.hpp"
#include "harness/timing_gate.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "platform/process_runner.hpp"
#include "../test_support.hpp"
#include "untimed_work_in_flight.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::bytes_of;

// Quotes, spaces and a command substitution in one file name. If a shell ever expanded the name
// instead of passing it on, touch would create a file called PWNED, and that is what the tests
// search for afterwards.
constexpr const char* HOSTILE_NAME = "it's \"q\" $(touch PWNED) x.txt";
// Adds a semicolon, which would end a command if left unquoted. The slash makes this two levels,
// the folder "o" and the oddly named folder inside it, and the path stays relative unless a test
// joins it to its scratch folder.
constexpr const char* HOSTILE_OUTPUT = "o/it's \"q\" $(touch PWNED);x";

// A small dataset with a hostile file name; returns its digest.
std::string make_dataset(const fs::path& root) {
    write_file_from_string(root / "plain.txt", "plain text\n");
    write_file_from_string(root / HOSTILE_NAME, "hostile name, plain content\n");
    // Nested two folders deep, so a restore has to recreate folders as well as files.
    // WrongRestoredTreeIsNotDecodedOk also writes into "sub" and rewrites plain.txt, so both names
    // have to stay.
    write_binary_file(root / "sub/deep/noise.bin", testing::xorshift_bytes(50000));
    // The digest is taken from the files as read back from disk, the same way the tests later
    // digest a restored tree, so the two values can be compared directly.
    return compute_dataset_sha256(read_dataset(root));
}

// A folder of links to the named real tools, for a PATH that holds nothing else.
fs::path tool_folder(const fs::path& folder, std::initializer_list<const char*> tools) {
    // The tools are looked up through the PATH in force at the time of the call, so this has to
    // run before a test narrows PATH to the returned folder.
    fs::create_directories(folder);
    for (const char* tool : tools) {
        const std::optional<std::string> real = find_in_path(tool);
        // ADD_FAILURE records the problem and lets the loop go on to the next tool. A fatal ASSERT
        // cannot be used here, because it returns without a value and this function returns a
        // path.
        if (!real) ADD_FAILURE() << "tool missing from this machine: " << tool;
        else fs::create_symlink(*real, folder / tool);
    }
    return folder;
}

void write_script(const fs::path& path, const std::string& body) {
    write_file_from_string(path, "#!/bin/sh\n" + body + "\n");
    // Replaces the mode with read, write and execute for the owner. Without the execute bit the
    // script could not be started as a tool.
    fs::permissions(path, fs::perms::owner_all);
}

bool any_file_named(const fs::path& root, const std::string& name) {
    // Visits folders as well as files at every depth and compares the whole last path component,
    // so "PWNED" does not match HOSTILE_NAME, which merely contains that word. Links to folders
    // are not followed, which is the iterator's default.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == name) return true;
    return false;
}

using BaselineCall = std::function<BaselineResult(const CorpusEntry&, const fs::path&, const std::string&)>;

// One baseline together with what a successful run of it must report. The archive is expected at
// output / work_folder / corpus id / archive.
struct BaselineCase {
    const char* name;
    BaselineCall call;
    const char* result_name;
    const char* work_folder;
    const char* archive;
    // The notes expected once packing succeeds. They describe the pack alone: a restore that fails
    // afterwards leaves them as they are and shows in decoded_ok.
    const char* packed_notes;
};

const std::vector<BaselineCase>& baseline_cases() {
    // Built once, on the first call. The lambdas bring functions with different parameters to one
    // signature and leave the time limit at its default. The gzip baseline takes its work folder's
    // name as an argument, which is why its row names a different folder from the others.
    static const std::vector<BaselineCase> cases = {
        {"zip", [](auto& c, auto& o, auto& d) { return run_zip_deflate_baseline(c, o, d); }, "ZIP_deflate",
         "p7a_baselines", "baseline_zip_deflate.zip", "powershell_compress_archive_deflate"},
        {"tar gzip", [](auto& c, auto& o, auto& d) { return run_tar_gzip_baseline(c, o, d, "p7b_real_baselines"); },
         "tar_gzip", "p7b_real_baselines", "baseline.tar.gz", "tar_gzip_solid_stream_reference"},
        {"tar zstd", [](auto& c, auto& o, auto& d) { return run_tar_compressor_baseline(c, o, d, "zstd"); },
         "tar_zstd", "p7a_baselines", "baseline.tar.zst", "external_tar_zstd"},
        {"tar brotli", [](auto& c, auto& o, auto& d) { return run_tar_compressor_baseline(c, o, d, "brotli"); },
         "tar_brotli", "p7a_baselines", "baseline.tar.br", "external_tar_brotli"},
        {"7z", [](auto& c, auto& o, auto& d) { return run_7z_baseline(c, o, d); }, "7z", "p7a_baselines",
         "baseline.7z", "external_7z"},
    };
    return cases;
}

TEST(Baselines, EachToolRestoresHostileNamesByteForByteAndRunsNothing) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    // The dataset "data" and the output folder are both relative, so they resolve inside the
    // scratch folder only while this object has it as the current folder.
    testing::CurrentFolder here(scratch.path());
    const CorpusEntry corpus{"set_1", "label", "data"};
    const fs::path output(HOSTILE_OUTPUT);  // relative, as the command line passes it
    for (int round = 0; round < 2; ++round) {  // the second run replaces what the first left
        for (const BaselineCase& c : baseline_cases()) {
            const BaselineResult r = c.call(corpus, output, digest);
            const fs::path archive = output / c.work_folder / "set_1" / c.archive;
            EXPECT_EQ(r.name, c.result_name) << c.name;
            EXPECT_TRUE(r.available) << c.name;
            EXPECT_TRUE(r.decoded_ok) << c.name;
            EXPECT_EQ(r.notes, c.packed_notes) << c.name;
            EXPECT_EQ(r.archive_path, archive) << c.name;
            // Fatal, because fs::file_size on the next line throws when the file does not exist,
            // which would end the test before the remaining baselines were checked.
            ASSERT_TRUE(fs::exists(archive)) << c.name;
            EXPECT_EQ(r.archive_bytes, fs::file_size(archive)) << c.name;
            EXPECT_GT(r.pack_ms, 0.0) << c.name;
            EXPECT_GT(r.decode_ms, 0.0) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(scratch / "data/baseline.7z")) << "the 7z archive stays in its work folder";
    EXPECT_EQ(compute_dataset_sha256(read_dataset(scratch / "data")), digest) << "the dataset is untouched";
    // Searches the whole scratch folder, not just the output, because a command run by accident
    // would create its file in whatever folder the tool was working in.
    EXPECT_FALSE(any_file_named(scratch.path(), "PWNED"));
}

// A relative output folder with a colon before its first "/" once read to tar as host:file: every
// tar baseline packed nothing and reported zero bytes while its study passed.
TEST(Baselines, RelativeOutputFolderWithAColonStaysALocalFolder) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    testing::CurrentFolder here(scratch.path());
    const CorpusEntry corpus{"set_1", "label", "data"};
    // There is no slash before the colon, which is the form tar reads as host "q" and file "z"
    // when it is given as an archive name.
    const fs::path output("q:z");
    for (const BaselineCase& c : baseline_cases()) {
        const BaselineResult r = c.call(corpus, output, digest);
        EXPECT_EQ(r.notes, c.packed_notes) << c.name;
        EXPECT_GT(r.archive_bytes, 0u) << c.name;
        EXPECT_TRUE(fs::exists(output / c.work_folder / "set_1" / c.archive)) << c.name;
        EXPECT_TRUE(r.decoded_ok) << c.name;
    }
}

// The outside tools' pack and restore times once included the study's other packs running beside
// them: a baseline now waits for the untimed work in flight before its timed steps.
TEST(Baselines, TimedToolRunsWaitForUntimedWorkInFlight) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};
    // Counts as untimed work from here until release(), so the baseline started below finds the
    // timing gate occupied when it reaches its first timed step.
    testing::UntimedWorkInFlight untimed_work;

    // Atomic because the loop below polls it while the baseline's thread sets it. The plain result
    // needs no such protection, as it is read only after join().
    std::atomic<bool> done{false};
    BaselineResult result;
    std::jthread baseline([&] {
        result = run_tar_gzip_baseline(corpus, scratch / "out", digest, "p7b_real_baselines");
        done = true;
    });
    while (timing_gate_state().spans_waiting == 0 && !done) std::this_thread::yield();
    // The loop above ends either because a timed span is waiting or because the baseline has
    // finished. Finishing while the untimed work was still held means that it did not wait.
    EXPECT_FALSE(done) << "the tool's timed pack ran beside untimed work";
    // Has to come before join(): the baseline waits for this work to end, so joining first would
    // block forever.
    untimed_work.release();
    baseline.join();
    EXPECT_TRUE(result.decoded_ok);
}

TEST(Baselines, MissingToolsAreOutcomesAndCreateNothing) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};
    const fs::path output = scratch / "out";
    fs::create_directories(scratch / "empty_bin");
    {
        // Confined to this block, so that PATH is back to normal when tool_folder looks up the
        // real zstd further down.
        testing::PathSetting path((scratch / "empty_bin").string());
        const struct {
            const char* name;
            std::function<BaselineResult()> call;
            const char* result_name;
            const char* notes;
        } cases[] = {
            {"tar gzip", [&] { return run_tar_gzip_baseline(corpus, output, digest, "b"); }, "tar_gzip",
             "tar_not_available"},
            {"zstd", [&] { return run_tar_compressor_baseline(corpus, output, digest, "zstd"); }, "tar_zstd",
             "zstd_or_tar_not_available"},
            {"brotli", [&] { return run_tar_compressor_baseline(corpus, output, digest, "brotli"); },
             "tar_brotli", "brotli_or_tar_not_available"},
            {"7z", [&] { return run_7z_baseline(corpus, output, digest); }, "7z", "7z_not_available"},
        };
        // An unavailable baseline has to leave every measured value at zero or empty, so a report
        // cannot take it for a tool that ran and produced a tiny archive.
        for (const auto& c : cases) {
            const BaselineResult r = c.call();
            EXPECT_EQ(r.name, c.result_name) << c.name;
            EXPECT_FALSE(r.available) << c.name;
            EXPECT_EQ(r.notes, c.notes) << c.name;
            EXPECT_TRUE(r.archive_path.empty()) << c.name;
            EXPECT_EQ(r.archive_bytes, 0u) << c.name;
            EXPECT_EQ(r.pack_ms, 0.0) << c.name;
            EXPECT_FALSE(r.decoded_ok) << c.name;
        }
        // Checked before the zip call below, because that baseline does not stop at a missing tool
        // but goes on to attempt its pack.
        EXPECT_FALSE(fs::exists(output)) << "no folder for a baseline whose tools are missing";

        // ZIP is always available: without zip its pack fails.
        const BaselineResult zip = run_zip_deflate_baseline(corpus, output, digest);
        EXPECT_TRUE(zip.available);
        EXPECT_EQ(zip.notes, "zip_pack_failed");
        EXPECT_TRUE(zip.archive_path.empty());
        EXPECT_FALSE(zip.decoded_ok);
    }
    // The compressor alone is not enough: tar is looked for next.
    testing::PathSetting path(tool_folder(scratch / "zstd_only", {"zstd"}).string());
    const BaselineResult r = run_tar_compressor_baseline(corpus, output, digest, "zstd");
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.notes, "zstd_or_tar_not_available");
}

TEST(Baselines, FakeToolsThatFailHangOrWriteNothing) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};
    const fs::path output = scratch / "out";
    // tar starts gzip by name for its -z option, so gzip has to be on the narrowed PATH even
    // though no case replaces it.
    const fs::path bin = tool_folder(scratch / "bin", {"gzip"});
    // Each script holds the real tool's full path, looked up before PATH is narrowed. Using exec
    // makes the tool take over the shell's process, so its exit code is passed on unchanged.
    for (const char* real : {"tar", "zip", "unzip", "zstd", "7z"})
        write_script(bin / real, "exec " + *find_in_path(real) + " \"$@\"");
    testing::PathSetting path(bin.string());
    // Short enough that the hanging cases end quickly, yet it also bounds the real tools that run
    // in the same cases.
    const auto limit = std::chrono::seconds(1);

    const struct {
        const char* name;
        const char* tool;
        // The body of the fake tool. The two hanging scripts differ: with exec the sleep replaces
        // the shell, without it the shell runs sleep as a command of its own. Both name /bin/sleep
        // in full because the narrowed PATH has no sleep.
        const char* script;
        std::function<BaselineResult()> call;
        const char* notes;
        // Whether pack_ms is above zero. A failed pack still counts as timed, as with zip or 7z,
        // but the tar step that prepares the compressor's input comes before the timed part, so
        // its failure leaves zero.
        bool pack_timed;
        // Whether the result still names an archive and its size. Only the unzip cases do: there
        // the pack succeeded and just the restore failed.
        bool archive_kept;
    } cases[] = {
        {"zip exits 0 without an archive", "zip", "exit 0",
         [&] { return run_zip_deflate_baseline(corpus, output, digest, limit); }, "zip_pack_failed", true, false},
        {"zstd exits 0 without an archive", "zstd", "exit 0",
         [&] { return run_tar_compressor_baseline(corpus, output, digest, "zstd", limit); }, "zstd_pack_failed",
         true, false},
        {"tar step fails", "tar", "exit 2",
         [&] { return run_tar_compressor_baseline(corpus, output, digest, "zstd", limit); }, "tar_pack_failed",
         false, false},
        {"7z hangs past the limit", "7z", "exec /bin/sleep 30",
         [&] { return run_7z_baseline(corpus, output, digest, limit); }, "7z_pack_failed", true, false},
        {"unzip fails", "unzip", "exit 9",
         [&] { return run_zip_deflate_baseline(corpus, output, digest, limit); },
         "powershell_compress_archive_deflate", true, true},
        {"unzip hangs past the limit", "unzip", "/bin/sleep 30",
         [&] { return run_zip_deflate_baseline(corpus, output, digest, limit); },
         "powershell_compress_archive_deflate", true, true},
    };
    for (const auto& c : cases) {
        const fs::path fake = bin / c.tool;
        const fs::path saved = scratch / "saved_tool";
        // The working tool is set aside under another name and put back after the call, so each
        // case starts with one fake tool only. The checks made in between are non-fatal, so a
        // failed one cannot skip the putting back.
        fs::rename(fake, saved);
        write_script(fake, c.script);
        const auto start = std::chrono::steady_clock::now();
        const BaselineResult r = c.call();
        // Fifteen seconds lies between the one-second limit and the 30-second sleep, so this fails
        // if the limit is ignored but leaves room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
        fs::remove(fake);
        fs::rename(saved, fake);

        EXPECT_TRUE(r.available) << c.name;
        EXPECT_EQ(r.notes, c.notes) << c.name;
        EXPECT_FALSE(r.decoded_ok) << c.name;
        EXPECT_EQ(r.pack_ms > 0.0, c.pack_timed) << c.name;
        EXPECT_EQ(!r.archive_path.empty(), c.archive_kept) << c.name;
        EXPECT_EQ(r.archive_bytes > 0, c.archive_kept) << c.name;
    }
}

TEST(Baselines, WrongRestoredTreeIsNotDecodedOk) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const CorpusEntry corpus{"set_1", "label", scratch / "data"};
    const fs::path bin = tool_folder(scratch / "bin", {"gzip"});
    // Resolved before PATH is narrowed. Afterwards the name "tar" leads to the wrapper, which
    // would otherwise start itself.
    const std::string real_tar = *find_in_path("tar");
    testing::PathSetting path(bin.string());
    // The restore runs "tar -xzf <archive> -C <restore>"; the wrapper then spoils the tree.
    const struct {
        const char* name;
        // Shell code run after a successful restore. The changed-byte case writes "plain text!",
        // 11 bytes like the original "plain text" with its newline, so comparing sizes would not
        // notice it. The extra empty file adds no content at all, only a name.
        const char* spoil;
        bool decoded_ok;
    } cases[] = {
        {"untouched", ":", true},
        {"an extra file", "echo extra > \"$4/extra.txt\"", false},
        {"a missing file", "rm \"$4/plain.txt\"", false},
        {"a changed byte", "printf 'plain text!' > \"$4/plain.txt\"", false},
        {"an extra empty file", ": > \"$4/sub/empty\"", false},
    };
    for (const auto& c : cases) {
        // In the restore call $1 is -xzf, $2 the archive, $3 -C and $4 the restore folder. The
        // pack call has a different first argument and passes through unspoilt, and a failure of
        // tar itself ends the wrapper with tar's own exit code.
        write_script(bin / "tar", real_tar + " \"$@\" || exit $?\nif [ \"$1\" = -xzf ]; then " + c.spoil + "; fi");
        const BaselineResult r = run_tar_gzip_baseline(corpus, scratch / "out", digest, "b");
        EXPECT_EQ(r.decoded_ok, c.decoded_ok) << c.name;
        // Packing went well in every case, so the notes and the archive size stay those of a
        // success and decoded_ok alone reports the wrong tree.
        EXPECT_EQ(r.notes, "tar_gzip_solid_stream_reference") << c.name;
        EXPECT_GT(r.archive_bytes, 0u) << c.name;
    }
}

TEST(Baselines, ReferenceDecoderRun) {
    ScratchDir scratch;
    testing::CurrentFolder here(scratch.path());
    // Any well-formed digest will do, since the scripts just print text and restore nothing. This
    // test covers how the exit code and the printed line are judged.
    const std::string digest = sha256_hex_string("dataset");
    const fs::path script(REFERENCE_DECODER_SCRIPT);
    const fs::path archive = fs::path(HOSTILE_OUTPUT) / "a b.vurn";
    const fs::path decode = fs::path(HOSTILE_OUTPUT) / "decoded";
    const fs::path log = fs::path(HOSTILE_OUTPUT) / "logs/decode.log";
    const struct {
        const char* name;
        // In the first case sys.argv[5] is 'decoded', counting the script's own name as argument
        // 0. A failed assert makes Python exit with 1, so a wrong argument list or a leftover
        // decode folder turns the expected true into false.
        std::string body;  // Python after "import sys, os"
        bool expected;
        // Rows that give no limit get the normal one. The hanging row sets two seconds against a
        // sleep of 60, and would print the right digest if it were allowed to finish.
        std::chrono::milliseconds limit = OUTSIDE_TOOL_TIME_LIMIT;
    } cases[] = {
        {"digest printed, exit 0",
         // Names inside the decoder's own folder only, and the decode folder was removed first.
         "assert sys.argv[1:] == ['--decode', '--archive', 'archive.vurn', '--decode-output-dir', 'decoded']\n"
             "assert not os.path.exists(sys.argv[5])\nprint('decoded_sha256=" + digest + "')",
         true},
        {"digest printed, exit 1", "print('decoded_sha256=" + digest + "'); sys.exit(1)", false},
        {"exit 0 with another digest", "print('decoded_sha256=" + sha256_hex_string("other") + "')", false},
        {"exit 0 with the bare digest only", "print('" + digest + "')", false},
        {"hangs past the limit", "import time; time.sleep(60); print('decoded_sha256=" + digest + "')", false,
         std::chrono::seconds(2)},
    };
    for (const auto& c : cases) {
        write_file_from_string(script, "import sys, os\n" + c.body + "\n");
        // Written again for each case so that there is always an old decode folder to clear away.
        // Without it the first script's check that the folder is gone would prove nothing.
        write_file_from_string(decode / "stale.txt", "left by an earlier run");
        EXPECT_EQ(run_python_reference_decode(archive, decode, log, digest, c.limit), c.expected)
            << c.name;
    }
    fs::remove(script);
    EXPECT_FALSE(run_python_reference_decode(archive, decode, log, digest)) << "script missing";
    EXPECT_FALSE(any_file_named(scratch.path(), "PWNED"));
}

TEST(Baselines, ReferenceDecoderRestoresTheProgramsArchive) {
    ScratchDir scratch;
    const std::string digest = make_dataset(scratch / "data");
    const fs::path archive = scratch / HOSTILE_OUTPUT / "greedy.vurn";
    const GreedyPackResult packed = pack_greedy_event_local(scratch / "data", archive, "original", false);
    // Fatal, because the decoder is judged against this digest: if the packer's own round trip did
    // not give it, a later failure would say nothing about the decoder.
    ASSERT_EQ(packed.decoded_sha256, digest);
    // The script path is relative to the repository top.
    testing::CurrentFolder top(fs::path(VURN_SOURCE_DIR).parent_path());
    const fs::path decode = scratch / HOSTILE_OUTPUT / "python_decoded";
    const fs::path log = scratch / HOSTILE_OUTPUT / "python_decode.log";
    ASSERT_TRUE(run_python_reference_decode(archive, decode, log, digest)) << testing::read_text(log);
    // Digests the restored files again, so the result does not rest on the line the decoder
    // printed about itself.
    EXPECT_EQ(compute_dataset_sha256(read_dataset(decode)), digest);

    Bytes damaged = read_file_bytes(archive);
    // Flipping one bit always changes the byte and keeps the file's length, so the damage cannot
    // be noticed from the size.
    damaged[damaged.size() / 2] ^= 0x01;
    write_binary_file(archive, damaged);
    EXPECT_FALSE(run_python_reference_decode(archive, decode, log, digest));
    // The successful run above wrote the digest to this same log, so the check also requires the
    // second run to start the log afresh instead of adding to it.
    EXPECT_FALSE(file_contains_text(log, digest)) << "no digest printed for a damaged archive";
    EXPECT_FALSE(any_file_named(scratch.path(), "PWNED"));
}

TEST(Baselines, QuotingTexts) {
    // The cmd text wraps the path in double quotes and puts a backslash before each inner double
    // quote. The PowerShell text uses single quotes and doubles each inner one, so it's becomes
    // 'it''s'. An empty path still gives a pair of quotes, so the argument does not vanish from
    // the command.
    const struct {
        const char* path;
        const char* cmd;
        const char* powershell;
    } cases[] = {
        {"plain/a.txt", "\"plain/a.txt\"", "'plain/a.txt'"},
        {"it's", "\"it's\"", "'it''s'"},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "'say \"hi\"'"},
        {"a\\b\\\"c", "\"a\\b\\\\\"c\"", "'a\\b\\\"c'"},
        {"$(touch PWNED);x", "\"$(touch PWNED);x\"", "'$(touch PWNED);x'"},
        {"", "\"\"", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_path_for_cmd(c.path), c.cmd) << c.path;
        EXPECT_EQ(quote_path_for_powershell(c.path), c.powershell) << c.path;
    }
}

// A baseline that did not run counts as neither size nor delta, whatever bytes it kept.
TEST(Baselines, MatrixCellsOfABaseline) {
    // The delta is the archive's size relative to the baseline's, in percent with three decimals:
    // 150 against 200 gives (150 - 200) / 200 = -25.000, and 4 against 3 gives 33.333. Negative
    // means the archive is smaller. A baseline of zero bytes gives 0.000 instead of a division by
    // zero.
    const struct {
        bool available;
        std::uint64_t baseline_bytes;
        std::uint64_t archive_bytes;
        std::uint64_t size_cell;
        const char* delta_cell;
    } cases[] = {
        {true, 200, 150, 200, "-25.000"},
        {true, 3, 4, 3, "33.333"},
        {true, 100, 100, 100, "0.000"},
        {true, 0, 150, 0, "0.000"},
        {false, 200, 150, 0, "0.000"},
    };
    for (const auto& c : cases) {
        BaselineResult baseline;
        baseline.available = c.available;
        baseline.archive_bytes = c.baseline_bytes;
        EXPECT_EQ(baseline_bytes_or_zero(baseline), c.size_cell) << c.baseline_bytes;
        EXPECT_EQ(baseline_delta_text(baseline, c.archive_bytes), c.delta_cell) << c.baseline_bytes;
    }
}

}  // namespace
}  // namespace vurn
