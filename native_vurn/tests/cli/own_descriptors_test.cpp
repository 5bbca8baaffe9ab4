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
#include "commands/command_dispatch.hpp"
#include "format/archive_paths.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "planner/support_cut_plan.hpp"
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

// Names in /dev a run could have made beside /dev/stdout or /dev/stdin.
std::vector<std::string> program_names_in_dev() {
    std::vector<std::string> names;
    for (const std::string& name : testing::folder_names("/dev"))
        if (name.find("auto_mixed") != std::string::npos || name.find("vurn") != std::string::npos ||
            name.find("verify") != std::string::npos || name.find("p7b") != std::string::npos)
            names.push_back(name);
    return names;
}

// Regression: `--pack-folder d --archive /dev/stdout --verify=off > x.vurn` with the default
// profile made /dev/stdout.auto_mixed_plan.json, /dev/auto_mixed_plan_summary.md and the plan
// matrix as root; as another user it sent the archive out and then failed with "cannot write
// file: /dev/stdout.auto_mixed_plan.json". `--verify /dev/stdin < a.vurn` made its scratch folder
// in /dev (as another user: failed). Nothing is made beside a name of one of the program's own
// descriptors now: a pack whose plan report would go there is refused before the folder is read,
// a checkpointed pack's side reports are left out, and a check restores in the current folder, as
// for an archive named without a folder.
TEST(OwnDescriptors, NothingIsMadeBesideANameOfAnOwnDescriptor) {
    const testing::ScratchDir dir;
    const fs::path root = dir.path();
    write_file_from_string(root / "proj" / "a.txt", "alpha\n");
    write_file_from_string(root / "proj" / "b.txt", std::string(3000, 'b'));
    const std::string program = VURN_NATIVE_PATH;
    ASSERT_EQ(testing::run_process(program, {"--pack-folder", "proj", "--archive", "ok.vurn"}, root).exit_code, 0);
    write_support_cut_plan(root / "proj", root / "plan.json", "original", 1);
    // As root the checks run as another user, in a folder of theirs: a folder made in /dev fails
    // there, and one made in the current folder does not.
    const bool other_user = ::geteuid() == 0 && ::access(testing::SETPRIV, X_OK) == 0;
    const fs::path work = root / "work";
    fs::create_directories(work);
    if (other_user) {
        ASSERT_EQ(::chown(work.c_str(), testing::SECOND_USER, testing::SECOND_USER), 0);
    }
    const std::vector<std::string> dev_before = program_names_in_dev();
    const std::string vurn = quoted(program);

    const auto refusal = [](const std::string& name) {
        return "error=" + std::string(MSG_PLAN_REPORT_REQUIRES_ARCHIVE_FILE) + name + "\n";
    };
    const std::string pack = vurn + " --pack-folder proj --verify=off --archive ";
    struct PackCase {
        std::string name;     // the archive as given; "/proc/<pid>/" when only its start is known
        std::string command;  // shell words, run in the test's folder, standard output into a pipe
    };
    const std::vector<PackCase> refused = {
        {"/dev/stdout", pack + "/dev/stdout"},
        {"/dev/stderr", pack + "/dev/stderr"},
        {"/dev/fd/1", pack + "/dev/fd/1"},
        {"/proc/self/fd/1", pack + "/proc/self/fd/1"},
        {"/proc/thread-self/fd/1", pack + "/proc/thread-self/fd/1"},
        {"/proc/<pid>/", "sh -c 'exec \"$0\" --pack-folder proj --verify=off --archive /proc/$$/fd/1' " + vurn},
        {"/dev/fd/9", pack + "/dev/fd/9"},  // not open
        {"/dev/stdout", pack + "/dev/stdout --profile auto"},
        {"/dev/stdout", pack + "/dev/stdout --profile store --explain-plan"},
        {"/dev/stdout", pack + "/dev/stdout --output reports"},
    };
    for (const PackCase& c : refused) {
        SCOPED_TRACE(c.command);
        const ProgramRun run =
            testing::run_process("/bin/bash", {"-c", "set -o pipefail; { " + c.command + "; } 2>err | cat > out"}, root);
        EXPECT_EQ(run.exit_code, 1);
        const std::string err = testing::read_text(root / "err");
        if (c.name.ends_with("/")) {
            EXPECT_TRUE(err.starts_with(refusal("/proc/").substr(0, refusal("/proc/").size() - 1))) << err;
        } else {
            EXPECT_EQ(err, refusal(c.name));
        }
        EXPECT_EQ(testing::read_text(root / "out"), "");
        EXPECT_FALSE(fs::exists(root / "reports"));
    }

    // What writes no plan report still goes to standard output, into a pipe without a check and
    // into a file with one that restores (in the current folder), and nothing goes beside it.
    const std::string into_pipe = "set -o pipefail; { %; } 2>err | cat > out.vurn";
    const std::string into_file = "% > out.vurn 2>err";
    const std::vector<std::pair<std::string, std::string>> streamed = {
        {vurn + " --pack-folder proj --archive /dev/stdout --profile store --verify=off", into_pipe},
        {vurn + " --pack --input proj --archive /dev/stdout --oracle-plan plan.json --manifest-mode compact --verify=off",
         into_pipe},
        {vurn + " --pack-folder proj --archive /dev/stdout --profile store --verify=full", into_file},
        {vurn + " --pack --input proj --archive /dev/fd/1 --oracle-plan plan.json --verify=full", into_file},
        {vurn + " --pack --input proj --archive /dev/stdout --variant " + std::string(VARIANT_GREEDY) + " --verify=full",
         into_file},
    };
    for (const auto& [command, redirect] : streamed) {
        SCOPED_TRACE(command);
        std::string script = redirect;
        script.replace(script.find('%'), 1, command);
        const ProgramRun run = testing::run_process("/bin/bash", {"-c", script}, root);
        EXPECT_EQ(run.exit_code, 0) << testing::read_text(root / "err");
        const ProgramRun listed = testing::run_process(program, {"--list", "out.vurn"}, root);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("a.txt,"), std::string::npos);
    }

    // A check that restores, of the archive file standard input holds, by each spelling of it, and
    // of one another descriptor holds.
    const std::string check = vurn + " --verify ";
    const std::vector<std::string> checks = {
        check + "/dev/stdin < ../ok.vurn",
        check + "/dev/fd/0 < ../ok.vurn",
        check + "/proc/self/fd/0 < ../ok.vurn",
        check + "/proc/thread-self/fd/0 < ../ok.vurn",
        "sh -c 'exec \"$0\" --verify /proc/$$/fd/0' " + vurn + " < ../ok.vurn",
        check + "/dev/fd/3 3< ../ok.vurn",
    };
    for (const std::string& command : checks) {
        SCOPED_TRACE(command);
        const std::vector<std::string> shell = {"/bin/bash", "-c", command};
        const ProgramRun run = other_user ? testing::run_process(testing::SETPRIV, testing::as_second_user(shell), work)
                                          : testing::run_process(shell[0], {shell[1], shell[2]}, work);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.starts_with("verify_ok=true\n")) << run.out;
        EXPECT_EQ(testing::folder_names(work), std::vector<std::string>());
    }
    EXPECT_EQ(program_names_in_dev(), dev_before);
}

// Regression: `--pack-folder d --archive /dev/null --verify=off` with the default profile wrote
// /dev/null.auto_mixed_plan.json, /dev/auto_mixed_plan_summary.md and the plan matrix as root. As
// beside a name of an own descriptor, a pack whose plan report would go beside a FIFO or device is
// refused before it reads anything (a FIFO is not waited on for a reader), and a checkpointed
// pack written through one leaves its side reports out.
TEST(OwnDescriptors, NothingIsMadeBesideAFifoOrDeviceArchive) {
    const testing::ScratchDir dir;
    const fs::path root = dir.path();
    write_file_from_string(root / "proj" / "a.txt", "alpha\n");
    write_support_cut_plan(root / "proj", root / "plan.json", "original", 1);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", root / "null_link");
    const std::vector<std::string> dev_before = program_names_in_dev();
    const std::string program = VURN_NATIVE_PATH;
    const auto refusal = [](const std::string& name) {
        return "error=" + std::string(MSG_PLAN_REPORT_REQUIRES_REGULAR_ARCHIVE) + name + "\n";
    };
    struct Case {
        std::vector<std::string> arguments;
        std::string archive;
    };
    const std::vector<Case> refused = {
        {{"--pack-folder", "proj", "--verify=off"}, "/dev/null"},
        {{"--pack-folder", "proj", "--verify=off", "--profile", "auto"}, "/dev/null"},
        {{"--pack-folder", "proj", "--verify=off", "--profile", "store", "--explain-plan"}, "/dev/null"},
        {{"--pack-folder", "proj", "--verify=off"}, "null_link"},
        {{"--pack-folder", "proj", "--verify=off"}, "fifo"},
        // Before the folder is read: a folder that is not there is not what is reported.
        {{"--pack-folder", "missing", "--verify=off"}, "/dev/null"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> arguments = {"10", program};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.insert(arguments.end(), {"--archive", c.archive});
        SCOPED_TRACE(c.archive + " " + c.arguments[1] + " " + c.arguments.back());
        const ProgramRun run = testing::run_process("/usr/bin/timeout", arguments, root);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, refusal(c.archive));
        EXPECT_EQ(run.out, "");
    }
    const ProgramRun packed = testing::run_process(
        program, {"--pack", "--input", "proj", "--archive", "/dev/null", "--oracle-plan", "plan.json", "--verify=off"},
        root);
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    const ProgramRun stored =
        testing::run_process(program, {"--pack-folder", "proj", "--archive", "/dev/null", "--profile", "store",
                                       "--verify=off"},
                             root);
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(program_names_in_dev(), dev_before);
    EXPECT_EQ(testing::folder_names(root), (std::vector<std::string>{"fifo", "null_link", "plan.json", "proj"}));
}

}  // namespace
}  // namespace vurn
