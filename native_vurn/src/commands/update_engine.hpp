// The update engine behind the four edit commands. It never changes an archive in place: every
// file is decoded into memory, the deletes, renames and upserts are applied, the set is repacked
// into a temporary file created new beside the archive and held open and locked until it is in
// place, checked, and swapped in by one rename, so the archive path always holds a whole archive.
// No name is ever opened to write, so a link planted beside the archive is never written through,
// and a pack running meanwhile never takes the temporary file for a leftover. An edit holds an
// exclusive lock on the archive throughout, so a second edit (or a pack) of the same archive waits
// and then works on the first one's result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "platform/user_path.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {

inline constexpr std::string_view MSG_UPDATE_REQUIRES_OPERATION = "archive update requires at least one operation";
inline constexpr std::string_view MSG_UPDATE_ARCHIVE_MISSING = "update-file archive does not exist";
inline constexpr std::string_view MSG_DELETE_PATH_NOT_FOUND = "delete-file path not found in archive: ";  // + path
inline constexpr std::string_view MSG_RENAME_IDENTICAL = "rename-file source and destination are identical: ";  // + from
inline constexpr std::string_view MSG_RENAME_SOURCE_NOT_FOUND = "rename-file source path not found in archive: ";  // + from
inline constexpr std::string_view MSG_RENAME_DESTINATION_EXISTS =
    "rename-file destination already exists in archive: ";  // + to
inline constexpr std::string_view MSG_UPDATE_REMOVES_ALL = "archive update would remove all files";
inline constexpr std::string_view MSG_UPDATE_NO_WRITE_VERIFY_FAILED = "update-file full-no-write verification failed";
// The packer's own writing restore (verify mode full) came back with another dataset digest.
inline constexpr std::string_view MSG_UPDATE_FULL_VERIFY_FAILED = "update-file full verification failed";
// An edit that would leave one path both a file and the folder of another file: no file system
// can hold such a tree, so the archive could never be restored. Followed by that path. The edit
// asked for it, so "requires" makes it the user's to fix (exit class 1).
inline constexpr std::string_view MSG_UPDATE_PATH_FILE_AND_FOLDER =
    "archive update requires each path to be a file or a folder, not both: ";

// Names the folder of the full check's writing restore (the packer's verification folder of
// "<archive>.update.tmp"); no file of that name is written.
// What a repack holds for each file beyond its bytes: its row, its manifest entry, its plan and
// encoding records (a repack of 300,000 three-byte files peaked near 500 MiB, of 1.2 M near
// 1,970 MiB: some 1.7 KB a file, far more than the list's text). An edit asks the run's budget for
// this much per file before it changes anything, or ends with "not enough memory: repacking <N>
// files requires more than <budget> of the <available> available"; the allocator then counts
// what the repack really holds under the same name.
inline constexpr std::uint64_t REPACK_FILE_BYTES = 2048;
inline constexpr std::string_view REPACKING = "repacking ";
inline constexpr std::string_view REPACKING_FILES = " files";
inline constexpr std::string_view DECODING_THE_ARCHIVE_TO_EDIT = "decoding the archive to edit it";
std::string not_enough_memory_for_repack(std::uint64_t file_count, std::uint64_t available_bytes);

inline constexpr std::string_view UPDATE_TEMP_SUFFIX = ".update.tmp";
inline constexpr std::string_view UPDATE_BACKUP_SUFFIX = ARCHIVE_BACKUP_SUFFIX;
// Anchors the path checks of the no-write check inside the archive's folder; never created.
inline constexpr std::string_view UPDATE_NO_WRITE_TARGET = "update_file_verify_no_write";

struct FileRename {
    std::string from;
    std::string to;
};

struct UpdateResult {
    PackResult pack_result;            // as the packer returned it (its archive_path is the temporary file;
                                       // with verify mode full, decoded_ok and decode_ms are the check's)
    std::string container_bytes_hash;  // SHA-256 of the archive file read back after the swap
    std::uint64_t archive_bytes = 0;   // its size, as read back
    std::uint64_t existing_count = 0;  // upserts that replaced a file
    std::uint64_t deleted_count = 0;
    std::uint64_t renamed_count = 0;
    std::uint64_t input_bytes = 0;  // bytes of all upserts
};

// The steps that touch the disk, in the order the engine takes them.
enum class UpdateStep {
    remove_stale_temp,  // leftovers of killed edits and packs of this archive
    pack,
    verify,
    rename_temp_to_archive,
    read_back,
};

// Called just before each step. Throwing from it fails the update exactly as if that step's
// operation had failed without doing anything; tests use it to prove what each failure leaves.
using UpdateStepHook = std::function<void(UpdateStep)>;

// "<archive>.update.tmp" (which anchors the full check's restore folder) and "<archive>.update.bak"
// (the backup name of older builds, which readers still point to): the archive's text with the suffix.
std::filesystem::path update_temp_path(const std::filesystem::path& archive);
std::filesystem::path update_backup_path(const std::filesystem::path& archive);

// The whole edit: deletes, then renames, then upserts, each list in its order; repacked with
// `options`, checked by `mode`, then swapped in. Throws on every failure; what each failure
// leaves on disk is fixed: the archive itself is never touched before the swap, its path always
// holds a whole archive, and a failure leaves no temporary file (a kill may leave one that carries
// the temporary mark, which the next edit removes). When the archive is a symbolic link, the file
// it names is edited, its temporary file lies beside that file, and the link stays.
// The file is locked (ExclusiveFileLock) from before it is read until the new archive has been
// read back; the new archive is held (PendingFile) from its creation.
UpdateResult apply_archive_update(const UserPath& archive, std::vector<DatasetEntry> upserts,
                                  const std::vector<std::string>& deletes, const std::vector<FileRename>& renames,
                                  const BundleOptions& options, VerifyMode mode, const UpdateStepHook& hook = {});

UpdateResult apply_archive_upserts(const UserPath& archive, std::vector<DatasetEntry> upserts,
                                   const BundleOptions& options, VerifyMode mode, const UpdateStepHook& hook = {});

// Every file of a read archive, decoded and verified (path rules, slices, file digests), sorted
// ascending by path. Each payload stream is decoded once, however many files it holds.
std::vector<DatasetEntry> decode_archive_entries(const LoadedArchive& archive);

// The new archive renamed over the archive the lock holds in one step, with the old archive's
// permission bits and owner; the folder is flushed. The rename replaces the old archive whole, so
// it needs no second name. When it fails, the archive still holds the old content; a failure after
// it (the folder's flush) ends with MSG_NEW_ARCHIVE_IN_PLACE, as does one of reading the new
// archive back (MSG_NEW_ARCHIVE_NOT_READ_BACK) or of writing the edit's report
// (MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN).
void commit_archive_replace(const ExclusiveFileLock& archive_lock, PendingFile& temp,
                            const UpdateStepHook& hook = {});

}  // namespace vurn
