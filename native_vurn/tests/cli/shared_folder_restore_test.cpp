// The built program restoring into a sticky folder everyone may write to, while a second user
// (uid 65534, through setpriv) plants links, FIFOs and files there and swaps them during the runs:
// every path is resolved once by handle under the kernel's three rules for shared folders, so
// another user's entry is refused with one error line (exit 3) before anything is written, and
// nothing is ever written through it. These tests need root (to act as the second user) and skip
// without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <cstdio>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::ProgramRun;

using testing::SECOND_USER;
using testing::SETPRIV;

// The second user swapping, as fast as it can, what stands at `name` in `folder`: its own file
// and its own link to `destination`, each exchanged for the other in one step. Stopped (and its
// process ended) when this goes.
class Swapper {
public:
    Swapper(const fs::path& folder, const std::string& name, const fs::path& destination) {
        // Named before the fork: the child makes only system calls.
        const std::string other = name + ".swap";
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(SECOND_USER) != 0 || ::setuid(SECOND_USER) != 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
            if (::symlink(destination.c_str(), other.c_str()) != 0) ::_exit(126);
            const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (file < 0) ::_exit(126);
            ::close(file);
            for (;;) ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
        }
    }
    ~Swapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        testing::wait_child(pid_);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

private:
    pid_t pid_ = -1;
};

// The second user exchanging, as fast as it can, the entries at two names in `folder` (which it
// may change). Stopped (and its process ended) when this goes.
class NameExchanger {
public:
    NameExchanger(const fs::path& folder, const std::string& first, const std::string& second) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(SECOND_USER) != 0 || ::setuid(SECOND_USER) != 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
            for (;;) ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
        }
    }
    ~NameExchanger() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        testing::wait_child(pid_);
    }
    NameExchanger(const NameExchanger&) = delete;
    NameExchanger& operator=(const NameExchanger&) = delete;

private:
    pid_t pid_ = -1;
};

// Reads a FIFO for as long as it lives, as the user `reader`, and tells how many bytes came.
class FifoReader {
public:
    FifoReader(const fs::path& fifo, uid_t reader) {
        int report[2];
        int stop[2];
        if (::pipe(report) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            if (reader != ::geteuid() && (::setgid(reader) != 0 || ::setuid(reader) != 0)) ::_exit(126);
            // Read and write: the FIFO always has a reader, and opening it never waits.
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            long long total = 0;
            for (pollfd watched[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};;) {
                if (::poll(watched, 2, -1) < 0) continue;
                if (watched[0].revents & POLLIN) {
                    char buffer[4096];
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n > 0) total += n;
                }
                if (watched[1].revents != 0) break;
            }
            const ssize_t ignored = ::write(report[1], &total, sizeof total);
            static_cast<void>(ignored);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        report_ = report[0];
        stop_ = stop[1];
    }
    // Ends the reader: the bytes it received.
    long long received() {
        ::close(stop_);
        long long total = -1;
        if (::read(report_, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) total = -1;
        ::close(report_);
        testing::wait_child(pid_);
        pid_ = -1;
        return total;
    }
    ~FifoReader() {
        if (pid_ > 0) received();
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int stop_ = -1;
};

class SharedFolderRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
        if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        // The second user must reach the shared folder: every folder above it may be searched.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        fs::create_directories(shared());
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        fs::create_directories(private_folder());
        ASSERT_EQ(::chmod(private_folder().c_str(), 0700), 0);
        testing::ArchiveBuilder archive;
        archive.add_bundle({{"a.txt", bytes_of("alpha")}, {"sub/b.txt", bytes_of("restored b")}});
        archive.write(scratch_ / "x.vurn");
    }

    fs::path shared() const { return scratch_ / "S"; }
    fs::path private_folder() const { return scratch_ / "private"; }

    ProgramRun run(const std::vector<std::string>& arguments) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, scratch_.path());
    }
    // A command of the second user's, run in the shared folder.
    void as_other(const std::vector<std::string>& command) const {
        const ProgramRun done = testing::run_process(SETPRIV, testing::as_second_user(command), shared());
        ASSERT_EQ(done.exit_code, 0) << done.err;
    }
    // The run was refused with one error line naming `at`, and wrote nothing.
    static void expect_refused(const ProgramRun& result, std::string_view message, const std::string& at) {
        EXPECT_EQ(result.err, "error=" + std::string(message) + at + "\n");
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(exit_code_for_error(std::string(message) + at), 3);
        EXPECT_EQ(result.out, "");
    }
    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    testing::ScratchDir scratch_;
};

// Regression: extract-file to another user's FIFO in a sticky folder opened it and wrote the
// restored file to whoever read it (exit 0); with nobody reading it waited for ever. Now such a
// FIFO is refused before anything is opened, and its reader gets nothing.
TEST_F(SharedFolderRestore, AnotherUsersFifoAtTheOutputIsRefusedAndItsReaderGetsNothing) {
    as_other({"mkfifo", "out.bin"});
    FifoReader reader(shared() / "out.bin", SECOND_USER);
    const ProgramRun result = run({"--extract-file", "x.vurn", "--path", "a.txt", "--output", "S/out.bin"});
    expect_refused(result, MSG_UNSAFE_FIFO_OR_DEVICE, "S/out.bin");
    EXPECT_EQ(reader.received(), 0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(shared() / "out.bin")));

    // The user's own FIFO there is written through, as the README says.
    ASSERT_EQ(::mkfifo((shared() / "mine.bin").c_str(), 0600), 0);
    FifoReader own(shared() / "mine.bin", ::geteuid());
    const ProgramRun written = run({"--extract-file", "x.vurn", "--path", "a.txt", "--output", "S/mine.bin"});
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(own.received(), 5);
}

// Regression: with the other user renaming its own file and its own link (to a root-only FIFO
// that someone reads) over the output in a loop, extract-file checked the name, then opened it by
// name following the link, and wrote through it in 72 of 400 runs, each exiting 0. Now the entry
// is opened without following a link and judged by what was opened: every run is refused, and
// nothing reaches the FIFO.
TEST_F(SharedFolderRestore, ASwapOfAnotherUsersFileAndLinkAtTheOutputNeverLeadsAWriteThroughTheLink) {
    const fs::path fifo = private_folder() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo, ::geteuid());
    int runs = 0;
    int refused = 0;
    {
        const Swapper swapping(shared(), "out.txt", fifo);
        for (int wait = 0; wait < 1000 && !(fs::exists(fs::symlink_status(shared() / "out.txt")) &&
                                             fs::exists(fs::symlink_status(shared() / "out.txt.swap")));
             ++wait)
            ::usleep(1000);
        // At least MIN_RUNS runs however slow the machine (a sanitizer build on a busy one manages
        // a few a second), then more for as long as the time allows.
        constexpr int MIN_RUNS = 20;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        for (; runs < MIN_RUNS || (runs < 200 && std::chrono::steady_clock::now() < until); ++runs) {
            const ProgramRun result = run({"--extract-file", "x.vurn", "--path", "a.txt", "--output", "S/out.txt"});
            EXPECT_NE(result.exit_code, 0) << "run " << runs << " wrote at the other user's name";
            refused += result.exit_code == 3;
        }
    }
    EXPECT_EQ(reader.received(), 0);
    EXPECT_EQ(refused, runs);
}

// Regression: another user's link to a folder at --output, or used as a folder on the way to it,
// was followed by both restoring commands, which wrote into the folder the link named. Now the
// link rule holds at every name of the output path: refused, naming the link, nothing written; the
// user's own link there still leads the restore.
TEST_F(SharedFolderRestore, ALinkToAFolderAtTheOutputOrOnTheWayIsRefusedForBothCommands) {
    as_other({"ln", "-s", private_folder().string(), "outdir"});
    const std::vector<std::vector<std::string>> commands = {
        {"--extract-file", "x.vurn", "--path", "a.txt", "--output", "S/outdir"},
        {"--extract", "x.vurn", "--output", "S/outdir"},
        {"--extract", "x.vurn", "--output", "S/outdir/deeper"},
        {"--extract-file", "x.vurn", "--path", "a.txt", "--output", "S/outdir/a.txt"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.back());
        expect_refused(run(command), MSG_UNSAFE_LINK, "S/outdir");
        EXPECT_TRUE(fs::is_empty(private_folder()));
        EXPECT_EQ(names_in(shared()), std::set<std::string>{"outdir"});
    }
    fs::create_directory_symlink(private_folder(), shared() / "mine");
    const ProgramRun followed = run({"--extract", "x.vurn", "--output", "S/mine/deeper"});
    EXPECT_EQ(followed.exit_code, 0) << followed.err;
    EXPECT_EQ(testing::read_text(private_folder() / "deeper" / "sub" / "b.txt"), "restored b");
}

// Regression: a link the other user made inside the output tree (sub -> rootdata) led a restore of
// "sub/b.txt" into this user's rootdata, replacing its b.txt (exit 0). Now every link a target
// meets in a shared folder is judged, and so is another user's file at a target: the restore is
// refused before it writes anything, and rootdata/b.txt stays.
TEST_F(SharedFolderRestore, AnotherUsersLinkOrFileInsideTheOutputTreeIsRefused) {
    write_file_from_string(shared() / "rootdata" / "b.txt", "IMPORTANT");
    as_other({"ln", "-s", "rootdata", "sub"});
    expect_refused(run({"--extract", "x.vurn", "--output", "S"}), MSG_UNSAFE_LINK, "S/sub");
    EXPECT_EQ(testing::read_text(shared() / "rootdata" / "b.txt"), "IMPORTANT");
    EXPECT_EQ(names_in(shared()), (std::set<std::string>{"rootdata", "sub"}));

    fs::remove(shared() / "sub");
    as_other({"sh", "-c", "echo theirs > a.txt"});
    expect_refused(run({"--extract", "x.vurn", "--output", "S"}), MSG_UNSAFE_OTHERS_FILE, "S/a.txt");
    EXPECT_EQ(testing::read_text(shared() / "a.txt"), "theirs\n");
    EXPECT_EQ(names_in(shared()), (std::set<std::string>{"a.txt", "rootdata"}));
}

// Regression: an output that is another user's looping link in their own folder inside a shared
// folder was refused by the link rule, and the restore then made the output folder canonical by
// name, which ended the run with exit 5 "filesystem error: status: Too many levels of symbolic
// links". No restore makes a path canonical by name any more: the run is refused, naming the link.
TEST_F(SharedFolderRestore, AnOutputThatIsAnotherUsersLinkLoopIsRefusedWithoutAFileSystemError) {
    as_other({"mkdir", "A"});
    as_other({"ln", "-s", "loop", "A/out"});
    as_other({"ln", "-s", "out", "A/loop"});
    for (const std::string output : {"S/A/out", "S/A/out/deeper"}) {
        SCOPED_TRACE(output);
        expect_refused(run({"--extract", "x.vurn", "--output", output}), MSG_UNSAFE_LINK, "S/A/out");
        expect_refused(run({"--extract-file", "x.vurn", "--path", "a.txt", "--output", output}), MSG_UNSAFE_LINK,
                       "S/A/out");
    }
    EXPECT_EQ(names_in(shared() / "A"), (std::set<std::string>{"loop", "out"}));
}

// Regression: while the second user exchanged this user's output folder, made inside the second
// user's folder in a shared folder, with a looping link of their own, a restore into it ended 8
// times in 100 with exit 5 ("filesystem error: cannot make canonical path", or "status: Too many
// levels of symbolic links"): whenever the resolution by handle met the link and refused it, the
// restore went on to make the path canonical by name. Now every run either restores through the
// folder it holds or is refused, naming the link.
TEST_F(SharedFolderRestore, AnOutputFolderSwappedForALinkLoopNeverEndsInAFileSystemError) {
    as_other({"mkdir", "A"});
    as_other({"ln", "-s", "loop", "A/swap"});
    as_other({"ln", "-s", "swap", "A/loop"});
    const ProgramRun first = run({"--extract", "x.vurn", "--output", "S/A/out"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    constexpr int RUNS = 60;
    int restored = 0;
    {
        const NameExchanger swapping(shared() / "A", "out", "swap");
        for (int run_number = 0; run_number < RUNS; ++run_number) {
            const ProgramRun result = run({"--extract", "x.vurn", "--output", "S/A/out"});
            SCOPED_TRACE(run_number);
            if (result.exit_code == 0) {
                ++restored;
                continue;
            }
            expect_refused(result, MSG_UNSAFE_LINK, "S/A/out");
        }
    }
    // The folder, at whichever name the exchanges left it, holds what the runs restored.
    const fs::path folder = fs::is_directory(fs::symlink_status(shared() / "A" / "out")) ? shared() / "A" / "out"
                                                                                      : shared() / "A" / "swap";
    EXPECT_EQ(testing::read_text(folder / "sub" / "b.txt"), "restored b");
    std::cout << "[          ] " << restored << " of " << RUNS << " runs restored, the rest were refused\n";
}

}  // namespace
}  // namespace vurn
