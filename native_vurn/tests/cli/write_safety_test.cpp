// The built program's archive writers under attack from outside the process: killed at each of its
// file-system calls (strace's fault injection), and handed links that another user planted in a
// shared, sticky folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

// The user other users are shown as in these tests (they run as root, which may give a link away).
constexpr uid_t OTHER_USER = 65534;

class WriteSafety : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_ws_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data" / "sub");
        write_file_from_string(root_ / "data" / "a.txt", "alpha\n");
        write_file_from_string(root_ / "data" / "sub" / "b.txt", std::string(5000, 'b'));
        write_file_from_string(root_ / "new.txt", "new file\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    ProgramRun run(const std::vector<std::string>& arguments) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, root_);
    }

    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path root_;
};

// Under strace the leak checker of a sanitizer build cannot run (it needs ptrace itself); without
// unnamed files the preloaded library that takes them away must be let in before its runtime.
std::vector<std::pair<std::string, std::string>> traced_environment(bool unnamed_files = true) {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = std::string(options ? options : "") + (options ? ":" : "") + "detect_leaks=0";
    if (!unnamed_files) value += ":verify_asan_link_order=0";
    return {{"ASAN_OPTIONS", value}};
}

// The file-system calls a pack or an edit makes, as strace names them.
const std::vector<std::string>& file_system_calls() {
    static const std::vector<std::string> calls = {
        "mkdir",  "mkdirat", "open",     "openat",    "flock",   "write",    "pwrite64", "ftruncate",
        "fsync",  "fchmod",  "fchmodat", "chown",     "fchown",  "fchownat", "link",     "linkat",
        "rename", "renameat", "renameat2", "unlink", "unlinkat",
    };
    return calls;
}

// For each call, the occurrence numbers (counted per thread, as strace's injection counts them)
// at which it touched the archive's folder in a traced run of the command: the points where a
// kill can leave something behind. At most `per_call` of them, first ones first.
std::map<std::string, std::vector<int>> calls_touching(const std::string& strace, const std::vector<std::string>& command,
                                                       const fs::path& working, const std::string& folder_text,
                                                       std::size_t per_call, bool unnamed_files) {
    const fs::path log = working.string() + ".trace";
    std::string set;
    for (const std::string& call : file_system_calls()) set += (set.empty() ? "" : ",") + call;
    std::vector<std::string> arguments = {"-f", "-qq", "-y", "-o", log.string(), "-e", "trace=" + set};
    if (!unnamed_files) arguments.insert(arguments.end(), {"-E", std::string("LD_PRELOAD=") + VURN_NO_TMPFILE_PRELOAD});
    arguments.push_back(VURN_NATIVE_PATH);
    arguments.insert(arguments.end(), command.begin(), command.end());
    const ProgramRun traced =
        testing::run_process(strace, arguments, working, "/dev/null", traced_environment(unnamed_files));
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    std::map<std::string, std::vector<int>> found;
    std::map<std::pair<std::string, std::string>, int> seen;  // (thread, call) -> calls so far
    std::istringstream in(testing::read_text(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string thread;
        fields >> thread;
        std::string rest;
        std::getline(fields, rest);
        const std::size_t start = rest.find_first_not_of(' ');
        const std::size_t paren = rest.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren < start) continue;
        const std::string call = rest.substr(start, paren - start);
        const int number = ++seen[{thread, call}];
        std::vector<int>& numbers = found[call];
        if (rest.find(folder_text) != std::string::npos && numbers.size() < per_call) numbers.push_back(number);
    }
    fs::remove(log);
    return found;
}

// Regression: a kill at some calls of an edit left "<archive>.tmp-<32 hex>" (the whole new
// archive, its mark already gone) and "<archive>.bak-<32 hex>" for ever, and the archive could be
// left with the temporary file's mode. Each command is killed at each of the first calls of every
// kind that touch the archive's folder, with unnamed files and, as on a file system without them,
// without; the archive path then holds a whole archive with its own permission bits, and a
// successful run of the same command leaves nothing of the program's own beside it.
TEST_F(WriteSafety, AKillAtAnyFileSystemCallLeavesAWholeArchiveAndTheNextRunNothingBesideIt) {
    const std::string strace = testing::strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::set<std::string> after;  // the folder's names after a successful run
    };
    // The auto-mixed pack's plan report, summary and matrix lie beside the archive too.
    const std::set<std::string> packed = {"auto_mixed_plan_summary.md", "native_vurn_p9_auto_mixed_plan_matrix.csv",
                                          "x.vurn", "x.vurn.auto_mixed_plan.json"};
    const std::vector<Case> cases = {
        {"pack-folder", {"--pack-folder", "data", "--archive", "out/x.vurn"}, packed},
        {"update-file", {"--update-file", "out/x.vurn", "--path", "added/new.txt", "--input", "new.txt"}, packed},
    };
    const fs::path out = root_ / "out";
    // Every point starts from the same packed folder: packed once, and copied (bytes and modes)
    // before each point rather than packed again, which would be a quarter of the program's runs.
    const fs::path packed_once = root_ / "packed_once";
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "out/x.vurn"}).exit_code, 0);
    fs::permissions(out / "x.vurn", fs::perms(0640));
    fs::copy(out, packed_once, fs::copy_options::recursive);
    ASSERT_EQ(names_in(packed_once), packed);
    const auto fresh_archive = [&] {
        fs::remove_all(out);
        fs::copy(packed_once, out, fs::copy_options::recursive);
    };
    int kills = 0;
    for (const bool unnamed_files : {true, false})
    for (const Case& c : cases) {
        fresh_archive();
        const auto points = calls_touching(strace, c.command, root_, out.string() + "/", 2, unnamed_files);
        for (const auto& [call, numbers] : points) {
            for (const int when : numbers) {
                SCOPED_TRACE(std::string(c.name) + " killed at " + call + " number " + std::to_string(when) +
                             (unnamed_files ? "" : ", without unnamed files"));
                fresh_archive();
                std::vector<std::string> arguments = {"-f", "-qq", "-o", "/dev/null", "-e",
                                                      "inject=" + call + ":signal=KILL:when=" + std::to_string(when)};
                if (!unnamed_files) arguments.insert(arguments.end(), {"-E", std::string("LD_PRELOAD=") + VURN_NO_TMPFILE_PRELOAD});
                arguments.push_back(VURN_NATIVE_PATH);
                arguments.insert(arguments.end(), c.command.begin(), c.command.end());
                const ProgramRun killed =
                    testing::run_process(strace, arguments, root_, "/dev/null", traced_environment(unnamed_files));
                kills += killed.exit_code != 0;
                // Whole, old or new, with its own permission bits.
                EXPECT_EQ(run({"--verify", "out/x.vurn", "--verify=checksums-only"}).exit_code, 0);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "x.vurn")));
                EXPECT_EQ(fs::status(out / "x.vurn").permissions(), fs::perms(0640));

                const ProgramRun rerun = run(c.command);
                EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
                EXPECT_EQ(names_in(out), c.after);
                EXPECT_EQ(fs::status(out / "x.vurn").permissions(), fs::perms(0640));
            }
        }
    }
    EXPECT_GT(kills, 10) << "the injected kills never struck";
}

// Regression: a pack placed its archive first and the plan report, summary and matrix after it,
// so a side file that could not be placed (another user's entry taking its name during the run, a
// failed rename or flush) failed the pack with the new archive already in place. Every call that
// places a file of the pack fails in turn (EIO): a failure before the archive's rename, its own
// rename included, leaves the old archive; the only one after it (the folder's flush) says in its
// message that the new archive is in place. The next run leaves nothing of the failed one's.
// Regression: the side files placed before such a failure stayed, describing an archive that was
// never placed, and the ones they replaced were gone: a failure before the archive's rename now
// leaves every side file as it was and nothing of the run's own beside them. The same holds for the
// phase-2A reports of the checkpointed pack, which skips a report it cannot place.
TEST_F(WriteSafety, APackThatFailsBeforeItsArchiveIsPlacedLeavesTheOldOneAndAFailureAfterSaysSo) {
    const std::string strace = testing::strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::set<std::string> packed;  // the folder's names after a successful run
        bool skips_reports;            // a report that cannot be placed is skipped, not a failure
        int least_failures;            // the injections that fail the run, at the least
    };
    const std::vector<Case> cases = {
        {"pack-folder",
         {"--pack-folder", "data", "--archive", "out/x.vurn"},
         {"auto_mixed_plan_summary.md", "native_vurn_p9_auto_mixed_plan_matrix.csv", "x.vurn",
          "x.vurn.auto_mixed_plan.json"},
         false,
         9},
        {"checkpointed pack",
         {"--pack", "--input", "data", "--archive", "out/x.vurn", "--oracle-plan", "plan.json"},
         {std::string(PHASE2A_MATRIX_FILE), std::string(PHASE2A_SUMMARY_FILE), "x.vurn"},
         true,
         3},
    };
    const fs::path out = root_ / "out";
    const std::string placed_note = "error=" + std::string(MSG_CANNOT_WRITE_FILE) + "out/x.vurn" +
                                    std::string(MSG_NEW_ARCHIVE_IN_PLACE) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::remove(root_ / "data" / "added.txt");
        const auto contents = [&] {
            std::map<std::string, Bytes> files;
            for (const std::string& name : c.packed) files[name] = read_file_bytes(out / name);
            return files;
        };
        write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
        ASSERT_EQ(run(c.command).exit_code, 0);
        const std::map<std::string, Bytes> old_files = contents();
        write_file_from_string(root_ / "data" / "added.txt", "a new file makes a new archive\n");
        write_support_cut_plan(root_ / "data", root_ / "plan.json", "original", 1);
        ASSERT_EQ(run(c.command).exit_code, 0);
        const std::map<std::string, Bytes> new_files = contents();
        for (const std::string& name : c.packed) ASSERT_NE(new_files.at(name), old_files.at(name)) << name;
        const auto restore_old = [&] {
            for (const auto& [name, bytes] : old_files) write_binary_file(out / name, bytes);
        };
        // After a run that placed its archive: every report new, or (where reports are skipped) old.
        const auto expect_new = [&] {
            const std::map<std::string, Bytes> now = contents();
            for (const std::string& name : c.packed) {
                if (c.skips_reports && name != "x.vurn" && now.at(name) == old_files.at(name)) continue;
                EXPECT_EQ(now.at(name), new_files.at(name)) << name;
            }
        };

        restore_old();
        const auto points = calls_touching(strace, c.command, root_, out.string(), 64, true);
        int failures = 0;
        int after_placing = 0;
        for (const char* call : {"linkat", "fchmod", "renameat", "renameat2", "fsync", "unlinkat"}) {
            const auto found = points.find(call);
            if (found == points.end()) continue;
            for (const int when : found->second) {
                SCOPED_TRACE(std::string(call) + " number " + std::to_string(when) + " fails");
                restore_old();
                std::vector<std::string> traced = {
                    "-f", "-qq", "-o", "/dev/null", "-e",
                    "inject=" + std::string(call) + ":error=EIO:when=" + std::to_string(when), VURN_NATIVE_PATH};
                traced.insert(traced.end(), c.command.begin(), c.command.end());
                const ProgramRun result = testing::run_process(strace, traced, root_, "/dev/null", traced_environment());
                if (result.exit_code == 0) {
                    expect_new();
                } else {
                    ++failures;
                    EXPECT_EQ(result.exit_code, 1);
                    EXPECT_TRUE(result.err.starts_with("error=" + std::string(MSG_CANNOT_WRITE_FILE))) << result.err;
                    EXPECT_EQ(exit_code_for_error(result.err.substr(6)), 1);
                    if (result.err == placed_note) {
                        ++after_placing;
                        expect_new();
                    } else {
                        EXPECT_EQ(contents(), old_files) << result.err;
                        EXPECT_EQ(names_in(out), c.packed) << result.err;
                    }
                }
                const ProgramRun rerun = run(c.command);
                EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
                EXPECT_EQ(names_in(out), c.packed);
            }
        }
        EXPECT_GE(failures, c.least_failures) << "the injected failures never struck";
        EXPECT_EQ(after_placing, 1);
    }
}

// The calls of a traced run, numbered per thread and call as strace's injection counts them.
struct TracedCall {
    std::string thread;
    std::string call;
    int number = 0;
    std::string line;
};

// The file a traced call's descriptor names (strace -y), without its digits: a temporary's name
// and the process's id differ from run to run, the file does not.
std::string descriptor_target(const std::string& line) {
    const std::size_t open = line.find('<');
    const std::size_t close = open == std::string::npos ? open : line.find('>', open);
    if (close == std::string::npos) return {};
    std::string target = line.substr(open + 1, close - open - 1);
    std::erase_if(target, [](char ch) { return ch >= '0' && ch <= '9'; });
    return target;
}

std::vector<TracedCall> traced_calls(const std::string& strace, const std::vector<std::string>& command,
                                     const fs::path& working, const std::string& calls) {
    const fs::path log = working.string() + ".trace";
    std::vector<std::string> arguments = {"-f", "-qq", "-y", "-o", log.string(), "-e", "trace=" + calls,
                                          VURN_NATIVE_PATH};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const ProgramRun traced = testing::run_process(strace, arguments, working, "/dev/null", traced_environment());
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    std::vector<TracedCall> found;
    std::map<std::pair<std::string, std::string>, int> seen;
    std::istringstream in(testing::read_text(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        TracedCall call;
        fields >> call.thread;
        std::getline(fields, call.line);
        const std::size_t start = call.line.find_first_not_of(' ');
        const std::size_t paren = call.line.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren < start) continue;
        call.call = call.line.substr(start, paren - start);
        call.number = ++seen[{call.thread, call.call}];
        found.push_back(std::move(call));
    }
    fs::remove(log);
    return found;
}

// Regression: an edit whose new archive had taken its place failed with "cannot write file:
// <archive>" when the folder's flush failed after the rename, and with "cannot open file:
// <archive>" when reading the new archive back did, so the user was told the edit failed while
// the archive was the new one (a pack in the same place said so). Each edit command is made to fail
// (EIO) at each call it makes after the archive's rename, and at the last steps before it: a
// failure after it says the new archive is in place and leaves it there; one before it leaves the
// old archive and says plainly that the file could not be written.
TEST_F(WriteSafety, AnEditThatFailsAfterItsArchiveIsPlacedSaysTheNewArchiveIsInPlace) {
    const std::string strace = testing::strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    write_file_from_string(root_ / "list.json", R"({"updates":[{"path":"n.txt","data_base64":"bmV3Cg=="}]})");
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases = {
        {"update-file", {"--update-file", "out/x.vurn", "--path", "added/new.txt", "--input", "new.txt"}},
        {"update-files", {"--update-files", "out/x.vurn", "--input", "list.json"}},
        {"rename-file", {"--rename-file", "out/x.vurn", "--path", "a.txt", "--to", "m.txt"}},
        {"delete-file", {"--delete-file", "out/x.vurn", "--path", "a.txt"}},
    };
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "out/x.vurn"}).exit_code, 0);
    const fs::path archive = root_ / "out" / "x.vurn";
    const Bytes old_archive = read_file_bytes(archive);
    const std::set<std::string> beside = names_in(root_ / "out");
    const std::string in_place = " (the new archive is in place;";
    const std::string refused = "error=" + std::string(MSG_CANNOT_WRITE_FILE) + "out/x.vurn\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_binary_file(archive, old_archive);
        ASSERT_EQ(run(c.command).exit_code, 0);
        const Bytes new_archive = read_file_bytes(archive);
        ASSERT_NE(new_archive, old_archive);
        write_binary_file(archive, old_archive);

        const std::vector<TracedCall> calls =
            traced_calls(strace, c.command, root_, "fsync,lseek,newfstatat,read,write,renameat,renameat2,linkat,fchmod");
        const auto renamed = std::find_if(calls.begin(), calls.end(), [](const TracedCall& call) {
            return call.call.starts_with("renameat") && call.line.find(", \"x.vurn\")") != std::string::npos;
        });
        ASSERT_NE(renamed, calls.end());
        // The last steps before the rename (the flush of the new file, the rename itself), and every
        // step of the renaming thread after it.
        std::vector<std::pair<TracedCall, bool>> points = {{*renamed, false}};
        for (auto it = std::make_reverse_iterator(renamed); it != calls.rend(); ++it) {
            if (it->thread == renamed->thread && it->call == "fsync") {
                points.emplace_back(*it, false);
                break;
            }
        }
        std::set<std::string> after_kinds;
        for (auto it = std::next(renamed); it != calls.end(); ++it) {
            if (it->thread != renamed->thread) continue;
            points.emplace_back(*it, true);
            after_kinds.insert(it->call);
        }
        // The folder's flush, the read-back (its position, size and bytes) and the report.
        for (const char* kind : {"fsync", "lseek", "newfstatat", "read", "write"}) EXPECT_TRUE(after_kinds.contains(kind)) << kind;

        int failed_after = 0;
        // Runs the edit with the `number`th of the point's calls failing (its strace output in
        // `log` when given); returns whether the failure struck.
        const auto fail_at = [&](const TracedCall& point, int number, bool after, const fs::path* log) {
            SCOPED_TRACE(point.call + " number " + std::to_string(number) + " fails:" + point.line);
            write_binary_file(archive, old_archive);
            std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null"};
            if (log) traced = {"-f", "-qq", "-y", "-o", log->string(), "-e", "trace=" + point.call};
            traced.insert(traced.end(), {"-e", "inject=" + point.call + ":error=EIO:when=" + std::to_string(number),
                                         VURN_NATIVE_PATH});
            traced.insert(traced.end(), c.command.begin(), c.command.end());
            const ProgramRun result = testing::run_process(strace, traced, root_, "/dev/null", traced_environment());
            bool struck = false;
            if (!after) {
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_EQ(result.err, refused);
                EXPECT_EQ(read_file_bytes(archive), old_archive);
            } else if (result.exit_code != 0) {
                struck = true;
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_NE(result.err.find(in_place), std::string::npos) << result.err;
                EXPECT_EQ(exit_code_for_error(result.err.substr(6)), 1);
                EXPECT_EQ(read_file_bytes(archive), new_archive);
            } else {
                EXPECT_EQ(read_file_bytes(archive), new_archive);
            }
            EXPECT_EQ(names_in(root_ / "out"), beside);
            return struck;
        };
        std::vector<const TracedCall*> missed;
        for (const auto& [point, after] : points) {
            if (fail_at(point, point.number, after, nullptr)) {
                ++failed_after;
            } else if (after) {
                missed.push_back(&point);
            }
        }
        // A call's number is counted in one traced run, and in another the same call can come a few
        // numbers earlier or later (how many reads of the cgroup's and the process's own files come
        // first varies on a busy machine): the failure then strikes another call, one whose failure
        // the edit rightly goes without. When too few struck, each call that did not is found again
        // in the traced run that missed it, as the same call on the same file, and made to fail at
        // the number it had there; the next run may shift it once more, so up to four such runs are
        // made, each one traced, until the failure strikes, or falls on that very call and the edit
        // rightly goes on.
        if (failed_after < 5) {
            const fs::path log = root_.string() + ".injected";
            for (const TracedCall* point : missed) {
                // Only the main thread's calls: the run that finds a call again numbers its lines.
                if (point->thread != calls.front().thread) continue;
                const std::string target = descriptor_target(point->line);
                int ordinal = 0;  // the calls of its kind on its file before it
                for (const TracedCall& call : calls)
                    if (call.thread == point->thread && call.call == point->call && call.number < point->number &&
                        descriptor_target(call.line) == target)
                        ++ordinal;
                // The number the call has in the run the log holds; 0 when it is not there.
                const auto number_in_log = [&] {
                    std::istringstream in(testing::read_text(log));
                    std::string first_thread;
                    int number = 0, seen = 0;
                    for (std::string line; std::getline(in, line);) {
                        std::istringstream fields(line);
                        std::string thread;
                        fields >> thread;
                        if (first_thread.empty()) first_thread = thread;
                        // A call another thread's line cut in two ends on a line of its own.
                        if (thread != first_thread || line.find(" resumed>") != std::string::npos) continue;
                        ++number;
                        if (descriptor_target(line) == target && seen++ == ordinal) return number;
                    }
                    return 0;
                };
                constexpr int ROUNDS = 4;
                for (int round = 0, number = point->number; round < ROUNDS && number != 0; ++round) {
                    if (fail_at(*point, number, true, &log)) {
                        ++failed_after;
                        break;
                    }
                    const int found = number_in_log();
                    // Struck at its own number and the edit went on: a failure it rightly goes without.
                    if (found == number) break;
                    number = found;
                }
            }
            fs::remove(log);
        }
        std::string missed_lines;
        for (const TracedCall* point : missed)
            missed_lines += "\n  " + point->thread + " " + point->call + " number " + std::to_string(point->number) + ":" +
                            point->line;
        EXPECT_GE(failed_after, 5) << "the injected failures after the rename never struck; missed at first:"
                                   << missed_lines;
    }
}

// Regression: the program read a link at the archive path itself and wrote where it led, so a
// link another user planted in a sticky, world-writable folder had a victim's pack or edit
// overwrite the victim's own file, even where the kernel (fs.protected_symlinks) would have
// refused to follow it. Such a link now fails every writer with one error line (path safety,
// exit 3) before anything is written; a link of the user's own, or of the folder's owner, is
// followed as before.
TEST_F(WriteSafety, ALinkAnotherUserPlantedInAStickyFolderIsNeverFollowed) {
    const fs::path shared = root_ / "shared";
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "home/real.vurn"}).exit_code, 0);
    const Bytes real_archive = read_file_bytes(home / "real.vurn");
    write_file_from_string(home / "notes.txt", "the victim's notes\n");
    struct Case {
        const char* name;
        std::vector<std::string> command;
        fs::path victim;  // the file the link leads to
    };
    const std::vector<Case> cases = {
        {"pack-folder", {"--pack-folder", "data", "--archive", "shared/x.vurn"}, home / "notes.txt"},
        {"update-file", {"--update-file", "shared/x.vurn", "--path", "n.txt", "--input", "new.txt"}, home / "real.vurn"},
        {"delete-file", {"--delete-file", "shared/x.vurn", "--path", "a.txt"}, home / "real.vurn"},
        {"extract-file", {"--extract-file", "home/real.vurn", "--path", "a.txt", "--output", "shared/x.vurn"},
         home / "notes.txt"},
    };
    struct Owners {
        const char* name;
        uid_t folder;
        uid_t link;
        bool followed;
    };
    const uid_t self = ::geteuid();
    const std::vector<Owners> owners = {
        {"another user's link", self, OTHER_USER, false},
        {"the user's own link", self, self, true},
        {"the folder owner's link", OTHER_USER, OTHER_USER, true},
    };
    for (const Owners& o : owners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + o.name);
            fs::remove_all(shared);
            fs::create_directories(shared);
            ASSERT_EQ(::chown(shared.c_str(), o.folder, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            // A second hop inside the shared folder: the rule holds at every link of the chain.
            fs::create_symlink(c.victim, shared / "hop");
            fs::create_symlink("hop", shared / "x.vurn");
            ASSERT_EQ(::lchown((shared / "hop").c_str(), o.link, static_cast<gid_t>(-1)), 0);
            const Bytes before = read_file_bytes(c.victim);

            const ProgramRun result = run(c.command);
            if (o.followed) {
                EXPECT_EQ(result.exit_code, 0) << result.err;
                EXPECT_NE(read_file_bytes(c.victim), before);
            } else {
                // The refusal names the link it would not follow.
                const std::string message = std::string(MSG_UNSAFE_LINK) + "shared/hop";
                EXPECT_EQ(result.err, "error=" + message + "\n");
                EXPECT_EQ(result.exit_code, 3);
                EXPECT_EQ(exit_code_for_error(message), 3);
                EXPECT_EQ(result.out, "");
                EXPECT_EQ(read_file_bytes(c.victim), before);
                EXPECT_EQ(names_in(shared), (std::set<std::string>{"hop", "x.vurn"}));
            }
            EXPECT_TRUE(fs::is_symlink(shared / "x.vurn"));
            // Each case starts from the original archive again (its bytes: packing it again would
            // only write them once more).
            write_binary_file(home / "real.vurn", real_archive);
            write_file_from_string(home / "notes.txt", "the victim's notes\n");
        }
    }
}

// Regression: without /proc an edit read its new archive back, after the rename, through the
// temporary name the file had before it: every edit failed ("cannot open file: <archive>.tmp-...",
// exit 1) with the new archive already in place. The file is read back through the descriptor
// the edit holds; no name is used after the rename.
TEST_F(WriteSafety, AnEditWithoutProcReadsItsArchiveBackThroughWhatItHolds) {
    const std::string shell = "umount -l /proc && test ! -e /proc/self/fd";
    const ProgramRun probe = testing::run_process("/usr/bin/unshare", {"-m", "sh", "-c", shell}, root_);
    if (probe.exit_code != 0) GTEST_SKIP() << "cannot take /proc away in a mount namespace: " << probe.err;
    // A sanitizer's runtime cannot run without /proc at all.
    const ProgramRun alone = testing::run_process(
        "/usr/bin/unshare", {"-m", "sh", "-c", shell + " && " + VURN_NATIVE_PATH + " --self-test"}, root_);
    if (alone.exit_code != 0) GTEST_SKIP() << "this build of the program cannot run without /proc: " << alone.err;
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "out/x.vurn"}).exit_code, 0);
    struct Case {
        const char* name;
        std::string command;
        std::set<std::string> listed;  // the archive's paths after it, as --list names them
    };
    const std::string program = VURN_NATIVE_PATH;
    const std::vector<Case> cases = {
        {"update-file", program + " --update-file out/x.vurn --path n.txt --input new.txt", {"a.txt", "n.txt", "sub/b.txt"}},
        {"rename-file", program + " --rename-file out/x.vurn --path n.txt --to m.txt", {"a.txt", "m.txt", "sub/b.txt"}},
        {"delete-file", program + " --delete-file out/x.vurn --path a.txt", {"m.txt", "sub/b.txt"}},
    };
    const std::set<std::string> beside = names_in(root_ / "out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun edit =
            testing::run_process("/usr/bin/unshare", {"-m", "sh", "-c", shell + " && " + c.command}, root_);
        EXPECT_EQ(edit.exit_code, 0) << edit.err;
        EXPECT_EQ(edit.err, "");
        const ProgramRun listed = run({"--list", "out/x.vurn"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        std::set<std::string> paths;
        std::istringstream lines(listed.out);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) paths.insert(line.substr(0, line.find(',')));
        EXPECT_EQ(paths, c.listed);
        EXPECT_EQ(names_in(root_ / "out"), beside);
    }
}

}  // namespace
}  // namespace vurn
