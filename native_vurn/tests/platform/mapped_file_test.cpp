// A mapped file that shrinks under its reader: the fault handler ends the process with the
// prepared line and exit code, never with SIGBUS; any other bus error keeps its default action.
// Every case runs in a forked child, since the handler ends the process it runs in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/mapped_file.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr int FAULT_EXIT_CODE = 2;

MappedFaultReport test_fault_report(const fs::path& path) {
    return {"error=" + escape_control_bytes(archive_changed_message(path)) + "\n", FAULT_EXIT_CODE};
}

struct ChildResult {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string err;
};

// Runs `action` in a forked child whose standard error goes to a file; the child ends with 0 when
// the action returns.
ChildResult run_forked(const fs::path& err_file, const std::function<void()>& action) {
    const pid_t child = testing::fork_working_child();
    if (child == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) ::_exit(126);
        ::dup2(err, STDERR_FILENO);
        action();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::ifstream in(err_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    result.err = text.str();
    return result;
}

class MappedFileFault : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vurn_mapped_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_file(const std::string& name, std::size_t size) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        const std::string bytes(size, 'v');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    fs::path dir_;
};

// Maps the file a path names, opened here as the program's readers open theirs before they map.
int map_file(const fs::path& path, std::shared_ptr<const MappedFile>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = MappedFile::map(fd, path, out);
    ::close(fd);
    return result;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Reads one byte through a volatile pointer, so the read is not optimised away.
int touch(const std::uint8_t* byte) { return *static_cast<const volatile std::uint8_t*>(byte); }

TEST_F(MappedFileFault, AFileCutUnderItsMappingEndsWithTheLineAndExitCodeNotASignal) {
    // Named with a line feed: the prepared line stays one line.
    const fs::path path = write_file("cut\nforged=1.vurn", 4 * page_size());
    const ChildResult result = run_forked(dir_ / "err.txt", [&] {
        install_mapped_fault_handler(&test_fault_report);
        std::shared_ptr<const MappedFile> file;
        if (map_file(path, file) != 0) ::_exit(120);
        if (::truncate(path.c_str(), 0) != 0) ::_exit(121);
        touch(file->data() + 3 * page_size());
        ::_exit(122);  // the read must not succeed
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, FAULT_EXIT_CODE);
    EXPECT_EQ(result.err, test_fault_report(path).line);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_NE(result.err.find("cut\\x0aforged=1.vurn"), std::string::npos);
}

TEST_F(MappedFileFault, TheFaultNamesTheMappingItHitAmongSeveral) {
    const fs::path kept = write_file("kept.vurn", 2 * page_size());
    const fs::path cut = write_file("cut.vurn", 2 * page_size());
    const fs::path dropped = write_file("dropped.vurn", 2 * page_size());
    const ChildResult result = run_forked(dir_ / "err.txt", [&] {
        install_mapped_fault_handler(&test_fault_report);
        {
            // A mapping that is gone leaves no entry behind for a later one to be mistaken for.
            std::shared_ptr<const MappedFile> gone;
            if (map_file(dropped, gone) != 0) ::_exit(120);
        }
        std::shared_ptr<const MappedFile> first;
        std::shared_ptr<const MappedFile> second;
        if (map_file(kept, first) != 0 || map_file(cut, second) != 0) ::_exit(120);
        if (::truncate(cut.c_str(), 0) != 0) ::_exit(121);
        touch(first->data() + page_size());
        touch(second->data() + page_size());
        ::_exit(122);
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, FAULT_EXIT_CODE);
    EXPECT_EQ(result.err, test_fault_report(cut).line);
}

TEST_F(MappedFileFault, ABusErrorOutsideEveryMappingKeepsItsDefaultAction) {
    const fs::path path = write_file("whole.vurn", 2 * page_size());
    const ChildResult result = run_forked(dir_ / "err.txt", [&] {
        install_mapped_fault_handler(&test_fault_report);
        std::shared_ptr<const MappedFile> file;
        if (map_file(path, file) != 0) ::_exit(120);
        // Raised by a process, not by a fault: no address to claim it.
        ::raise(SIGBUS);
        ::_exit(122);
    });
    EXPECT_EQ(result.signal, SIGBUS);
    EXPECT_EQ(result.err, "");
}

TEST_F(MappedFileFault, AWholeFileIsReadAsItIs) {
    const fs::path path = write_file("whole.vurn", 3 * page_size() + 5);
    std::shared_ptr<const MappedFile> file;
    ASSERT_EQ(map_file(path, file), 0);
    ASSERT_EQ(file->size(), 3 * page_size() + 5);
    EXPECT_EQ(touch(file->data() + file->size() - 1), 'v');
}

}  // namespace
}  // namespace vurn
