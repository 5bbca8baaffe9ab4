// The built program given, as a name to write, one of its own open descriptors (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/<its pid>/fd/N) while its standard output is a
// pipe or a regular file: every command that takes such a name writes to what the descriptor
// holds, never replaces a file at a name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/archive_paths.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

// A shell word for `text`.
std::string quoted(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Regression: --extract-file --output /dev/stdout (and /dev/fd/1, /proc/self/fd/1) into a pipe
// failed with "cannot write file: /dev/stdout": the name was walked as a link whose text
// ("pipe:[N]") is a path. Into a file it replaced the file at the file's name, so what the shell
// (or the program's own report) wrote through the descriptor afterwards went to a file no name
// leads to. Each command that takes a name to write now writes to what its own descriptor holds,
// into a pipe as into a file, and never replaces a file at a name:
// - extract-file writes the file through the descriptor; to standard output in place of its
//   report, as "-" does;
// - a pack writes its archive through a pipe only without a check (nothing there can be read
//   back, as for a FIFO), and into a regular file from the file's start, checked by reading it
//   back; its archive on standard output takes the place of its report;
// - a perf report or an analysis's plan report, whose link at the last name is otherwise replaced
//   itself (as root, /dev/stdout was), writes through the descriptor, the command's report after;
// - a restore's output folder is a folder, and standard output is not one.
TEST(OwnDescriptors, ANameOfAnOwnDescriptorWritesToWhatItHoldsInAPipeAndInAFile) {
    const testing::ScratchDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "proj");
    write_file_from_string(root / "proj" / "a.txt", "alpha\n");
    write_file_from_string(root / "proj" / "b.txt", std::string(3000, 'b'));
    const std::string program = VURN_NATIVE_PATH;
    ASSERT_EQ(testing::run_process(program, {"--pack-folder", "proj", "--archive", "ok.vurn"}, root).exit_code, 0);
    const std::string greedy(VARIANT_GREEDY);
    fs::create_symlink("/dev/stdout", root / "to_stdout");

    // What standard output holds afterwards.
    enum class Expect {
        file_alone,        // a.txt's bytes and nothing else
        archive_alone,     // an archive of proj and nothing else
        json_then_report,  // a JSON report, then the command's key=value report
        report_alone,      // extract-file's report alone (the file went elsewhere)
    };
    struct Case {
        const char* name;
        std::string command;  // shell words
        Expect expect;
        std::string pipe_failure;  // the failure into a pipe, when it fails there
        std::string file_failure;  // the failure into a file, when it fails there
        std::string err = "";      // what standard error holds, when the command succeeds
    };
    const std::string vurn = quoted(program);
    const std::string extract = vurn + " --extract-file ok.vurn --path a.txt --output ";
    const std::string needs_verify_off = std::string(MSG_FIFO_OR_DEVICE_NEEDS_VERIFY_OFF) + "/dev/fd/1";
    const std::string not_a_folder = std::string(MSG_OUTPUT_NOT_A_FOLDER) + "/dev/stdout";
    const std::vector<Case> cases = {
        {"extract-file, /dev/stdout", extract + "/dev/stdout", Expect::file_alone, "", ""},
        {"extract-file, /dev/fd/1", extract + "/dev/fd/1", Expect::file_alone, "", ""},
        {"extract-file, /proc/self/fd/1", extract + "/proc/self/fd/1", Expect::file_alone, "", ""},
        {"extract-file, /proc/<its pid>/fd/1",
         "sh -c 'exec \"$0\" --extract-file ok.vurn --path a.txt --output /proc/$$/fd/1' " + vurn, Expect::file_alone,
         "", ""},
        {"extract-file, a copy of standard output", extract + "/dev/fd/4 4>&1", Expect::file_alone, "", ""},
        {"extract-file, /dev/stderr", extract + "/dev/stderr", Expect::report_alone, "", "", "alpha\n"},
        {"pack without a check", vurn + " --pack-folder proj --archive /dev/stdout --profile store --verify=off",
         Expect::archive_alone, "", ""},
        {"pack with a check", vurn + " --pack-folder proj --archive /dev/fd/1 --profile store", Expect::archive_alone,
         needs_verify_off, ""},
        {"pack by a variant", vurn + " --pack --input proj --archive /dev/stdout --variant " + greedy + " --verify=off",
         Expect::archive_alone, "", ""},
        // A report's name is a link kept as the last name; one that leads to an own descriptor
        // stands for it. (Named /dev/stdout itself, an earlier build run as root replaced the
        // system's /dev/stdout: a link in the test's own folder shows the same.)
        {"perf report", vurn + " --pack-folder proj --archive p.vurn --perf-report to_stdout --verify=off",
         Expect::json_then_report, "", ""},
        {"plan report of an analysis", vurn + " --analyze-folder proj --output an --plan-report /dev/fd/1",
         Expect::json_then_report, "", ""},
        {"restore", vurn + " --extract ok.vurn --output /dev/stdout", Expect::report_alone, not_a_folder, not_a_folder},
    };
    for (const Case& c : cases) {
        for (const bool pipe : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? ", into a pipe" : ", into a file"));
            // Into a file the shell opened without emptying it ("1<>"): a descriptor writes over it
            // from its start, and a file replaced at its name would be another file.
            write_file_from_string(root / "out", std::string(10000, '#'));
            struct stat before {};
            ASSERT_EQ(::stat((root / "out").c_str(), &before), 0);
            const std::string script = pipe ? "set -o pipefail; { " + c.command + "; } 2>err | cat > out"
                                            : "exec 1<>out 2>err; " + c.command;
            const ProgramRun run = testing::run_process("/bin/bash", {"-c", script}, root);
            const std::string err = testing::read_text(root / "err");
            const std::string& failure = pipe ? c.pipe_failure : c.file_failure;
            if (!failure.empty()) {
                EXPECT_EQ(run.exit_code, 1);
                EXPECT_EQ(err, "error=" + failure + "\n");
                continue;
            }
            EXPECT_EQ(run.exit_code, 0) << err;
            EXPECT_EQ(err, c.err);
            struct stat after {};
            ASSERT_EQ(::stat((root / "out").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
            const std::string whole = testing::read_text(root / "out");
            // What a descriptor wrote over, up to the old content past its end.
            const std::string out = whole.substr(0, whole.find('#'));
            switch (c.expect) {
                case Expect::file_alone: EXPECT_EQ(out, "alpha\n"); break;
                case Expect::report_alone: EXPECT_TRUE(out.starts_with("extract_file_ok=true\n")) << out; break;
                case Expect::archive_alone: {
                    // A plain open of the name empties it: nothing of the old content is left, or
                    // the archive would not read.
                    EXPECT_LT(whole.size(), 10000u);
                    const ProgramRun listed = testing::run_process(program, {"--list", "out"}, root);
                    EXPECT_EQ(listed.exit_code, 0) << listed.err;
                    EXPECT_NE(listed.out.find("a.txt,"), std::string::npos);
                    break;
                }
                case Expect::json_then_report: {
                    EXPECT_TRUE(out.starts_with("{")) << out.substr(0, 200);
                    const std::size_t json_end = out.find('}');
                    ASSERT_NE(json_end, std::string::npos);
                    EXPECT_NE(out.find("_ok=true\n", json_end), std::string::npos) << out.substr(0, 200);
                    break;
                }
            }
        }
    }
    // No name the descriptors were reached through was replaced.
    EXPECT_TRUE(fs::is_symlink(root / "to_stdout"));
}

}  // namespace
}  // namespace vurn
