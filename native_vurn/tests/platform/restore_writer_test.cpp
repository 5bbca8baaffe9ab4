// Write safety of restores: a folder swapped for a link between the target checks and the
// writes is never written through; a full file system or a failed dataset digest leaves no file
// at a final path and no temporary file; extract-file replaces its target the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include "../format/archive_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/restore_writer.hpp"
#include "platform/safe_paths.hpp"
#include "platform/thread_pool.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::ScratchDir;

// Every entry below root, links included, as "/"-separated relative names.
std::vector<std::string> entries_below(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(root))) return names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(it->path().lexically_relative(root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// The hook is a plain function pointer: the action it runs lives here for one test.
std::function<void()>& hook_action() {
    static std::function<void()> action;
    return action;
}
void run_hook_action() {
    if (hook_action()) hook_action()();
}

struct HookScope {
    explicit HookScope(std::function<void()> action) {
        hook_action() = std::move(action);
        set_restore_write_hook(&run_hook_action);
    }
    ~HookScope() {
        set_restore_write_hook(nullptr);
        hook_action() = nullptr;
    }
};

// Regression: targets were checked while decoding and written later by calls that follow links,
// so replacing a checked folder with a link to an outside folder in between wrote outside.
TEST(RestoreWriteSafety, AFolderSwappedForALinkAfterTheChecksIsNeverWrittenThrough) {
    struct Case {
        const char* label;
        bool folder_exists_at_check;  // out/d is a real folder when the targets are checked
    };
    for (const Case c : {Case{"existing folder replaced by a link", true},
                         Case{"link appearing where a new folder goes", false}}) {
        SCOPED_TRACE(c.label);
        const ScratchDir dir;
        fs::create_directories(dir / "outside");
        fs::create_directories(dir / "out");
        if (c.folder_exists_at_check) fs::create_directories(dir / "out/d");
        ArchiveBuilder b;
        b.add_bundle({{"a.txt", bytes_of("first")}, {"d/f.txt", bytes_of("victim")}, {"d/g/h.txt", bytes_of("h")}});
        b.write(dir / "x.vurn");
        const HookScope hook([&] {
            fs::remove_all(dir / "out/d");
            fs::create_directory_symlink(dir / "outside", dir / "out/d");
        });
        EXPECT_EQ(failure_of([&] { extract_archive_to_dir(dir / "x.vurn", dir / "out"); }),
                  std::string(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR));
        EXPECT_TRUE(entries_below(dir / "outside").empty());
        EXPECT_EQ(entries_below(dir / "out"), std::vector<std::string>{"d"});  // only the planted link
    }
}

// A link planted at a file's own name in that window is replaced by the file, never followed.
TEST(RestoreWriteSafety, ALinkPlantedAtAFileNameIsReplacedNotFollowed) {
    const ScratchDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "out");
    write_binary_file(dir / "outside/sentinel", bytes_of("keep"));
    ArchiveBuilder b;
    b.add_bundle({{"f.txt", bytes_of("restored")}});
    b.write(dir / "x.vurn");
    const HookScope hook([&] { fs::create_symlink(dir / "outside/sentinel", dir / "out/f.txt"); });
    extract_archive_to_dir(dir / "x.vurn", dir / "out");
    EXPECT_EQ(testing::read_text(dir / "outside/sentinel"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "out/f.txt"));
    EXPECT_EQ(testing::read_text(dir / "out/f.txt"), "restored");
}

// Regression: a restore whose dataset digest fails must leave nothing: no file at a final path,
// no temporary file, no folder it made; a user's file already in the output folder stays.
TEST(RestoreWriteSafety, AFailedDatasetDigestLeavesNothingBehind) {
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("alpha")}, {"sub/b.txt", bytes_of("beta")}});
    b.add_file("big/c.bin", testing::sample_bytes(20000, 3), "LZ_RANGE");
    Json doc = b.manifest();
    json_as_object(doc)["sha256_original"] = sha256_hex_string("another dataset");
    const LoadedArchive archive = b.loaded_with(doc);
    const ArchiveIndex index = build_archive_index(archive);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing output folder" : "new output folder");
        const ScratchDir dir;
        if (existing) write_binary_file(dir / "out/mine.txt", bytes_of("mine"));
        EXPECT_EQ(failure_of([&] { decode_archive_files(archive, index, dir / "out", true); }),
                  std::string(MSG_DATASET_SHA_MISMATCH));
        EXPECT_EQ(entries_below(dir / "out"), existing ? std::vector<std::string>{"mine.txt"} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(dir / "out"), existing);
    }
}

// Makes writes past `limit` bytes fail for this process (EFBIG instead of the signal) while alive.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_{};
};

// New folders are made under temporary names with their files inside under their own names, files
// in folders that stood before under temporary names beside them: until the commit no final name
// exists, after it exactly the final names do; dropped without a commit, the folder is as it was.
TEST(RestoreWriteSafety, NothingStandsAtAFinalNameBeforeTheCommit) {
    const std::vector<std::string> targets = {"top.txt", "keep/new.txt", "fresh/a.txt", "fresh/deep/b.txt",
                                              "keep/inner/c.txt"};
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        const ScratchDir dir;
        const fs::path root = fs::weakly_canonical(dir / "out");
        write_binary_file(root / "keep/mine.txt", bytes_of("mine"));
        {
            RestoreWriter writer(root);
            for (const std::string& target : targets) {
                RestoreWriter::File& file = writer.begin((root / target).generic_string());
                file.write(bytes_of("bytes of " + target));
                file.finish();
            }
            for (const std::string& name : entries_below(root)) {
                SCOPED_TRACE(name);
                const bool temporary = name.find(".vurn-") != std::string::npos;
                EXPECT_TRUE(temporary || name == "keep" || name == "keep/mine.txt");
            }
            if (commit) writer.commit();
        }
        std::vector<std::string> expected = {"keep", "keep/mine.txt"};
        if (commit) {
            expected = {"fresh", "fresh/a.txt", "fresh/deep", "fresh/deep/b.txt", "keep", "keep/inner",
                        "keep/inner/c.txt", "keep/mine.txt", "keep/new.txt", "top.txt"};
            for (const std::string& target : targets)
                EXPECT_EQ(read_file_bytes(root / target), bytes_of("bytes of " + target));
        }
        EXPECT_EQ(entries_below(root), expected);
    }
}

// A small tmpfs at the path while alive, when this process may mount one.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=96k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Regression: a full disk during a restore left a truncated file under its real name. Now the
// write fails with the target named, and neither a final file nor a temporary file remains.
TEST(RestoreWriteSafety, AFullFileSystemLeavesNoPartialOrTemporaryFile) {
    const Bytes big = testing::xorshift_bytes(300000);
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("small first")}, {"d/big.bin", big}, {"z.txt", bytes_of("small last")}},
                 "STORE");
    for (const bool tmpfs : {false, true}) {
        SCOPED_TRACE(tmpfs ? "small tmpfs" : "file size limit");
        const ScratchDir dir;
        b.write(dir / "x.vurn");
        const fs::path disk = dir / "disk";
        std::optional<SmallFileSystem> mounted;
        std::optional<FileSizeLimit> limit;
        if (tmpfs) {
            mounted.emplace(disk);
            if (!mounted->mounted()) {
                std::cout << "[  SKIPPED ] mounting a tmpfs is not permitted here\n";
                continue;
            }
        } else {
            fs::create_directories(disk);
            limit.emplace(100000);
        }
        const fs::path out = disk / "out";
        const std::string whole = failure_of([&] { extract_archive_to_dir(dir / "x.vurn", out); });
        EXPECT_EQ(whole, std::string(MSG_CANNOT_WRITE_FILE) + (out / "d/big.bin").string());
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(entries_below(disk).empty());

        fs::create_directories(disk / "one");
        ::testing::internal::CaptureStdout();
        const std::string single =
            failure_of([&] { extract_file_command(dir / "x.vurn", "d/big.bin", disk / "one/big.bin"); });
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(single, std::string(MSG_CANNOT_WRITE_FILE) + (disk / "one/big.bin").string());
        EXPECT_TRUE(entries_below(disk / "one").empty());
    }
}

// A rename cannot cross file systems: a folder of the output on another one gets its files and
// its new folders beside their places instead of in the staging folder. They are put in place or,
// when the restore fails, removed all the same.
TEST(RestoreWriteSafety, AFolderOnAnotherFileSystemGetsItsTemporariesBesideIt) {
    ArchiveBuilder b;
    b.add_bundle({{"top.txt", bytes_of("top")},
                  {"mnt/a.txt", bytes_of("a")},
                  {"mnt/new/deep/b.txt", bytes_of("b")},
                  {"mnt/old/c.txt", bytes_of("c")}},
                 "STORE");
    Json doc = b.manifest();
    json_as_object(doc)["sha256_original"] = sha256_hex_string("another dataset");
    for (const bool sound : {true, false}) {
        SCOPED_TRACE(sound ? "sound" : "failing");
        const ScratchDir dir;
        const fs::path out = dir / "out";
        const SmallFileSystem mounted(out / "mnt");
        if (!mounted.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        fs::create_directories(out / "mnt/old");
        const LoadedArchive archive = sound ? b.loaded() : b.loaded_with(doc);
        const std::string result = failure_of([&] { decode_archive_files(archive, build_archive_index(archive), out, true); });
        if (sound) {
            EXPECT_EQ(result, testing::NO_FAILURE);
            EXPECT_EQ(entries_below(out), (std::vector<std::string>{"mnt", "mnt/a.txt", "mnt/new", "mnt/new/deep",
                                                                    "mnt/new/deep/b.txt", "mnt/old", "mnt/old/c.txt",
                                                                    "top.txt"}));
            for (const auto& [path, bytes] : b.dataset()) EXPECT_EQ(read_file_bytes(out / path), bytes) << path;
        } else {
            EXPECT_EQ(result, std::string(MSG_DATASET_SHA_MISMATCH));
            EXPECT_EQ(entries_below(out), (std::vector<std::string>{"mnt", "mnt/old"}));
        }
    }
}

// ---- kills: a restore stopped by SIGKILL at a chosen step, then run again

struct KillPoint {
    const char* name;
    RestoreStep step;
    int nth;  // killed when the step is met for the nth time
};

std::atomic<int> kill_countdown{0};
std::atomic<RestoreStep> kill_step{RestoreStep::file_written};

void kill_at_step(RestoreStep step) {
    if (step == kill_step.load() && kill_countdown.fetch_sub(1) == 1) ::raise(SIGKILL);
}

// Runs `work` in a child process that kills itself at the point; true when it died there.
bool killed_at(const KillPoint& point, const std::function<void()>& work) {
    std::cout.flush();
    const pid_t child = testing::fork_working_child();
    if (child == 0) {
        // The pool's threads do not exist in the child: everything runs on its one thread.
        const ScopedWorkerLimit one(1);
        kill_step.store(point.step);
        kill_countdown.store(point.nth);
        set_restore_step_hook(&kill_at_step);
        try {
            work();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Entries of a user that merely look like the restore's temporaries; none may ever be removed.
void plant_lookalikes(const fs::path& out) {
    write_binary_file(out / ".vurn-0123456789abcdef.tmp", bytes_of("a user's file"));
    write_binary_file(out / "keep/.vurn-0123456789abcdef.tmp", bytes_of("another"));
    write_binary_file(out / ".vurn-fedcba9876543210.tmp/note", bytes_of("a user's folder"));
    // A marker with the wrong tag proves nothing.
    write_binary_file(out / ".vurn-00000000000000aa.tmp" / RESTORE_STAGING_MARKER,
                      bytes_of(std::string(RESTORE_STAGING_MAGIC) + "00000000000000bb\n"));
}

const std::vector<std::string> LOOKALIKES = {".vurn-00000000000000aa.tmp",
                                             ".vurn-00000000000000aa.tmp/" + std::string(RESTORE_STAGING_MARKER),
                                             ".vurn-0123456789abcdef.tmp",
                                             ".vurn-fedcba9876543210.tmp",
                                             ".vurn-fedcba9876543210.tmp/note",
                                             "keep/.vurn-0123456789abcdef.tmp"};

// Regression: a restore killed while writing or committing left its temporary files and folders
// in the output folder for good, and a later successful run kept them. Now the next successful
// run into the folder removes exactly what killed restores left, and never a user's entry that
// only looks like it.
TEST(RestoreWriteSafety, AKilledRestoreLeavesNoTemporaryAfterTheNextRun) {
    ArchiveBuilder b;
    b.add_bundle({{"top.txt", bytes_of("top")},
                  {"keep/new.txt", bytes_of("new in an old folder")},
                  {"keep/inner/d.txt", bytes_of("deeper")},
                  {"fresh/a.txt", bytes_of("a")},
                  {"fresh/deep/b.txt", testing::xorshift_bytes(20000)},
                  {"other/c.txt", bytes_of("c")},
                  {"z.txt", bytes_of("last")}},
                 "STORE");
    const KillPoint points[] = {
        {"first file written", RestoreStep::file_written, 1},
        {"most files written", RestoreStep::file_written, 5},
        {"before the commit", RestoreStep::commit_begins, 1},
        {"first new folder placed", RestoreStep::entry_placed, 1},
        {"half placed", RestoreStep::entry_placed, 4},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        const ScratchDir dir;
        b.write(dir / "x.vurn");
        const fs::path out = dir / "out";
        write_binary_file(out / "keep/mine.txt", bytes_of("mine"));
        plant_lookalikes(out);
        ASSERT_TRUE(killed_at(point, [&] { extract_archive_to_dir(dir / "x.vurn", out); }));
        std::size_t left = 0;
        for (const std::string& name : entries_below(out))
            if (name.find(".vurn-") != std::string::npos &&
                std::find(LOOKALIKES.begin(), LOOKALIKES.end(), name) == LOOKALIKES.end())
                ++left;
        EXPECT_GT(left, 0u);  // the kill did leave something for the next run to clear

        extract_archive_to_dir(dir / "x.vurn", out);
        std::vector<std::string> expected = {"fresh", "fresh/a.txt", "fresh/deep", "fresh/deep/b.txt", "keep",
                                             "keep/inner", "keep/inner/d.txt", "keep/mine.txt", "keep/new.txt",
                                             "other", "other/c.txt", "top.txt", "z.txt"};
        expected.insert(expected.end(), LOOKALIKES.begin(), LOOKALIKES.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries_below(out), expected);
        for (const auto& [path, bytes] : b.dataset()) EXPECT_EQ(read_file_bytes(out / path), bytes) << path;
        EXPECT_EQ(read_file_bytes(out / ".vurn-0123456789abcdef.tmp"), bytes_of("a user's file"));
    }
}

// The staging folder (and the temporaries beside their places) that a restore killed at its
// second file leaves in `out`; `out/keep` stood before.
std::vector<std::string> leave_killed_restore(const fs::path& archive, const fs::path& out) {
    write_binary_file(out / "keep/mine.txt", bytes_of("mine"));
    EXPECT_TRUE(killed_at({"second file written", RestoreStep::file_written, 2},
                          [&] { extract_archive_to_dir(archive, out); }));
    std::vector<std::string> left;
    for (const std::string& name : entries_below(out))
        if (name.find(".vurn-") != std::string::npos) left.push_back(name);
    return left;
}

std::vector<std::string> named_like_temporaries(const fs::path& root) {
    std::vector<std::string> names;
    for (const std::string& name : entries_below(root))
        if (name.find(".vurn-") != std::string::npos) names.push_back(name);
    return names;
}

// A killed restore's staging folder of the latest kind, marker and journal included, as bytes.
DatasetFiles staging_folder_of_a_killed_restore(const fs::path& scratch) {
    ArchiveBuilder b;
    b.add_bundle({{"fresh/a.txt", bytes_of("a")}, {"keep/new.txt", bytes_of("new")}, {"z.txt", bytes_of("z")}});
    b.write(scratch / "x.vurn");
    leave_killed_restore(scratch / "x.vurn", scratch / "out");
    DatasetFiles staged;
    for (const auto& [path, bytes] : testing::read_tree(scratch / "out"))
        if (path.rfind(".vurn-", 0) == 0) staged[path] = bytes;
    return staged;
}

// Regression: the staging marker held a fixed text, so a staging folder restored from an archive
// (a backup of a folder in which a restore was once killed) was taken for an abandoned one, and
// the next restore into the folder deleted it with every file its journal named. Now only the
// folder the marker was written in is proven, whatever the marker says.
TEST(RestoreWriteSafety, AStagingFolderRestoredFromAnArchiveIsKeptByTheNextRestore) {
    const std::string folder = ".vurn-0123456789abcdef.tmp/";
    std::string journal;
    for (const std::string& record :
         {std::string("f") + '\0' + ".vurn-1111111111111111.tmp", std::string("fsub") + '\0' + ".vurn-2222222222222222.tmp"})
        journal += record + '\0';
    const ScratchDir scratch;
    struct Case {
        const char* label;
        DatasetFiles files;
    };
    const std::vector<Case> cases = {
        {"a marker of the fixed text",
         {{folder + std::string(RESTORE_STAGING_MARKER), bytes_of(std::string(RESTORE_STAGING_MAGIC) + "0123456789abcdef\n")},
          {folder + std::string(RESTORE_STAGING_JOURNAL), bytes_of(journal)},
          {folder + "d0/a.txt", bytes_of("staged")},
          {".vurn-1111111111111111.tmp", bytes_of("one")},
          {"sub/.vurn-2222222222222222.tmp", bytes_of("two")},
          {"readme.txt", bytes_of("read me")}}},
        {"a killed restore's whole staging folder", staging_folder_of_a_killed_restore(scratch.path())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.files.empty());
        const ScratchDir dir;
        ArchiveBuilder backup;
        std::vector<std::pair<std::string, Bytes>> members(c.files.begin(), c.files.end());
        backup.add_bundle(members);
        backup.write(dir / "backup.vurn");
        extract_archive_to_dir(dir / "backup.vurn", dir / "o");
        ASSERT_EQ(testing::read_tree(dir / "o"), c.files);

        ArchiveBuilder other;
        other.add_bundle({{"other.txt", bytes_of("other")}, {"sub/new.txt", bytes_of("new")}});
        other.write(dir / "other.vurn");
        extract_archive_to_dir(dir / "other.vurn", dir / "o");
        DatasetFiles expected = c.files;
        expected.insert(other.dataset().begin(), other.dataset().end());
        EXPECT_EQ(testing::read_tree(dir / "o"), expected);
    }
}

// The proof of a staging folder is the folder itself: a copy of a killed restore's leftovers (a
// new folder) or leftovers now owned by another user are kept whole, while the very folder the
// killed restore left is removed by the next restore, with the temporaries its journal names.
TEST(RestoreWriteSafety, OnlyTheVeryStagingFolderAKilledRestoreLeftIsRemoved) {
    ArchiveBuilder b;
    b.add_bundle({{"top.txt", bytes_of("top")}, {"keep/new.txt", bytes_of("new")}, {"fresh/a.txt", bytes_of("a")}},
                 "STORE");
    enum class Kind { copied, other_user };
    for (const Kind kind : {Kind::copied, Kind::other_user}) {
        SCOPED_TRACE(kind == Kind::copied ? "copied elsewhere" : "owned by another user");
        const ScratchDir dir;
        b.write(dir / "x.vurn");
        const fs::path out = dir / "out";
        const std::vector<std::string> left = leave_killed_restore(dir / "x.vurn", out);
        ASSERT_GE(left.size(), 3u);  // the staging folder, its marker, the file beside keep/mine.txt
        fs::path kept = out;
        if (kind == Kind::copied) {
            kept = dir / "copy";
            ASSERT_EQ(std::system(("cp -a '" + out.string() + "' '" + kept.string() + "'").c_str()), 0);
        } else {
            for (const std::string& name : left) ASSERT_EQ(::lchown((out / name).c_str(), 65534, 65534), 0);
        }
        extract_archive_to_dir(dir / "x.vurn", kept);
        EXPECT_EQ(named_like_temporaries(kept), left);
        for (const auto& [path, bytes] : b.dataset()) EXPECT_EQ(read_file_bytes(kept / path), bytes) << path;

        if (kind == Kind::other_user) {
            for (const std::string& name : left) ASSERT_EQ(::lchown((out / name).c_str(), ::geteuid(), ::getegid()), 0);
        }
        extract_archive_to_dir(dir / "x.vurn", out);
        EXPECT_TRUE(named_like_temporaries(out).empty());
        EXPECT_EQ(testing::read_text(out / "keep/mine.txt"), "mine");
    }
}

// The same for one file extracted to a path: its bytes wait in an unnamed file, so a kill leaves
// nothing beside the path, whole or a piece at a time. Without unnamed files they wait in a file
// of a fresh name marked by its mode, which the next extract-file into that folder removes; a
// user's file of such a name stays.
TEST(RestoreWriteSafety, AKilledExtractFileLeavesNothingBesideItsPathAfterTheNextRun) {
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("small")}, {"d/big.bin", testing::xorshift_bytes(300000)}}, "STORE");
    for (const bool unnamed : {true, false}) {
        for (const bool in_pieces : {false, true}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (in_pieces ? ", pieces" : ", whole"));
            set_whole_stream_limit(in_pieces ? 0 : std::uint64_t{32} << 20);
            set_unnamed_files_available(unnamed);
            const ScratchDir dir;
            b.write(dir / "x.vurn");
            const fs::path out = dir / "out";
            write_binary_file(out / ".vurn-0123456789abcdef.tmp", bytes_of("a user's file"));
            EXPECT_TRUE(killed_at({"written", RestoreStep::file_written, 1},
                                  [&] { extract_file_command(dir / "x.vurn", "d/big.bin", out / "big.bin"); }));
            const std::vector<std::string> left = entries_below(out);
            EXPECT_EQ(left.size(), unnamed ? 1u : 2u);
            for (const std::string& name : left) {
                if (name == ".vurn-0123456789abcdef.tmp") continue;
                EXPECT_EQ(fs::status(out / name).permissions(), fs::perms::owner_read | fs::perms::sticky_bit) << name;
            }
            ::testing::internal::CaptureStdout();
            extract_file_command(dir / "x.vurn", "d/big.bin", out / "big.bin");
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(entries_below(out), (std::vector<std::string>{".vurn-0123456789abcdef.tmp", "big.bin"}));
            EXPECT_EQ(read_file_bytes(out / "big.bin"), b.dataset().at("d/big.bin"));
            EXPECT_EQ(fs::status(out / "big.bin").permissions() & fs::perms::owner_write, fs::perms::owner_write);
        }
    }
    set_unnamed_files_available(true);
    set_whole_stream_limit(std::uint64_t{32} << 20);
}

// Regression: without unnamed files the staging folder's marker was written under its own name,
// so a restore killed while writing it left a folder whose marker proved nothing, for good. The
// marker is now written under an unfinished name and renamed once whole; the next restore removes
// a staging folder of ours that holds nothing but such a marker when that marker is the start of
// the text it was to hold, and keeps anything else.
TEST(RestoreWriteSafety, AStagingFolderWithOnlyTheStartOfItsMarkerIsRemovedByTheNextRestore) {
    ArchiveBuilder b;
    b.add_bundle({{"top.txt", bytes_of("top")}, {"keep/new.txt", bytes_of("new")}}, "STORE");
    const std::string tag = "0123456789abcdef";
    const std::string folder = ".vurn-" + tag + ".tmp";
    const std::string unfinished = folder + "/" + std::string(RESTORE_STAGING_UNFINISHED_MARKER);
    const std::string magic(RESTORE_STAGING_MAGIC);
    struct Case {
        const char* label;
        DatasetFiles planted;
        bool removed;
        bool other_user = false;
    };
    const std::vector<Case> cases = {
        {"empty unfinished marker", {{unfinished, {}}}, true},
        {"the start of the marker", {{unfinished, bytes_of(magic + tag + "\nowner ")}}, true},
        {"another folder's marker", {{unfinished, bytes_of(magic + "fedcba9876543210")}}, false},
        {"a text of the user's", {{unfinished, bytes_of("notes")}}, false},
        {"another entry beside it", {{unfinished, {}}, {folder + "/note", bytes_of("n")}}, false},
        {"another user's", {{unfinished, {}}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.other_user && ::geteuid() != 0) continue;
        const ScratchDir dir;
        b.write(dir / "x.vurn");
        const fs::path out = dir / "out";
        write_binary_file(out / "keep/mine.txt", bytes_of("mine"));
        testing::write_tree(out, c.planted);
        if (c.other_user) {
            ASSERT_EQ(::lchown((out / folder).c_str(), 65534, 65534), 0);
        }
        extract_archive_to_dir(dir / "x.vurn", out);
        EXPECT_EQ(fs::exists(out / folder), !c.removed);
        for (const auto& [path, bytes] : b.dataset()) EXPECT_EQ(read_file_bytes(out / path), bytes) << path;
    }
}

// This user's FIFO or device at extract-file's output is written straight through, never
// replaced; a FIFO nobody reads is waited on for a bounded time, then refused, never for ever.
TEST(RestoreWriteSafety, ExtractFileWritesThroughTheUsersOwnFifoOrDeviceWithoutWaitingForEver) {
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("through the pipe")}});
    const ScratchDir dir;
    b.write(dir / "x.vurn");
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that holds the pipe open for the whole write.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::testing::internal::CaptureStdout();
    extract_file_command(dir / "x.vurn", "a.txt", fifo);
    ::testing::internal::GetCapturedStdout();
    char buffer[64] = {};
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(0, got))), "through the pipe");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    set_replace_test_seam({{}, false, 200});
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(failure_of([&] { extract_file_command(dir / "x.vurn", "a.txt", fifo); }),
              std::string(MSG_CANNOT_WRITE_FILE) + fifo.string());
    ::testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    set_replace_test_seam({});
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
    const fs::path device = dir / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    ::testing::internal::CaptureStdout();
    extract_file_command(dir / "x.vurn", "a.txt", device);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
}

// ---- what stands at a target when the restore puts its file there

// The second user's action at one step of a restore: a shell command run through setpriv in the
// shared folder with `name` as its "$0", the nth time the step is met.
struct PlantAt {
    RestoreStep step = RestoreStep::commit_begins;
    int nth = 1;
    fs::path folder;
    std::string command;
    std::string name;
};
PlantAt& plant_plan() {
    static PlantAt plan;
    return plan;
}
std::atomic<int> plant_countdown{0};

int run_as_second_user(const fs::path& folder, const std::string& command, const std::string& name) {
    return testing::run_process(testing::SETPRIV, testing::as_second_user({"/bin/sh", "-c", command, name}), folder)
        .exit_code;
}

void plant_at_step(RestoreStep step) {
    if (step == plant_plan().step && plant_countdown.fetch_sub(1) == 1) {
        EXPECT_EQ(run_as_second_user(plant_plan().folder, plant_plan().command, plant_plan().name), 0);
    }
}

struct PlantScope {
    explicit PlantScope(PlantAt plan) {
        plant_plan() = std::move(plan);
        plant_countdown.store(plant_plan().nth);
        set_restore_step_hook(&plant_at_step);
    }
    ~PlantScope() { set_restore_step_hook(nullptr); }
    PlantScope(const PlantScope&) = delete;
    PlantScope& operator=(const PlantScope&) = delete;
};

// Regression: a restore renamed each finished file over its final name without judging what stood
// there by then, so a file, link or FIFO another user put at a target in a shared folder while the
// run went was replaced, and the run succeeded. Now what stands at the name is judged again before
// the first rename and at each one, by the same rule as when the target was resolved: the same
// refusal (exit 3) as for an entry that stood there from the start, and nothing of the run's own
// (temporaries, staging folder) is left. --extract-file judges so at its rename too.
TEST(RestoreWriteSafety, ARestoreJudgesEachTargetAgainAtItsRename) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    if (::access(testing::SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("alpha")}, {"b.txt", bytes_of("beta")}}, "STORE");
    struct Entry {
        const char* name;
        const char* command;  // makes the entry at "$0" in the shared folder
        std::string_view message;
        mode_t type;
    };
    const Entry entries[] = {
        {"a file", "echo theirs > \"$0\"", MSG_UNSAFE_OTHERS_FILE, S_IFREG},
        {"a link", "ln -s /etc/passwd \"$0\"", MSG_UNSAFE_LINK, S_IFLNK},
        {"a FIFO", "mkfifo \"$0\"", MSG_UNSAFE_FIFO_OR_DEVICE, S_IFIFO},
    };
    struct Moment {
        const char* name;
        bool extract_file;
        RestoreStep step;
        std::vector<std::string> placed;  // the restored files in place when the run fails
    };
    const Moment moments[] = {
        {"as the commit begins", false, RestoreStep::commit_begins, {}},
        {"after the first rename", false, RestoreStep::entry_placed, {"a.txt"}},
        {"extract-file, once written", true, RestoreStep::file_written, {}},
    };
    for (const Moment& moment : moments) {
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(moment.name) + ", " + entry.name);
            const ScratchDir dir;
            // The second user must reach the shared folder.
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
            const fs::path shared = dir / "S";
            fs::create_directories(shared);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            b.write(dir / "x.vurn");
            const std::string name = moment.extract_file ? "out.bin" : "b.txt";
            const auto run = [&] {
                ::testing::internal::CaptureStdout();
                const std::string failure = failure_of([&] {
                    if (moment.extract_file) {
                        extract_file_command(dir / "x.vurn", "b.txt", shared / name);
                    } else {
                        extract_archive_to_dir(dir / "x.vurn", shared);
                    }
                });
                ::testing::internal::GetCapturedStdout();
                return failure;
            };
            // Standing there from the start: refused when the target is resolved.
            ASSERT_EQ(run_as_second_user(shared, entry.command, name), 0);
            const std::string first = run();
            EXPECT_EQ(first, std::string(entry.message) + (shared / name).string());
            EXPECT_EQ(entries_below(shared), std::vector<std::string>{name});
            ASSERT_EQ(run_as_second_user(shared, "rm -f \"$0\"", name), 0);

            // Put there while the run goes: the same refusal at the rename.
            std::string again;
            {
                const PlantScope plant({moment.step, 1, shared, entry.command, name});
                again = run();
            }
            EXPECT_EQ(again, first);
            EXPECT_EQ(exit_code_for_error(again), 3);
            std::vector<std::string> expected = moment.placed;
            expected.push_back(name);
            EXPECT_EQ(entries_below(shared), expected);
            struct stat there {};
            ASSERT_EQ(::lstat((shared / name).c_str(), &there), 0);
            EXPECT_EQ(there.st_uid, testing::SECOND_USER);
            EXPECT_EQ(there.st_mode & S_IFMT, entry.type);
        }
    }
}

}  // namespace
}  // namespace vurn
