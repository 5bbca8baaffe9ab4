// The built program's shared-folder rules judged from where a folder really lies, not from how a
// path spells its way there: a ".." back into a shared folder, a start folder below one (the
// current folder, or an absolute path), and the folders another user made inside one, where their
// FIFOs and files are as untrusted as their links. Run as root, which may give entries away to the
// second user (uid 65534); without root the tests skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;
using testing::SECOND_USER;

class SharedFolderAncestry : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("vurn_sfa_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "proj");
        write_file_from_string(root_ / "proj" / "a.txt", "hi\n");
        fs::create_directories(root_ / "secret");
        ASSERT_EQ(::chmod((root_ / "secret").c_str(), 0700), 0);
        write_file_from_string(root_ / "secret" / "key", "TOP\n");
        fs::create_directories(root_ / "S");
        ASSERT_EQ(::chmod((root_ / "S").c_str(), 01777), 0);
        fs::create_directories(root_ / "S" / "mine");
        // A valid archive to restore from, with its side files in a folder of its own.
        fs::create_directories(root_ / "arch");
        const ProgramRun packed = run({"--pack-folder", "proj", "--archive", "arch/ok.vurn"});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    ProgramRun run(const std::vector<std::string>& arguments, const fs::path& working = {}) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, working.empty() ? root_ : working);
    }
    static void give(const fs::path& entry) {
        ASSERT_EQ(::lchown(entry.c_str(), SECOND_USER, SECOND_USER), 0) << entry;
    }
    // A folder of the second user's.
    static void their_folder(const fs::path& folder) {
        fs::create_directories(folder);
        give(folder);
    }
    // Every name below the test's folder, links not followed.
    std::set<std::string> tree() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) names.insert(entry.path().string());
        return names;
    }

    fs::path root_;
};

// Regression: ".." kept the trust of the folder it left, so a path that went down into a folder
// of this user's inside the shared folder and back up followed the other user's links as if the
// shared folder were not there (the archive and its side files landed in a root-only folder; a
// pack stored a root-only key where that user reads it); and the start folder was trusted because
// nothing above it was looked at, so the same held from inside the other user's folder. The
// trust is now that of the folder reached, from its real ancestry, for every writer and the pack
// walk alike: each is refused (exit 3) naming the link, and nothing is made anywhere.
TEST_F(SharedFolderAncestry, DotDotAndStartFoldersBelowASharedFolderKeepItsRules) {
    their_folder(root_ / "S" / "att");
    fs::create_symlink(root_ / "secret", root_ / "S" / "att" / "l");
    give(root_ / "S" / "att" / "l");
    their_folder(root_ / "S" / "up");
    fs::create_symlink(root_ / "secret" / "key", root_ / "S" / "up" / "grab.txt");
    give(root_ / "S" / "up" / "grab.txt");
    const std::string absolute = root_.string();
    struct Case {
        const char* name;
        const char* working;  // below the test's folder; "" for itself
        std::vector<std::string> arguments;
        std::string refused_at;  // the link the error line names
    };
    const std::vector<Case> cases = {
        {"pack, archive through ..", "", {"--pack-folder", "proj", "--archive", "S/mine/../att/l/x.vurn"},
         "S/mine/../att/l"},
        {"pack, absolute archive through ..", "",
         {"--pack-folder", "proj", "--archive", absolute + "/S/mine/../att/l/x.vurn"},
         absolute + "/S/mine/../att/l"},
        {"pack-folder of a folder reached through ..", "", {"--pack-folder", "S/mine/../up", "--archive", "a2.vurn"},
         "S/mine/../up/grab.txt"},
        {"pack-folder of the current folder", "S/up", {"--pack-folder", ".", "--archive", "../../a3.vurn"},
         "./grab.txt"},
        {"pack, archive from the current folder", "S/att", {"--pack-folder", "../../proj", "--archive", "l/x.vurn"},
         "l"},
        {"extract through ..", "", {"--extract", "arch/ok.vurn", "--output", "S/mine/../att/l/out"},
         "S/mine/../att/l"},
        {"extract from the current folder", "S/att", {"--extract", "../../arch/ok.vurn", "--output", "l/out"}, "l"},
        {"extract-file through ..", "",
         {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", "S/mine/../att/l/a.txt"},
         "S/mine/../att/l"},
        {"extract-file from the current folder", "S/att",
         {"--extract-file", "../../arch/ok.vurn", "--path", "a.txt", "--output", "l/a.txt"}, "l"},
        {"perf report through ..", "",
         {"--pack-folder", "proj", "--archive", "arch/b.vurn", "--perf-report", "S/mine/../att/l/perf.json"},
         "S/mine/../att/l"},
        {"perf report from the current folder", "S/att",
         {"--pack-folder", "../../proj", "--archive", "../../arch/b.vurn", "--perf-report", "l/perf.json"}, "l"},
    };
    const std::set<std::string> before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.arguments, root_ / c.working);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_EQ(result.err, "error=" + std::string(MSG_UNSAFE_LINK) + c.refused_at + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tree(), before);
    }
}

// Regression: in a folder another user made inside the shared folder only the link rule held:
// their FIFO received the archive (--verify=off) or the restored file, a pack over their file
// left it theirs, open to all, holding our archive, and a restore replaced their file. Their
// FIFOs and files are judged with the same trust as their links until the path enters a folder
// only a trusted owner may write to.
TEST_F(SharedFolderAncestry, AnotherUsersFifoOrFileBelowASharedFolderIsRefusedLikeTheirLinks) {
    const fs::path team = root_ / "S" / "team";
    their_folder(team);
    their_folder(team / "deeper");
    for (const fs::path& fifo : {team / "out.vurn", team / "out.bin", team / "deeper" / "out.vurn"}) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        give(fifo);
    }
    their_folder(team / "o");
    for (const fs::path& file : {team / "f.vurn", team / "o" / "a.txt"}) {
        write_file_from_string(file, "theirs\n");
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        give(file);
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string_view message;
        const char* at;
    };
    const std::vector<Case> cases = {
        {"their FIFO at the archive path", {"--pack-folder", "proj", "--archive", "S/team/out.vurn", "--verify=off"},
         MSG_UNSAFE_FIFO_OR_DEVICE, "S/team/out.vurn"},
        {"their FIFO a folder deeper",
         {"--pack-folder", "proj", "--archive", "S/team/deeper/out.vurn", "--verify=off"}, MSG_UNSAFE_FIFO_OR_DEVICE,
         "S/team/deeper/out.vurn"},
        {"their FIFO at extract-file's output",
         {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", "S/team/out.bin"},
         MSG_UNSAFE_FIFO_OR_DEVICE, "S/team/out.bin"},
        {"their file at the archive path", {"--pack-folder", "proj", "--archive", "S/team/f.vurn"},
         MSG_UNSAFE_OTHERS_FILE, "S/team/f.vurn"},
        {"their file at extract-file's output",
         {"--extract-file", "arch/ok.vurn", "--path", "a.txt", "--output", "S/team/f.vurn"}, MSG_UNSAFE_OTHERS_FILE,
         "S/team/f.vurn"},
        {"their file at a restore's target", {"--extract", "arch/ok.vurn", "--output", "S/team/o"},
         MSG_UNSAFE_OTHERS_FILE, "S/team/o/a.txt"},
    };
    // This process holds each FIFO's reading end: whatever a writer sent would be waiting there.
    std::vector<UniqueFd> readers;
    for (const fs::path& fifo : {team / "out.vurn", team / "out.bin", team / "deeper" / "out.vurn"})
        readers.emplace_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::set<std::string> before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_EQ(result.err, "error=" + std::string(c.message) + c.at + "\n");
        EXPECT_EQ(tree(), before);
    }
    for (const UniqueFd& reader : readers) {
        ASSERT_TRUE(reader.valid());
        char byte = 0;
        EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    }
    for (const fs::path& file : {team / "f.vurn", team / "o" / "a.txt"}) {
        EXPECT_EQ(testing::read_text(file), "theirs\n");
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, SECOND_USER);
        EXPECT_EQ(info.st_mode & 07777, 0666u);
    }

    // A folder only this user may write to ends the rule, even inside the shared folder: what
    // stands in it was put there by this user (here: given away afterwards), and is replaced.
    write_file_from_string(root_ / "S" / "mine" / "f.vurn", "given away\n");
    give(root_ / "S" / "mine" / "f.vurn");
    const ProgramRun mine = run({"--pack-folder", "proj", "--archive", "S/mine/f.vurn"});
    EXPECT_EQ(mine.exit_code, 0) << mine.err;
}

}  // namespace
}  // namespace vurn
