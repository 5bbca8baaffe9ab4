// The update engine: what each edit makes of an archive (checked by restoring it), what every
// failure leaves on disk (the archive, its temporary file and its second name), names planted
// beside the archive, edits and packs at once, the verify modes, and the decoding of every file of
// an archive of any manifest kind.
#include "commands/update_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "format/text_fields.hpp"
#include "platform/private_folder.hpp"
#include "update_test_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::bytes_or_absent;
using testing::failure_of;
using testing::varied_bytes;

// Plants links to a victim file beside "set.vurn" until stopped: at the given names and at every
// name that has appeared in the folder, each again as soon as it is free. A process of its own, not
// a thread: the edits and packs beside it are forked, and a fork beside a running thread may
// inherit a lock that thread held.
class LinkPlanter {
public:
    LinkPlanter(const fs::path& folder, const fs::path& victim, std::set<std::string> names)
        : stop_(victim.parent_path() / "stop_planting") {
        fs::remove(stop_);
        planter_ = testing::start_child([&] {
            while (!fs::exists(stop_)) {
                for (const std::string& name : testing::folder_names(folder))
                    if (name != "set.vurn") names.insert(name);
                for (const std::string& name : names) {
                    std::error_code ignored;
                    fs::create_symlink(victim, folder / name, ignored);
                }
                std::this_thread::yield();
            }
        });
    }
    ~LinkPlanter() { stop(); }
    LinkPlanter(const LinkPlanter&) = delete;
    LinkPlanter& operator=(const LinkPlanter&) = delete;
    void stop() {
        if (planter_ <= 0) return;
        write_binary_file(stop_, {});
        testing::wait_child(planter_);
        planter_ = -1;
    }

private:
    fs::path stop_;
    pid_t planter_ = -1;
};

class UpdateEngine : public testing::UpdateFixture {
protected:
    fs::path backup() const { return update_backup_path(archive_); }

    // Every name beside the archive but the archive's own.
    std::vector<std::string> neighbours() const {
        std::vector<std::string> names = testing::folder_names(archive_.parent_path());
        std::erase(names, archive_.filename().string());
        return names;
    }

    // The edit's temporary archive: the one name beside the archive that carries the temporary mark.
    fs::path temp() const {
        for (const std::string& name : neighbours())
            if (name.find(REPLACE_TEMP_MARK) != std::string::npos) return archive_.parent_path() / name;
        ADD_FAILURE() << "no temporary archive";
        return archive_.parent_path() / "none";
    }

    UpdateResult update(std::vector<DatasetEntry> upserts, std::vector<std::string> deletes = {},
                        std::vector<FileRename> renames = {}, VerifyMode mode = VerifyMode::FullNoWrite,
                        const UpdateStepHook& hook = {}) {
        return apply_archive_update(testing::user_path(archive_), std::move(upserts), deletes, renames,
                                    make_pack_folder_options("auto-mixed"), mode, hook);
    }

    // Flips one payload byte of the temporary archive: its container checksums no longer hold.
    // Flips a byte of the held temporary in place (a new file at its name would not be the file
    // the edit holds).
    void damage_temp() const {
        const Bytes image = read_file_bytes(temp());
        const std::size_t at = image.size() - CONTAINER_FOOTER_SIZE - 1;
        const std::uint8_t flipped = image[at] ^ 0x5a;
        const int fd = ::open(temp().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }

    // The steps at which a second writer can meet an edit that holds the archive's lock.
    static constexpr UpdateStep LOCKED_STEPS[] = {UpdateStep::pack, UpdateStep::verify,
                                                  UpdateStep::rename_temp_to_archive, UpdateStep::read_back};

    // Starts, in a child process, an edit of the original archive that upserts `name`, and returns
    // once that edit has reached `pause_at`; it stays there long enough for another writer to reach
    // the lock and wait on it.
    pid_t start_edit_paused_at(UpdateStep pause_at, const std::string& name) {
        const fs::path paused = root_ / "edit_paused";
        write_binary_file(archive_, original_bytes_);
        fs::remove(paused);
        const pid_t edit = testing::start_child([&] {
            update({{name, bytes_of(name)}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                if (at != pause_at) return;
                write_binary_file(paused, {});
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            });
        });
        for (int i = 0; i < 6000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(paused));
        return edit;
    }
};

TEST_F(UpdateEngine, NamesItsTemporaryAndBackupFilesAfterTheArchiveText) {
    EXPECT_EQ(update_temp_path("x/set.vurn"), fs::path("x/set.vurn.update.tmp"));
    EXPECT_EQ(update_backup_path("set.vurn"), fs::path("set.vurn.update.bak"));
}

TEST_F(UpdateEngine, UpsertsReplaceAndInsertAndTheArchiveRestoresExactly) {
    const UpdateResult result = update({{"dir/b.bin", bytes_of("now small")},
                                        {"0-first.txt", bytes_of("sorts before everything")},
                                        {"dir/sub/new.csv", varied_bytes(70000, 9)}});

    DatasetFiles expected = original_;
    expected["dir/b.bin"] = bytes_of("now small");
    expected["0-first.txt"] = bytes_of("sorts before everything");
    expected["dir/sub/new.csv"] = varied_bytes(70000, 9);
    EXPECT_EQ(restored_tree(archive_), expected);
    EXPECT_EQ(result.existing_count, 1u);
    EXPECT_EQ(result.deleted_count, 0u);
    EXPECT_EQ(result.renamed_count, 0u);
    EXPECT_EQ(result.input_bytes, 9u + 23u + 70000u);
    EXPECT_EQ(result.pack_result.decoded_sha256, compute_dataset_sha256(expected));
    EXPECT_EQ(result.container_bytes_hash, sha256_hex_bytes(read_file_bytes(archive_)));
    EXPECT_EQ(result.pack_result.archive_path.parent_path(), archive_.parent_path());
    EXPECT_FALSE(fs::exists(result.pack_result.archive_path));
    EXPECT_EQ(neighbours(), std::vector<std::string>{});
}

TEST_F(UpdateEngine, AppliesDeletesThenRenamesThenUpserts) {
    // Each step only succeeds after the one before it: the rename needs the deleted path free, the
    // upsert finds its path gone by the rename and inserts it anew.
    const UpdateResult result =
        update({{"a.txt", bytes_of("fresh alpha")}}, {"empty.bin"}, {{"a.txt", "empty.bin"}, {"dir/b.bin", "z/b.bin"}});

    DatasetFiles expected = original_;
    expected["empty.bin"] = original_["a.txt"];
    expected["a.txt"] = bytes_of("fresh alpha");
    expected.erase("dir/b.bin");
    expected["z/b.bin"] = original_["dir/b.bin"];
    EXPECT_EQ(restored_tree(archive_), expected);
    EXPECT_EQ(result.deleted_count, 1u);
    EXPECT_EQ(result.renamed_count, 2u);
    EXPECT_EQ(result.existing_count, 0u);
    EXPECT_EQ(result.input_bytes, 11u);
}

TEST_F(UpdateEngine, RefusedEditsLeaveTheArchiveAndItsNeighboursAlone) {
    struct Case {
        const char* name;
        std::vector<DatasetEntry> upserts;
        std::vector<std::string> deletes;
        std::vector<FileRename> renames;
        std::string message;
        int exit_class;
    };
    const std::vector<Case> cases = {
        {"nothing to do", {}, {}, {}, std::string(MSG_UPDATE_REQUIRES_OPERATION), 1},
        {"delete absent", {}, {"nope.txt"}, {}, std::string(MSG_DELETE_PATH_NOT_FOUND) + "nope.txt", 1},
        {"delete unsafe", {}, {"../a.txt"}, {}, std::string(MSG_UNSAFE_PATH_COMPONENT) + "../a.txt", 3},
        {"delete everything", {}, {"a.txt", "dir/b.bin", "dir/sub/c.txt", "empty.bin"}, {},
         std::string(MSG_UPDATE_REMOVES_ALL), 5},
        {"rename onto itself, absent path", {}, {}, {{"ghost", "ghost"}}, std::string(MSG_RENAME_IDENTICAL) + "ghost", 5},
        {"rename absent source", {}, {}, {{"ghost", "g2"}}, std::string(MSG_RENAME_SOURCE_NOT_FOUND) + "ghost", 1},
        {"rename onto a file", {}, {}, {{"a.txt", "empty.bin"}}, std::string(MSG_RENAME_DESTINATION_EXISTS) + "empty.bin", 5},
        {"rename to unsafe", {}, {}, {{"a.txt", "x/a:b"}}, std::string(MSG_UNSAFE_COMPONENT_COLON), 3},
        {"rename from unsafe", {}, {}, {{"/a.txt", "b"}}, std::string(MSG_UNSAFE_PATH_ABSOLUTE), 3},
        {"upsert unsafe", {{"dir\\x", bytes_of("x")}}, {}, {}, std::string(MSG_UNSAFE_PATH_BACKSLASH), 3},
        {"upsert reserved", {{"dir/con.txt", bytes_of("x")}}, {}, {}, std::string(MSG_UNSAFE_COMPONENT_RESERVED), 3},
        {"upsert below a file", {{"a.txt/inner", bytes_of("x")}}, {}, {},
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "a.txt", 1},
        {"upsert onto a folder", {{"dir/sub", bytes_of("x")}}, {}, {},
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "dir/sub", 1},
        {"rename below a file", {}, {}, {{"a.txt", "empty.bin/a.txt"}},
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "empty.bin", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of([&] { update(c.upserts, c.deletes, c.renames); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(exit_code_for_error(message), c.exit_class);
        EXPECT_TRUE(archive_unchanged());
        EXPECT_EQ(neighbours(), std::vector<std::string>{});
    }
}

TEST_F(UpdateEngine, RefusesAMissingArchiveButChecksForWorkFirst) {
    const fs::path missing = root_ / "missing.vurn";
    const BundleOptions options = make_pack_folder_options("auto-mixed");
    EXPECT_EQ(failure_of([&] { apply_archive_update(testing::user_path(missing), {}, {}, {}, options, VerifyMode::Off); }),
              MSG_UPDATE_REQUIRES_OPERATION);
    const std::string message =
        failure_of([&] { apply_archive_update(testing::user_path(missing), {}, {"a.txt"}, {}, options, VerifyMode::Off); });
    EXPECT_EQ(message, MSG_UPDATE_ARCHIVE_MISSING);
    EXPECT_EQ(exit_code_for_error(message), 5);
    EXPECT_FALSE(fs::exists(update_temp_path(missing)));
}

TEST_F(UpdateEngine, ADamagedArchiveIsRefusedBeforeAnythingIsWritten) {
    Bytes image = original_bytes_;
    image[image.size() - CONTAINER_FOOTER_SIZE - 1] ^= 0x01;
    write_binary_file(archive_, image);
    const std::string message = failure_of([&] { update({{"x.txt", bytes_of("x")}}); });
    EXPECT_EQ(message, MSG_PAYLOAD_CHECKSUM_MISMATCH);
    EXPECT_EQ(read_file_bytes(archive_), image);
    EXPECT_EQ(neighbours(), std::vector<std::string>{});
}

// Regression: an edit's next run removed any "<archive>.tmp-<32 hex>" nobody held, a user's own
// file of that name included. Only a leftover that carries the temporary mark goes, with the next
// edit; files at the names earlier builds used and look-alike names stay as they are.
TEST_F(UpdateEngine, OnlyMarkedLeftoversGoWithTheNextEdit) {
    const fs::path folder = archive_.parent_path();
    const std::string tag = "0123456789abcdef0123456789abcdef";
    // In name order, as neighbours() lists them.
    const std::vector<std::string> kept = {"set.vurn.bak-" + tag, "set.vurn.tmp-" + tag, "set.vurn.update.bak",
                                           "set.vurn.update.tmp"};
    for (const std::string& name : kept) write_file_from_string(folder / name, "the user's own " + name);
    const fs::path leftover = folder / ("set.vurn.tmp-" + std::string(32, 'a'));
    write_binary_file(leftover, original_bytes_);
    fs::permissions(leftover, static_cast<fs::perms>(TEMPORARY_MARK_MODE));

    EXPECT_NE(failure_of([&] { update({}, {"nope.txt"}); }), testing::NO_FAILURE);
    EXPECT_TRUE(fs::exists(leftover)) << "a refused edit reached the clean-up";

    update({}, {"a.txt"});
    EXPECT_EQ(neighbours(), kept);
    for (const std::string& name : kept) EXPECT_EQ(testing::read_text(folder / name), "the user's own " + name);
    DatasetFiles expected = original_;
    expected.erase("a.txt");
    EXPECT_EQ(restored_tree(archive_), expected);
}

// A failure injected just before each disk step: the archive holds the old content until the swap
// and the new one after it; nothing is left beside it.
TEST_F(UpdateEngine, AFailureAtEachDiskStepLeavesAWholeArchiveAndNoTemporaryFile) {
    struct Case {
        UpdateStep step;
        bool new_archive;
    };
    const std::vector<Case> cases = {
        {UpdateStep::remove_stale_temp, false}, {UpdateStep::pack, false},     {UpdateStep::verify, false},
        {UpdateStep::rename_temp_to_archive, false}, {UpdateStep::read_back, true},
    };
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        write_binary_file(archive_, original_bytes_);
        const std::string message = failure_of([&] {
            update({{"added.txt", bytes_of("added")}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                if (at == c.step) fail("injected failure");
            });
        });
        EXPECT_EQ(message, "injected failure");
        EXPECT_EQ(restored_tree(archive_), c.new_archive ? expected : original_);
        EXPECT_EQ(neighbours(), std::vector<std::string>{});
    }
}

// Regression (issue 11, item 4): an interrupted edit of an older build could leave only
// "<archive>.update.bak"; every later command then said the archive was missing and never where
// its content was. Readers and editors now name the backup (and never touch it).
TEST_F(UpdateEngine, AMissingArchiveWithItsBackupBesideItSaysWhereTheBackupIs) {
    fs::rename(archive_, backup());
    const std::string note = std::string(MSG_ARCHIVE_LEFT_AS_BACKUP) + backup().string() +
                             std::string(MSG_ARCHIVE_BACKUP_RESTORE) + archive_.string();
    struct Case {
        const char* name;
        std::function<void()> command;
        std::string message;
        int exit_class;
    };
    const std::vector<Case> cases = {
        {"edit", [&] { update({{"x.txt", bytes_of("x")}}); }, std::string(MSG_UPDATE_ARCHIVE_MISSING) + note, 5},
        {"read", [&] { read_archive(archive_); }, std::string(MSG_CANNOT_OPEN_FILE) + archive_.string() + note, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of(c.command);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(exit_code_for_error(message), c.exit_class);
        EXPECT_FALSE(fs::exists(archive_));
        EXPECT_EQ(bytes_or_absent(backup()), original_bytes_);
    }
    // Renamed back as the message says, the archive is whole again.
    fs::rename(backup(), archive_);
    EXPECT_EQ(restored_tree(archive_), original_);
}

// Regression (issue 11, items 4 and 5): a kill between the two renames of an edit left no
// archive, and a killed write left its temporary file for ever. The edit is killed (SIGKILL: no
// clean-up of any kind) at every step, its own and those of writing the new archive, on both
// temporary-file roads. The archive path always holds a whole archive, old or new, with its own
// permission bits; an unnamed temporary file goes with the process, and the next edit removes
// every named one the kill left (they carry a mark, up to the rename that puts them in place).
TEST_F(UpdateEngine, AKillAtAnyStepLeavesAWholeArchiveAndTheNextEditNoTemporaryFile) {
    struct Case {
        const char* name;
        std::optional<UpdateStep> update_step;
        std::optional<ReplaceStep> replace_step;
        bool new_archive;       // what the archive path holds after the kill
        bool leftover_unnamed;  // whether the kill leaves anything beside the archive, on each road
        bool leftover_named;
    };
    const std::vector<Case> cases = {
        {"removing a stale temporary", UpdateStep::remove_stale_temp, {}, false, false, false},
        {"temporary archive created", {}, ReplaceStep::temp_created, false, false, true},
        {"packing", UpdateStep::pack, {}, false, false, true},
        {"temporary archive half written", {}, ReplaceStep::half_written, false, false, true},
        {"temporary archive flushed", {}, ReplaceStep::flushed, false, false, true},
        {"checking", UpdateStep::verify, {}, false, false, true},
        {"renaming the new archive in", UpdateStep::rename_temp_to_archive, {}, false, false, true},
        {"temporary archive named", {}, ReplaceStep::named, false, true, true},
        {"temporary archive ready", {}, ReplaceStep::ready, false, true, true},
        {"temporary archive in place", {}, ReplaceStep::renamed, true, false, false},
        {"reading back", UpdateStep::read_back, {}, true, false, false},
    };
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    // Root editing another user's archive hands the new file over before its rename; a kill after
    // that leaves a file of that user's, which the next edit must still prove and remove.
    std::vector<uid_t> owners = {::geteuid()};
    if (::geteuid() == 0) owners.push_back(65533);
    for (const uid_t owner : owners)
        for (const bool named_only : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named_only ? ", named temporary files" : ", unnamed temporary files") +
                         ", archive of uid " + std::to_string(owner));
            write_binary_file(archive_, original_bytes_);
            fs::permissions(archive_, fs::perms(0640));
            ASSERT_EQ(::chown(archive_.c_str(), owner, static_cast<gid_t>(-1)), 0);
            const testing::ChildEnd end = testing::run_in_child([&] {
                set_replace_test_seam({[&](ReplaceStep at) {
                                           if (at == c.replace_step) ::raise(SIGKILL);
                                       },
                                       named_only});
                update({{"added.txt", bytes_of("added")}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                    if (at == c.update_step) ::raise(SIGKILL);
                });
            });
            ASSERT_EQ(end.signal, SIGKILL) << "exit code " << end.exit_code;
            EXPECT_EQ(restored_tree(archive_), c.new_archive ? expected : original_);
            EXPECT_EQ(fs::status(archive_).permissions(), fs::perms(0640));
            EXPECT_EQ(!neighbours().empty(), named_only ? c.leftover_named : c.leftover_unnamed)
                << ::testing::PrintToString(neighbours());

            set_replace_test_seam({});
            update({{"added.txt", bytes_of("added")}});
            EXPECT_EQ(neighbours(), std::vector<std::string>{});
            EXPECT_EQ(fs::status(archive_).permissions(), fs::perms(0640));
            struct stat info {};
            ASSERT_EQ(::stat(archive_.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, owner);
            EXPECT_EQ(restored_tree(archive_), expected);
        }
    }
}

// Regression (issue 11, item 2): two edits of one archive at once both reported success, yet one
// change was lost. A second edit started while the first is paused at each of its steps waits for
// the first and then edits its result: both changes are kept.
TEST_F(UpdateEngine, ASecondEditStartedAtAnyStepOfTheFirstKeepsBothChanges) {
    DatasetFiles expected = original_;
    expected["first.txt"] = bytes_of("first.txt");
    expected["second.txt"] = bytes_of("second.txt");
    for (const UpdateStep pause_at : LOCKED_STEPS) {
        SCOPED_TRACE(static_cast<int>(pause_at));
        const pid_t first = start_edit_paused_at(pause_at, "first.txt");
        const pid_t second = testing::start_child([&] { update({{"second.txt", bytes_of("second.txt")}}); });
        EXPECT_EQ(testing::wait_child(first).exit_code, 0);
        EXPECT_EQ(testing::wait_child(second).exit_code, 0);
        EXPECT_EQ(restored_tree(archive_), expected);
        EXPECT_EQ(testing::folder_names(archive_.parent_path()), std::vector<std::string>{"set.vurn"});
    }
}

// Regression: an edit wrote its new archive through whatever stood at "<archive>.update.tmp" and
// then renamed that name over the archive, so a link planted there by anyone who may create files
// in the archive's folder had the edit overwrite the link's target and left the archive a link to
// it. A thread keeps planting links to a victim file at the names an edit used and at the fixed
// names beside the archive while edits run: the victim is never written, the archive stays a
// regular file and holds every edit.
TEST_F(UpdateEngine, LinksPlantedBesideTheArchiveNeverRedirectAnEdit) {
    const fs::path folder = archive_.parent_path();
    const fs::path victim = root_ / "victim.txt";
    write_file_from_string(victim, "the victim's own text\n");
    LinkPlanter planter(folder, victim,
                        {"set.vurn.update.tmp", "set.vurn.update.bak", "set.vurn.tmp", "set.vurn.bak"});
    DatasetFiles expected = original_;
    for (int round = 0; round < 4; ++round) {
        const std::string name = "round" + std::to_string(round) + ".txt";
        EXPECT_EQ(failure_of([&] { update({{name, bytes_of(name)}}); }), testing::NO_FAILURE);
        expected[name] = bytes_of(name);
    }
    planter.stop();
    EXPECT_EQ(testing::read_text(victim), "the victim's own text\n");
    EXPECT_FALSE(fs::is_symlink(archive_));
    EXPECT_EQ(restored_tree(archive_), expected);
    for (const std::string& name : neighbours()) EXPECT_TRUE(fs::is_symlink(folder / name)) << name;
}

// Regression: "--pack-folder" took no lock, so an edit that had read the old archive renamed its
// result over the pack's new archive and both reported success. A pack started while an edit is
// paused at each of its steps waits for the edit and then replaces its result: the later writer's
// whole content is the archive, and both succeed.
TEST_F(UpdateEngine, APackStartedAtAnyStepOfAnEditWinsWhole) {
    const DatasetFiles packed = {{"packed/only.txt", bytes_of("the pack's own tree")}};
    for (const UpdateStep pause_at : LOCKED_STEPS) {
        SCOPED_TRACE(static_cast<int>(pause_at));
        const pid_t edit = start_edit_paused_at(pause_at, "edited.txt");
        const pid_t pack = testing::start_child([&] { pack_tree(archive_, packed, make_pack_folder_options("store")); });
        EXPECT_EQ(testing::wait_child(edit).exit_code, 0);
        EXPECT_EQ(testing::wait_child(pack).exit_code, 0);
        EXPECT_EQ(restored_tree(archive_), packed);
        EXPECT_EQ(neighbours(), std::vector<std::string>{});
    }
}

// Regression: an edit closed its fresh temporary file, unlocked, for the whole repack, so a pack of
// the same archive that started meanwhile removed it as a leftover, and a link planted at the freed
// name had the edit write its new archive into the link's target and rename the link over the
// archive. Packs are started while an edit is paused at each of its steps, on both temporary-file
// roads, and a thread keeps planting links to a victim file at every name that appears beside the
// archive: the edit's temporary file is never removed under it, the victim is never written, and
// the archive stays a regular file holding the later writer's whole content.
TEST_F(UpdateEngine, PacksBesideAnEditNeverFreeItsTemporaryForALinkToBeWrittenThrough) {
    const fs::path folder = archive_.parent_path();
    const fs::path victim = root_ / "victim.txt";
    write_file_from_string(victim, "the victim's own text\n");
    LinkPlanter planter(folder, victim, {});
    const DatasetFiles packed = {{"packed/only.txt", bytes_of("the pack's own tree")}};
    for (const bool named_only : {false, true}) {
        for (const UpdateStep pause_at : {UpdateStep::pack, UpdateStep::verify, UpdateStep::rename_temp_to_archive}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(pause_at)) + (named_only ? ", named" : ", unnamed"));
            const fs::path paused = root_ / "edit_paused";
            write_binary_file(archive_, original_bytes_);
            fs::remove(paused);
            const pid_t edit = testing::start_child([&] {
                set_replace_test_seam({{}, named_only});
                update({{"edited.txt", bytes_of("edited")}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                    if (at != pause_at) return;
                    write_binary_file(paused, {});
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                });
            });
            for (int i = 0; i < 6000 && !fs::exists(paused); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Several packs, each of which runs its clean-up while the edit is paused.
            std::vector<pid_t> packs;
            for (int i = 0; i < 3; ++i) {
                packs.push_back(
                    testing::start_child([&] { pack_tree(archive_, packed, make_pack_folder_options("store")); }));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(testing::wait_child(edit).exit_code, 0);
            for (const pid_t pack : packs) EXPECT_EQ(testing::wait_child(pack).exit_code, 0);
            EXPECT_EQ(testing::read_text(victim), "the victim's own text\n");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive_)));
            EXPECT_EQ(restored_tree(archive_), packed);
            for (const std::string& name : neighbours()) EXPECT_TRUE(fs::is_symlink(folder / name)) << name;
        }
    }
}

TEST_F(UpdateEngine, EachVerifyModeChecksTheTemporaryArchiveAsFarAsItPromises) {
    struct Case {
        VerifyMode mode;
        bool refused;  // of a temporary archive damaged after the pack
    };
    const std::vector<Case> cases = {
        {VerifyMode::Off, false},
        {VerifyMode::ChecksumsOnly, true},
        {VerifyMode::FullNoWrite, true},
        {VerifyMode::Full, false},  // the packer's own restore ran before the damage
    };
    // The temporary archive is damaged through its name, which only the named road gives it
    // before it is put in place.
    set_replace_test_seam({{}, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        write_binary_file(archive_, original_bytes_);
        const std::string message = failure_of([&] {
            update({{"added.txt", bytes_of("added")}}, {}, {}, c.mode, [&](UpdateStep at) {
                if (at == UpdateStep::verify) damage_temp();
            });
        });
        if (c.refused) {
            EXPECT_EQ(message, MSG_PAYLOAD_CHECKSUM_MISMATCH);
            EXPECT_EQ(exit_code_for_error(message), 2);
            EXPECT_TRUE(archive_unchanged());
            EXPECT_EQ(neighbours(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(message, "<no failure>");
            EXPECT_FALSE(archive_unchanged());
        }
        EXPECT_FALSE(fs::exists(archive_.parent_path() / UPDATE_NO_WRITE_TARGET));
    }
    set_replace_test_seam({});
}

TEST_F(UpdateEngine, FullModeRestoresThroughThePackerWithWriting) {
    update({{"added.txt", bytes_of("added")}}, {}, {}, VerifyMode::Full);
    const fs::path restored = root_ / "p7b_vd";
    ASSERT_TRUE(fs::is_directory(restored));
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    const fs::directory_iterator check_folder(restored);
    EXPECT_EQ(read_dataset(check_folder->path()), expected);
    EXPECT_EQ(restored_tree(archive_), expected);
}

// Regression: the full-mode restore went by name into p7b_vd/<16 hex>, following a link at either
// name, and left a copy readable by everyone.
TEST_F(UpdateEngine, FullModeRestoreNeverWritesThroughALinkAndIsClosedToOthers) {
    const fs::path vd = root_ / "p7b_vd";
    const fs::path copy = vd / sha256_hex_string(update_temp_path(archive_).generic_string()).substr(0, 16);
    const fs::path victim = root_ / "victim";
    struct Case {
        const char* label;
        std::function<void()> plant;
        bool refused;
    };
    const Case cases[] = {
        {"a link at p7b_vd", [&] { fs::create_directory_symlink(victim, vd); }, true},
        {"a link at the copy's folder",
         [&] {
             fs::create_directories(vd);
             fs::create_directory_symlink(victim, copy);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(vd);
        fs::remove_all(victim);
        fs::create_directories(victim);
        write_binary_file(victim / "added.txt", bytes_of("the victim's own"));
        c.plant();
        const std::string message =
            testing::failure_of([&] { update({{"added.txt", bytes_of("added")}}, {}, {}, VerifyMode::Full); });
        EXPECT_EQ(read_dataset(victim), (DatasetFiles{{"added.txt", bytes_of("the victim's own")}}));
        if (c.refused) {
            EXPECT_EQ(message, std::string(MSG_UNSAFE_VERIFY_FOLDER) + vd.generic_string());
            EXPECT_TRUE(archive_unchanged());
            continue;
        }
        ASSERT_EQ(message, testing::NO_FAILURE);
        ASSERT_FALSE(fs::is_symlink(copy));
        EXPECT_EQ(read_dataset(copy).at("added.txt"), bytes_of("added"));
        EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_all);
        // Back to the archive as it was, for the next case.
        write_binary_file(archive_, original_bytes_);
    }
}

TEST_F(UpdateEngine, RepacksUnderTheCallersOptionsWhateverTheArchiveWasMadeWith) {
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    const fs::path reference = root_ / "work" / "ref" / "set.vurn";
    const PackResult reference_pack = pack_tree(reference, expected, make_pack_folder_options("auto-mixed"));

    // Packed with "store", edited under "auto-mixed".
    pack_tree(archive_, original_, make_pack_folder_options("store"));
    ASSERT_NE(read_file_bytes(archive_), original_bytes_);
    UpdateResult result = update({{"added.txt", bytes_of("added")}});
    EXPECT_EQ(result.pack_result.semantic_plan_hash, reference_pack.semantic_plan_hash);
    EXPECT_EQ(read_file_bytes(archive_), read_file_bytes(reference));

    // A chunked archive with a JSON manifest comes back in the bundle form.
    testing::ArchiveBuilder builder;
    for (const auto& [path, bytes] : original_) builder.add_file(path, bytes);
    builder.write(archive_);
    result = update({{"added.txt", bytes_of("added")}});
    EXPECT_EQ(read_file_bytes(archive_), read_file_bytes(reference));
    EXPECT_EQ(restored_tree(archive_), expected);
}

// ---- decoding every file

TEST(DecodeArchiveEntries, MatchesTheSingleFileDecoderOnEveryManifestKind) {
    testing::ScratchDir scratch;
    DatasetFiles tree;
    for (int i = 0; i < 300; ++i) tree["many/f" + std::to_string(1000 - i) + ".txt"] = varied_bytes(40 + i, i);
    tree["big/large.bin"] = varied_bytes(200000, 3);
    tree["empty"] = Bytes();
    std::vector<DatasetEntry> rows;
    for (const auto& [path, bytes] : tree) rows.push_back({path, bytes});
    pack_p7b_archive(std::move(rows), scratch / "bundle.vurn", make_pack_folder_options("auto-mixed"), false, nullptr,
                     MonotonicClock::now());

    testing::ArchiveBuilder builder;
    const Bytes base = varied_bytes(5000, 4);
    Bytes target = base;
    target[100] ^= 0x11;
    const std::uint64_t base_chunk = builder.add_chunk("LZ_RANGE", base);
    builder.add_chunked_file("z/base.bin", base, {base_chunk});
    builder.add_chunked_file("a/delta.bin", target, {builder.add_delta_chunk(base_chunk, base, target)});
    builder.add_file("m/split.txt", varied_bytes(9000, 5), "RLE", 4096);
    builder.add_bundle({{"s/one", bytes_of("one")}, {"s/two", bytes_of("two")}});
    builder.write(scratch / "json.vurn");

    for (const auto& [name, dataset] : {std::pair{"bundle.vurn", tree}, std::pair{"json.vurn", builder.dataset()}}) {
        SCOPED_TRACE(name);
        const LoadedArchive archive = read_archive(scratch / name);
        const std::vector<DatasetEntry> entries = decode_archive_entries(archive);
        ASSERT_EQ(entries.size(), dataset.size());
        auto expected = dataset.begin();
        const ArchiveIndex index = build_archive_index(archive);
        for (const DatasetEntry& entry : entries) {
            EXPECT_EQ(entry.path, expected->first);
            EXPECT_EQ(entry.bytes, expected->second);
            EXPECT_EQ(entry.bytes, decode_archive_file(archive, index, *find_file_entry(archive.manifest, entry.path)));
            ++expected;
        }
    }
}

// Each hostile entry fails with the message the single-file decoder gives for it.
TEST(DecodeArchiveEntries, RefusesHostileEntriesAsTheSingleFileDecoderDoes) {
    testing::ArchiveBuilder builder;
    builder.add_bundle({{"b/one.txt", bytes_of("first member")}, {"b/two.txt", bytes_of("second member")}});
    builder.add_file("c/chunked.bin", varied_bytes(6000, 2), "LZ_RANGE", 4096);
    struct Case {
        const char* name;
        std::size_t file;
        std::function<void(JsonObject&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"slice past the stream", 1, [](JsonObject& f) { f["bundle_offset"] = 20; },
         std::string(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE) + "b/two.txt"},
        {"huge slice size", 0, [](JsonObject& f) { f["bundle_size"] = 1e19; },
         std::string(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE) + "b/one.txt"},
        {"unknown stream", 0, [](JsonObject& f) { f["bundle_payload_stream_id"] = 77; },
         std::string(MSG_BUNDLE_STREAM_MISSING) + "b/one.txt"},
        {"fractional stream id", 0, [](JsonObject& f) { f["bundle_payload_stream_id"] = 0.5; },
         "corrupt manifest number: bundle_payload_stream_id"},
        {"negative recorded size", 2, [](JsonObject& f) { f["original_file_size"] = -1; },
         "corrupt manifest number: original_file_size"},
        {"short recorded size", 0, [](JsonObject& f) { f["original_file_size"] = 3; },
         std::string(MSG_FILE_SHA_MISMATCH) + "b/one.txt"},
        {"recorded size cutting its chunks", 2, [](JsonObject& f) { f["original_file_size"] = 5999; },
         std::string(MSG_FILE_CHUNK_SIZES) + "c/chunked.bin"},
        {"wrong digest", 2, [](JsonObject& f) { f["file_sha256"] = sha256_hex_string("other"); },
         std::string(MSG_FILE_SHA_MISMATCH) + "c/chunked.bin"},
        {"unknown chunk", 2, [](JsonObject& f) { f["chunk_ids"] = json_array_from_u64s({0, 99}); },
         std::string(MSG_CHUNK_MISSING_FROM_INDEX) + "99"},
        {"unsafe path", 2, [](JsonObject& f) { f["canonical_path"] = "c/../x"; },
         std::string(MSG_UNSAFE_PATH_COMPONENT) + "c/../x"},
        {"path of the wrong kind", 1, [](JsonObject& f) { f["canonical_path"] = 5; }, std::string(MSG_BAD_VARIANT_ACCESS)},
        {"offset of the wrong kind", 1, [](JsonObject& f) { f["bundle_offset"] = "0"; },
         std::string(MSG_BAD_VARIANT_ACCESS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = builder.manifest();
        c.damage(testing::file_at(doc, c.file));
        const LoadedArchive archive = builder.loaded_with(doc);
        EXPECT_EQ(failure_of([&] { decode_archive_entries(archive); }), c.message);
        const Json& entry = json_as_array(json_at(archive.manifest, "file_table"))[c.file];
        EXPECT_EQ(failure_of([&] { decode_archive_file(archive, build_archive_index(archive), entry); }), c.message);
    }
}

TEST(DecodeArchiveEntries, RunsTheIndexChecksFirst) {
    testing::ArchiveBuilder builder;
    builder.add_file("x.txt", bytes_of("one"), "STORE");
    builder.add_file("x.txt", bytes_of("one"), "STORE");
    const std::string message = failure_of([&] { decode_archive_entries(builder.loaded()); });
    EXPECT_EQ(message, std::string(MSG_DUPLICATE_ARCHIVE_PATH) + "x.txt");
    EXPECT_EQ(exit_code_for_error(message), 3);

    Json doc = builder.manifest();
    json_as_object(doc)["file_table"] = JsonObject{};
    EXPECT_EQ(failure_of([&] { decode_archive_entries(builder.loaded_with(doc)); }), MSG_BAD_VARIANT_ACCESS);
}

}  // namespace
}  // namespace vurn
