// End-to-end tests of the built vurn-native: each case runs the program in a fresh temporary
// folder and checks its exit code, standard output and standard error, and what it left on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "commands/command_dispatch.hpp"
#include "commands/command_line.hpp"
#include "commands/update_commands.hpp"
#include "commands/update_engine.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/container.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_checks.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/report_output.hpp"
#include "platform/report_text.hpp"
#include "platform/build_profile.hpp"
#include "vurn/version.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

using testing::read_text;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of the first "key=value" line with that key, or a marker when there is none.
std::string value_of(const std::string& report, const std::string& key) {
    for (const std::string& line : lines_of(report))
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return "(no " + key + ")";
}

std::string error_line(std::string_view message) { return "error=" + std::string(message) + "\n"; }

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the program with the arguments in the test folder (or in `folder` inside it), with
    // standard input from `input` (a file) or /dev/null; its two output streams are caught in files
    // outside the tree.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& folder = "",
                   const fs::path& input = "/dev/null") const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, folder.empty() ? root_ : root_ / folder, input,
                                    testing::leak_checked_run());
    }

    // A small tree: nested text files, an empty file, a compressible large file and an
    // incompressible one (both above every profile's small-file threshold).
    void make_dataset(const std::string& name = "data") const {
        const fs::path data = root_ / name;
        write_file_from_string(data / "README.md", "# sample\nline two\n");
        write_file_from_string(data / "src/app.js", "console.log('vurn');\n");
        write_file_from_string(data / "src/lib/util.js", std::string(3000, 'u'));
        write_file_from_string(data / "docs/notes with space.txt", "spaces inside names are fine\n");
        write_file_from_string(data / "empty.txt", "");
        write_binary_file(data / "logs/big.log", testing::sample_bytes(200000, 3));
        Bytes noise(70000);
        std::uint32_t state = 12345;
        for (auto& b : noise) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        write_binary_file(data / "media/noise.bin", noise);
    }

    // Packs data into out/a.vurn with the profile; returns the report.
    ProgramRun pack(const std::vector<std::string>& extra = {}, const std::string& profile = "small-files") const {
        std::vector<std::string> arguments = {"--pack-folder", "data", "--archive", "out/a.vurn", "--profile", profile};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(arguments);
    }

    // Names directly inside a folder.
    std::set<std::string> top_level(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    std::set<std::string> tree(const fs::path& folder) const {
        std::set<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.insert(fs::relative(entry.path(), folder).generic_string());
        return names;
    }

    bool same_tree(const fs::path& a, const fs::path& b) const {
        if (tree(a) != tree(b)) return false;
        for (const std::string& name : tree(a))
            if (fs::is_regular_file(a / name) && read_file_bytes(a / name) != read_file_bytes(b / name)) return false;
        return true;
    }

    void damage(const fs::path& archive, std::uint64_t offset) const {
        Bytes image = read_file_bytes(archive);
        image.at(offset) ^= 0x01;
        write_binary_file(archive, image);
    }

    fs::path root_;
};

// ---------------------------------------------------------------- help, version, usage

TEST_F(Cli, UsageFallbackIsTheHelpTextWithExitOne) {
    const ProgramRun help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(lines_of(help.out).size(), 65u);
    EXPECT_EQ(help.err, "");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--archive", "a.vurn"}, {"--families", "--profile", "store"}}) {
        const ProgramRun fallback = run(arguments);
        EXPECT_EQ(fallback.exit_code, 1);
        EXPECT_EQ(fallback.out, help.out);
        EXPECT_EQ(fallback.err, "");
    }
    EXPECT_EQ(run({"-h"}).out, help.out);
    // A help request ends the loop: what follows is not looked at, what precedes is applied.
    EXPECT_EQ(run({"--help", "stray"}).exit_code, 0);
    const ProgramRun stray_first = run({"stray", "--help"});
    EXPECT_EQ(stray_first.exit_code, 1);
    EXPECT_EQ(stray_first.out, "");
    EXPECT_EQ(stray_first.err, error_line("unknown argument: stray"));
}

TEST_F(Cli, VersionReportsThisBuild) {
    const ProgramRun version = run({"--version"});
    ASSERT_EQ(version.exit_code, 0);
    const std::vector<std::string> lines = lines_of(version.out);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "vurn_native_version=VURN-QDX v0.1-alpha-rc1");
    EXPECT_EQ(lines[7], "exit_codes=0=OK;1=user_input;2=archive_corruption;3=path_safety;4=unsupported_format;5=internal");
    EXPECT_EQ(lines[8], std::string("build_profile=") + (avx2_build_enabled() ? "Release_AVX2" : "Release_scalar"));
    EXPECT_EQ(lines[9], std::string("avx2_build=") + (avx2_build_enabled() ? "true" : "false"));
    const ProgramRun status = run({"--hw-status", "--self-test"});  // the hardware status comes first
    EXPECT_EQ(status.exit_code, 0);
    const std::vector<std::string> status_lines = lines_of(status.out);
    ASSERT_EQ(status_lines.size(), 3u);
    EXPECT_EQ(status_lines[0], "vurn_native_ok=true");
    EXPECT_EQ(status_lines[2], std::string("avx2_build=") + avx2_build_text());
}

TEST_F(Cli, HelpTextsAndSelfTest) {
    const ProgramRun verify_help = run({"--help-verify"});
    EXPECT_EQ(verify_help.exit_code, 0);
    const std::vector<std::string> verify_lines = lines_of(verify_help.out);
    ASSERT_EQ(verify_lines.size(), 8u);
    EXPECT_EQ(verify_lines[0], "VURN verify modes");
    EXPECT_EQ(verify_lines[6], "");
    EXPECT_EQ(verify_lines[7], std::string("Exit codes: ") + EXIT_CODES_TEXT);
    const ProgramRun examples = run({"--help-examples"});
    EXPECT_EQ(lines_of(examples.out).size(), 14u);
    EXPECT_EQ(lines_of(examples.out)[0], "VURN common commands");

    const ProgramRun self_test = run({"--self-test", "--run-golden-regression"});  // before the studies
    EXPECT_EQ(self_test.exit_code, 0);
    EXPECT_EQ(self_test.out, "self_test_ok=true\n");
    EXPECT_EQ(self_test.err, "");
}

// ---------------------------------------------------------------- user-input failures

TEST_F(Cli, UserInputFailuresPrintOneErrorLineAndExitOne) {
    make_dataset();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, unknown_argument_message("--bogus")},
        {{"--extract", "a.vurn", "--output"}, unknown_argument_message("--output")},
        {{"--verify=fast"}, unsupported_verify_mode_message("fast")},
        {{"--pack-folder", "data", "--archive", "x.vurn", "--profile", "fast"}, "unsupported pack-folder profile: fast"},
        {{"--pack-folder", "data"}, std::string(MSG_PACK_FOLDER_REQUIRES_ARCHIVE)},
        {{"--pack-folder", "", "--archive", "x.vurn"}, std::string(MSG_PACK_FOLDER_REQUIRES_DIRECTORY)},
        {{"--analyze-folder", ""}, std::string(MSG_ANALYZE_REQUIRES_DIRECTORY)},
        {{"--pack", "--input", "data"}, std::string(MSG_PACK_REQUIRES_ARCHIVE)},
        {{"--pack", "--archive", "x.vurn"}, std::string(MSG_PACK_REQUIRES_INPUT)},
        {{"--pack", "--input", "data", "--archive", "x.vurn", "--variant", "zip"}, unsupported_variant_message("zip")},
        {{"--update-file", "", "--path", "p", "--input", "f"}, std::string(MSG_UPDATE_FILE_REQUIRES_ARCHIVE)},
        {{"--update-file", "a.vurn", "--input", "f"}, std::string(MSG_UPDATE_FILE_REQUIRES_PATH)},
        {{"--update-file", "a.vurn", "--path", "p"}, std::string(MSG_UPDATE_FILE_REQUIRES_INPUT)},
        {{"--update-files", "a.vurn"}, std::string(MSG_UPDATE_FILES_REQUIRES_INPUT)},
        {{"--delete-file", "a.vurn"}, std::string(MSG_DELETE_FILE_REQUIRES_PATH)},
        {{"--rename-file", "a.vurn", "--to", "b"}, std::string(MSG_RENAME_FILE_REQUIRES_PATH)},
        {{"--rename-file", "a.vurn", "--path", "p"}, std::string(MSG_RENAME_FILE_REQUIRES_TO)},
        {{"--update-file", "a.vurn", "--path", "p", "--input", "f", "--profile", "fast"},
         "unsupported pack-folder profile: fast"},
        {{"--extract", "a.vurn"}, std::string(MSG_EXTRACT_REQUIRES_OUTPUT)},
        {{"--extract-file", "a.vurn", "--output", "o"}, std::string(MSG_EXTRACT_FILE_REQUIRES_PATH)},
        {{"--extract-file", "a.vurn", "--path", "p"}, std::string(MSG_EXTRACT_FILE_REQUIRES_OUTPUT)},
        {{"--decode", "--archive", "a.vurn"}, std::string(MSG_DECODE_REQUIRES_OUTPUT)},
        {{"--run-golden-regression"}, std::string(MSG_PHASE_REQUIRES_INPUT)},
        // Studies come before the archive commands.
        {{"--extract", "a.vurn", "--output", "o", "--run-ci-fast"}, std::string(MSG_PHASE_REQUIRES_INPUT)},
        {{"--extract", "missing.vurn", "--output", "o"}, "cannot open file: missing.vurn"},
        {{"--verify", "missing.vurn"}, "cannot open file: missing.vurn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error_line(c.message));
    }
    EXPECT_EQ(top_level(root_), std::set<std::string>{"data"});
}

// Regression: --update-file refused a control byte in --path before it saw that --input was
// missing. Every presence check of a command runs, in its listed order, before any path rule; the
// path rules (the control byte among them) still run before the archive or the input is opened.
TEST_F(Cli, PresenceChecksComeBeforeAnyPathRule) {
    const std::string control = "x\ny";
    const std::string unsafe(MSG_UNSAFE_PATH_CONTROL);
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{"--update-file", "a.vurn", "--path", control}, 1, std::string(MSG_UPDATE_FILE_REQUIRES_INPUT)},
        {{"--update-file", "a.vurn", "--path", "../x"}, 1, std::string(MSG_UPDATE_FILE_REQUIRES_INPUT)},
        {{"--rename-file", "a.vurn", "--path", control}, 1, std::string(MSG_RENAME_FILE_REQUIRES_TO)},
        {{"--rename-file", "a.vurn", "--to", control}, 1, std::string(MSG_RENAME_FILE_REQUIRES_PATH)},
        {{"--extract-file", "a.vurn", "--path", control}, 1, std::string(MSG_EXTRACT_FILE_REQUIRES_OUTPUT)},
        // All present: the path rule, before the missing archive or input is opened.
        {{"--update-file", "a.vurn", "--path", control, "--input", "missing.bin"}, 3, unsafe},
        {{"--rename-file", "a.vurn", "--path", control, "--to", "y"}, 3, unsafe},
        {{"--rename-file", "a.vurn", "--path", "y", "--to", control}, 3, unsafe},
        {{"--extract-file", "a.vurn", "--path", control, "--output", "o"}, 3, unsafe},
        {{"--delete-file", "a.vurn", "--path", control}, 3, unsafe},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& argument : c.arguments) trace += escape_control_bytes(argument) + " ";
        SCOPED_TRACE(trace);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error_line(c.message));
    }
    EXPECT_TRUE(top_level(root_).empty());
}

// ---------------------------------------------------------------- pack, verify, restore

TEST_F(Cli, PackFolderVerifyExtractRoundTrip) {
    make_dataset();
    const ProgramRun packed = pack({"--perf-report", "out/perf.json"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    const std::vector<std::string> lines = lines_of(packed.out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "pack_folder_ok=true");
    EXPECT_EQ(lines[1], "archive=out/a.vurn");
    EXPECT_EQ(lines[2], "profile=small-files");
    const std::string digest = value_of(packed.out, "decoded_sha256");
    const std::string plan_hash = value_of(packed.out, "semantic_plan_hash");
    EXPECT_EQ(digest, compute_dataset_sha256(read_dataset(root_ / "data")));
    EXPECT_EQ(value_of(packed.out, "archive_bytes"), std::to_string(fs::file_size(root_ / "out/a.vurn")));
    // The default full-no-write verification writes nothing.
    EXPECT_EQ(tree(root_ / "out"), (std::set<std::string>{"a.vurn", "perf.json"}));

    // The performance report names the archive by the hash of its bytes.
    const Json perf = parse_json_text(read_text(root_ / "out/perf.json"));
    EXPECT_EQ(json_as_string(json_at(perf, "container_bytes_hash")), sha256_hex_bytes(read_file_bytes(root_ / "out/a.vurn")));
    EXPECT_EQ(json_as_string(json_at(perf, "decoded_sha256")), digest);
    EXPECT_EQ(json_as_string(json_at(perf, "archive_path")), "out/a.vurn");
    EXPECT_EQ(json_as_u64(json_at(perf, "verify_ms_q1000")), 0u);
    const JsonArray& families = json_as_array(json_at(perf, "families"));
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(json_as_u64(json_at(families[0], "file_count")), 7u);

    // Every verify form proves the same digest and leaves no scratch folder.
    const std::vector<std::vector<std::string>> verify_forms = {
        {"--verify", "out/a.vurn"},
        {"--verify", "out/a.vurn", "--verify=checksums-only"},
        {"--verify", "out/a.vurn", "--verify=off"},
        {"--verify", "out/a.vurn", "--verify"},
        {"--verify=safe", "--verify", "out/a.vurn"},
        {"--verify", "out/a.vurn", "--verify=full-no-write"},
    };
    for (const auto& form : verify_forms) {
        const ProgramRun verified = run(form);
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
        EXPECT_EQ(lines_of(verified.out)[0], "verify_ok=true");
        EXPECT_EQ(value_of(verified.out, "decoded_sha256"), digest);
        EXPECT_EQ(value_of(verified.out, "compression_plan_hash"), plan_hash);
        const bool no_write = form.back() == "--verify=full-no-write" || form.front() == "--verify=safe";
        EXPECT_EQ(lines_of(verified.out).size(), no_write ? 5u : 3u);
        if (no_write) {
            EXPECT_EQ(value_of(verified.out, "verify_mode"), "full-no-write");
        }
        EXPECT_EQ(tree(root_ / "out"), (std::set<std::string>{"a.vurn", "perf.json"}));
    }

    const ProgramRun extracted = run({"--extract", "out/a.vurn", "--output", "restored"});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(extracted.out, "extract_ok=true\noutput=restored\ndecoded_sha256=" + digest +
                                 "\ncompression_plan_hash=" + plan_hash + "\n");
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "restored"));

    const ProgramRun decoded = run({"--decode", "--archive", "out/a.vurn", "--output", "decoded"});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "decode_ok=true\nverify_mode=off\ndecoded_sha256=" + digest +
                               "\ncompression_plan_hash=" + plan_hash + "\n");
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "decoded"));
    EXPECT_EQ(value_of(run({"--decode", "--archive", "out/a.vurn", "--output", "d2", "--verify=safe"}).out,
                       "verify_mode"),
              "full-no-write");
}

TEST_F(Cli, ExtractFileToAFolderAPathAndStandardOutput) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const Bytes original = read_file_bytes(root_ / "data/logs/big.log");

    fs::create_directories(root_ / "here");
    const ProgramRun into_folder = run({"--extract-file", "out/a.vurn", "--path", "logs/big.log", "--output", "here"});
    ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
    EXPECT_EQ(value_of(into_folder.out, "path"), "logs/big.log");
    EXPECT_TRUE(value_of(into_folder.out, "output").ends_with("here/big.log"));
    EXPECT_EQ(value_of(into_folder.out, "sha256"), sha256_hex_bytes(original));
    EXPECT_EQ(read_file_bytes(root_ / "here/big.log"), original);

    const ProgramRun new_path = run({"--extract-file", "out/a.vurn", "--path", "src/app.js", "--output", "new/dir/app.js"});
    ASSERT_EQ(new_path.exit_code, 0) << new_path.err;
    EXPECT_EQ(value_of(new_path.out, "output"), "new/dir/app.js");
    EXPECT_EQ(read_text(root_ / "new/dir/app.js"), "console.log('vurn');\n");

    // "-" writes the raw bytes and nothing else to standard output.
    for (const std::string path : {"logs/big.log", "media/noise.bin", "empty.txt"}) {
        const ProgramRun raw = run({"--extract-file", "out/a.vurn", "--path", path, "--output", "-"});
        ASSERT_EQ(raw.exit_code, 0) << raw.err;
        const Bytes expected = read_file_bytes(root_ / "data" / path);
        EXPECT_EQ(raw.out, std::string(expected.begin(), expected.end())) << path;
        EXPECT_EQ(raw.err, "");
    }

    const ProgramRun absent = run({"--extract-file", "out/a.vurn", "--path", "SRC/app.js", "--output", "-"});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, error_line("path not found in archive: SRC/app.js"));
}

TEST_F(Cli, PackFolderVerifyModesAndSchedulesGiveTheSameArchive) {
    make_dataset();
    const ProgramRun reference = pack();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const Bytes reference_bytes = read_file_bytes(root_ / "out/a.vurn");
    struct Case {
        std::vector<std::string> extra;
        bool writes_check_folder;
    };
    const Case cases[] = {
        {{"--verify=off"}, false},
        {{"--verify=checksums-only"}, false},
        {{"--verify=safe"}, false},
        {{"--schedule", "reversed"}, false},
        {{"--schedule", "random_seed2", "--verify=full-no-write"}, false},
        {{"--verify"}, true},  // bare, standing last: full, the packer restores with writes
        {{"--verify=full", "--perf-report", "perf.json"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.front());
        fs::remove_all(root_ / "out");
        const ProgramRun again = pack(c.extra);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.out, reference.out);
        EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), reference_bytes);
        EXPECT_EQ(fs::exists(root_ / "out/p7b_vd"), c.writes_check_folder);
    }
    // With full verification the report books the check, and the two totals differ by it.
    const Json perf = parse_json_text(read_text(root_ / "perf.json"));
    const std::uint64_t verify = json_as_u64(json_at(perf, "verify_ms_q1000"));
    EXPECT_GT(verify, 0u);
    const std::uint64_t full = json_as_u64(json_at(perf, "total_pack_ms_full_verify_q1000"));
    const std::uint64_t no_verify = json_as_u64(json_at(perf, "total_pack_ms_no_verify_q1000"));
    EXPECT_NEAR(static_cast<double>(full - no_verify), static_cast<double>(verify), 2.0);

    const ProgramRun bad_schedule = pack({"--schedule", "sideways"});
    EXPECT_EQ(bad_schedule.exit_code, 5);
    EXPECT_EQ(bad_schedule.out, "");
    EXPECT_EQ(bad_schedule.err, error_line("unknown schedule: sideways"));
}

// Regression: --verify=full restored into p7b_vd/<16 hex> two folders above the archive by name,
// so a link at p7b_vd (another user's, in a shared folder) received a full copy of the data, a link
// at the hashed child had a user's files overwritten, and the copy was readable by everyone.
TEST_F(Cli, FullVerifyCopyIsNeverWrittenThroughALinkAndIsClosedToOthers) {
    make_dataset();
    const std::string archive = "shared/a/b/y.vurn";
    const fs::path vd = root_ / "shared/p7b_vd";
    const fs::path copy = vd / sha256_hex_string(archive).substr(0, 16);
    const std::vector<std::string> arguments = {"--pack-folder", "data", "--archive", archive, "--profile",
                                                "small-files"};
    std::vector<std::string> full = arguments;
    full.push_back("--verify=full");
    std::vector<std::string> unchecked = arguments;
    unchecked.push_back("--verify=off");
    const ProgramRun reference = run(unchecked);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;

    const fs::path victim = root_ / "loot";
    struct Case {
        const char* label;
        std::function<void()> plant;
        bool refused;
        bool needs_root;
    };
    const Case cases[] = {
        {"nothing there", [] {}, false, false},
        {"a link at p7b_vd", [&] { fs::create_directory_symlink(victim, vd); }, true, false},
        {"a link at the copy's folder",
         [&] {
             fs::create_directories(vd);
             fs::create_directory_symlink(victim, copy);
         },
         false, false},
        {"p7b_vd owned by another user",
         [&] {
             fs::create_directories(vd);
             ASSERT_EQ(::chown(vd.c_str(), 65534, 65534), 0);
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        fs::remove_all(root_ / "shared");
        fs::create_directories(root_ / "shared");
        fs::remove_all(victim);
        write_file_from_string(victim / "README.md", "the victim's own");
        c.plant();
        const ProgramRun packed = run(full);
        EXPECT_EQ(tree(victim), std::set<std::string>{"README.md"});
        EXPECT_EQ(read_text(victim / "README.md"), "the victim's own");
        if (c.refused) {
            EXPECT_EQ(packed.exit_code, 3);
            EXPECT_EQ(packed.out, "");
            EXPECT_EQ(packed.err, error_line("unsafe verification folder: shared/p7b_vd"));
            continue;
        }
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        EXPECT_EQ(packed.out, reference.out);
        ASSERT_FALSE(fs::is_symlink(copy));
        EXPECT_TRUE(same_tree(copy, root_ / "data"));
        EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_all);
        if (std::string_view(c.label) == "nothing there") {
            EXPECT_EQ(fs::status(vd).permissions(), fs::perms::owner_all);
        }
    }
}

TEST_F(Cli, DefaultProfileWritesThePlanReportBesideTheArchive) {
    make_dataset();
    const ProgramRun packed = run({"--pack-folder", "data", "--archive", "a.vurn"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_EQ(value_of(packed.out, "profile"), "auto-mixed");
    // No folder part: the output folder is the current one.
    EXPECT_TRUE(fs::exists(root_ / "a.vurn.auto_mixed_plan.json"));
    EXPECT_TRUE(fs::exists(root_ / AUTO_MIXED_PLAN_SUMMARY_NAME));
    EXPECT_TRUE(fs::exists(root_ / AUTO_MIXED_PLAN_MATRIX_NAME));
    // The auto spelling is printed as typed.
    EXPECT_EQ(value_of(run({"--pack-folder", "data", "--archive", "b.vurn", "--profile", "auto"}).out, "profile"),
              "auto");
}

TEST_F(Cli, PrecedenceChoosesOneAction) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    // The verify command comes before extract; extract before decode.
    const ProgramRun verify_first = run({"--extract", "out/a.vurn", "--output", "x", "--verify", "out/a.vurn"});
    EXPECT_EQ(lines_of(verify_first.out)[0], "verify_ok=true");
    EXPECT_FALSE(fs::exists(root_ / "x"));
    const ProgramRun extract_first = run({"--decode", "--extract", "out/a.vurn", "--output", "x"});
    EXPECT_EQ(lines_of(extract_first.out)[0], "extract_ok=true");
    // Pack-folder comes before every reading command.
    const ProgramRun pack_first = run({"--extract", "out/a.vurn", "--output", "y", "--pack-folder", "data", "--archive",
                                "out/b.vurn", "--profile", "store"});
    EXPECT_EQ(lines_of(pack_first.out)[0], "pack_folder_ok=true");
    EXPECT_FALSE(fs::exists(root_ / "y"));
}

TEST_F(Cli, ReadingCommandsReachTheirReports) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const ProgramRun list = run({"--list", "out/a.vurn"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("src/app.js"), std::string::npos);
    // A bare --verify only sets the mode; --list is read as the next option.
    EXPECT_EQ(run({"--verify", "--list", "out/a.vurn"}).out, list.out);

    const ProgramRun inspect = run({"--inspect", "out/a.vurn"});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_EQ(run({"--inspect", "--archive", "out/a.vurn"}).out, inspect.out);
    const ProgramRun families = run({"--inspect", "out/a.vurn", "--families"});
    ASSERT_EQ(families.exit_code, 0) << families.err;
    EXPECT_NE(families.out, inspect.out);
    EXPECT_EQ(run({"--inspect", "out/a.vurn", "--why", "src/app.js", "--families"}).out, families.out);
    const ProgramRun why = run({"--inspect", "out/a.vurn", "--why", "src/app.js"});
    ASSERT_EQ(why.exit_code, 0) << why.err;
    EXPECT_NE(why.out.find("src/app.js"), std::string::npos);
}

TEST_F(Cli, UpdateFileReadsStandardInputAndReportsTheNewArchive) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    constexpr char raw[] = "binary\0bytes\r\n\xff from stdin";
    const std::string content(raw, sizeof raw - 1);
    write_file_from_string(root_ / "stdin.bin", content);
    const ProgramRun updated =
        run({"--update-file", "out/a.vurn", "--path", "notes/new.bin", "--input", "-", "--profile", "small-files"}, "",
            root_ / "stdin.bin");
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(value_of(updated.out, "container_bytes_hash"), sha256_hex_bytes(read_file_bytes(root_ / "out/a.vurn")));
    const ProgramRun back = run({"--extract-file", "out/a.vurn", "--path", "notes/new.bin", "--output", "-"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, content);
    EXPECT_EQ(run({"--verify", "out/a.vurn"}).exit_code, 0);
}

TEST_F(Cli, PackVariantsPrintTheirReportsAndTheArchiveHash) {
    make_dataset();
    const ProgramRun greedy = run({"--pack", "--input", "data", "--archive", "g/greedy.vurn", "--variant",
                                   "greedy_event_local", "--schedule", "reversed", "--verify=full"});
    ASSERT_EQ(greedy.exit_code, 0) << greedy.err;
    const std::vector<std::string> lines = lines_of(greedy.out);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "pack_ok=true");
    EXPECT_EQ(lines[1], "archive=g/greedy.vurn");
    EXPECT_EQ(value_of(greedy.out, "container_bytes_hash"), sha256_hex_bytes(read_file_bytes(root_ / "g/greedy.vurn")));
    EXPECT_EQ(value_of(greedy.out, "decoded_sha256"), compute_dataset_sha256(read_dataset(root_ / "data")));

    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    const ProgramRun checkpointed = run({"--pack", "--input", "data", "--archive", "c/ck.vurn", "--oracle-plan",
                                         "plan.json", "--manifest-mode", "compact", "--verify=safe"});
    ASSERT_EQ(checkpointed.exit_code, 0) << checkpointed.err;
    EXPECT_EQ(lines_of(checkpointed.out)[0], "pack_ok=true");
    EXPECT_EQ(value_of(checkpointed.out, "verify_mode"), "full-no-write");
    EXPECT_EQ(value_of(checkpointed.out, "container_bytes_hash"), sha256_hex_bytes(read_file_bytes(root_ / "c/ck.vurn")));
    EXPECT_TRUE(fs::exists(root_ / "c/native_vurn_phase2a_summary.md"));
    const ProgramRun restored = run({"--extract", "c/ck.vurn", "--output", "ck"});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "ck"));
}

// Regression: a plan whose first chunk was a delta on itself, or whose file digest was in upper
// case, was packed (exit 0) into an archive that every reader refuses, replacing a good one at the
// target. Such plans are the user's to mend: refused before anything is written (exit 1) in every
// manifest mode, naming where the plan is wrong, and the archive at the target stays as it was.
TEST_F(Cli, PlansAReaderWouldRefuseAreNeverPacked) {
    make_dataset();
    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    const std::vector<std::string> pack_arguments = {"--pack", "--input", "data", "--archive", "out/a.vurn",
                                                     "--oracle-plan", "bad.json", "--verify=full"};
    write_file_from_string(root_ / "bad.json", read_text(root_ / "plan.json"));
    ASSERT_EQ(run(pack_arguments).exit_code, 0);
    const Bytes archive_before = read_file_bytes(root_ / "out/a.vurn");
    const std::set<std::string> beside_before = top_level(root_ / "out");

    const Json plan = load_json_file(root_ / "plan.json");
    const auto row = [](Json& p, const char* table, std::size_t i) -> JsonObject& {
        return json_as_object(json_as_array(json_at(p, table))[i]);
    };
    const auto delta_on = [&](Json& p, std::size_t i, std::size_t base_row) {
        row(p, "chunk_plan", i)["method"] = Json("DELTA_BASE_RESIDUAL");
        row(p, "chunk_plan", i)["base_chunk_id"] = row(p, "chunk_plan", base_row)["chunk_id"];
    };
    const auto upper = [](Json& value) {
        std::string text = json_as_string(value);
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        value = Json(text);
    };
    // One long text that every file and chunk record refers to twice: a compact manifest holds it
    // once, while its reader would copy it for every record.
    const auto one_long_text = [](Json& p) {
        const Json text(std::string(100000, 'f'));
        for (Json& file : json_as_array(json_at(p, "file_table"))) {
            json_as_object(json_at(file, "metadata_flags"))["family"] = text;
            json_as_object(json_at(file, "metadata_flags"))["folder_layer"] = text;
        }
        for (Json& probe : json_as_array(json_at(p, "probe_summary"))) {
            json_as_object(probe)["content_family"] = text;
            json_as_object(probe)["folder_layer"] = text;
        }
    };
    const std::string at = "file_table[0].";
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        std::string message;
        std::vector<std::string> modes = {"json", "compact", "binary"};
    } cases[] = {
        {"delta on itself", [&](Json& p) { delta_on(p, 0, 0); },
         std::string(MSG_ORACLE_PLAN_DELTA_CYCLE) + "chunk_plan[0].base_chunk_id"},
        // A copy of chunk 0 under a new id that no file lists, and chunk 1 a delta on it.
        {"a delta on a chunk of no file",
         [&](Json& p) {
             JsonArray& chunks = json_as_array(json_at(p, "chunk_plan"));
             JsonArray& probes = json_as_array(json_at(p, "probe_summary"));
             std::uint64_t next_id = 0;
             std::uint64_t next_stream = 0;
             for (const Json& c : chunks) {
                 next_id = std::max(next_id, json_as_u64(json_at(c, "chunk_id")) + 1);
                 next_stream = std::max(next_stream, json_as_u64(json_at(c, "payload_stream_id")) + 1);
             }
             Json copy = chunks[0];
             json_as_object(copy)["chunk_id"] = Json(static_cast<double>(next_id));
             json_as_object(copy)["payload_stream_id"] = Json(static_cast<double>(next_stream));
             chunks.push_back(copy);
             Json probe = probes[0];
             json_as_object(probe)["chunk_id"] = Json(static_cast<double>(next_id));
             probes.push_back(probe);
             row(p, "chunk_plan", 1)["method"] = Json("DELTA_BASE_RESIDUAL");
             row(p, "chunk_plan", 1)["base_chunk_id"] = Json(static_cast<double>(next_id));
         },
         std::string(MSG_ORACLE_PLAN_BASE_IN_NO_FILE) + "chunk_plan[1].base_chunk_id"},
        {"two deltas on each other",
         [&](Json& p) {
             delta_on(p, 0, 1);
             delta_on(p, 1, 0);
         },
         std::string(MSG_ORACLE_PLAN_DELTA_CYCLE) + "chunk_plan[1].base_chunk_id"},
        {"upper-case file digest", [&](Json& p) { upper(row(p, "file_table", 0)["sha256"]); },
         std::string(MSG_ORACLE_PLAN_DIGEST_NOT_HEX64) + at + "sha256"},
        {"upper-case chunk digest", [&](Json& p) { upper(row(p, "probe_summary", 2)["sha256"]); },
         std::string(MSG_ORACLE_PLAN_DIGEST_NOT_HEX64) + "probe_summary[2].sha256"},
        {"digest of other bytes", [&](Json& p) { row(p, "file_table", 0)["sha256"] = Json(sha256_hex_string("x")); },
         std::string(MSG_ORACLE_PLAN_FILE_DIGEST) + at + "sha256"},
        {"chunk id of no probe row", [&](Json& p) { row(p, "file_table", 0)["chunk_ids"] = Json(JsonArray{Json(1e6)}); },
         std::string(MSG_ORACLE_PLAN_CHUNK_NOT_PROBED) + at + "chunk_ids[0]"},
        {"size one byte more",
         [&](Json& p) { row(p, "file_table", 0)["size"] = Json(json_as_u64(row(p, "file_table", 0)["size"]) + 1); },
         std::string(MSG_ORACLE_PLAN_FILE_SIZE) + at + "size"},
        {"a file left out", [&](Json& p) { json_as_array(json_at(p, "file_table")).pop_back(); },
         std::string(MSG_ORACLE_PLAN_DATASET)},
        {"a file twice",
         [&](Json& p) {
             JsonArray& files = json_as_array(json_at(p, "file_table"));
             files.push_back(files.front());
         },
         std::string(MSG_ORACLE_PLAN_DATASET)},
        // A JSON manifest nests a chunk's features one level deeper than the plan.
        {"a feature that is no number",
         [&](Json& p) { row(p, "probe_summary", 0)["byte_entropy"] = Json(JsonArray{Json(0.5)}); },
         std::string(MSG_ORACLE_PLAN_NOT_NUMBER) + "probe_summary[0].byte_entropy"},
        {"texts past a compact manifest's budget", one_long_text, std::string(MSG_ORACLE_PLAN_COMPACT_TEXTS),
         {"compact", "binary"}},
        // The reports read a file's flags as an object and its families as texts.
        {"flags that are no object", [&](Json& p) { row(p, "file_table", 0)["metadata_flags"] = Json(0); },
         std::string(MSG_ORACLE_PLAN_NOT_OBJECT) + at + "metadata_flags"},
        {"a family that is no text",
         [&](Json& p) { json_as_object(row(p, "file_table", 0)["metadata_flags"])["selected_family"] = Json(7); },
         std::string(MSG_ORACLE_PLAN_NOT_TEXT) + at + "metadata_flags.selected_family"},
    };
    for (const auto& c : cases) {
        Json bad = plan;
        c.edit(bad);
        write_file_from_string(root_ / "bad.json", json_serialize(bad));
        for (const std::string& mode : c.modes) {
            SCOPED_TRACE(std::string(c.name) + " / " + mode);
            std::vector<std::string> arguments = pack_arguments;
            arguments.insert(arguments.end(), {"--manifest-mode", mode});
            const ProgramRun result = run(arguments);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, error_line(c.message));
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), archive_before);
            EXPECT_EQ(top_level(root_ / "out"), beside_before);
        }
    }
}

// A file restored from chunks must be exactly its chunks, and every delta base a chunk of such a
// file: every archive the program writes meets both, so each variant, manifest mode and bundle
// version verifies in both modes and restores byte for byte, whole and file by file. The near
// copies give the planners delta chains across files.
TEST_F(Cli, EveryArchiveTheProgramWritesVerifiesAndRestores) {
    make_dataset();
    Bytes edited = testing::sample_bytes(200000, 3);
    for (std::size_t i = 0; i < edited.size(); i += 5000) edited[i] ^= 0x20;
    write_binary_file(root_ / "data/copies/big_edited.log", edited);
    write_binary_file(root_ / "data/copies/big_prefix.log", testing::sample_bytes(123457, 3));
    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    const std::vector<std::vector<std::string>> packs = {
        {"--pack", "--variant", "greedy_event_local", "--schedule", "original"},
        {"--pack", "--variant", "greedy_event_local", "--schedule", "reversed"},
        {"--pack", "--oracle-plan", "plan.json", "--manifest-mode", "json"},
        {"--pack", "--oracle-plan", "plan.json", "--manifest-mode", "compact"},
        {"--pack", "--oracle-plan", "plan.json", "--manifest-mode", "binary"},
        {"--pack-folder", "data", "--profile", "small-files"},
        {"--pack-folder", "data", "--profile", "auto-mixed"},
        {"--pack-folder", "data", "--profile", "generic"},
        {"--pack-folder", "data", "--profile", "p7b-solid"},
        {"--pack-folder", "data", "--profile", "store"},
        {"--pack-folder", "data", "--manifest-mode", "p7b-v3-experimental"},
        {"--pack-folder", "data", "--manifest-mode", "p9-v4-experimental"},
        {"--pack-folder", "data", "--manifest-mode", "p9-v5-experimental"},
    };
    const DatasetFiles data = testing::read_tree(root_ / "data");
    int n = 0;
    for (std::vector<std::string> pack_command : packs) {
        const std::string archive = "all/" + std::to_string(n++) + ".vurn";
        SCOPED_TRACE(archive + ": " + pack_command[1] + " " + pack_command.back());
        if (pack_command[0] == "--pack") pack_command.insert(pack_command.end(), {"--input", "data"});
        pack_command.insert(pack_command.end(), {"--archive", archive, "--verify=off"});
        const ProgramRun packed = run(pack_command);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        for (const std::string mode : {"--verify=full", "--verify=safe"}) {
            const ProgramRun verified = run({"--verify", archive, mode});
            EXPECT_EQ(verified.exit_code, 0) << mode << "\n" << verified.err;
        }
        const std::string out = "restored" + std::to_string(n);
        const ProgramRun extracted = run({"--extract", archive, "--output", out});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
        EXPECT_EQ(testing::read_tree(root_ / out), data);
        for (const auto& [path, bytes] : data) {
            const ProgramRun one = run({"--extract-file", archive, "--path", path, "--output", "-"});
            EXPECT_EQ(one.exit_code, 0) << path << "\n" << one.err;
            EXPECT_EQ(one.out, testing::text_of(bytes)) << path;
        }
    }
    // The chunked archives did build deltas on chunks of other files.
    const std::string greedy = testing::text_of(read_file_bytes(root_ / "all/0.vurn"));
    EXPECT_NE(greedy.find("DELTA_BASE_RESIDUAL"), std::string::npos);
    const std::string checkpointed = testing::text_of(read_file_bytes(root_ / "all/2.vurn"));
    EXPECT_NE(checkpointed.find("DELTA_BASE_RESIDUAL"), std::string::npos);
}

TEST_F(Cli, AnalyzeFolderReportsItsThreeFiles) {
    make_dataset();
    const ProgramRun analyzed = run({"--analyze-folder", "data", "--output", "an"});
    ASSERT_EQ(analyzed.exit_code, 0) << analyzed.err;
    EXPECT_EQ(analyzed.out, "analyze_folder_ok=true\nplan_report=an/example_auto_mixed_plan.json\nsummary=an/" +
                                std::string(AUTO_MIXED_PLAN_SUMMARY_NAME) + "\nmatrix=an/" + std::string(AUTO_MIXED_PLAN_MATRIX_NAME) + "\n");
    for (const std::string name : {"example_auto_mixed_plan.json", "auto_mixed_plan_summary.md",
                                   "native_vurn_p9_auto_mixed_plan_matrix.csv"})
        EXPECT_TRUE(fs::exists(root_ / "an" / name)) << name;
}

// ---------------------------------------------------------------- damaged and hostile archives

TEST_F(Cli, DamagedArchivesFailWithExitTwoAndWriteNothing) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const fs::path good = root_ / "out/a.vurn";
    const Bytes image = read_file_bytes(good);
    const std::uint64_t size = image.size();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    const Case cases[] = {
        {"truncated tail", [&](const fs::path& p) { write_binary_file(p, ByteView(image).first(size - 50)); }, ""},
        {"cut to the header", [&](const fs::path& p) { write_binary_file(p, ByteView(image).first(100)); },
         "archive too short"},
        {"magic", [&](const fs::path& p) { write_binary_file(p, image); damage(p, 0); }, "bad VURN magic"},
        {"manifest byte", [&](const fs::path& p) { write_binary_file(p, image); damage(p, CONTAINER_HEADER_SIZE + 5); },
         "manifest checksum mismatch"},
        {"payload byte", [&](const fs::path& p) { write_binary_file(p, image); damage(p, size - CONTAINER_FOOTER_SIZE - 1); },
         "payload checksum mismatch"},
        {"footer magic", [&](const fs::path& p) { write_binary_file(p, image); damage(p, size - CONTAINER_FOOTER_SIZE); },
         "bad footer magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bad = root_ / "bad.vurn";
        c.make(bad);
        const std::vector<std::vector<std::string>> commands = {
            {"--extract", "bad.vurn", "--output", "restored"},
            {"--decode", "--archive", "bad.vurn", "--output", "restored"},
            {"--verify", "bad.vurn"},
            {"--verify", "bad.vurn", "--verify=safe"},
            {"--extract-file", "bad.vurn", "--path", "src/app.js", "--output", "-"},
            {"--extract-file", "bad.vurn", "--path", "src/app.js", "--output", "restored/app.js"},
        };
        for (const auto& command : commands) {
            const ProgramRun result = run(command);
            EXPECT_EQ(result.exit_code, 2) << command.front() << ": " << result.err;
            EXPECT_EQ(result.out, "");
            if (!c.message.empty()) {
                EXPECT_EQ(result.err, error_line(c.message));
            }
            EXPECT_EQ(top_level(root_), (std::set<std::string>{"bad.vurn", "data", "out"}));
            EXPECT_EQ(top_level(root_ / "out"), std::set<std::string>{"a.vurn"});
        }
    }
}

TEST_F(Cli, HostileArchivePathsFailWithExitThreeAndWriteNothing) {
    struct Case {
        std::string path;
        std::string message_start;
    };
    const Case cases[] = {
        {"../evil.txt", "unsafe archive path component: "},
        {"a/../../evil.txt", "unsafe archive path component: "},
        {"/tmp/evil.txt", "unsafe archive path: absolute"},
        {"dir\\evil.txt", "unsafe archive path: backslash"},
        {"CON", "unsafe archive path component: reserved name"},
        {"a\nsha256=0000", "unsafe archive path: control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testing::ArchiveBuilder builder;
        builder.add_file("fine.txt", testing::bytes_of("fine"), "STORE");
        builder.add_file(c.path, testing::bytes_of("evil"), "STORE");
        builder.write(root_ / "work/hostile.vurn");
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--extract", "hostile.vurn", "--output", "restored"},
              {"--verify", "hostile.vurn"},
              {"--verify", "hostile.vurn", "--verify=safe"},
              {"--extract-file", "hostile.vurn", "--path", c.path, "--output", "-"}}) {
            // ProgramRun inside work/, so a path that climbs out would land in the test folder.
            const ProgramRun result = run(command, "work");
            EXPECT_EQ(result.exit_code, 3) << command.front() << ": " << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with("error=" + c.message_start)) << result.err;
            EXPECT_EQ(tree(root_), (std::set<std::string>{"work", "work/hostile.vurn"}));
        }
        fs::remove_all(root_ / "work");
    }
}

// ---------------------------------------------------------------- write safety (issue 11)

// Regression (issue 11, item 1): a link at the archive path was replaced by a regular file while
// its target kept the old archive ("update_file_ok=true" all the same), and a device node there
// became a regular file. Each command now writes where the link leads (the link stays), keeps the
// permission bits of the file it replaces, and writes through a device or FIFO, never replacing it.
TEST_F(Cli, ArchivePathsThatAreLinksOrDevicesAreWrittenWhereTheyLead) {
    make_dataset();
    write_file_from_string(root_ / "new.txt", "new file\n");
    struct Case {
        const char* name;
        std::function<void()> make;  // makes "x.vurn" (and what it leads to) in the test folder
        fs::path file;               // the regular file that must hold the archive, "" for none
        unsigned mode;               // its permission bits, 0 when not checked
    };
    const auto archive_at = [&](const fs::path& path, unsigned mode) {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(run({"--pack-folder", "data", "--archive", path.string(), "--profile", "store"}).exit_code, 0);
        fs::permissions(path, static_cast<fs::perms>(mode));
    };
    const Case cases[] = {
        {"a regular file", [&] { archive_at(root_ / "x.vurn", 0640); }, root_ / "x.vurn", 0640},
        {"an absolute link",
         [&] {
             archive_at(root_ / "store" / "real.vurn", 0600);
             fs::create_symlink(root_ / "store" / "real.vurn", root_ / "x.vurn");
         },
         root_ / "store" / "real.vurn", 0600},
        {"a chain of relative links",
         [&] {
             archive_at(root_ / "store" / "real.vurn", 0644);
             fs::create_symlink("real.vurn", root_ / "store" / "hop.vurn");
             fs::create_symlink("store/hop.vurn", root_ / "x.vurn");
         },
         root_ / "store" / "real.vurn", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "store");
        fs::remove(root_ / "x.vurn");
        c.make();
        const bool link = fs::is_symlink(root_ / "x.vurn");
        const std::vector<std::vector<std::string>> commands = {
            {"--pack-folder", "data", "--archive", "x.vurn", "--profile", "small-files"},
            {"--update-file", "x.vurn", "--path", "added/new.txt", "--input", "new.txt"},
            {"--rename-file", "x.vurn", "--path", "added/new.txt", "--to", "added/moved.txt"},
            {"--delete-file", "x.vurn", "--path", "empty.txt"},
        };
        for (const auto& command : commands) {
            const ProgramRun result = run(command);
            EXPECT_EQ(result.exit_code, 0) << command.front() << ": " << result.err;
            EXPECT_EQ(fs::is_symlink(root_ / "x.vurn"), link) << command.front();
            EXPECT_EQ(fs::status(c.file).permissions(), static_cast<fs::perms>(c.mode)) << command.front();
        }
        const ProgramRun list = run({"--list", c.file.string()});
        EXPECT_NE(list.out.find("added/moved.txt"), std::string::npos) << list.out;
        EXPECT_EQ(list.out.find("empty.txt"), std::string::npos) << list.out;
        // Nothing but the archive and its plan report is left beside it.
        for (const fs::path& folder : {root_, c.file.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
                EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
            }
        }
    }
}

// Regression: a pack whose archive path was a device node or a FIFO wrote the archive through and
// then failed asking the node its size ("filesystem error: file_size: Operation not supported",
// exit 5), though a reader of the FIFO had received a valid archive. The bytes written are counted
// instead: the pack succeeds and the node stays what it was. A check that must read the archive
// back, and an edit, still need a regular file and fail with one error line.
TEST_F(Cli, APackWrittenThroughToADeviceOrFifoSucceedsAndTheNodeStays) {
    make_dataset();
    const fs::path node = root_ / "node.vurn";
    const std::vector<std::string> pack_off = {"--pack-folder", "data", "--archive", "node.vurn", "--profile", "store",
                                               "--verify=off"};

    ASSERT_EQ(::mkfifo(node.c_str(), 0644), 0);
    for (const bool verify_off : {true, false}) {
        SCOPED_TRACE(verify_off ? "--verify=off" : "default verify");
        Bytes received;
        std::thread reader([&] {
            std::FILE* in = std::fopen(node.c_str(), "rb");
            if (in == nullptr) return;
            for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) received.push_back(static_cast<std::uint8_t>(c));
            std::fclose(in);
        });
        std::vector<std::string> command = pack_off;
        if (!verify_off) command.pop_back();
        const ProgramRun fifo = run(command);
        if (!verify_off) {
            // Refused before anything was opened: the reader still waits for a writer; let it go.
            const int writer = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        reader.join();
        if (verify_off) {
            EXPECT_EQ(fifo.exit_code, 0) << fifo.err;
            EXPECT_EQ(value_of(fifo.out, "archive_bytes"), std::to_string(received.size()));
            EXPECT_EQ(testing::failure_of([&] { read_archive_image(received); }), testing::NO_FAILURE);
        } else {
            // Regression: the default check cannot read a FIFO back, so the pack sent its bytes out
            // and only then failed. It is refused up front, naming the way out.
            EXPECT_EQ(fifo.exit_code, 1);
            EXPECT_EQ(fifo.err, "error=" + std::string(MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF) + "node.vurn\n");
            EXPECT_EQ(received, Bytes{});
        }
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(node)));
    }
    fs::remove(node);

    // Only root may make a device node; it is the system's null device, so nothing is harmed.
    if (::geteuid() != 0 || ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    std::vector<std::string> checked = pack_off;
    checked.pop_back();
    const ProgramRun refused = run(checked);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error=" + std::string(MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF) + "node.vurn\n");
    const ProgramRun device = run(pack_off);
    EXPECT_EQ(device.exit_code, 0) << device.err;
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node)));
    const ProgramRun edit = run({"--update-file", "node.vurn", "--path", "x.txt", "--input", "data/README.md"});
    EXPECT_NE(edit.exit_code, 0);
    EXPECT_TRUE(edit.err.starts_with("error=")) << edit.err;
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node)));
}

// Regression: the side files of a pack followed a link at their names, so a link planted at
// "<archive>.auto_mixed_plan.json" had the pack overwrite the link's target with the plan (the
// same for the summary, the matrix and the other reports). Every side file and report is now a new
// file renamed over its name: the link is replaced, its target never touched.
TEST_F(Cli, LinksAtSideFileNamesAreReplacedNeverFollowed) {
    make_dataset();
    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    const std::string victim_text = "the victim's own text\n";
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::vector<std::string> side_files;  // relative to the test folder
    };
    const std::vector<Case> cases = {
        {"pack-folder",
         {"--pack-folder", "data", "--archive", "out/x.vurn", "--perf-report", "out/perf.json"},
         {"out/x.vurn.auto_mixed_plan.json", std::string("out/") + std::string(AUTO_MIXED_PLAN_SUMMARY_NAME),
          std::string("out/") + std::string(AUTO_MIXED_PLAN_MATRIX_NAME), "out/perf.json"}},
        {"analyze-folder",
         {"--analyze-folder", "data", "--output", "an", "--plan-report", "an/plan.json"},
         {"an/plan.json", std::string("an/") + std::string(AUTO_MIXED_PLAN_SUMMARY_NAME),
          std::string("an/") + std::string(AUTO_MIXED_PLAN_MATRIX_NAME)}},
        {"pack with an oracle plan",
         {"--pack", "--input", "data", "--archive", "c/ck.vurn", "--oracle-plan", "plan.json"},
         {"c/native_vurn_phase2a_pack_matrix.csv", "c/native_vurn_phase2a_summary.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path victim = root_ / "victim.txt";
        write_file_from_string(victim, victim_text);
        for (const std::string& side : c.side_files) {
            fs::create_directories((root_ / side).parent_path());
            fs::create_symlink(victim, root_ / side);
        }
        const ProgramRun result = run(c.command);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_text(victim), victim_text);
        for (const std::string& side : c.side_files) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / side))) << side;
            EXPECT_NE(read_text(root_ / side), victim_text) << side;
        }
    }
}

// Regression: an archive named with 245 bytes was made, but could not be packed again ("cannot
// write file") or edited ("File name too long"): the temporary and backup names made from it
// passed the 255 bytes of a file name. They now always fit. The plan report named after such an
// archive cannot fit: that pack is refused before any archive is written.
TEST_F(Cli, AnArchiveNameOf245BytesIsPackedTwiceAndEdited) {
    make_dataset();
    write_file_from_string(root_ / "new.txt", "new file\n");
    const std::string name = std::string(240, 'n') + ".vurn";
    ASSERT_EQ(name.size(), 245u);
    const std::vector<std::string> pack_command = {"--pack-folder", "data", "--archive", "out/" + name, "--profile",
                                                   "small-files"};
    fs::create_directories(root_ / "out");
    const ProgramRun refused = run({"--pack-folder", "data", "--archive", "out/" + name});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, error_line(std::string(MSG_CANNOT_WRITE_FILE) + "out/" + name + ".auto_mixed_plan.json"));
    EXPECT_EQ(top_level(root_ / "out"), std::set<std::string>{});

    for (const std::vector<std::string>& command :
         {pack_command, pack_command,
          std::vector<std::string>{"--update-file", "out/" + name, "--path", "added/new.txt", "--input", "new.txt"},
          std::vector<std::string>{"--rename-file", "out/" + name, "--path", "added/new.txt", "--to", "moved.txt"},
          std::vector<std::string>{"--delete-file", "out/" + name, "--path", "empty.txt"}}) {
        const ProgramRun result = run(command);
        EXPECT_EQ(result.exit_code, 0) << command.front() << ": " << result.err;
    }
    EXPECT_EQ(top_level(root_ / "out"), std::set<std::string>{name});
    const ProgramRun list = run({"--list", "out/" + name});
    EXPECT_NE(list.out.find("\nmoved.txt,"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("empty.txt"), std::string::npos) << list.out;
}

// Regression (issue 11, item 2): two --update-file runs on one archive both printed
// "update_file_ok=true", yet one change was lost in 16 of 20 rounds (or one failed with
// "filesystem error: rename"). The second edit now waits for the first: both changes are kept.
TEST_F(Cli, TwoEditsAtOnceKeepBothChanges) {
    make_dataset();
    fs::create_directories(root_ / "one");
    fs::create_directories(root_ / "two");
    write_file_from_string(root_ / "one.txt", "one\n");
    write_file_from_string(root_ / "two.txt", "two\n");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(pack().exit_code, 0);
        ProgramRun first;
        ProgramRun second;
        // Each run in a folder of its own, so their caught output streams are their own too.
        std::thread one([&] { first = run({"--update-file", "../out/a.vurn", "--path", "one.txt", "--input", "../one.txt"}, "one"); });
        std::thread two([&] { second = run({"--update-file", "../out/a.vurn", "--path", "two.txt", "--input", "../two.txt"}, "two"); });
        one.join();
        two.join();
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_EQ(second.exit_code, 0) << second.err;
        const ProgramRun list = run({"--list", "out/a.vurn"});
        EXPECT_NE(list.out.find("\none.txt,"), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("\ntwo.txt,"), std::string::npos) << list.out;
    }
}

// Regression (issue 11, item 9): "--list a.vurn > /dev/full" exited 0. Every command whose standard
// output cannot be written now fails with "cannot write file: -" (exit code 1).
TEST_F(Cli, StandardOutputThatCannotBeWrittenFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"--list", "out/a.vurn"},
        {"--verify", "out/a.vurn"},
        {"--inspect", "out/a.vurn"},
        {"--extract-file", "out/a.vurn", "--path", "src/app.js", "--output", "-"},
        {"--version"},
        {"--help"},
        {"--self-test"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > /dev/full", VURN_NATIVE_PATH};
        shell.insert(shell.end(), command.begin(), command.end());
        const ProgramRun result = testing::run_process("/bin/sh", shell, root_);
        EXPECT_EQ(result.exit_code, 1) << command.front();
        EXPECT_EQ(result.err, error_line(std::string(MSG_CANNOT_WRITE_FILE) + "-")) << command.front();
    }
}

// Regression: a pack whose archive had taken its place, and an extraction whose files had, failed
// with only "cannot write file: -" when their report could not be written, so the user was told
// the run failed while the new archive or the restored files stood (an edit said so). Each now says
// what is in place, with the same exit class; the result is there and whole.
TEST_F(Cli, AReportThatCannotBeWrittenAfterTheResultIsPlacedSaysWhatStands) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
    write_file_from_string(root_ / "new.txt", "new\n");
    const std::string archive_in_place(MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN);
    const std::string files_in_place(MSG_RESTORED_FILES_REPORT_NOT_WRITTEN);
    const std::string file_in_place(MSG_EXTRACTED_FILE_REPORT_NOT_WRITTEN);
    struct Case {
        std::vector<std::string> command;
        std::string in_place;
        std::vector<std::string> check;  // a command whose success shows the result is whole
    };
    const std::vector<Case> cases = {
        {{"--pack-folder", "data", "--archive", "p/a.vurn"}, archive_in_place, {"--verify", "p/a.vurn"}},
        {{"--pack-folder", "data", "--archive", "p/s.vurn", "--profile", "store", "--verify=off"},
         archive_in_place,
         {"--verify", "p/s.vurn"}},
        {{"--pack", "--input", "data", "--archive", "p/g.vurn", "--variant", "greedy_event_local"},
         archive_in_place,
         {"--verify", "p/g.vurn"}},
        {{"--pack", "--input", "data", "--archive", "p/c.vurn", "--oracle-plan", "plan.json", "--manifest-mode", "compact"},
         archive_in_place,
         {"--verify", "p/c.vurn"}},
        {{"--extract", "out/a.vurn", "--output", "restored"}, files_in_place, {"--verify", "out/a.vurn"}},
        {{"--decode", "--archive", "out/a.vurn", "--output", "decoded"}, files_in_place, {"--verify", "out/a.vurn"}},
        {{"--extract-file", "out/a.vurn", "--path", "src/app.js", "--output", "app.js"},
         file_in_place,
         {"--verify", "out/a.vurn"}},
        {{"--update-file", "out/a.vurn", "--path", "new.txt", "--input", "new.txt"},
         archive_in_place,
         {"--extract-file", "out/a.vurn", "--path", "new.txt", "--output", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front() + " " + c.command[1]);
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > /dev/full", VURN_NATIVE_PATH};
        shell.insert(shell.end(), c.command.begin(), c.command.end());
        const ProgramRun result = testing::run_process("/bin/sh", shell, root_);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, error_line(std::string(MSG_CANNOT_WRITE_FILE) + "-" + c.in_place));
        const ProgramRun check = run(c.check);
        EXPECT_EQ(check.exit_code, 0) << check.err;
    }
    EXPECT_EQ(read_text(root_ / "restored/src/app.js"), "console.log('vurn');\n");
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "restored"));
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "decoded"));
    EXPECT_EQ(read_text(root_ / "app.js"), "console.log('vurn');\n");
    EXPECT_EQ(run({"--extract-file", "out/a.vurn", "--path", "new.txt", "--output", "-"}).out, "new\n");
}

// Runs the program with its standard output a pipe whose reader takes at most `read_limit` bytes
// and then closes its end (at once, for 0). The signal disposition is reset in the child, so the
// program meets a closed pipe as it would under a shell.
ProgramRun run_into_closed_pipe(const std::vector<std::string>& arguments, const fs::path& working,
                                std::size_t read_limit) {
    const fs::path err_path = working.string() + ".stderr";
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    if (read_limit == 0) ::close(pipe_ends[0]);
    std::vector<std::string> copies = arguments;
    std::string program = VURN_NATIVE_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::chdir(working.c_str()) != 0 || in < 0 || err < 0) ::_exit(126);
        if (read_limit != 0) ::close(pipe_ends[0]);
        ::dup2(in, 0);
        ::dup2(pipe_ends[1], 1);
        ::dup2(err, 2);
        ::close(pipe_ends[1]);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    ProgramRun result;
    if (read_limit != 0) {
        char buffer[4096];
        while (result.out.size() < read_limit) {
            const ssize_t got = ::read(pipe_ends[0], buffer, std::min(sizeof buffer, read_limit - result.out.size()));
            if (got <= 0 && !(got < 0 && errno == EINTR)) break;
            if (got > 0) result.out.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_ends[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) result.err = "ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    result.err += read_text(err_path);
    fs::remove(err_path);
    return result;
}

// Regression: a reader that closed the pipe early (`| head`) ended the program by SIGPIPE, exit
// 141 and no error line. A failed write to standard output is now reported like any other: the
// line for standard output that cannot be written, exit code 1. The outputs read in part are far
// larger than a pipe holds, so the program is still writing when the reader goes.
TEST_F(Cli, AReaderThatClosesThePipeGetsAnErrorLineNeverASignal) {
    for (int i = 0; i < 1000; ++i)  // a list of about 100 KB, more than a pipe holds
        write_file_from_string(root_ / "many" / ("file" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
    // Above the size a single file is restored whole, so it goes out through the spooled road.
    write_binary_file(root_ / "big" / "r.bin", Bytes(std::size_t{33} << 20, 0x5a));
    ASSERT_EQ(run({"--pack-folder", "many", "--archive", "many.vurn", "--profile", "small-files"}).exit_code, 0);
    ASSERT_EQ(run({"--pack-folder", "big", "--archive", "big.vurn", "--profile", "store", "--verify=off"}).exit_code, 0);
    write_binary_file(root_ / "small" / "s.bin", testing::xorshift_bytes(std::size_t{1} << 20, 9));
    ASSERT_EQ(run({"--pack-folder", "small", "--archive", "small.vurn", "--profile", "store"}).exit_code, 0);
    struct Case {
        std::vector<std::string> arguments;
        std::size_t read_limit;
    };
    const Case cases[] = {
        {{"--extract-file", "big.vurn", "--path", "r.bin", "--output", "-"}, 10},
        {{"--extract-file", "small.vurn", "--path", "s.bin", "--output", "-"}, 10},
        {{"--extract-file", "small.vurn", "--path", "s.bin", "--output", "-"}, 0},
        {{"--list", "many.vurn"}, 31},  // the header line
        {{"--list", "many.vurn"}, 0},
        {{"--inspect", "many.vurn"}, 0},
        {{"--inspect", "many.vurn", "--families"}, 0},
        {{"--verify", "many.vurn", "--verify=safe"}, 0},
        {{"--help"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back() + " read " + std::to_string(c.read_limit));
        const ProgramRun result = run_into_closed_pipe(c.arguments, root_, c.read_limit);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.err, error_line(std::string(MSG_CANNOT_WRITE_FILE) + "-"));
        EXPECT_EQ(result.out.size(), c.read_limit);
    }
}

// ---------------------------------------------------------------- control characters, changed archives


std::size_t count_lines_starting(const std::string& text, std::string_view start) {
    std::size_t count = 0;
    for (const std::string& line : lines_of(text))
        if (line.starts_with(start)) ++count;
    return count;
}

// Regression: a C1 control (U+009B, CSI) in a file-system path reached the terminal from output=
// and error= lines; a backslash was printed as it stood,
// so "gone\x0a" read like an escaped line feed. No line of either stream holds a control character.
TEST_F(Cli, ControlCharactersInArgumentsNeverSplitAReportOrErrorLine) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const std::string unsafe = error_line(MSG_UNSAFE_PATH_CONTROL);
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::size_t out_lines;
        std::string err;       // exact, empty for a run that succeeds
        std::string out_line;  // a line the report must hold, if any
    };
    const Case cases[] = {
        // Paths inside an archive: refused before any work.
        {{"--extract-file", "out/a.vurn", "--path", "zz\nerror=fake", "--output", "o"}, 3, 0, unsafe, ""},
        {{"--extract-file", "out/a.vurn", "--path", "README.md\r", "--output", "-"}, 3, 0, unsafe, ""},
        {{"--delete-file", "out/a.vurn", "--path", "README.md\nforged=1"}, 3, 0, unsafe, ""},
        {{"--rename-file", "out/a.vurn", "--path", "README.md", "--to", "x\ny"}, 3, 0, unsafe, ""},
        {{"--rename-file", "out/a.vurn", "--path", "README\t.md", "--new-path", "x"}, 3, 0, unsafe, ""},
        {{"--update-file", "out/a.vurn", "--path", "n\x1b.txt", "--input", "data/README.md"}, 3, 0, unsafe, ""},
        {{"--inspect", "out/a.vurn", "--why", "README.md\nforged=1"}, 3, 0, unsafe, ""},
        // C1 controls (CSI), UTF-8 encoded and as a raw byte: legal in a name, so looked up (and not
        // found), and printed escaped.
        {{"--extract-file", "out/a.vurn", "--path", "README.md\xc2\x9b", "--output", "o"}, 1, 0,
         "error=path not found in archive: README.md\\xc2\\x9b\n", ""},
        {{"--delete-file", "out/a.vurn", "--path", "README\x9b.md"}, 1, 0,
         "error=delete-file path not found in archive: README\\x9b.md\n", ""},
        // File-system paths: they work, and print escaped.
        {{"--extract", "out/a.vurn", "--output", "xo\nforged=1"}, 0, 4, "", "output=xo\\x0aforged=1"},
        {{"--extract-file", "out/a.vurn", "--path", "README.md", "--output", "f\nforged=1"}, 0, 4, "",
         "output=f\\x0aforged=1"},
        {{"--pack-folder", "data", "--archive", "out/b\nforged=1.vurn", "--profile", "store"}, 0, 8, "",
         "archive=out/b\\x0aforged=1.vurn"},
        {{"--pack-folder", "data", "--archive", "out/c\x7f.vurn", "--profile", "store"}, 0, 8, "",
         "archive=out/c\\x7f.vurn"},
        {{"--verify", "missing\nerror=fake.vurn"}, 1, 0, "error=cannot open file: missing\\x0aerror=fake.vurn\n", ""},
        {{"--list", "gone\r\nerror=fake"}, 1, 0, "error=cannot open file: gone\\x0d\\x0aerror=fake\n", ""},
        {{"--extract", "out/a.vurn", "--output", "xc\xc2\x9b" "2J"}, 0, 4, "", "output=xc\\xc2\\x9b2J"},
        {{"--list", "gone\x9b\xc2\x85"}, 1, 0, "error=cannot open file: gone\\x9b\\xc2\\x85\n", ""},
        // A backslash is escaped too, so a name cannot pass for an escaped one.
        {{"--list", "gone\\x0a"}, 1, 0, "error=cannot open file: gone\\x5cx0a\n", ""},
    };
    const Bytes archive_before = read_file_bytes(root_ / "out/a.vurn");
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& argument : c.arguments) trace += escape_control_bytes(argument) + " ";
        SCOPED_TRACE(trace);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(lines_of(result.out).size(), c.out_lines) << result.out;
        EXPECT_EQ(count_lines_starting(result.out, "forged="), 0u);
        for (const std::string& line : lines_of(result.out + result.err)) EXPECT_FALSE(has_control_byte(line)) << line;
        EXPECT_EQ(result.err, c.err);
        if (!c.out_line.empty()) {
            EXPECT_EQ(count_lines_starting(result.out, c.out_line), 1u) << result.out;
        }
    }
    EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), archive_before);

    // The paths with a line feed were used as given.
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "xo\nforged=1"));
    EXPECT_TRUE(same_tree(root_ / "data", root_ / "xc\xc2\x9b" "2J"));
    EXPECT_EQ(read_file_bytes(root_ / "f\nforged=1"), read_file_bytes(root_ / "data/README.md"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "out/b\nforged=1.vurn"));
}


struct StartedProgram {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts the program in `working` without waiting for it; its output streams go to files beside
// the folder.
StartedProgram start_program(const std::vector<std::string>& arguments, const fs::path& working) {
    StartedProgram started{-1, working.string() + ".stdout", working.string() + ".stderr"};
    std::vector<std::string> copies = arguments;
    std::string program = VURN_NATIVE_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    started.pid = ::fork();
    if (started.pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::chdir(working.c_str()) != 0 || in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return started;
}

// True once the process maps a file whose path ends with `name`, false when it ended first.
bool wait_until_mapped(pid_t pid, const std::string& name) {
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    for (;;) {
        const int fd = ::open(maps.c_str(), O_RDONLY);
        if (fd < 0) return false;
        std::string text;
        char buffer[16384];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        if (text.empty()) return false;  // a process that has ended has no mappings left
        if (text.find(name + "\n") != std::string::npos) return true;
    }
}


// The sanitizer build's allocator calls the hooks installed through this at every allocation; a
// build without it has no such function (a null address).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// Counts the allocations that forked children make before they exec, in a page they share with
// this process: a fork handler marks each child, and the allocator's hook counts in a marked one
// while a counter is set. Where the allocator has no hooks, nothing is counted; where it has them,
// `failure()` says what could not be set up.
class ChildAllocations {
public:
    ChildAllocations() {
        if (!hooks_available()) return;
        static const bool installed = ::pthread_atfork(nullptr, nullptr, mark_child) == 0 &&
                                      __sanitizer_install_malloc_and_free_hooks(note, ignore) != 0;
        if (!installed) {
            failure_ = "the fork handler or the allocator's hook could not be installed";
            return;
        }
        void* page = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            failure_ = "no page to share with the children: " + std::string(std::strerror(errno));
            return;
        }
        shared_ = new (page) std::atomic<long>(0);
        counter_.store(shared_);
    }
    ~ChildAllocations() {
        counter_.store(nullptr);
        if (shared_ != nullptr) ::munmap(shared_, sizeof(std::atomic<long>));
    }
    ChildAllocations(const ChildAllocations&) = delete;
    ChildAllocations& operator=(const ChildAllocations&) = delete;

    static bool hooks_available() { return __sanitizer_install_malloc_and_free_hooks != nullptr; }
    bool counting() const { return shared_ != nullptr; }
    const std::string& failure() const { return failure_; }
    long count() const { return shared_ == nullptr ? 0 : shared_->load(); }

private:
    static void mark_child() { in_child_.store(true, std::memory_order_relaxed); }
    static void note(const volatile void*, std::size_t) {
        if (!in_child_.load(std::memory_order_relaxed)) return;
        if (std::atomic<long>* counter = counter_.load(std::memory_order_relaxed)) counter->fetch_add(1);
    }
    static void ignore(const volatile void*) {}

    static inline std::atomic<bool> in_child_{false};
    static inline std::atomic<std::atomic<long>*> counter_{nullptr};
    std::atomic<long>* shared_ = nullptr;
    std::string failure_;
};

// Regression: the child that starts a program copied its arguments and set its environment between
// the fork and the exec; beside a thread that allocates (the FIFO test's reader) the sanitizer
// build's child waited for ever on an allocator lock that thread held at the fork. Every helper that
// starts a program makes all of it before the fork, so hundreds of starts beside a thread that
// allocates all the time never hang (an alarm ends a hang as a failure of the whole program); a
// helper whose child goes on working without exec refuses to fork beside that thread, naming it.
// Such a hang comes only when the lock is held at the very fork, so in the sanitizer build the
// test also counts every allocation a child makes before it execs: the fault fails every run.
TEST_F(Cli, ProgramsStartedBesideAThreadThatAllocatesAllTheTimeNeverHang) {
    const ChildAllocations child_allocations;
    std::atomic<bool> stop{false};
    std::atomic<long> allocations{0};
    std::thread allocating([&] {
        ::pthread_setname_np(::pthread_self(), "allocating");
        std::vector<std::unique_ptr<char[]>> held(64);
        for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            // Sizes of every class up to 64 KiB, freed out of order.
            held[(i * 7) % held.size()].reset(new char[std::size_t{16} << (i % 13)]);
            allocations.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (allocations.load() == 0) std::this_thread::yield();
    ::alarm(600);
    constexpr int STARTS = 300;
    int started = 0;
    for (int i = 0; i < STARTS; ++i) {
        const ProgramRun shell = testing::run_process("/bin/sh", {"-c", "echo \"$0\"", "ran"}, root_, "/dev/null",
                                                      {{"VURN_FORK_TEST", "1"}});
        if (shell.exit_code == 0 && shell.out == "ran\n") ++started;
    }
    EXPECT_EQ(started, STARTS);
    for (int i = 0; i < 20; ++i) {
        const StartedProgram program = start_program({"--version"}, root_);
        EXPECT_EQ(testing::wait_child(program.pid).exit_code, 0);
        const ProgramRun piped = run_into_closed_pipe({"--version"}, root_, 1 << 20);
        EXPECT_EQ(piped.exit_code, 0) << piped.err;
    }
    // A copy of this process that goes on working could inherit the allocator's lock held.
    std::string refused;
    try {
        testing::run_in_child([] {});
    } catch (const std::logic_error& error) {
        refused = error.what();
    }
    ::alarm(0);
    stop = true;
    allocating.join();
    EXPECT_TRUE(refused.starts_with(testing::MSG_FORK_BESIDE_THREADS)) << refused;
    EXPECT_NE(refused.find("(allocating)"), std::string::npos) << refused;
    // Where the count could be kept, it must have been: a build with the hook never passes uncounted.
    if (ChildAllocations::hooks_available()) {
        ASSERT_TRUE(child_allocations.counting()) << child_allocations.failure();
        EXPECT_EQ(child_allocations.count(), 0) << "allocations in children before exec";
    }
}

TEST_F(Cli, AnArchiveCutWhileItIsReadEndsWithAnErrorLineNeverASignal) {
    // Large enough that reading it takes a while, small enough to pack quickly.
    constexpr std::size_t FILE_COUNT = 6;
    constexpr std::size_t FILE_SIZE = std::size_t{4} << 20;
    for (std::size_t i = 0; i < FILE_COUNT; ++i)
        write_binary_file(root_ / "data" / ("part" + std::to_string(i) + ".bin"),
                          testing::xorshift_bytes(FILE_SIZE, 0x9E3779B97F4A7C15ull + i));
    const ProgramRun packed = run({"--pack-folder", "data", "--archive", "whole.vurn", "--profile", "store",
                                   "--verify=off"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const Bytes image = read_file_bytes(root_ / "whole.vurn");
    const std::string cut_message = archive_changed_message("cut.vurn");

    const std::vector<std::vector<std::string>> commands = {
        {"--verify", "cut.vurn", "--verify=safe"},
        {"--verify", "cut.vurn"},
        {"--extract", "cut.vurn", "--output", "restored"},
        {"--list", "cut.vurn"},
    };
    int faults_seen = 0;
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front() + " " + command.back());
        for (int attempt = 0; attempt < 3; ++attempt) {
            fs::remove_all(root_ / "restored");
            write_binary_file(root_ / "cut.vurn", image);
            const StartedProgram started = start_program(command, root_);
            ASSERT_GT(started.pid, 0);
            // Cut the archive as soon as the reader has mapped it (or at once, when it ended first).
            wait_until_mapped(started.pid, "/cut.vurn");
            ASSERT_EQ(::truncate((root_ / "cut.vurn").c_str(), 4096), 0);
            int status = 0;
            while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
            }
            const std::string err = read_text(started.err);
            fs::remove(started.out);
            fs::remove(started.err);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            const int code = WEXITSTATUS(status);
            if (code == 0) {
                // It finished before the cut.
                EXPECT_EQ(err, "");
                continue;
            }
            EXPECT_GE(code, 1);
            EXPECT_LE(code, 5);
            EXPECT_EQ(count_lines_starting(err, "error="), 1u) << err;
            EXPECT_EQ(lines_of(err).size(), 1u) << err;
            if (err == error_line(cut_message)) {
                ++faults_seen;
                EXPECT_EQ(code, 2);
            }
            // A failed restore put nothing at a final name.
            for (std::size_t i = 0; i < FILE_COUNT; ++i)
                EXPECT_FALSE(fs::exists(root_ / "restored" / ("part" + std::to_string(i) + ".bin")));
        }
    }
    // Not asserted: a machine fast enough may read the whole archive before the cut lands.
    RecordProperty("faults_seen", faults_seen);
}

// ---------------------------------------------------------------- exit classes

// Regression: the exit class was read from the whole message, paths and names included, so a
// damaged file named requires.txt exited 1 (a user's mistake), a path holding "unsafe" 3 and one
// holding "unknown method" 4. The message still shows the path; the class comes from the rest.
TEST_F(Cli, PathsAndNamesInAFailureNeverChooseItsExitClass) {
    // One archive per path, whose file under that path no longer matches its digest.
    for (const std::string path : {"requires.txt", "unsafe.txt", "dir/unknown method.bin", "cannot open file"}) {
        SCOPED_TRACE(path);
        testing::ArchiveBuilder builder;
        builder.add_file("fine.txt", testing::bytes_of("fine"), "STORE");
        builder.add_file(path, testing::bytes_of("damaged"), "STORE");
        Json doc = builder.manifest();
        testing::file_at(doc, 1)["file_sha256"] = sha256_hex_string("other bytes");
        builder.write_with(root_ / "bad.vurn", doc);
        const Bytes before = read_file_bytes(root_ / "bad.vurn");
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--verify", "bad.vurn"},
              {"--verify", "bad.vurn", "--verify=safe"},
              {"--extract", "bad.vurn", "--output", "restored"},
              {"--extract-file", "bad.vurn", "--path", path, "--output", "-"},
              {"--delete-file", "bad.vurn", "--path", "fine.txt"}}) {
            const ProgramRun result = run(command);
            EXPECT_EQ(result.exit_code, 2) << command.front();
            EXPECT_EQ(result.err, error_line(MSG_FILE_SHA_MISMATCH + path)) << command.front();
            EXPECT_EQ(result.out, "");
        }
        EXPECT_FALSE(fs::exists(root_ / "restored"));
        EXPECT_EQ(read_file_bytes(root_ / "bad.vurn"), before);
    }

    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const Bytes archive_before = read_file_bytes(root_ / "out/a.vurn");
    testing::ArchiveBuilder twice;
    twice.add_file("requires.txt", testing::bytes_of("one"), "STORE");
    twice.add_file("requires.txt", testing::bytes_of("one"), "STORE");
    twice.write(root_ / "twice.vurn");
    testing::ArchiveBuilder climbing;
    climbing.add_file("requires/../x.txt", testing::bytes_of("x"), "STORE");
    climbing.write(root_ / "climbing.vurn");
    write_file_from_string(root_ / "list.json",
                           R"({"updates":[{"path":"unsafe.txt","data_base64":""},)"
                           R"({"path":"unsafe.txt","data_base64":""}]})");
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{"--verify", "twice.vurn"}, 3, MSG_DUPLICATE_ARCHIVE_PATH + std::string("requires.txt")},
        {{"--extract", "climbing.vurn", "--output", "restored"}, 3,
         std::string(MSG_UNSAFE_PATH_COMPONENT) + "requires/../x.txt"},
        {{"--pack-folder", "data", "--archive", "out/b.vurn", "--schedule", "requires"}, 5,
         std::string(UNKNOWN_SCHEDULE_PREFIX) + "requires"},
        {{"--rename-file", "out/a.vurn", "--path", "payload.txt", "--to", "payload.txt"}, 5,
         std::string(MSG_RENAME_IDENTICAL) + "payload.txt"},
        {{"--update-files", "out/a.vurn", "--input", "list.json"}, 1,
         std::string(MSG_DUPLICATE_UPDATE_PATH) + "updates[1]: unsafe.txt"},
        {{"--delete-file", "out/a.vurn", "--path", "corrupt.txt"}, 1,
         std::string(MSG_DELETE_PATH_NOT_FOUND) + "corrupt.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, error_line(c.message));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(root_ / "restored"));
    EXPECT_FALSE(fs::exists(root_ / "out/b.vurn"));
    EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), archive_before);
}

// Regression: a file-system failure took its class from the whole library text, path included:
// packing a missing folder exited 5, 3, 2 or 1 as it was named "x", "unsafe", "corrupt" or
// "requires", and so did a report or an output under a file. A missing input keeps the library's
// text (5); a path under a file, where no folder can be made, is the user's to fix (1, "cannot
// write file: <path>"). Either way the class is one per kind of failure, whatever the path is named.
TEST_F(Cli, AFileSystemFailureHasOneClassWhateverItsPathIsNamed) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    write_file_from_string(root_ / "afile", "kept");
    const auto library_text = [](const char* operation, const fs::path& path, std::errc reason) {
        return std::string(fs::filesystem_error(operation, path, std::make_error_code(reason)).what());
    };
    for (const std::string word : {"x", "unsafe", "corrupt", "requires"}) {
        SCOPED_TRACE(word);
        const std::string missing =
            library_text("recursive directory iterator cannot open directory", word, std::errc::no_such_file_or_directory);
        const std::string under_file = "cannot write file: afile/" + word;
        const struct {
            std::vector<std::string> arguments;
            int exit_code;
            std::string message;
        } cases[] = {
            {{"--pack-folder", word, "--archive", "out/" + word + ".vurn"}, 5, missing},
            {{"--analyze-folder", word}, 5, missing},
            {{"--pack-folder", "data", "--archive", "afile/" + word + "/a.vurn"}, 1, under_file + "/a.vurn"},
            {{"--extract-file", "out/a.vurn", "--path", "README.md", "--output", "afile/" + word + "/o"}, 1,
             under_file + "/o"},
            {{"--pack-folder", "data", "--archive", "out/p.vurn", "--perf-report", "afile/" + word + "/r.json"}, 1,
             under_file + "/r.json"},
            {{"--analyze-folder", "data", "--plan-report", "afile/" + word + "/plan.json"}, 1,
             under_file + "/plan.json"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
            const ProgramRun result = run(c.arguments);
            EXPECT_EQ(result.exit_code, c.exit_code);
            EXPECT_EQ(result.err, error_line(c.message));
        }
    }
    EXPECT_EQ(read_text(root_ / "afile"), "kept");
}

// Regression: a folder that the user's paths lead to and that cannot be made ended as an internal
// failure (5, "filesystem error: cannot create directories: Permission denied [...]"): the writing
// verify's scratch folder beside a read-only archive, a missing --output or archive folder under a
// read-only one, the kept copy's p7b_vd. Like a file that cannot be written, each is the user's to
// fix: exit 1, "cannot write file: <path>", and nothing is left behind. Root may write anywhere,
// so the runs are the second user's, in a folder only root may write to.
TEST_F(Cli, AFolderThatCannotBeMadeOnTheUsersPathExitsOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    if (::access(testing::SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    fs::create_directories(root_ / "ro" / "open");
    fs::copy_file(root_ / "out/a.vurn", root_ / "ro/a.vurn");
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "ro", fs::perms(0755));
    fs::permissions(root_ / "ro/open", fs::perms(0777));  // the archive's folder is writable, the one above is not
    const std::set<std::string> ro_before = {"a.vurn", "open"};
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // the whole message, or its start when it ends with "_"
    };
    const Case cases[] = {
        {{"--verify", "ro/a.vurn"}, "cannot write file: ro/verify_extract_"},
        {{"--extract", "ro/a.vurn", "--output", "ro/new"}, "cannot write file: ro/new"},
        {{"--extract", "ro/a.vurn", "--output", "ro/new/deeper"}, "cannot write file: ro/new/deeper"},
        {{"--extract-file", "ro/a.vurn", "--path", "README.md", "--output", "ro/new/README.md"},
         "cannot write file: ro/new/README.md"},
        {{"--pack-folder", "data", "--archive", "ro/new/b.vurn"}, "cannot write file: ro/new/b.vurn"},
        {{"--analyze-folder", "data", "--output", "ro/new"}, "cannot write file: ro/new"},
        {{"--pack-folder", "data", "--archive", "ro/open/b.vurn", "--verify=full"}, "cannot write file: ro/p7b_vd"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {VURN_NATIVE_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const ProgramRun result = testing::run_process(testing::SETPRIV, testing::as_second_user(command), root_);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        if (c.message.ends_with('_'))
            EXPECT_TRUE(result.err.starts_with(error_line(c.message).substr(0, 6 + c.message.size()))) << result.err;
        else
            EXPECT_EQ(result.err, error_line(c.message));
        EXPECT_EQ(result.out, "");
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "ro")) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, ro_before);
        EXPECT_TRUE(fs::is_empty(root_ / "ro/open"));
    }
}

// Regression: three mistakes of the user's ended as internal failures (5) or as a path-safety
// refusal (3) although nothing was outside the output folder: an edit that makes one path both a
// file and a folder, an update list nested past the reader's bound, and a restore whose output is
// a file. Each exits 1 and names what to fix; a manifest nested as deep is a damaged archive (2).
// Regression: a pack that failed left the folders it had made for its archive and reports
// (`--pack-folder missing --archive made/deep/a.vurn` left made/deep; so did a plan that did not
// match its folder, and `--pack` run where its default plan is missing), and `--analyze-folder` of a
// missing folder made its output folder first. A failed run now leaves the tree as it found it; a
// run that succeeds keeps the folders it made.
TEST_F(Cli, AFailedPackLeavesNoFolderItMade) {
    make_dataset();
    // The committed plan is the fixture's: this folder is not the dataset it describes.
    const fs::path plan = fs::path(VURN_SOURCE_DIR) / ".." / DEFAULT_ORACLE_PLAN;
    ASSERT_TRUE(fs::is_regular_file(plan)) << plan;
    fs::copy_file(plan, root_ / "plan.json");
    fs::create_directories(root_ / "keep");
    const std::vector<std::string> cases[] = {
        {"--pack-folder", "missing", "--archive", "made/deep/a.vurn"},
        {"--pack-folder", "missing", "--archive", "keep/made/a.vurn", "--perf-report", "perf/deep/p.json"},
        {"--pack-folder", "missing", "--archive", "made/a.vurn", "--profile", "store", "--verify=full"},
        {"--pack", "--input", "data", "--archive", "made/x.vurn", "--variant", "checkpointed_qdx", "--oracle-plan",
          "plan.json"},
        // the default plan is read from the current folder, which holds none
        {"--pack", "--input", "data", "--archive", "made/y.vurn"},
        {"--pack", "--input", "missing", "--archive", "made/z.vurn", "--variant", "greedy_event_local"},
        {"--analyze-folder", "missing"},
        {"--analyze-folder", "missing", "--output", "made/analysis"},
    };
    const std::set<std::string> before = top_level(root_);
    for (const std::vector<std::string>& arguments : cases) {
        std::string trace;
        for (const std::string& argument : arguments) trace += argument + " ";
        SCOPED_TRACE(trace);
        const ProgramRun result = run(arguments);
        EXPECT_NE(result.exit_code, 0) << result.err;
        EXPECT_EQ(top_level(root_), before);
        EXPECT_TRUE(fs::is_empty(root_ / "keep"));
    }
    // Succeeding, the same commands keep what they made.
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "made/deep/a.vurn", "--perf-report", "perf/deep/p.json"}).exit_code,
              0);
    EXPECT_TRUE(fs::is_regular_file(root_ / "made/deep/a.vurn"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "perf/deep/p.json"));
    ASSERT_EQ(run({"--analyze-folder", "data", "--output", "analysis/deep"}).exit_code, 0);
    EXPECT_TRUE(fs::is_regular_file(root_ / "analysis/deep" / AUTO_MIXED_PLAN_SUMMARY_NAME));
}

TEST_F(Cli, UserMistakesInEditsAndRestoreOutputsExitOne) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const Bytes archive_before = read_file_bytes(root_ / "out/a.vurn");
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    write_file_from_string(root_ / "deep.json", "{\"updates\":" + deep + "}");
    write_file_from_string(root_ / "afile", "kept");
    // A JSON manifest with one more member, nested as deep.
    testing::ArchiveBuilder builder;
    builder.add_file("a.txt", testing::bytes_of("a"), "STORE");
    const Json doc = builder.manifest();
    std::string manifest = json_serialize(doc);
    manifest.insert(1, "\"deep\":" + deep + ",");
    write_container(root_ / "deep.vurn", testing::bytes_of(manifest), builder.payload(),
                    json_as_string(json_at(doc, "sha256_original")), builder.plan_hash, 0);

    const std::string file_and_folder(MSG_UPDATE_PATH_FILE_AND_FOLDER);
    const std::string not_a_folder(MSG_OUTPUT_NOT_A_FOLDER);
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string message;
        std::string input = "/dev/null";
    };
    const Case cases[] = {
        {{"--rename-file", "out/a.vurn", "--path", "README.md", "--to", "src"}, 1, file_and_folder + "src"},
        {{"--update-file", "out/a.vurn", "--path", "src", "--input", "afile"}, 1, file_and_folder + "src"},
        {{"--update-file", "out/a.vurn", "--path", "README.md/x", "--input", "afile"}, 1,
         file_and_folder + "README.md"},
        {{"--update-files", "out/a.vurn", "--input", "deep.json"}, 1, std::string(MSG_UPDATE_NOT_OBJECT) + "updates[0]"},
        {{"--update-files", "out/a.vurn", "--input", "-"}, 1, std::string(MSG_UPDATE_NOT_OBJECT) + "updates[0]",
         (root_ / "deep.json").string()},
        {{"--verify", "deep.vurn"}, 2, MSG_MANIFEST_NESTING_TOO_DEEP},
        {{"--list", "deep.vurn"}, 2, MSG_MANIFEST_NESTING_TOO_DEEP},
        {{"--extract", "out/a.vurn", "--output", "afile"}, 1, not_a_folder + "afile"},
        {{"--decode", "--archive", "out/a.vurn", "--output", "afile/sub"}, 1, not_a_folder + "afile/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const ProgramRun result = run(c.arguments, "", c.input);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, error_line(c.message));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), archive_before);
    EXPECT_EQ(read_text(root_ / "afile"), "kept");
    EXPECT_EQ(top_level(root_), (std::set<std::string>{"afile", "data", "deep.json", "deep.vurn", "out"}));
}

// Regression: malformed update lists exited 5 with a library's words ({"updates":[0]} "bad
// variant access", {} "missing JSON key: updates", text that is not JSON "invalid stod argument"),
// and lenient base64 stored other bytes and exited 0: "QQ==QkM=" stored "A", "=QUJD", "Q=Q=" and
// "Q" an empty file. A repeated key kept its first value and a lone surrogate went into a path.
// Each now ends with one error line of the user-input class, and the archive stays as it was.
TEST_F(Cli, MalformedUpdateListsExitOneAndStoreNothing) {
    make_dataset();
    ASSERT_EQ(pack().exit_code, 0);
    const Bytes archive_before = read_file_bytes(root_ / "out/a.vurn");
    const auto data = [](const std::string& base64) {
        return R"({"updates":[{"path":"n.txt","data_base64":")" + base64 + R"("}]})";
    };
    const std::string not_base64 = std::string(MSG_UPDATE_DATA_NOT_BASE64) + "updates[0]";
    const struct {
        std::string list;
        std::string message;
    } cases[] = {
        {R"({"updates":[0]})", std::string(MSG_UPDATE_NOT_OBJECT) + "updates[0]"},
        {"{}", std::string(MSG_UPDATE_LIST_NO_UPDATES)},
        {"[1,]", std::string(MSG_UPDATE_LIST_NOT_OBJECT)},
        {R"({"updates":[{"path":"n.txt","data_base64":"QQ=="},)", std::string(MSG_UPDATE_LIST_CUT_SHORT) + "50"},
        {data("QQ==QkM="), not_base64},
        {data("QU=JD"), not_base64},
        {data("=QUJD"), not_base64},
        {data("Q=Q="), not_base64},
        {data("Q"), not_base64},
        {R"({"updates":[{"path":"n.txt","data_base64":"QQ==","data_base64":"QUJD"}]})",
         std::string(MSG_UPDATE_LIST_REPEATED_KEY) + "updates[0].data_base64"},
        {R"({"updates":[{"path":"n\ud800.txt","data_base64":""}]})", std::string(MSG_UPDATE_LIST_LONE_SURROGATE) + "22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        write_file_from_string(root_ / "list.json", c.list);
        const ProgramRun result = run({"--update-files", "out/a.vurn", "--input", "list.json"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, error_line(c.message));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file_bytes(root_ / "out/a.vurn"), archive_before);
    }
    // The canonical text of the same bytes edits the archive.
    write_file_from_string(root_ / "list.json", data("QUJD"));
    ASSERT_EQ(run({"--update-files", "out/a.vurn", "--input", "list.json"}).exit_code, 0);
    EXPECT_EQ(run({"--extract-file", "out/a.vurn", "--path", "n.txt", "--output", "-"}).out, "ABC");
}

}  // namespace
}  // namespace vurn
