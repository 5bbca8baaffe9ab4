// Folders the program makes for one run: made new under a name no other run uses, closed to others
// and held, leftovers of killed runs taken away only when nobody holds them, a kept copy put at its
// name in one step, and the folder holding them reached by the shared-folder rules.
#include "platform/private_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "../format/archive_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/own_leftovers.hpp"
#include "platform/restore_writer.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::read_text;
using testing::ScratchDir;

constexpr uid_t NOBODY = 65534;

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A folder holding one file the tests must find untouched.
void make_victim(const fs::path& folder) {
    fs::create_directories(folder);
    write_binary_file(folder / "a.txt", bytes_of("victim's own"));
}

void expect_victim_untouched(const fs::path& folder) {
    EXPECT_EQ(read_text(folder / "a.txt"), "victim's own");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        static_cast<void>(entry);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Writes a file into the held folder, as a restore does.
void write_through(const PrivateFolder& folder, const char* name, std::string_view text) {
    const int fd = ::openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(PrivateFolder, RunFolderNamesAreFreshAndRecognisedExactly) {
    const std::string name = run_folder_name("verify_extract_0123456789ab");
    EXPECT_TRUE(is_run_folder_name(name, "verify_extract_0123456789ab")) << name;
    EXPECT_NE(run_folder_name("x"), run_folder_name("x"));
    const char* const others[] = {"verify_extract_0123456789ab", "verify_extract_0123456789ab_0123456789abcde",
                                  "verify_extract_0123456789ab_0123456789abcdef0",
                                  "verify_extract_0123456789ab_0123456789ABCDEF",
                                  "verify_extract_0123456789ab-0123456789abcdef",
                                  "verify_extract_0123456789ac_0123456789abcdef"};
    for (const char* other : others) EXPECT_FALSE(is_run_folder_name(other, "verify_extract_0123456789ab")) << other;
}

// Two runs beside one name each get a folder of their own; what stands at the name itself (an
// earlier version's scratch folder, a link, another user's folder) is not looked at.
TEST(PrivateFolder, EachRunGetsAFolderOfItsOwnAndLeavesTheNameAlone) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&, const fs::path&)> plant;  // (name, victim)
        bool needs_root;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
        {"a link to a user's folder", [](const fs::path& at, const fs::path& victim) { fs::create_directory_symlink(victim, at); },
         false},
        {"a file", [](const fs::path& at, const fs::path&) { write_binary_file(at, bytes_of("x")); }, false},
        {"another user's folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directories(at);
             ASSERT_EQ(::chown(at.c_str(), NOBODY, NOBODY), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        const ScratchDir dir;
        make_victim(dir / "victim");
        fs::create_directories(dir / "work");
        const fs::path path = dir / "work/scratch";
        c.plant(path, dir / "victim");
        const std::set<std::string> before = names_in(dir / "work");
        {
            PrivateFolder one(path, PrivateFolder::Use::scratch);
            PrivateFolder two(path, PrivateFolder::Use::scratch);
            for (const PrivateFolder* folder : {&one, &two}) {
                EXPECT_EQ(folder->path().parent_path(), path.parent_path());
                EXPECT_TRUE(is_run_folder_name(folder->path().filename().string(), "scratch")) << folder->path();
                const struct stat made = stat_of(folder->path());
                EXPECT_TRUE(S_ISDIR(made.st_mode));
                EXPECT_EQ(made.st_mode & 07777, 0700u);
                EXPECT_EQ(made.st_uid, ::geteuid());
                EXPECT_TRUE(fs::is_empty(folder->path()));
            }
            EXPECT_NE(one.path(), two.path());
            write_through(one, "a.txt", "one");
            one.remove();
            EXPECT_FALSE(fs::exists(fs::symlink_status(one.path())));
            EXPECT_TRUE(fs::is_directory(two.path()));
        }
        // The second went with its object.
        EXPECT_EQ(names_in(dir / "work"), before);
        expect_victim_untouched(dir / "victim");
    }
    // A sharp mask still gives the folder the bits its owner needs.
    const ScratchDir dir;
    const mode_t previous = ::umask(0277);
    PrivateFolder folder(dir / "scratch", PrivateFolder::Use::scratch);
    ::umask(previous);
    EXPECT_EQ(stat_of(folder.path()).st_mode & 07777, 0700u);
}

// A folder as a run killed after making it leaves it: made private and marked as the run does.
void make_marked_leftover(const fs::path& folder) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mark_own_folder(fd), 0);
    ::close(fd);
}

// Regression: two checks of one archive at once shared one folder named after the archive path,
// each removed it before writing, so the other's files vanished under it (18 of 20 rounds failed).
// Folders left by killed runs are now taken away only when they are this user's real folders that
// no run holds; a run holds its folder locked from the moment it is made.
// Regression: a folder of ours that another user renamed to a run's name was taken for a leftover
// on its name, owner and free lock. Only an empty one, or one carrying the mark of that very
// folder, goes now: not a folder of ours without it, nor one given a copy of another's mark.
TEST(PrivateFolder, LeftoversOfKilledRunsGoOnlyWhenOursAndHeldByNobody) {
    const ScratchDir dir;
    make_victim(dir / "victim");
    const fs::path abandoned = dir / run_folder_name("scratch");
    make_marked_leftover(abandoned);
    fs::create_directories(abandoned / "deep");
    write_binary_file(abandoned / "deep/old.txt", bytes_of("old"));
    fs::create_directory_symlink(dir / "victim", abandoned / "deep/out");
    const fs::path empty = dir / run_folder_name("scratch");
    fs::create_directories(empty);

    const fs::path unmarked = dir / run_folder_name("scratch");
    make_victim(unmarked);
    const fs::path copied_mark = dir / run_folder_name("scratch");
    make_victim(copied_mark);
    {
        char mark[512];
        const ssize_t size = ::getxattr(abandoned.c_str(), std::string(OWN_FOLDER_MARK).c_str(), mark, sizeof mark);
        ASSERT_GT(size, 0);
        ASSERT_EQ(::setxattr(copied_mark.c_str(), std::string(OWN_FOLDER_MARK).c_str(), mark,
                             static_cast<std::size_t>(size), 0),
                  0);
    }

    const fs::path held = dir / run_folder_name("scratch");
    fs::create_directories(held);
    write_binary_file(held / "busy.txt", bytes_of("in use"));
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

    const fs::path linked = dir / run_folder_name("scratch");
    fs::create_directory_symlink(dir / "victim", linked);
    std::set<std::string> kept = {"victim",
                                  held.filename().string(),
                                  linked.filename().string(),
                                  unmarked.filename().string(),
                                  copied_mark.filename().string(),
                                  "scratch_other",
                                  "scratch_0123456789ABCDEF",
                                  "scratchy_0123456789abcdef"};
    for (const char* name : {"scratch_other", "scratch_0123456789ABCDEF", "scratchy_0123456789abcdef"})
        fs::create_directories(dir / name);
    if (::geteuid() == 0) {
        const fs::path theirs = dir / run_folder_name("scratch");
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), NOBODY, NOBODY), 0);
        kept.insert(theirs.filename().string());
    }

    PrivateFolder folder(dir / "scratch", PrivateFolder::Use::scratch);
    std::set<std::string> expected = kept;
    expected.insert(folder.path().filename().string());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_text(held / "busy.txt"), "in use");
    expect_victim_untouched(dir / "victim");
    expect_victim_untouched(unmarked);
    expect_victim_untouched(copied_mark);
    ::close(held_fd);
}

// A kept copy is made in a run's folder and takes its name only when complete: an earlier copy, or a
// link or file of this user's there, goes as a name (never followed); another user's entry there
// is refused before anything is restored, or when it appears meanwhile, and stays as it was. Both
// roads: an exchange of names, and the two renames of file systems that have none.
TEST(PrivateFolder, APublishedCopyTakesItsNameInPlaceOfTheEarlierOne) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&, const fs::path&)> plant;  // (name, victim)
        bool planted_meanwhile;
        bool refused;
        bool needs_root;
    };
    const auto others_folder = [](const fs::path& at, const fs::path&) {
        fs::create_directories(at);
        write_binary_file(at / "theirs.txt", bytes_of("theirs"));
        ASSERT_EQ(::chown(at.c_str(), NOBODY, NOBODY), 0);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, false, false, false},
        {"an earlier copy holding a link outward",
         [](const fs::path& at, const fs::path& victim) {
             fs::create_directories(at / "deep");
             write_binary_file(at / "deep/old.txt", bytes_of("old"));
             fs::create_directory_symlink(victim, at / "deep/out");
         },
         false, false, false},
        {"a link of ours to a user's folder",
         [](const fs::path& at, const fs::path& victim) { fs::create_directory_symlink(victim, at); }, false, false, false},
        {"a file of ours", [](const fs::path& at, const fs::path&) { write_binary_file(at, bytes_of("x")); }, false, false,
         false},
        {"an earlier copy that appears meanwhile",
         [](const fs::path& at, const fs::path&) { fs::create_directories(at / "late"); }, true, false, false},
        {"another user's folder", others_folder, false, true, true},
        {"another user's link",
         [](const fs::path& at, const fs::path& victim) {
             fs::create_directory_symlink(victim, at);
             ASSERT_EQ(::lchown(at.c_str(), NOBODY, NOBODY), 0);
         },
         false, true, true},
        {"another user's folder that appears meanwhile", others_folder, true, true, true},
    };
    for (const bool exchange : {true, false}) {
        set_name_exchange_available(exchange);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (exchange ? ", exchanged" : ", renamed twice"));
            if (c.needs_root && ::geteuid() != 0) continue;
            const ScratchDir dir;
            make_victim(dir / "victim");
            const fs::path at = dir / "copy";
            if (!c.planted_meanwhile) c.plant(at, dir / "victim");
            const std::string message = failure_of([&] {
                PrivateFolder folder(at, PrivateFolder::Use::copy);
                write_through(folder, "restored.txt", "new");
                if (c.planted_meanwhile) c.plant(at, dir / "victim");
                folder.publish();
                EXPECT_EQ(folder.path(), at);
            });
            if (c.refused) {
                EXPECT_EQ(message, std::string(MSG_UNSAFE_VERIFY_FOLDER) + at.generic_string());
                EXPECT_EQ(exit_code_for_error(message), 3);
                EXPECT_EQ(stat_of(at).st_uid, NOBODY);
                if (fs::is_directory(fs::symlink_status(at))) {
                    EXPECT_EQ(names_in(at), std::set<std::string>{"theirs.txt"});
                }
                EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy", "victim"}));
            } else {
                ASSERT_EQ(message, testing::NO_FAILURE);
                const struct stat copy = stat_of(at);
                EXPECT_TRUE(S_ISDIR(copy.st_mode));
                EXPECT_EQ(copy.st_mode & 07777, 0700u);
                EXPECT_EQ(names_in(at), std::set<std::string>{"restored.txt"});
                EXPECT_EQ(read_text(at / "restored.txt"), "new");
                EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy", "victim"}));
            }
            expect_victim_untouched(dir / "victim");
        }
    }
    set_name_exchange_available(true);
}

TEST(PrivateFolder, AFolderOfTheProgramsOwnIsNeverAnotherUsersOrALink) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> plant;
        bool refused;
        mode_t mode;  // expected when opened
        bool needs_root;
    };
    const Case cases[] = {
        {"missing: made closed to others", [](const fs::path&) {}, false, 0700, false},
        {"ours already: taken as it is", [](const fs::path& at) { fs::create_directory(at); fs::permissions(at, fs::perms(0755)); },
         false, 0755, false},
        {"a link to a user's folder",
         [](const fs::path& at) { fs::create_directory_symlink(at.parent_path() / "victim", at); }, true, 0, false},
        {"a file", [](const fs::path& at) { write_binary_file(at, bytes_of("x")); }, true, 0, false},
        {"another user's folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             ASSERT_EQ(::chown(at.c_str(), NOBODY, NOBODY), 0);
         },
         true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        const ScratchDir dir;
        make_victim(dir / "victim");
        const fs::path at = dir / "p7b_vd";
        c.plant(at);
        if (c.refused) {
            EXPECT_EQ(failure_of([&] { open_own_folder_at(at); }),
                      std::string(MSG_UNSAFE_VERIFY_FOLDER) + at.generic_string());
        } else {
            const UniqueFd folder = open_own_folder_at(at);
            EXPECT_TRUE(folder.valid());
            EXPECT_EQ(stat_of(at).st_mode & 07777, c.mode);
        }
        expect_victim_untouched(dir / "victim");
    }
}

// Regression: the folder that holds a run's folder (the archive's own, or the one p7b_vd lies in)
// was opened by its path, following another user's link in a sticky folder on the way. It is now
// reached as a writer's path is: such a link is refused (class 3) and nothing is made behind it; a
// link of this user's is followed.
TEST(PrivateFolder, TheFolderHoldingItIsReachedByTheSharedFolderRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const ScratchDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directories(dir / "target/inner");
    for (const uid_t owner : {NOBODY, ::geteuid()}) {
        SCOPED_TRACE(owner == NOBODY ? "another user's link" : "our own link");
        fs::remove(shared / "link");
        fs::create_directory_symlink(dir / "target", shared / "link");
        ASSERT_EQ(::lchown((shared / "link").c_str(), owner, owner), 0);
        const std::vector<std::function<void()>> makers = {
            [&] { PrivateFolder folder(shared / "link/inner/scratch", PrivateFolder::Use::scratch); },
            [&] { PrivateFolder folder(shared / "link/inner/copy", PrivateFolder::Use::copy); },
            [&] { open_own_folder_at(shared / "link/inner/p7b_vd"); },
        };
        for (const auto& make : makers) {
            const std::string message = failure_of(make);
            if (owner == NOBODY) {
                EXPECT_EQ(message, std::string(MSG_UNSAFE_LINK) + (shared / "link").generic_string());
                EXPECT_EQ(exit_code_for_error(message), 3);
            } else {
                EXPECT_EQ(message, testing::NO_FAILURE);
            }
        }
        EXPECT_EQ(names_in(dir / "target/inner").size(), owner == NOBODY ? 0u : 1u);  // p7b_vd, made when missing
    }
}

// The hook runs between the last check and the first write: the held folder is moved away and a
// link to a user's folder takes its name. The files still land in the folder that was made.
TEST(PrivateFolder, ARestoreIntoItWritesThroughItsHandleWhateverTakesItsName) {
    const ScratchDir dir;
    make_victim(dir / "victim");
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("restored")}, {"d/b.txt", bytes_of("b")}});
    b.write(dir / "x.vurn");
    const LoadedArchive archive = read_archive(dir / "x.vurn");
    const ArchiveIndex index = build_archive_index(archive);

    PrivateFolder folder(dir / "scratch", PrivateFolder::Use::scratch);
    static fs::path made;
    static const ScratchDir* hooked = nullptr;
    made = folder.path();
    hooked = &dir;
    set_restore_write_hook([] {
        fs::rename(made, *hooked / "moved");
        fs::create_directory_symlink(*hooked / "victim", made);
    });
    const std::string digest = decode_archive_files_into(archive, index, folder);
    set_restore_write_hook(nullptr);
    EXPECT_EQ(digest, archive.sha256_original);
    expect_victim_untouched(dir / "victim");
    EXPECT_EQ(read_text(dir / "moved/a.txt"), "restored");
    EXPECT_EQ(read_text(dir / "moved/d/b.txt"), "b");
    // Removal goes through the handle too: the link at the name is not the folder, so it stays.
    folder.remove();
    EXPECT_TRUE(fs::is_symlink(made));
    expect_victim_untouched(dir / "victim");
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

}  // namespace
}  // namespace vurn
