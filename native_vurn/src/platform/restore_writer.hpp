// Writes restored files into an output folder safely: every folder is opened relative to the
// output folder's handle, one name at a time and never through a link. A restore makes one staging
// folder in the output folder (".vurn-<16 hex>.tmp"): every new folder is made inside it, with its
// files and folders under their own names; a file in a folder that stood before is written under a
// temporary name beside its place (a rename within one folder costs least). Only `commit`, after
// the caller has proven the whole archive, renames them into place: the new folders first, each
// with everything in it at once, then the single files. Dropped without a commit, it removes the
// staging folder and every temporary, so a failed restore leaves nothing behind.
//
// A killed restore cannot clean up after itself, so its staging folder proves whose it is. It is
// made with mode 0700 and locked for as long as the restore lives; before anything else goes in,
// its marker file appears whole, naming the folder's own identity (device, inode, birth) and
// owner as read through its handle (written unnamed and linked, or where the file system has no
// unnamed files, written under a name of its own and renamed once whole); and a journal names
// every temporary made outside it before that is made. The next restore into the same folder
// removes every unlocked staging folder of ours that is empty (killed before its marker), holds
// nothing but an unfinished marker that is the start of the text it was to hold, or whose marker
// names that very folder, with the temporaries its journal names, and nothing else: a copy of a
// staging folder (from an archive, a copy command, another user) is another folder, and a user's
// entry named like a temporary stays. A staging folder's marker goes last, once all else in it is
// gone, so a folder that could not be emptied is still proven to the next restore.
//
// The output folder is resolved once, by handle, under the kernel's three rules for shared folders
// (see extract_targets.hpp), and the writer works from the handle it holds: nothing is opened by
// the output folder's name again.
//
// Descriptors stay bounded whatever the tree: folders are reopened through their parents when the
// handle cache let them go, and a file is open only inside `write` and `finish`, at most
// OPEN_FILES_MAX at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/extract_targets.hpp"
#include "platform/folder_handles.hpp"
#include "platform/held_temporary.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {

// The marker of a restore's staging folder and the text it holds before the folder's tag.
inline constexpr std::string_view RESTORE_STAGING_MARKER = "vurn-restore-staging";
inline constexpr std::string_view RESTORE_STAGING_MAGIC = "vurn-native restore staging folder ";
// The marker while it is written, where the file system has no unnamed files.
inline constexpr std::string_view RESTORE_STAGING_UNFINISHED_MARKER = "vurn-restore-staging.new";
// The staging folder's list of the temporaries made outside it.
inline constexpr std::string_view RESTORE_STAGING_JOURNAL = "vurn-restore-journal";

class RestoreWriter {
public:
    // Files open at once: what the workers write, far below the usual descriptor limits.
    static constexpr std::size_t OPEN_FILES_MAX = 32;
    // Folder handles kept between files.
    static constexpr std::size_t FOLDER_CACHE = 32;

    // Writes into the held output folder (its canonical path names it, for the targets); the
    // folders made on the way to it go again when nothing is committed.
    explicit RestoreWriter(OutputFolder output);
    // The same for the folder `root` (canonical), resolved and made now by hold_output_folder.
    explicit RestoreWriter(const std::filesystem::path& root);
    ~RestoreWriter();
    RestoreWriter(const RestoreWriter&) = delete;
    RestoreWriter& operator=(const RestoreWriter&) = delete;

    class File;
    // A file to be written at `target` (a canonical path below the root); its folder is opened,
    // and the file made, by its first write. Safe from several threads. Fails "cannot write file: "
    // + target; the writes fail so too, or "unsafe extract target outside output dir" when a
    // folder on the way is no longer a folder but a link.
    File& begin(const std::filesystem::path& target);
    File& begin(const std::string& target);  // the target as "/"-separated text
    // Renames every finished file to its final name, in target order. Refuses, before the first
    // rename, a final name that is now a folder ("cannot write file: " + target). What stands at a
    // final name is judged again by the shared-folder rules, before the first rename and at each
    // rename (another user's file, link, FIFO or device there: the rule's refusal, naming it as
    // the output folder was spelt); a refused commit removes its temporaries and staging folder.
    void commit();

private:
    class Slot;
    void open_root(const std::string& target);
    void discard() noexcept;
    // A path below the root as the caller spelt the output folder, for a refusal's message.
    std::string shown_target(const std::string& relative) const;
    // Writes down a temporary about to be made beside its place ('f' a file, 'd' a folder).
    // Returns 0 or an errno value.
    int journal(char kind, std::string_view folder, std::string_view name);

    std::filesystem::path root_;
    std::string root_text_;
    std::string shown_root_;  // the output folder as the caller spelt it
    UniqueFd held_root_;  // readable; handed to the folder handles by the first file
    std::mutex mutex_;
    std::optional<FolderHandles> folders_;
    std::shared_ptr<const UniqueFd> staging_;
    std::string staging_name_;
    UniqueFd journal_;
    std::mutex journal_mutex_;
    std::vector<MadeFolder> made_;  // folders made on the way to the root
    std::vector<std::unique_ptr<File>> files_;
    std::mutex slots_mutex_;
    std::condition_variable slots_free_;
    std::size_t slots_used_ = 0;
    bool committed_ = false;
};

// One file being written; used by one thread at a time.
class RestoreWriter::File {
public:
    void write(ByteView bytes);
    // Marks the file complete (creating it when nothing was written).
    void finish();
    const std::string& target() const { return target_; }

private:
    friend class RestoreWriter;
    enum class Place { branch, beside };
    // The folder the file lies in until the commit, opened for one write.
    std::shared_ptr<const UniqueFd> home();
    void write_open(ByteView bytes);

    RestoreWriter* writer_ = nullptr;
    std::string target_;
    std::string folder_;  // relative to the root
    std::string final_name_;
    std::string temporary_name_;
    Place place_ = Place::beside;
    bool created_ = false;
    bool finished_ = false;
    bool renamed_ = false;
};

// One file written at a path the user named (not inside an output folder). The path is resolved
// once by the shared-folder rules (safe_paths): a link at it, or on the way, is followed only
// where the link rule allows, and the file is replaced at the link's destination; missing parent
// folders are made (and removed again when nothing is committed). What stands at the name is
// judged by the descriptor the resolution opened: another user's file, FIFO or device in a shared
// folder is refused; this user's FIFO or device is written straight through (`direct()`), a FIFO
// without a reader waited on for a bounded time; anything else but a regular file cannot be
// written. A path that leads to one of the process's own descriptors (/dev/stdout, /dev/fd/N) is
// written through that descriptor, whatever it holds, where the user's redirection puts it. The bytes go to a new file in the destination's folder, locked from its creation:
// unnamed (O_TMPFILE), which vanishes with the process whatever ends it, or where the file system
// has none, a fresh name with the mode TEMPORARY_MARK_MODE. `commit` flushes the file and closes
// the written descriptor (both checked) before it names anything; then it links the file at the
// destination when that name is free, and otherwise gives it a name drawn from its own identity
// (a named one takes that name before it loses its mark) and renames that into place. The next
// extract-file into that folder removes a file left by a kill only when it carries one of the two
// marks, is this user's and nobody holds its lock.
class ReplacingFile {
public:
    // `target` is what stands at the path `shown`, resolved once (MissingFolders::create,
    // LastLink::follow); `made` the folders that resolution made on the way.
    ReplacingFile(PathEntry target, const std::filesystem::path& shown, std::vector<MadeFolder> made);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void write(ByteView bytes);
    void commit();
    bool direct() const { return direct_; }
    // Whether the path led to one of the process's own descriptors holding what standard output
    // holds: the file then takes the place of the command's report there.
    bool writes_standard_output() const { return standard_output_; }

private:
    void open(PathEntry target);
    void drop() noexcept;

    std::filesystem::path path_;  // as the caller named it, for messages
    PathEntry target_;
    std::vector<MadeFolder> made_;
    HeldTemporary temp_;  // the new file, and its name in the folder until it is in place
    UniqueFd fd_;         // a FIFO or device written through
    bool direct_ = false;
    bool standard_output_ = false;
    bool committed_ = false;
};

// Judges what a resolved --extract-file output holds before anything is written to it: a folder
// passes, and so does a missing name, a regular file or a FIFO or device that the shared-folder
// rules let this user write; anything else fails with the rule's refusal or "cannot write file: ".
void judge_file_output(const PathEntry& target, const std::filesystem::path& shown);

// Called between the last target check and the first folder or file of a restore; only tests
// set it, to change the output folder in that window.
using RestoreWriteHook = void (*)();
void set_restore_write_hook(RestoreWriteHook hook);
void run_restore_write_hook();

// Points of a restore's writing where only tests act (to stop the process there and see what a
// kill leaves behind).
enum class RestoreStep { file_written, commit_begins, entry_placed };
using RestoreStepHook = void (*)(RestoreStep);
void set_restore_step_hook(RestoreStepHook hook);

}  // namespace vurn
