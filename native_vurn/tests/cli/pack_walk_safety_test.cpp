// The built program packing a shared, sticky folder in which another user (run with setpriv)
// planted links to what only root may read: every command that walks a folder refuses such a
// link by name, before anything is written, and follows the links the rules trust.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

using testing::SETPRIV;

class PackWalkSafety : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
        if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_pws_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms(0755));
        write_file_from_string(root_ / "secret.txt", "root only secret\n");
        fs::permissions(root_ / "secret.txt", fs::perms(0600));
        write_file_from_string(root_ / "secret_dir" / "inner.txt", "root only inside\n");
        fs::permissions(root_ / "secret_dir", fs::perms(0700));
        for (const fs::path& shared : {root_ / "S", root_ / "S" / "upload"}) {
            fs::create_directories(shared);
            fs::permissions(shared, fs::perms(01777));
        }
        write_file_from_string(root_ / "S" / "upload" / "ok.txt", "uploaded\n");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    ProgramRun run(const std::vector<std::string>& arguments) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, root_);
    }
    // Runs a command as the other user, in the test's folder.
    ProgramRun as_other_user(const std::vector<std::string>& command) const {
        return testing::run_process(SETPRIV, testing::as_second_user(command), root_);
    }
    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path root_;
};

// Regression: with `S/upload` sticky and world-writable, another user's
// `ln -s /root-only-secret S/upload/grab.txt` made `--pack-folder S/upload --archive S/up.vurn`
// store the secret (exit 0), and that user extracted it. Every command that walks the folder now
// ends with one error line naming the link (exit 3) and writes nothing; so does a link planted
// in a folder of that user's own inside the shared one.
TEST_F(PackWalkSafety, AnotherUsersLinkInASharedFolderIsRefusedBeforeAnythingIsWritten) {
    struct LinkPlant {
        const char* name;
        std::vector<std::string> command;  // run as the other user
        std::string link;                  // as the error names it
    };
    const std::string secret = (root_ / "secret.txt").string();
    const std::vector<LinkPlant> plants = {
        {"a link to a root-only file", {"ln", "-s", secret, "S/upload/grab.txt"}, "S/upload/grab.txt"},
        {"a link to a root-only folder", {"ln", "-s", (root_ / "secret_dir").string(), "S/upload/grab"},
         "S/upload/grab"},
        {"a link in the other user's own folder inside",
         {"sh", "-c", "mkdir S/upload/d && ln -s " + secret + " S/upload/d/grab.txt"}, "S/upload/d/grab.txt"},
    };
    struct WalkingCommand {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<WalkingCommand> commands = {
        {"pack-folder", {"--pack-folder", "S/upload", "--archive", "S/up.vurn"}},
        {"pack-folder, store", {"--pack-folder", "S/upload/", "--archive", "S/up.vurn", "--profile", "store"}},
        {"analyze-folder", {"--analyze-folder", "S/upload", "--output", "S/report"}},
        {"pack, greedy", {"--pack", "--input", "S/upload", "--archive", "S/up.vurn", "--variant", "greedy_event_local"}},
    };
    for (const LinkPlant& plant : plants) {
        const ProgramRun planted = as_other_user(plant.command);
        ASSERT_EQ(planted.exit_code, 0) << planted.err;
        for (const WalkingCommand& command : commands) {
            SCOPED_TRACE(std::string(plant.name) + ", " + command.name);
            const ProgramRun result = run(command.arguments);
            const std::string message = std::string(MSG_UNSAFE_LINK) + plant.link;
            EXPECT_EQ(result.err, "error=" + message + "\n");
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(exit_code_for_error(message), 3);
            EXPECT_EQ(result.out, "");
            // The analysis makes its output folder before it walks, and writes nothing there.
            if (fs::exists(root_ / "S" / "report")) {
                EXPECT_TRUE(names_in(root_ / "S" / "report").empty());
                fs::remove(root_ / "S" / "report");
            }
            EXPECT_EQ(names_in(root_ / "S"), std::set<std::string>{"upload"});
        }
        fs::remove_all(root_ / "S" / "upload" / "d");
        fs::remove(root_ / "S" / "upload" / "grab.txt");
        fs::remove(root_ / "S" / "upload" / "grab");
    }
}

// The same folder with a link this user made there is packed as before: the link stands for the
// file it leads to, under its own name.
TEST_F(PackWalkSafety, ThisUsersLinkInASharedFolderIsFollowed) {
    fs::create_symlink(root_ / "secret.txt", root_ / "S" / "upload" / "mine.txt");
    const ProgramRun packed = run({"--pack-folder", "S/upload", "--archive", "out/up.vurn"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const ProgramRun extracted = run({"--extract", "out/up.vurn", "--output", "out/restored"});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(testing::read_text(root_ / "out" / "restored" / "mine.txt"), "root only secret\n");
    EXPECT_EQ(testing::read_text(root_ / "out" / "restored" / "ok.txt"), "uploaded\n");
}

// Regression: an edit read its --input by name and a reader mapped its archive by name, so
// another user's link in the sticky folder, to a key or an archive only root may read, had
// `--update-file a.vurn --path notes.txt --input S/notes.txt` store the key in an archive (exit
// 0), and `--extract S/shared.vurn --output S/out` restore root's private archive where that user
// reads it. Both are resolved by the rules a pack's folder is: one error line naming the link,
// exit 3, nothing written; a link of this user's own there is followed as before.
TEST_F(PackWalkSafety, AnotherUsersLinkGivenAsAnEditsInputOrAsTheArchiveToReadIsRefused) {
    write_file_from_string(root_ / "data" / "a.txt", "alpha\n");
    ASSERT_EQ(run({"--pack-folder", "data", "--archive", "a.vurn"}).exit_code, 0);
    fs::create_directories(root_ / "private");
    fs::permissions(root_ / "private", fs::perms(0700));
    ASSERT_EQ(run({"--pack-folder", "secret_dir", "--archive", "private/p.vurn"}).exit_code, 0);
    const std::string secret = (root_ / "secret.txt").string();
    for (const auto& [link, target] : {std::pair<std::string, std::string>{"S/notes.txt", secret},
                                       {"S/shared.vurn", (root_ / "private" / "p.vurn").string()}}) {
        const ProgramRun planted = as_other_user({"ln", "-s", target, link});
        ASSERT_EQ(planted.exit_code, 0) << planted.err;
    }
    const Bytes before = read_file_bytes(root_ / "a.vurn");
    struct ReadingCommand {
        const char* name;
        std::vector<std::string> arguments;
        std::string link;  // as the error names it
    };
    const std::vector<ReadingCommand> commands = {
        {"update-file", {"--update-file", "a.vurn", "--path", "notes.txt", "--input", "S/notes.txt"}, "S/notes.txt"},
        {"extract", {"--extract", "S/shared.vurn", "--output", "S/out"}, "S/shared.vurn"},
        {"extract-file", {"--extract-file", "S/shared.vurn", "--path", "inner.txt", "--output", "S/inner.txt"},
         "S/shared.vurn"},
        {"list", {"--list", "S/shared.vurn"}, "S/shared.vurn"},
        {"verify", {"--verify", "S/shared.vurn", "--verify=checksums-only"}, "S/shared.vurn"},
    };
    for (const ReadingCommand& command : commands) {
        SCOPED_TRACE(command.name);
        const ProgramRun result = run(command.arguments);
        const std::string message = std::string(MSG_UNSAFE_LINK) + command.link;
        EXPECT_EQ(result.err, "error=" + message + "\n");
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(names_in(root_ / "S"), (std::set<std::string>{"notes.txt", "shared.vurn", "upload"}));
        EXPECT_EQ(read_file_bytes(root_ / "a.vurn"), before);
    }
    // This user's own links there are followed.
    fs::create_symlink(secret, root_ / "S" / "mine.txt");
    fs::create_symlink(root_ / "private" / "p.vurn", root_ / "S" / "mine.vurn");
    const ProgramRun edit = run({"--update-file", "a.vurn", "--path", "notes.txt", "--input", "S/mine.txt"});
    EXPECT_EQ(edit.exit_code, 0) << edit.err;
    const ProgramRun extract = run({"--extract", "S/mine.vurn", "--output", "restored"});
    EXPECT_EQ(extract.exit_code, 0) << extract.err;
    EXPECT_EQ(testing::read_text(root_ / "restored" / "inner.txt"), "root only inside\n");
}

// Regression: studies wrote into --output by name. With another user's FIFO at the matrix's name
// in the sticky folder the matrix went to them (exit 0), their file open to all was written into
// and stayed theirs, and `--output S/st` (their link to a folder only root may write) had the study
// write its matrix and make its archives folder there before it failed; this user's own FIFO with
// no reader hung the study for ever. The output folder is made by the rules before anything is
// written, and the matrix is a new file renamed over its name: another user's entry is refused
// (exit 3) with nothing written, this user's FIFO is replaced.
TEST_F(PackWalkSafety, AStudysOutputInASharedFolderIsJudgedBeforeAnythingIsWritten) {
    write_file_from_string(root_ / "data" / "a.txt", "alpha\n");
    const std::string matrix = "native_vurn_phase2c_greedy_matrix.csv";
    struct Plant {
        const char* name;
        std::vector<std::string> command;  // run as the other user
        std::vector<std::string> arguments;
        std::string_view message;
        std::string entry;
    };
    const std::string secret_dir = (root_ / "secret_dir").string();
    const std::vector<Plant> plants = {
        {"a FIFO at the matrix's name", {"mkfifo", "S/" + matrix},
         {"--phase2c-greedy", "--input", "data", "--output", "S"}, MSG_UNSAFE_FIFO_OR_DEVICE, "S/" + matrix},
        {"a file open to all at the matrix's name", {"sh", "-c", "echo theirs > S/" + matrix + " && chmod 666 S/" + matrix},
         {"--phase2c-greedy", "--input", "data", "--output", "S"}, MSG_UNSAFE_OTHERS_FILE, "S/" + matrix},
        {"a link as the output folder", {"ln", "-s", secret_dir, "S/st"},
         {"--phase2c-greedy", "--input", "data", "--output", "S/st"}, MSG_UNSAFE_LINK, "S/st"},
        {"a link on the analysis's output path", {"ln", "-s", secret_dir, "S/ao"},
         {"--analyze-folder", "data", "--output", "S/ao/deeper"}, MSG_UNSAFE_LINK, "S/ao"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        const ProgramRun planted = as_other_user(plant.command);
        ASSERT_EQ(planted.exit_code, 0) << planted.err;
        const std::set<std::string> before = names_in(root_ / "S");
        const ProgramRun result = run(plant.arguments);
        EXPECT_EQ(result.err, "error=" + std::string(plant.message) + plant.entry + "\n");
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(names_in(root_ / "S"), before);
        EXPECT_EQ(names_in(root_ / "secret_dir"), std::set<std::string>{"inner.txt"});
        struct stat info {};
        ASSERT_EQ(::lstat((root_ / plant.entry).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, testing::SECOND_USER);
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(testing::read_text(root_ / plant.entry), "theirs\n");
        }
        fs::remove(root_ / plant.entry);
    }
    // This user's own FIFO at the name, with no reader, is replaced by the matrix, never waited on.
    fs::create_directories(root_ / "own");
    ASSERT_EQ(::mkfifo((root_ / "own" / matrix).c_str(), 0644), 0);
    const ProgramRun own = run({"--phase2c-greedy", "--input", "data", "--output", "own"});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "own" / matrix)));
}

// Regression: studies and corpus generators made and cleared their work folders below --output by
// name. With the output in a sticky folder, another user's link at the corpora folder (to a folder
// only root may write) had `--run-p6d-perf-clean --output S` empty a folder of the same name in
// the link's target and generate its corpus there. The way to every work folder is judged by the
// rules: the link is refused (exit 3) before anything is removed or made behind it.
TEST_F(PackWalkSafety, AStudysWorkFolderBehindAnotherUsersLinkIsNeitherClearedNorMade) {
    write_file_from_string(root_ / "secret_dir" / "p5_small_structured_1mb" / "keep.txt", "root only kept\n");
    const ProgramRun planted = as_other_user({"ln", "-s", (root_ / "secret_dir").string(), "S/p5_corpora"});
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    const ProgramRun result = run({"--run-p6d-perf-clean", "--output", "S"});
    EXPECT_EQ(result.err, "error=" + std::string(MSG_UNSAFE_LINK) + "S/p5_corpora\n");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(names_in(root_ / "secret_dir"), (std::set<std::string>{"inner.txt", "p5_small_structured_1mb"}));
    EXPECT_EQ(names_in(root_ / "secret_dir" / "p5_small_structured_1mb"), std::set<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace vurn
