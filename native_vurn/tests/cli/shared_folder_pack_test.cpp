// Packs and edits of the built program in a sticky folder everyone may write to, with a second user
// (uid 65534) acting in it: that user's FIFOs, files and links at the archive path, at a folder on
// its way and at the side files' names. Run as root, which may give entries away and act as the
// other user; without root the tests skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_archive_writer.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;
using testing::SECOND_USER;

class SharedFolderPack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_sfp_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data" / "sub");
        write_file_from_string(root_ / "data" / "a.txt", "alpha\n");
        write_file_from_string(root_ / "data" / "sub" / "b.txt", std::string(5000, 'b'));
        write_file_from_string(root_ / "new.txt", "new file\n");
        shared_ = root_ / "S";
        fs::create_directories(shared_);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    ProgramRun run(const std::vector<std::string>& arguments) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, root_);
    }
    static void give(const fs::path& entry) {
        ASSERT_EQ(::lchown(entry.c_str(), SECOND_USER, SECOND_USER), 0) << entry;
    }
    static std::string error_line(std::string_view message, const std::string& path) {
        return "error=" + std::string(message) + path + "\n";
    }
    // A valid archive of the data folder, as a pack writes it.
    Bytes archive_bytes() const {
        const fs::path scratch = root_ / "scratch";
        fs::create_directories(scratch);
        const ProgramRun packed = run({"--pack-folder", "data", "--archive", "scratch/ok.vurn", "--verify=off"});
        EXPECT_EQ(packed.exit_code, 0) << packed.err;
        Bytes bytes = read_file_bytes(scratch / "ok.vurn");
        fs::remove_all(scratch);
        return bytes;
    }

    fs::path root_;
    fs::path shared_;
};

// Reads a FIFO as the other user for a while, in a process of its own: whatever a writer sends
// ends up in `stolen`.
class OtherUsersReader {
public:
    OtherUsersReader(const fs::path& fifo, const fs::path& stolen) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setresgid(SECOND_USER, SECOND_USER, SECOND_USER) != 0 ||
                ::setresuid(SECOND_USER, SECOND_USER, SECOND_USER) != 0)
                ::_exit(1);
            const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            const int out = ::open(stolen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || out < 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            ::close(ready[1]);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) != n) ::_exit(1);
                if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // The reader is there before the writer comes: it says so once both its ends are open. Only
        // the reader keeps the pipe's write end, so a reader that could not start ends the wait.
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's reader did not start";
        ::close(ready[0]);
    }
    ~OtherUsersReader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// Regression: another user's FIFO at the archive path received the whole archive (exit 0), and
// another user's file there became the archive, keeping that user as its owner and its mode 0666;
// a link of theirs used as a folder on the way was followed. Each is refused with one error line
// naming the entry, exit 3, before any byte is written, and what was there stays as it was.
TEST_F(SharedFolderPack, AnotherUsersFifoFileOrLinkOnTheArchivePathIsRefusedBeforeAnythingIsWritten) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    write_file_from_string(root_ / "secret.txt", "root only\n");
    struct PackCommand {
        const char* name;
        std::vector<std::string> arguments;  // the archive path is appended or follows --archive
    };
    const std::vector<PackCommand> commands = {
        {"pack-folder", {"--pack-folder", "data", "--verify=off", "--archive"}},
        {"pack greedy", {"--pack", "--input", "data", "--variant", "greedy_event_local", "--verify=off", "--archive"}},
    };
    for (const PackCommand& command : commands) {
        SCOPED_TRACE(command.name);
        // A FIFO of the other user's, with the other user reading it.
        {
            fs::remove_all(shared_ / "out.vurn");
            ASSERT_EQ(::mkfifo((shared_ / "out.vurn").c_str(), 0666), 0);
            give(shared_ / "out.vurn");
            const fs::path stolen = shared_ / "stolen";
            const OtherUsersReader reader(shared_ / "out.vurn", stolen);
            std::vector<std::string> arguments = command.arguments;
            arguments.push_back("S/out.vurn");
            const ProgramRun result = run(arguments);
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.err, error_line(MSG_UNSAFE_FIFO_OR_DEVICE, "S/out.vurn"));
            EXPECT_EQ(result.out, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(fs::file_size(stolen), 0u);
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(shared_ / "out.vurn")));
            fs::remove(shared_ / "out.vurn");
            fs::remove(stolen);
        }
        // A file of the other user's, open to all.
        {
            write_file_from_string(shared_ / "out.vurn", "theirs\n");
            ASSERT_EQ(::chmod((shared_ / "out.vurn").c_str(), 0666), 0);
            give(shared_ / "out.vurn");
            std::vector<std::string> arguments = command.arguments;
            arguments.push_back("S/out.vurn");
            const ProgramRun result = run(arguments);
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.err, error_line(MSG_UNSAFE_OTHERS_FILE, "S/out.vurn"));
            EXPECT_EQ(testing::read_text(shared_ / "out.vurn"), "theirs\n");
            struct stat info {};
            ASSERT_EQ(::lstat((shared_ / "out.vurn").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, SECOND_USER);
            EXPECT_EQ(info.st_mode & 07777, 0666u);
            fs::remove(shared_ / "out.vurn");
        }
        // A link of the other user's used as a folder on the way.
        {
            fs::create_symlink(elsewhere, shared_ / "link");
            give(shared_ / "link");
            std::vector<std::string> arguments = command.arguments;
            arguments.push_back("S/link/x.vurn");
            const ProgramRun result = run(arguments);
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.err, error_line(MSG_UNSAFE_LINK, "S/link"));
            EXPECT_TRUE(fs::is_empty(elsewhere));
            fs::remove(shared_ / "link");
        }
        EXPECT_EQ(fs::directory_iterator(shared_) == fs::directory_iterator(), true);
    }
    // An edit of an archive that is another user's file there: it would replace that file.
    write_binary_file(shared_ / "a.vurn", archive_bytes());
    ASSERT_EQ(::chmod((shared_ / "a.vurn").c_str(), 0666), 0);
    give(shared_ / "a.vurn");
    const Bytes before = read_file_bytes(shared_ / "a.vurn");
    const ProgramRun edit = run({"--update-file", "S/a.vurn", "--path", "new.txt", "--input", "new.txt"});
    EXPECT_EQ(edit.exit_code, 3);
    EXPECT_EQ(edit.err, error_line(MSG_UNSAFE_OTHERS_FILE, "S/a.vurn"));
    EXPECT_EQ(read_file_bytes(shared_ / "a.vurn"), before);
}

// Regression: a pack whose side files' names another user held in the shared folder failed with
// "cannot write file" only after the archive had been replaced. The side files are judged and
// made before anything is written, so the pack is refused while the old archive stays whole.
TEST_F(SharedFolderPack, AnotherUsersEntryAtASideFileNameRefusesThePackBeforeTheArchiveIsReplaced) {
    const Bytes old_archive = archive_bytes();
    const std::vector<std::string> side_names = {
        "v.vurn" + std::string(AUTO_MIXED_PLAN_REPORT_SUFFIX),
        std::string(AUTO_MIXED_PLAN_SUMMARY_NAME),
        std::string(AUTO_MIXED_PLAN_MATRIX_NAME),
    };
    for (const std::string& name : side_names) {
        SCOPED_TRACE(name);
        write_binary_file(shared_ / "v.vurn", old_archive);
        write_file_from_string(shared_ / name, "theirs\n");
        give(shared_ / name);
        const ProgramRun result = run({"--pack-folder", "data", "--archive", "S/v.vurn"});
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.err, error_line(MSG_UNSAFE_OTHERS_FILE, "S/" + name));
        EXPECT_EQ(read_file_bytes(shared_ / "v.vurn"), old_archive);
        EXPECT_EQ(testing::read_text(shared_ / name), "theirs\n");
        // Nothing else of the pack's is there.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(shared_)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names.size(), 2u);
        fs::remove_all(shared_);
        fs::create_directories(shared_);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    }
}

// The new archive takes the target's place only after its check passed: a check that fails (here:
// the full check's folder refused) leaves the old archive as it was, for every pack command.
TEST_F(SharedFolderPack, AFailedCheckLeavesTheOldArchiveInPlace) {
    const Bytes old_archive = archive_bytes();
    fs::create_directories(root_ / "w" / "a" / "b");
    // The pack-folder full check restores under p7b_vd two folders above the archive; a file there
    // refuses it.
    write_file_from_string(root_ / "w" / std::string(VERIFY_FOLDER_NAME), "not a folder\n");
    write_binary_file(root_ / "w" / "a" / "b" / "x.vurn", old_archive);
    const ProgramRun result = run({"--pack-folder", "data", "--archive", "w/a/b/x.vurn", "--profile", "store",
                                   "--verify=full"});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(read_file_bytes(root_ / "w" / "a" / "b" / "x.vurn"), old_archive);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "w" / "a" / "b")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.vurn"});
}

}  // namespace
}  // namespace vurn
