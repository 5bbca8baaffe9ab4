// What the built program takes away where other users can rename and plant entries: a leftover of
// a killed run goes only when the program proves it made it (a folder of root's that another user
// renamed to a leftover's name stays), and a removal judges every entry below the name it clears,
// so a third user's files in a folder the program replaces are never taken with it. Run as root,
// with the other users through setpriv; the tests skip where that cannot be done.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "corpora/golden_fixture.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/private_folder.hpp"
#include "platform/tool_folder.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

// The second user (who owns the folders the program works in) and a third one.
constexpr uid_t USER_A = testing::SECOND_USER;
constexpr uid_t USER_B = 12345;
// Seconds one run may take before `timeout` stops it.
constexpr const char* SECONDS_PER_RUN = "900";
// A run's random digits, as another user would write them.
constexpr std::string_view SOME_DIGITS = "0123456789abcdef";

const fs::path REPOSITORY_TOP = fs::path(VURN_SOURCE_DIR).parent_path();

class RemovalSafety : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
        if (::access(testing::SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_rs_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The other users must reach the folders they own below it.
        fs::permissions(root_, fs::perms(0755));
        const ProgramRun probe = as_user(USER_A, "true", root_);
        if (probe.exit_code != 0) GTEST_SKIP() << "cannot run a command as another user: " << probe.err;
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Runs a shell line as `user` in `folder`.
    ProgramRun as_user(uid_t user, const std::string& script, const fs::path& folder) const {
        const std::string id = std::to_string(user);
        return testing::run_process(testing::SETPRIV,
                                    {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh", "-c", script},
                                    folder);
    }

    // A folder of user A's (mode 0755) directly in the test folder.
    fs::path folder_of_a(const std::string& name) const {
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), USER_A, USER_A), 0);
        return folder;
    }

    // Runs the program as root from the repository top (where the studies find their scripts),
    // through a link of its own so the caught output streams of parallel runs stay apart.
    ProgramRun vurn(const std::vector<std::string>& arguments, const std::string& tag,
                    const std::vector<std::string>& wrapper = {}) const {
        const fs::path top = root_ / ("top_" + tag);
        if (!fs::exists(fs::symlink_status(top))) fs::create_directory_symlink(REPOSITORY_TOP, top);
        std::vector<std::string> bounded = {"-k", "5", SECONDS_PER_RUN};
        bounded.insert(bounded.end(), wrapper.begin(), wrapper.end());
        bounded.push_back(VURN_NATIVE_PATH);
        bounded.insert(bounded.end(), arguments.begin(), arguments.end());
        return testing::run_process("/usr/bin/timeout", bounded, top);
    }

    ProgramRun golden(const fs::path& output, const std::string& tag,
                      const std::vector<std::string>& wrapper = {}) const {
        return vurn({"--run-golden-regression", "--input", (REPOSITORY_TOP / GOLDEN_FIXTURE_DIR).string(), "--output",
                     output.string()},
                    tag, wrapper);
    }

    fs::path root_;
};

// Every folder below `folder`, relative and "/"-separated, parents before children.
std::vector<std::string> folders_below(const fs::path& folder) {
    std::vector<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink()) folders.push_back(fs::relative(it->path(), folder).generic_string());
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string text_of(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return "<missing>";
    return testing::read_text(path);
}

// Whether `name` has the shape of a run's folder made from some name: "<name>_<16 lower hex>".
bool run_shaped(const std::string& name) {
    if (name.size() <= RUN_FOLDER_DIGITS + 1 || name[name.size() - RUN_FOLDER_DIGITS - 1] != '_') return false;
    return std::all_of(name.end() - static_cast<std::ptrdiff_t>(RUN_FOLDER_DIGITS), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` has the shape of a restore's staging folder: ".vurn-<16 lower hex>.tmp".
bool staging_shaped(const std::string& name) {
    return name.size() == 26 && name.starts_with(".vurn-") && name.ends_with(".tmp");
}

// Regression: A made a folder of theirs 0777 at a name a clean golden regression makes in A's
// output folder, and B kept a folder of theirs in it that A cannot empty; root's run emptied it
// with B's files (golden_python_decoded, golden_nova_decoded), since only the entry at the name was
// judged. Every folder a clean run makes is tried, from that run's own listing: the run now leaves
// B's files where they are, and either refuses (exit 3) or goes on without them.
TEST_F(RemovalSafety, AThirdUsersFilesBelowAFolderARunReplacesAreNeverRemoved) {
    const fs::path clean = root_ / "clean";
    const ProgramRun first = golden(clean, "clean");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::vector<std::string> folders = folders_below(clean);
    ASSERT_FALSE(folders.empty());

    struct Outcome {
        std::string folder;
        ProgramRun run;
    };
    std::vector<Outcome> outcomes(folders.size());
    std::vector<fs::path> outputs(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A's plain output folder, A's 0777 folders down to the name, and B's folder in it.
        outputs[i] = folder_of_a("case_" + std::to_string(i));
        const ProgramRun plant =
            as_user(USER_A, "umask 0 && mkdir -p -m 0777 '" + folders[i] + "'", outputs[i]);
        ASSERT_EQ(plant.exit_code, 0) << plant.err;
        const ProgramRun keep = as_user(USER_B, "mkdir bdir && echo theirs > bdir/x", outputs[i] / folders[i]);
        ASSERT_EQ(keep.exit_code, 0) << keep.err;
        outcomes[i].folder = folders[i];
    }
    // A few runs at once: each works in an output folder of its own.
    constexpr std::size_t AT_ONCE = 3;
    for (std::size_t start = 0; start < folders.size(); start += AT_ONCE) {
        std::vector<std::thread> runs;
        for (std::size_t i = start; i < std::min(folders.size(), start + AT_ONCE); ++i)
            runs.emplace_back([&, i] { outcomes[i].run = golden(outputs[i], "case_" + std::to_string(i)); });
        for (std::thread& run : runs) run.join();
    }
    // The third user's entry found below the name, or, at a name kept for a folder of the
    // program's own, the owner's folder itself refused before anything is done.
    const std::string refusal = "error=" + std::string(MSG_UNSAFE_OTHERS_FILE);
    const std::string refused_own_name = "error=" + std::string(MSG_UNSAFE_VERIFY_FOLDER);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        SCOPED_TRACE(outcome.folder);
        const fs::path theirs = outputs[i] / outcome.folder / "bdir";
        EXPECT_EQ(text_of(theirs / "x"), "theirs\n");
        struct stat info {};
        ASSERT_EQ(::lstat(theirs.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, USER_B);
        if (outcome.run.exit_code == 0) continue;
        EXPECT_EQ(outcome.run.exit_code, 3) << outcome.run.err;
        const bool named_theirs =
            outcome.run.err == refusal + (outputs[i] / outcome.folder / "bdir").string() + "\n";
        EXPECT_TRUE(named_theirs || outcome.run.err.starts_with(refused_own_name)) << outcome.run.err;
    }
}

// Regression: A renamed a folder of root's in A's folder (root's files inside, which A cannot
// remove) to the name of an abandoned run's folder, and root's next check or study emptied and
// removed it, since a leftover was known by its name, its owner and a free lock. For each kind of
// leftover the program sweeps, a folder so renamed stays whole, while what a killed run of the
// program left is still taken away by the next run.
TEST_F(RemovalSafety, AFolderRenamedToALeftoversNameStaysAndARealLeftoverGoes) {
    const std::string strace = testing::strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";

    // The names a run's leftovers take in the folder it works in are learnt from runs of each
    // kind killed while their folders stand (`kills`: strace's injection of a kill at a system
    // call), which leave them as any killed run does.
    struct Kind {
        std::string label;
        std::function<ProgramRun(const fs::path& folder, const std::string& tag, const std::vector<std::string>&)> run;
        std::vector<std::string> kills;
    };
    const fs::path data = root_ / "data";
    fs::create_directories(data / "sub");
    write_file_from_string(data / "a.txt", "alpha\n");
    write_file_from_string(data / "sub/b.txt", std::string(5000, 'b'));
    const std::vector<Kind> kinds = {
        {"full check",
         [&](const fs::path& folder, const std::string& tag, const std::vector<std::string>& wrapper) {
             const ProgramRun pack = vurn({"--pack-folder", data.string(), "--archive", (folder / "a.vurn").string(),
                                           "--verify=off"},
                                          tag);
             EXPECT_EQ(pack.exit_code, 0) << pack.err;
             return vurn({"--verify", (folder / "a.vurn").string(), "--verify=full"}, tag, wrapper);
         },
         // On the first removal of a name: the check's folder stands, holding the restored files.
         {"unlinkat:signal=KILL:when=1"}},
        {"restore",
         [&](const fs::path& folder, const std::string& tag, const std::vector<std::string>& wrapper) {
             const fs::path archive = root_ / ("archive_" + tag + ".vurn");
             if (!fs::exists(archive)) {
                 const ProgramRun pack =
                     vurn({"--pack-folder", data.string(), "--archive", archive.string(), "--verify=off"}, tag);
                 EXPECT_EQ(pack.exit_code, 0) << pack.err;
             }
             return vurn({"--extract", archive.string(), "--output", folder.string()}, tag, wrapper);
         },
         {"unlinkat:signal=KILL:when=1"}},
        {"golden regression",
         [&](const fs::path& folder, const std::string& tag, const std::vector<std::string>& wrapper) {
             return golden(folder, tag, wrapper);
         },
         // As a verified copy is put in place, complete: the first of the packer's checks, and the
         // first of the greedy orders' (after the packer's nine).
         {"fremovexattr:signal=KILL:when=1", "fremovexattr:signal=KILL:when=10"}},
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const Kind& kind = kinds[k];
        SCOPED_TRACE(kind.label);
        const std::string tag = "kind_" + std::to_string(k);
        const fs::path folder = folder_of_a(tag);

        std::set<std::string> genuine;
        for (const std::string& kill : kind.kills) {
            const std::set<std::string> before = names_in(folder);
            const ProgramRun killed =
                kind.run(folder, tag,
                         {strace, "-f", "-o", "/dev/null", "-e", "trace=" + kill.substr(0, kill.find(':')), "-e",
                          "inject=" + kill});
            EXPECT_NE(killed.exit_code, 0) << kill << ": " << killed.out << killed.err;
            for (const std::string& name : names_in(folder))
                if (!before.count(name) && (run_shaped(name) || staging_shaped(name))) genuine.insert(name);
        }
        ASSERT_FALSE(genuine.empty()) << "the killed run left no folder of its own";
        // Not only folders killed before anything went in, which go as empty whatever their mark.
        EXPECT_TRUE(std::any_of(genuine.begin(), genuine.end(), [&](const std::string& name) {
            return !fs::is_empty(folder / name);
        }));

        // Root's own folders, one in the shape of each leftover left, and the tool folder's, renamed
        // into place by A, who owns the folder holding them.
        std::set<std::string> shapes;
        for (const std::string& name : genuine)
            shapes.insert(staging_shaped(name) ? ".vurn-" + std::string(SOME_DIGITS) + ".tmp"
                                               : name.substr(0, name.size() - RUN_FOLDER_DIGITS) +
                                                     std::string(SOME_DIGITS));
        shapes.insert(std::string(TOOL_FOLDER_NAME) + "_" + std::string(SOME_DIGITS));
        std::map<std::string, std::string> planted;  // name -> what root keeps in it
        for (const std::string& shape : shapes) {
            if (genuine.count(shape)) continue;
            const std::string keep = "keep_" + std::to_string(planted.size());
            fs::create_directories(folder / keep / "inner");
            fs::permissions(folder / keep, fs::perms(0700));
            write_file_from_string(folder / keep / "inner" / "root.txt", "root's own " + shape + "\n");
            const ProgramRun rename = as_user(USER_A, "mv -T '" + keep + "' '" + shape + "'", folder);
            ASSERT_EQ(rename.exit_code, 0) << rename.err;
            planted[shape] = "root's own " + shape + "\n";

        }

        const ProgramRun next = kind.run(folder, tag, {});
        EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
        for (const auto& [name, text] : planted) EXPECT_EQ(text_of(folder / name / "inner" / "root.txt"), text) << name;
        const std::set<std::string> after = names_in(folder);
        for (const std::string& name : genuine) EXPECT_EQ(after.count(name), 0u) << name << " was left";
    }
}

}  // namespace
}  // namespace vurn
