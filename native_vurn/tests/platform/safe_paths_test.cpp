// Path resolution by handle under the kernel's three rules for shared folders. Entries of another
// user are made by giving them away (lchown), which only root may do; without root those cases
// skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/private_folder.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_USER = 65534;
constexpr uid_t THIRD_USER = 65533;

class SafePaths : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vurn_safe_paths_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    static bool root() { return ::geteuid() == 0; }
    // A sticky folder everyone may write to, owned by `owner`.
    fs::path shared(const std::string& name, uid_t owner) const {
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
        return folder;
    }
    static void give(const fs::path& entry, uid_t owner) {
        ASSERT_EQ(::lchown(entry.c_str(), owner, static_cast<gid_t>(-1)), 0) << entry;
    }
    static int resolve(const fs::path& path, PathEntry& out, PathFailure& failure,
                       LastLink last = LastLink::follow, MissingFolders missing = MissingFolders::fail) {
        return resolve_path(path.native(), missing, last, out, failure);
    }

    fs::path root_;
};

TEST_F(SafePaths, ResolvesPlainPathsFoldersAndMissingNames) {
    fs::create_directories(root_ / "a" / "b");
    { std::ofstream(root_ / "a" / "b" / "f.txt") << "x"; }
    PathEntry entry;
    PathFailure failure;
    ASSERT_EQ(resolve(root_ / "a" / "b" / "f.txt", entry, failure), 0);
    EXPECT_TRUE(entry.exists());
    EXPECT_TRUE(S_ISREG(entry.info.st_mode));
    EXPECT_EQ(entry.name, "f.txt");
    EXPECT_EQ(entry.path(), (root_ / "a" / "b" / "f.txt").string());

    ASSERT_EQ(resolve(root_ / "a" / "b" / "missing", entry, failure), 0);
    EXPECT_FALSE(entry.exists());
    EXPECT_EQ(entry.name, "missing");

    // A trailing "/", "." or ".." names the folder itself.
    for (const std::string& tail : {std::string("a/b/"), std::string("a/b/."), std::string("a/b/c/.."),
                                    std::string("a/./b")}) {
        SCOPED_TRACE(tail);
        if (tail == "a/b/c/..") fs::create_directories(root_ / "a" / "b" / "c");
        ASSERT_EQ(resolve(root_.string() + "/" + tail, entry, failure), 0);
        EXPECT_TRUE(S_ISDIR(entry.info.st_mode));
        struct stat b {};
        ASSERT_EQ(::stat((root_ / "a" / "b").c_str(), &b), 0);
        EXPECT_EQ(entry.info.st_ino, b.st_ino);
    }

    // A missing folder on the way fails, or is made and recorded.
    EXPECT_EQ(resolve(root_ / "x" / "y" / "f", entry, failure), -1);
    EXPECT_EQ(failure.error, ENOENT);
    std::vector<MadeFolder> made;
    ASSERT_EQ(resolve_path((root_ / "x" / "y" / "f").native(), MissingFolders::create, LastLink::follow, entry,
                           failure, &made),
              0);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].name, "x");
    EXPECT_EQ(made[1].name, "y");
    EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
    EXPECT_FALSE(entry.exists());
    // Regression: the bound on attempts at one missing name was counted over the whole path, so a
    // path needing more than eight new folders (a deep --perf-report path) failed with ENOENT.
    fs::path deep = root_ / "deep";
    for (int level = 0; level < 20; ++level) deep /= "l" + std::to_string(level);
    made.clear();
    ASSERT_EQ(resolve_path((deep / "f").native(), MissingFolders::create, LastLink::follow, entry, failure, &made), 0)
        << failure.error << " at " << failure.at;
    EXPECT_EQ(made.size(), 21u);
    EXPECT_TRUE(fs::is_directory(deep));

    // A file where a folder goes, and a loop.
    EXPECT_EQ(resolve(root_ / "a" / "b" / "f.txt" / "g", entry, failure), -1);
    EXPECT_EQ(failure.error, ENOTDIR);
    fs::create_symlink("l2", root_ / "l1");
    fs::create_symlink("l1", root_ / "l2");
    EXPECT_EQ(resolve(root_ / "l1", entry, failure), -1);
    EXPECT_EQ(failure.error, ELOOP);
    // Keeping the last link returns the link itself.
    ASSERT_EQ(resolve(root_ / "l1", entry, failure, LastLink::keep), 0);
    EXPECT_TRUE(S_ISLNK(entry.info.st_mode));
}

TEST_F(SafePaths, FollowsLinksAsTheKernelDoes) {
    fs::create_directories(root_ / "store" / "deep");
    { std::ofstream(root_ / "store" / "deep" / "f.txt") << "x"; }
    fs::create_symlink("store/deep", root_ / "rel");
    fs::create_symlink(root_ / "store", root_ / "abs");
    fs::create_symlink("../f.txt", root_ / "store" / "deep" / "up");  // dangling on purpose
    PathEntry entry;
    PathFailure failure;
    ASSERT_EQ(resolve(root_ / "rel" / "f.txt", entry, failure), 0);
    EXPECT_TRUE(S_ISREG(entry.info.st_mode));
    ASSERT_EQ(resolve(root_ / "abs" / "deep" / "f.txt", entry, failure), 0);
    EXPECT_TRUE(S_ISREG(entry.info.st_mode));
    // ".." after a link leaves the folder the link led to, as the kernel does.
    ASSERT_EQ(resolve(root_ / "rel" / ".." / "deep" / "f.txt", entry, failure), 0);
    EXPECT_TRUE(S_ISREG(entry.info.st_mode));
    // A dangling link names its destination, which is missing.
    ASSERT_EQ(resolve(root_ / "store" / "deep" / "up", entry, failure), 0);
    EXPECT_FALSE(entry.exists());
    EXPECT_EQ(entry.name, "f.txt");
}

// A missing folder can also end the walk: the entry is that folder's name, held in the folder
// reached (through a link, where the way went through one), with the names below it; and a held
// folder's path as the kernel names it is where the walk went, whatever names led there.
TEST_F(SafePaths, AMissingFolderCanEndTheWalkAndAHandleTellsItsPath) {
    fs::create_directories(root_ / "real" / "old");
    fs::create_symlink("real", root_ / "alias");
    fs::create_symlink("real/new/deeper/", root_ / "ahead");
    PathEntry entry;
    PathFailure failure;
    std::string text;
    const std::string canonical_real = fs::canonical(root_ / "real").string();
    struct Case {
        const char* path;
        const char* name;
        const char* rest;
    };
    for (const Case& c : {Case{"alias/new/deeper/f.txt", "new", "deeper/f.txt"},
                          Case{"alias/old/f.txt", "f.txt", ""},
                          Case{"ahead/f.txt", "new", "deeper/./f.txt"}}) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(resolve_path((root_ / c.path).native(), MissingFolders::stop, LastLink::follow, entry, failure), 0);
        EXPECT_FALSE(entry.exists());
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.rest, c.rest);
        ASSERT_EQ(path_of_handle(entry.folder.fd.get(), text), 0);
        EXPECT_EQ(text, std::string(c.rest).empty() ? canonical_real + "/old" : canonical_real);
        EXPECT_FALSE(fs::exists(root_ / "real" / "new"));
    }
    // Unnamed files and removed folders have no path to tell.
    const int unnamed = open_unnamed_file(entry.folder.fd.get(), O_RDWR, 0600);
    if (unnamed >= 0) {
        EXPECT_EQ(path_of_handle(unnamed, text), ENOENT);
        ::close(unnamed);
    }
    fs::create_directories(root_ / "gone");
    ASSERT_EQ(resolve_path((root_ / "gone/").native(), MissingFolders::fail, LastLink::follow, entry, failure), 0);
    fs::remove(root_ / "gone");
    EXPECT_EQ(path_of_handle(entry.folder.fd.get(), text), ENOENT);
}

// The link rule at every name of a path: in a sticky folder everyone may write to, only a link of
// this user's or of the folder's owner is followed, as the last name and on the way, and at every
// hop of a chain; elsewhere every link is.
TEST_F(SafePaths, LinksInSharedFoldersAreFollowedOnlyAsTheKernelsRuleAllows) {
    if (!root()) GTEST_SKIP() << "giving entries to another user needs root";
    struct Case {
        const char* name;
        uid_t folder_owner;
        uid_t link_owner;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link", ::geteuid(), OTHER_USER, false},
        {"a third user's link in another user's folder", OTHER_USER, THIRD_USER, false},
        {"this user's link", OTHER_USER, ::geteuid(), true},
        {"the folder owner's link", OTHER_USER, OTHER_USER, true},
    };
    fs::create_directories(root_ / "target");
    { std::ofstream(root_ / "target" / "f.txt") << "x"; }
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path s = shared("s" + std::to_string(round++), c.folder_owner);
        fs::create_symlink(root_ / "target", s / "dir");
        fs::create_symlink(root_ / "target" / "f.txt", s / "file");
        fs::create_symlink("file", s / "hop");
        give(s / "dir", c.link_owner);
        give(s / "file", c.link_owner);
        PathEntry entry;
        PathFailure failure;
        for (const fs::path& path : {s / "dir" / "f.txt", s / "file", s / "hop"}) {
            SCOPED_TRACE(path.string());
            const int result = resolve(path, entry, failure);
            if (c.followed) {
                ASSERT_EQ(result, 0);
                EXPECT_TRUE(S_ISREG(entry.info.st_mode));
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(failure.rule, SharedFolderRule::link);
                EXPECT_EQ(failure.at, (path == s / "dir" / "f.txt" ? s / "dir" : s / "file").string());
            }
        }
        // The link itself may always be looked at.
        ASSERT_EQ(resolve(s / "file", entry, failure, LastLink::keep), 0);
        EXPECT_TRUE(S_ISLNK(entry.info.st_mode));
    }
    // A folder that is sticky but not writable by everyone is no shared folder.
    const fs::path plain = root_ / "plain";
    fs::create_directories(plain);
    ASSERT_EQ(::chmod(plain.c_str(), 01755), 0);
    fs::create_symlink(root_ / "target", plain / "dir");
    give(plain / "dir", OTHER_USER);
    PathEntry entry;
    PathFailure failure;
    EXPECT_EQ(resolve(plain / "dir" / "f.txt", entry, failure), 0);
}

// Below a shared folder the three rules go on until a folder only a trusted owner may write to:
// another user's folder made in a shared folder (a plain one, or a shared one of their own) holds
// links, FIFOs, devices and files that are as untrusted as if they stood in the shared folder
// itself. Regression: only the link rule held there, and their FIFO or file was written to.
TEST_F(SafePaths, LinksFifosAndFilesBelowASharedFolderAreTrustedOnlyInsideTrustedOwnersFolders) {
    if (!root()) GTEST_SKIP() << "giving entries to another user needs root";
    fs::create_directories(root_ / "target");
    { std::ofstream(root_ / "target" / "f.txt") << "x"; }
    const fs::path s = shared("s", ::geteuid());
    struct Case {
        const char* name;
        const char* folder;     // below the shared folder
        uid_t folder_owner;
        mode_t folder_mode;
        bool followed;          // another user's link inside it; their FIFO, device and file allowed
    };
    const std::vector<Case> cases = {
        {"another user's plain folder", "theirs", OTHER_USER, 0755, false},
        {"another user's shared folder", "theirs_shared", OTHER_USER, 01777, false},
        {"this user's private folder", "mine", ::geteuid(), 0755, true},
        {"this user's folder open to all", "mine_open", ::geteuid(), 0777, false},
        {"a deeper folder of another user's", "theirs/deeper", OTHER_USER, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = s / c.folder;
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
        fs::create_symlink(root_ / "target" / "f.txt", folder / "link");
        give(folder / "link", OTHER_USER);
        PathEntry entry;
        PathFailure failure;
        const int result = resolve(folder / "link", entry, failure);
        if (c.followed) {
            ASSERT_EQ(result, 0);
            EXPECT_TRUE(S_ISREG(entry.info.st_mode));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(failure.rule, SharedFolderRule::link);
            EXPECT_EQ(failure.at, (folder / "link").string());
        }
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(::mknod((folder / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        { std::ofstream(folder / "file") << "x"; }
        for (const std::string name : {"fifo", "null", "file"}) {
            SCOPED_TRACE(name);
            give(folder / name, OTHER_USER);
            ASSERT_EQ(resolve(folder / name, entry, failure, LastLink::keep), 0);
            const SharedFolderRule expected = c.followed         ? SharedFolderRule::none
                                              : name == "file" ? SharedFolderRule::others_file
                                                               : SharedFolderRule::fifo_or_device;
            EXPECT_EQ(judge_entry(entry.folder, entry.info, EntryUse::replace), expected);
        }
    }
}

// One judgement for every use of an entry: another user's entries below a shared folder by kind
// and use, this user's always allowed, and a name kept for a folder of the program's own, which
// only this user's entry may hold wherever it is.
TEST_F(SafePaths, OneJudgementGivesEachUseOfAnEntryItsRule) {
    if (!root()) GTEST_SKIP() << "giving entries to another user needs root";
    const fs::path s = shared("s", ::geteuid());
    const fs::path plain = root_ / "plain";
    fs::create_directories(plain);
    for (const fs::path& folder : {s, plain}) {
        fs::create_symlink("/etc/passwd", folder / "link");
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(::mknod((folder / "socket").c_str(), S_IFSOCK | 0666, 0), 0);
        { std::ofstream(folder / "file") << "x"; }
        fs::create_directories(folder / "folder");
    }
    using R = SharedFolderRule;
    struct Case {
        const char* name;
        R write_into, replace, read_to_store, enter_as_folder;
    };
    const Case cases[] = {
        {"link", R::link, R::link, R::link, R::link},
        {"fifo", R::fifo_or_device, R::fifo_or_device, R::fifo_or_device, R::fifo_or_device},
        // Another user's socket is not ours to take either, though nothing is written through one.
        {"socket", R::fifo_or_device, R::fifo_or_device, R::fifo_or_device, R::fifo_or_device},
        {"file", R::others_file, R::others_file, R::none, R::others_file},
        {"folder", R::none, R::none, R::none, R::none},
    };
    const auto judged = [](const fs::path& folder, const std::string& name, EntryUse use) {
        PathEntry entry;
        PathFailure failure;
        EXPECT_EQ(resolve_path((folder / name).native(), MissingFolders::fail, LastLink::keep, entry, failure), 0);
        return judge_entry(entry.folder, entry.info, use);
    };
    for (const bool theirs : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (theirs ? ", another user's" : ", this user's"));
            if (theirs) {
                give(s / c.name, OTHER_USER);
                give(plain / c.name, OTHER_USER);
            }
            const std::pair<EntryUse, R> uses[] = {{EntryUse::write_into, c.write_into},
                                                  {EntryUse::replace, c.replace},
                                                  {EntryUse::read_to_store, c.read_to_store},
                                                  {EntryUse::enter_as_folder, c.enter_as_folder}};
            for (const auto& [use, rule] : uses) {
                EXPECT_EQ(judged(s, c.name, use), theirs ? rule : R::none);
                // Outside shared folders a plain path's rules hold.
                EXPECT_EQ(judged(plain, c.name, use), R::none);
            }
            const R own = theirs ? R::others_entry : R::none;
            EXPECT_EQ(judged(s, c.name, EntryUse::keep_as_own), own);
            EXPECT_EQ(judged(plain, c.name, EntryUse::keep_as_own), own);
            // Held by a bare descriptor, the folder's trust comes from its ancestry all the same.
            struct stat info {};
            ASSERT_EQ(::lstat((s / c.name).c_str(), &info), 0);
            // A name kept for the program's own is judged by the entry alone.
            EXPECT_EQ(judge_entry(info, EntryUse::keep_as_own), own);
            EXPECT_EQ(is_written_through(info), std::string(c.name) == "fifo");
            const UniqueFd folder(::open(s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            EXPECT_EQ(judge_entry_in_folder(folder.get(), info, EntryUse::replace), theirs ? c.replace : R::none);
        }
    }
}

// Regression: ".." kept the trust of the folder it left and the start folder was trusted whatever
// lay above it. A folder's trust now comes from its real ancestry, however the path reached it:
// through "..", from a start folder below a shared one, or through a link to a folder there.
TEST_F(SafePaths, TrustComesFromAFoldersRealAncestryHoweverThePathIsSpelled) {
    if (!root()) GTEST_SKIP() << "giving entries to another user needs root";
    fs::create_directories(root_ / "target");
    { std::ofstream(root_ / "target" / "f.txt") << "x"; }
    const fs::path s = shared("s", ::geteuid());
    fs::create_directories(s / "mine" / "deeper");
    fs::create_directories(s / "theirs");
    give(s / "theirs", OTHER_USER);
    fs::create_symlink(root_ / "target" / "f.txt", s / "theirs" / "link");
    give(s / "theirs" / "link", OTHER_USER);
    // A link of this user's, outside the shared folder, to a folder below it.
    fs::create_symlink(s / "theirs", root_ / "to_theirs");

    struct Case {
        const char* name;
        fs::path start;  // the current folder; empty for an absolute path
        std::string path;
        bool followed;
    };
    const std::string absolute = root_.string();
    const std::vector<Case> cases = {
        {"direct", {}, absolute + "/s/theirs/link", false},
        {"back up from this user's folder", {}, absolute + "/s/mine/../theirs/link", false},
        {"back up twice", {}, absolute + "/s/mine/deeper/../../theirs/link", false},
        {"through a link to a folder below the shared one", {}, absolute + "/to_theirs/link", false},
        {"from a start folder below the shared one", s / "theirs", "link", false},
        {"from a start folder, up and back", s / "mine", "../theirs/link", false},
        {"from a start folder, up and out of the shared folder", s / "mine", "../../target/f.txt", true},
        {"out of the shared folder through ..", {}, absolute + "/s/theirs/../../target/f.txt", true},
    };
    const fs::path before = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.start.empty()) fs::current_path(c.start);
        PathEntry entry;
        PathFailure failure;
        const int result = resolve_path(c.path, MissingFolders::fail, LastLink::follow, entry, failure);
        fs::current_path(before);
        if (c.followed) {
            ASSERT_EQ(result, 0) << failure.error << " at " << failure.at;
            EXPECT_TRUE(S_ISREG(entry.info.st_mode));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(failure.rule, SharedFolderRule::link);
        }
    }

    // The trust of an open folder, from its ancestry alone.
    const auto trust_of = [](const fs::path& folder) {
        UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        EXPECT_EQ(::fstat(fd.get(), &info), 0);
        return trust_from_ancestry(fd.get(), info);
    };
    EXPECT_FALSE(trust_of(root_).restricted);
    EXPECT_TRUE(trust_of(s).restricted);
    EXPECT_EQ(trust_of(s).owner, ::geteuid());
    EXPECT_FALSE(trust_of(s / "mine").restricted);
    EXPECT_TRUE(trust_of(s / "theirs").restricted);
    EXPECT_FALSE(trust_of("/").restricted);
}

// The FIFO and regular-file rules judge what stands at a name in a shared folder for writing.
TEST_F(SafePaths, AnotherUsersFifoDeviceOrFileInASharedFolderIsNotForWriting) {
    if (!root()) GTEST_SKIP() << "giving entries to another user needs root";
    const fs::path s = shared("s", ::geteuid());
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0666), 0);
    { std::ofstream(s / "file") << "x"; }
    ASSERT_EQ(::mknod((s / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    struct stat folder {};
    ASSERT_EQ(::stat(s.c_str(), &folder), 0);
    const auto judged = [&](const char* name) {
        struct stat entry {};
        EXPECT_EQ(::lstat((s / name).c_str(), &entry), 0);
        return judge_entry(folder, LinkTrust{}, entry, EntryUse::replace);
    };
    EXPECT_EQ(judged("fifo"), SharedFolderRule::none);
    EXPECT_EQ(judged("file"), SharedFolderRule::none);
    for (const char* name : {"fifo", "file", "null"}) give(s / name, OTHER_USER);
    EXPECT_EQ(judged("fifo"), SharedFolderRule::fifo_or_device);
    EXPECT_EQ(judged("null"), SharedFolderRule::fifo_or_device);
    EXPECT_EQ(judged("file"), SharedFolderRule::others_file);
    // The folder owner's entries are allowed, as the kernel allows them.
    ASSERT_EQ(::chown(s.c_str(), OTHER_USER, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::stat(s.c_str(), &folder), 0);
    EXPECT_EQ(judged("fifo"), SharedFolderRule::none);
    EXPECT_EQ(judged("file"), SharedFolderRule::none);
}

// Regression: a name in the list of the process's own descriptors was walked as a link whose text
// is a path, so /dev/stdout, /dev/fd/N and /proc/self/fd/N of a pipe ("pipe:[N]") could not be
// resolved, and of a file led to the file's name. Every spelling of one of the process's own
// descriptors now stands for what it holds (a link kept at the last name too, when it leads there);
// a folder it holds is walked on from; another process's list is walked as links, as before.
TEST_F(SafePaths, ANameOfOneOfTheProcesssOwnDescriptorsStandsForWhatItHolds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    struct stat pipe_info {};
    ASSERT_EQ(::fstat(writer.get(), &pipe_info), 0);
    const std::string number = std::to_string(writer.get());
    fs::create_symlink("/proc/self/fd/" + number, root_ / "to_pipe");
    for (const std::string& spelling :
         {"/proc/self/fd/" + number, "/dev/fd/" + number, "/proc/" + std::to_string(::getpid()) + "/fd/" + number,
          "/proc/thread-self/fd/" + number, (root_ / "to_pipe").string()}) {
        for (const LastLink last : {LastLink::follow, LastLink::keep}) {
            SCOPED_TRACE(spelling + (last == LastLink::keep ? ", last link kept" : ""));
            PathEntry entry;
            PathFailure failure;
            ASSERT_EQ(resolve(spelling, entry, failure, last), 0) << failure.error;
            ASSERT_TRUE(entry.is_own_descriptor());
            EXPECT_EQ(entry.info.st_ino, pipe_info.st_ino);
            // The entry holds the very descriptor: what is written through it comes out of the pipe.
            ASSERT_EQ(::write(entry.descriptor.get(), "x", 1), 1);
            char got = 0;
            ASSERT_EQ(::read(reader.get(), &got, 1), 1);
            EXPECT_EQ(got, 'x');
        }
    }
    // A folder a descriptor holds is walked on from, as the kernel walks it.
    fs::create_directories(root_ / "held" / "sub");
    { std::ofstream(root_ / "held" / "sub" / "f.txt") << "in the folder"; }
    UniqueFd folder(::open((root_ / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    PathEntry entry;
    PathFailure failure;
    ASSERT_EQ(resolve("/dev/fd/" + std::to_string(folder.get()) + "/sub/f.txt", entry, failure), 0);
    EXPECT_FALSE(entry.is_own_descriptor());
    EXPECT_EQ(entry.name, "f.txt");
    EXPECT_TRUE(S_ISREG(entry.info.st_mode));
    // A link kept at the last name that leads anywhere else is still the link.
    fs::create_symlink("held", root_ / "to_folder");
    ASSERT_EQ(resolve(root_ / "to_folder", entry, failure, LastLink::keep), 0);
    EXPECT_TRUE(S_ISLNK(entry.info.st_mode));
    EXPECT_FALSE(entry.is_own_descriptor());
    // Another process's descriptors are not this one's to hand out: its list is walked as links.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string theirs = "/proc/" + std::to_string(child) + "/fd/" + number;
    const int result = resolve(theirs, entry, failure);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Its text "pipe:[...]" is read as a path, at which nothing stands.
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(entry.exists());
    EXPECT_FALSE(entry.is_own_descriptor());
    EXPECT_TRUE(entry.name.starts_with("pipe:[")) << entry.name;
}

// Every spelling of one of the process's own descriptors, open or not, and a link to one, names a
// descriptor; a device, a file, a missing name and another process's list do not. What the program
// keeps beside such a name goes to the current folder, as for a bare name.
TEST_F(SafePaths, NamesOfOwnDescriptorsAreToldApartFromEveryOtherPath) {
    fs::create_symlink("/dev/stdout", root_ / "to_stdout");
    { std::ofstream(root_ / "file.vurn") << "x"; }
    const std::string pid = std::to_string(::getpid());
    const struct {
        std::string path;
        bool names_descriptor;
    } cases[] = {
        {"/dev/stdin", true},
        {"/dev/stdout", true},
        {"/dev/stderr", true},
        {"/dev/fd/1", true},
        {"/proc/self/fd/0", true},
        {"/proc/thread-self/fd/2", true},
        {"/proc/" + pid + "/fd/1", true},
        {"/dev/fd/987", true},  // not open
        {(root_ / "to_stdout").string(), true},
        {"/dev/null", false},
        {(root_ / "file.vurn").string(), false},
        {(root_ / "missing.vurn").string(), false},
        {(root_ / "missing" / "a.vurn").string(), false},
        {"/proc/1/fd/1", false},  // another process's (init's) list
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_own_descriptor(c.path), c.names_descriptor) << c.path;
        EXPECT_EQ(folder_beside(c.path), c.names_descriptor ? fs::path() : fs::path(c.path).parent_path()) << c.path;
    }
    EXPECT_EQ(folder_beside("bare.vurn"), fs::path());
}

// What was judged is what is opened: the entry's own descriptor, whatever its name says later; a
// FIFO opened for writing without waiting has no reader yet.
TEST_F(SafePaths, ReopeningAnEntryOpensTheFileThatWasJudged) {
    { std::ofstream(root_ / "f.txt") << "first"; }
    PathEntry entry;
    PathFailure failure;
    ASSERT_EQ(resolve(root_ / "f.txt", entry, failure), 0);
    fs::rename(root_ / "f.txt", root_ / "moved.txt");
    { std::ofstream(root_ / "f.txt") << "second"; }
    UniqueFd fd;
    ASSERT_EQ(reopen_entry(entry, O_RDONLY, fd), 0);
    char buffer[16] = {};
    EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "first");
    EXPECT_FALSE(entry_still_named(entry.folder, entry.name, fd.get()));

    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(resolve(root_ / "fifo", entry, failure), 0);
    EXPECT_EQ(reopen_entry(entry, O_WRONLY | O_NONBLOCK, fd), ENXIO);
}

TEST_F(SafePaths, UnnamedFilesCanBeTurnedOffForTests) {
    UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    const int fd = open_unnamed_file(folder.get(), O_WRONLY, 0600);
    if (fd < 0) GTEST_SKIP() << "this file system has no unnamed files";
    ::close(fd);
    set_unnamed_files_available(false);
    EXPECT_EQ(open_unnamed_file(folder.get(), O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    set_unnamed_files_available(true);
}

}  // namespace
}  // namespace vurn
