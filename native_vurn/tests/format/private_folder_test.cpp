// Folders the program makes for itself: whatever stands at the name is removed as a name or
// refused, the folder is made new and closed to others, and a restore into it goes through its
// handle, so nothing planted at its name (or at its parent's) is ever written through.
#include "format/private_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "archive_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/file_io.hpp"
#include "format/restore_writer.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::read_text;
using testing::ScratchDir;

// Owner and group of the folders planted as another user's. It only has to differ from the user
// running those cases, which is root (0).
constexpr uid_t NOBODY = 65534;

// Uses lstat, so a link at the path is reported as a link and not as the folder it leads to. A
// failed call returns the zeroed struct, so the callers' mode checks fail too.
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

// The text check catches a write over a.txt; the count catches anything new placed beside it.
void expect_victim_untouched(const fs::path& folder) {
    EXPECT_EQ(read_text(folder / "a.txt"), "victim's own");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        static_cast<void>(entry);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(PrivateFolder, WhatStandsAtTheNameIsRemovedAsANameOrRefused) {
    struct Case {
        const char* label;
        // Runs once victim and work exist but before anything stands at work/scratch.
        std::function<void(const ScratchDir&)> plant;
        bool refused;
        bool needs_root;
    };
    const Case cases[] = {
        {"nothing", [](const ScratchDir&) {}, false, false},
        {"a link to a user's folder",
         [](const ScratchDir& dir) { fs::create_directory_symlink(dir / "victim", dir / "work/scratch"); }, false, false},
        {"a dangling link", [](const ScratchDir& dir) { fs::create_symlink(dir / "gone", dir / "work/scratch"); }, false,
         false},
        {"a file", [](const ScratchDir& dir) { write_binary_file(dir / "work/scratch", bytes_of("x")); }, false, false},
        {"a leftover of ours holding a link outward",
         [](const ScratchDir& dir) {
             // The link lies below the top level, so clearing the leftover has to recurse and
             // still unlink "out" without entering it. Following it would delete victim/a.txt,
             // which the check at the end of the loop would show.
             fs::create_directories(dir / "work/scratch/deep");
             write_binary_file(dir / "work/scratch/deep/old.txt", bytes_of("old"));
             fs::create_directory_symlink(dir / "victim", dir / "work/scratch/deep/out");
         },
         false, false},
        {"another user's folder",
         [](const ScratchDir& dir) {
             fs::create_directories(dir / "work/scratch");
             write_binary_file(dir / "work/scratch/theirs.txt", bytes_of("theirs"));
             // A failed ASSERT here leaves only this lambda; the test body still goes on to the
             // refusal checks.
             ASSERT_EQ(::chown((dir / "work/scratch").c_str(), NOBODY, NOBODY), 0);
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Giving a folder to another user needs root, so without it the case is passed over and
        // not reported as failed.
        if (c.needs_root && ::geteuid() != 0) continue;
        const ScratchDir dir;
        make_victim(dir / "victim");
        fs::create_directories(dir / "work");
        c.plant(dir);
        const fs::path path = dir / "work/scratch";
        if (c.refused) {
            const std::string message = failure_of([&] { PrivateFolder folder(path); });
            EXPECT_EQ(message, std::string(MSG_UNSAFE_VERIFY_FOLDER) + path.generic_string());
            // The exit code is worked out from the message text, so rewording the message can
            // change it.
            EXPECT_EQ(exit_code_for_error(message), 3);
            EXPECT_EQ(read_text(path / "theirs.txt"), "theirs");
        } else {
            PrivateFolder folder(path);
            const struct stat made = stat_of(path);
            EXPECT_TRUE(S_ISDIR(made.st_mode));
            // The mask drops the file type and keeps the permission, setuid, setgid and sticky
            // bits: a folder's 040700 becomes 0700.
            EXPECT_EQ(made.st_mode & 07777, 0700u);
            EXPECT_EQ(made.st_uid, ::geteuid());
            EXPECT_TRUE(fs::is_empty(path));
            folder.remove();
            // Asks about the name itself: a plain exists() follows links and would call a dangling
            // one absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
        expect_victim_untouched(dir / "victim");
    }
}

TEST(PrivateFolder, ASharpMaskStillGivesAFolderItsOwnerCanWrite) {
    const ScratchDir dir;
    // Under this mask a folder created with mode 0700 comes out as 0700 & ~0277 = 0500, which its
    // owner can't write to. The mask holds for the whole process, so it is set after the scratch
    // folder is made and put back straight after the constructor.
    const mode_t previous = ::umask(0277);
    {
        PrivateFolder folder(dir / "scratch");
        ::umask(previous);
        EXPECT_EQ(stat_of(dir / "scratch").st_mode & 07777, 0700u);
        folder.keep();
    }
    // Checked after the object is destroyed, so this shows that a kept folder outlives it.
    EXPECT_TRUE(fs::is_directory(dir / "scratch"));
}

// Unlike PrivateFolder, open_own_folder_at accepts an existing folder of the same user with its
// mode unchanged, and refuses a link or a file where PrivateFolder would replace it.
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

// The hook runs between the last check and the first write: the held folder is moved away and a
// link to a user's folder takes its name. The files still land in the folder that was made.
TEST(PrivateFolder, ARestoreIntoItWritesThroughItsHandleWhateverTakesItsName) {
    const ScratchDir dir;
    make_victim(dir / "victim");
    ArchiveBuilder b;
    // a.txt shares its name with the victim's file, so a write through the planted link would
    // overwrite that text; d/b.txt would add an entry there.
    b.add_bundle({{"a.txt", bytes_of("restored")}, {"d/b.txt", bytes_of("b")}});
    b.write(dir / "x.vurn");
    const LoadedArchive archive = read_archive(dir / "x.vurn");
    const ArchiveIndex index = build_archive_index(archive);

    PrivateFolder folder(dir / "scratch");
    // The hook captures nothing and reaches the scratch folder through this static. It is assigned
    // separately because a static's initializer runs only once, even if the test is repeated in
    // one process.
    static const ScratchDir* hooked = nullptr;
    hooked = &dir;
    set_restore_write_hook([] {
        // A rename leaves an open handle on the same folder. The hook can succeed only once: a
        // second call would try to rename the link onto the folder "moved" and throw.
        fs::rename(*hooked / "scratch", *hooked / "moved");
        fs::create_directory_symlink(*hooked / "victim", *hooked / "scratch");
    });
    const std::string digest = decode_archive_files_into(archive, index, folder);
    // Cleared before the test ends, or a later restore would run the hook with a pointer to a
    // destroyed ScratchDir.
    set_restore_write_hook(nullptr);
    EXPECT_EQ(digest, archive.sha256_original);
    expect_victim_untouched(dir / "victim");
    EXPECT_EQ(read_text(dir / "moved/a.txt"), "restored");
    EXPECT_EQ(read_text(dir / "moved/d/b.txt"), "b");
    // Removal goes through the handle too: the link at the name is not the folder, so it stays.
    folder.remove();
    EXPECT_TRUE(fs::is_symlink(dir / "scratch"));
    expect_victim_untouched(dir / "victim");
    // The folder's contents are gone but the folder itself remains, under the name it was moved
    // to.
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

}  // namespace
}  // namespace vurn
