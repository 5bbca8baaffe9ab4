// The update engine: what each edit makes of an archive (checked by restoring it), what every
// failure leaves on disk (the archive, "<archive>.update.tmp" and "<archive>.update.bak"), the
// verify modes, and the decoding of every file of an archive of any manifest kind.
#include "commands/update_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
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
#include "update_test_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::bytes_or_absent;
using testing::failure_of;
using testing::varied_bytes;

class UpdateEngine : public testing::UpdateFixture {
protected:
    fs::path temp() const { return update_temp_path(archive_); }
    fs::path backup() const { return update_backup_path(archive_); }

    UpdateResult update(std::vector<DatasetEntry> upserts, std::vector<std::string> deletes = {},
                        std::vector<FileRename> renames = {}, VerifyMode mode = VerifyMode::FullNoWrite,
                        const UpdateStepHook& hook = {}) {
        return apply_archive_update(archive_, std::move(upserts), deletes, renames,
                                    make_pack_folder_options("auto-mixed"), mode, hook);
    }

    // Flips one payload byte of the temporary archive: its container checksums no longer hold.
    void damage_temp() const {
        Bytes image = read_file_bytes(temp());
        image[image.size() - CONTAINER_FOOTER_SIZE - 1] ^= 0x5a;
        write_binary_file(temp(), image);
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
    EXPECT_EQ(result.pack_result.archive_path, temp());
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(archive_.parent_path() / UPDATE_NO_WRITE_TARGET));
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
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "a.txt", 5},
        {"upsert onto a folder", {{"dir/sub", bytes_of("x")}}, {}, {},
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "dir/sub", 5},
        {"rename below a file", {}, {}, {{"a.txt", "empty.bin/a.txt"}},
         std::string(MSG_UPDATE_PATH_FILE_AND_FOLDER) + "empty.bin", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of([&] { update(c.upserts, c.deletes, c.renames); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(exit_code_for_error(message), c.exit_class);
        EXPECT_TRUE(archive_unchanged());
        EXPECT_FALSE(fs::exists(temp()));
        EXPECT_FALSE(fs::exists(backup()));
    }
}

TEST_F(UpdateEngine, RefusesAMissingArchiveButChecksForWorkFirst) {
    const fs::path missing = root_ / "missing.vurn";
    const BundleOptions options = make_pack_folder_options("auto-mixed");
    EXPECT_EQ(failure_of([&] { apply_archive_update(missing, {}, {}, {}, options, VerifyMode::Off); }),
              MSG_UPDATE_REQUIRES_OPERATION);
    const std::string message =
        failure_of([&] { apply_archive_update(missing, {}, {"a.txt"}, {}, options, VerifyMode::Off); });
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
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(UpdateEngine, AStaleTemporaryFileGoesOnlyWithTheNextSuccessfulEdit) {
    write_binary_file(temp(), bytes_of("left by a crashed run"));
    EXPECT_NE(failure_of([&] { update({}, {"nope.txt"}); }), "<no failure>");
    EXPECT_EQ(bytes_or_absent(temp()), bytes_of("left by a crashed run"));

    update({}, {"a.txt"});
    EXPECT_FALSE(fs::exists(temp()));
    DatasetFiles expected = original_;
    expected.erase("a.txt");
    EXPECT_EQ(restored_tree(archive_), expected);
}

// A failure injected just before each disk step; the stale temporary and backup files planted
// first show which of them each step has already dealt with.
TEST_F(UpdateEngine, AFailureAtEachDiskStepLeavesTheDocumentedFiles) {
    enum class State { absent, stale, old_archive, new_archive };
    struct Case {
        UpdateStep step;
        State archive, temp, backup;
    };
    const std::vector<Case> cases = {
        {UpdateStep::remove_stale_temp, State::old_archive, State::stale, State::stale},
        {UpdateStep::pack, State::old_archive, State::absent, State::stale},
        {UpdateStep::verify, State::old_archive, State::new_archive, State::stale},
        {UpdateStep::remove_stale_backup, State::old_archive, State::new_archive, State::stale},
        {UpdateStep::link_archive_to_backup, State::old_archive, State::new_archive, State::absent},
        {UpdateStep::rename_temp_to_archive, State::old_archive, State::new_archive, State::absent},
        {UpdateStep::remove_backup, State::new_archive, State::absent, State::old_archive},
        {UpdateStep::read_back, State::new_archive, State::absent, State::absent},
    };
    const Bytes stale = bytes_of("stale");
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    Bytes new_archive;
    {
        // The same edit without failures, on a copy, gives the bytes of the new archive.
        const fs::path copy = root_ / "work" / "copy" / "set.vurn";
        fs::create_directories(copy.parent_path());
        fs::copy_file(archive_, copy);
        apply_archive_update(copy, {{"added.txt", bytes_of("added")}}, {}, {}, make_pack_folder_options("auto-mixed"),
                             VerifyMode::FullNoWrite);
        new_archive = read_file_bytes(copy);
    }
    const auto state_of = [&](const fs::path& path) {
        const std::optional<Bytes> bytes = bytes_or_absent(path);
        if (!bytes) return State::absent;
        if (*bytes == stale) return State::stale;
        if (*bytes == original_bytes_) return State::old_archive;
        if (*bytes == new_archive) return State::new_archive;
        ADD_FAILURE() << path << " holds unexpected bytes";
        return State::absent;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        write_binary_file(archive_, original_bytes_);
        write_binary_file(temp(), stale);
        write_binary_file(backup(), stale);
        const std::string message = failure_of([&] {
            update({{"added.txt", bytes_of("added")}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                if (at == c.step) fail("injected failure");
            });
        });
        EXPECT_EQ(message, "injected failure");
        EXPECT_EQ(state_of(archive_), c.archive);
        EXPECT_EQ(state_of(temp()), c.temp);
        EXPECT_EQ(state_of(backup()), c.backup);
        if (c.archive == State::old_archive) {
            EXPECT_EQ(restored_tree(archive_), original_);
        } else if (c.archive == State::new_archive) {
            EXPECT_EQ(restored_tree(archive_), expected);
        }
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

// True where the folder's file system gives unnamed temporary files.
bool has_unnamed_files(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Regression (issue 11, items 4 and 5): a kill between the two renames of an edit left no
// archive, and a killed write left its temporary file for ever. The edit is killed (SIGKILL: no
// clean-up of any kind) at every step, its own and those of writing the new archive, on both
// temporary-file roads. The archive path always holds a whole archive, old or new; after the next
// edit nothing but the archive is left in its folder.
TEST_F(UpdateEngine, AKillAtAnyStepLeavesAWholeArchiveAndTheNextEditNoTemporaryFile) {
    struct Case {
        const char* name;
        std::optional<UpdateStep> update_step;
        std::optional<ReplaceStep> replace_step;
        bool new_archive;        // what the archive path holds after the kill
        bool unnamed_leftover;   // whether the unnamed road leaves a file beside the archive
    };
    const std::vector<Case> cases = {
        {"removing a stale temporary", UpdateStep::remove_stale_temp, {}, false, false},
        {"packing", UpdateStep::pack, {}, false, false},
        {"temporary archive created", {}, ReplaceStep::temp_created, false, false},
        {"temporary archive half written", {}, ReplaceStep::half_written, false, false},
        {"temporary archive flushed", {}, ReplaceStep::flushed, false, false},
        {"temporary archive named", {}, ReplaceStep::named, false, false},
        {"temporary archive in place", {}, ReplaceStep::renamed, false, true},
        {"checking", UpdateStep::verify, {}, false, true},
        {"removing a stale backup", UpdateStep::remove_stale_backup, {}, false, true},
        {"linking the backup", UpdateStep::link_archive_to_backup, {}, false, true},
        {"renaming the new archive in", UpdateStep::rename_temp_to_archive, {}, false, true},
        {"removing the backup", UpdateStep::remove_backup, {}, true, true},
        {"reading back", UpdateStep::read_back, {}, true, false},
    };
    const bool unnamed_files = has_unnamed_files(archive_.parent_path());
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    const fs::path folder = archive_.parent_path();
    for (const bool named_only : {false, true}) {
        for (const Case& c : cases) {
            const bool unnamed = unnamed_files && !named_only;
            // A new temporary archive takes its name at once on the unnamed road.
            if (unnamed && c.replace_step == ReplaceStep::named) continue;
            SCOPED_TRACE(std::string(c.name) + (named_only ? ", named temporary files" : ", unnamed temporary files"));
            write_binary_file(archive_, original_bytes_);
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
            const std::vector<std::string> left = testing::folder_names(folder);
            if (unnamed) {
                EXPECT_EQ(left.size() > 1, c.unnamed_leftover) << ::testing::PrintToString(left);
            } else if (c.replace_step) {
                EXPECT_GT(left.size(), 1u) << "a named temporary file was left";
            }

            update({{"added.txt", bytes_of("added")}});
            EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{"set.vurn"});
            EXPECT_EQ(restored_tree(archive_), expected);
        }
    }
}

// Regression (issue 11, item 2): two edits of one archive at once both reported success, yet one
// change was lost. A second edit started while the first is paused at each of its steps waits for
// the first and then edits its result: both changes are kept.
TEST_F(UpdateEngine, ASecondEditStartedAtAnyStepOfTheFirstKeepsBothChanges) {
    const UpdateStep steps[] = {UpdateStep::pack,
                                UpdateStep::verify,
                                UpdateStep::remove_stale_backup,
                                UpdateStep::link_archive_to_backup,
                                UpdateStep::rename_temp_to_archive,
                                UpdateStep::remove_backup,
                                UpdateStep::read_back};
    DatasetFiles expected = original_;
    expected["first.txt"] = bytes_of("first");
    expected["second.txt"] = bytes_of("second");
    const fs::path paused = root_ / "first_paused";
    for (const UpdateStep pause_at : steps) {
        SCOPED_TRACE(static_cast<int>(pause_at));
        write_binary_file(archive_, original_bytes_);
        fs::remove(paused);
        const pid_t first = testing::start_child([&] {
            update({{"first.txt", bytes_of("first")}}, {}, {}, VerifyMode::FullNoWrite, [&](UpdateStep at) {
                if (at != pause_at) return;
                write_binary_file(paused, {});
                // Long enough for the second edit to reach the lock and wait on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            });
        });
        for (int i = 0; i < 6000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(paused));
        const pid_t second = testing::start_child([&] { update({{"second.txt", bytes_of("second")}}); });
        EXPECT_EQ(testing::wait_child(first).exit_code, 0);
        EXPECT_EQ(testing::wait_child(second).exit_code, 0);
        EXPECT_EQ(restored_tree(archive_), expected);
        EXPECT_EQ(testing::folder_names(archive_.parent_path()), std::vector<std::string>{"set.vurn"});
    }
}

TEST_F(UpdateEngine, RealFileSystemFailuresAroundTheSwapKeepTheOriginal) {
    // A folder with content cannot be removed: first where the stale temporary file would be...
    fs::create_directories(temp() / "blocker");
    std::string message = failure_of([&] { update({{"added.txt", bytes_of("added")}}); });
    EXPECT_NE(message.find("remove"), std::string::npos) << message;
    EXPECT_TRUE(archive_unchanged());
    EXPECT_TRUE(fs::is_directory(temp() / "blocker"));
    fs::remove_all(temp());

    // ...then where the stale backup would be, once the new archive is complete.
    fs::create_directories(backup() / "blocker");
    message = failure_of([&] { update({{"added.txt", bytes_of("added")}}); });
    EXPECT_NE(message.find("remove"), std::string::npos) << message;
    EXPECT_TRUE(archive_unchanged());
    EXPECT_TRUE(fs::is_directory(backup() / "blocker"));
    DatasetFiles expected = original_;
    expected["added.txt"] = bytes_of("added");
    EXPECT_EQ(restored_tree(temp()), expected);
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
            EXPECT_TRUE(fs::exists(temp()));
        } else {
            EXPECT_EQ(message, "<no failure>");
            EXPECT_FALSE(archive_unchanged());
        }
        EXPECT_FALSE(fs::exists(archive_.parent_path() / UPDATE_NO_WRITE_TARGET));
    }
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
