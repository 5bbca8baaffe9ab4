// Writes restored files into an output folder safely: every folder is opened relative to the
// output folder's handle, one name at a time and never through a link. A file in a folder that
// stood before is written under a temporary name beside its final place; a folder the restore
// makes is made under a temporary name, with its files and folders under their own names inside.
// Only `commit`, after the caller has proven the whole archive, renames them into place: the new
// folders first, each with everything in it at once, then the single files. Dropped without a
// commit, it removes every temporary file and every folder it created, so a failed restore leaves
// nothing behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "format/bytes.hpp"
#include "platform/folder_handles.hpp"

namespace vurn {

class RestoreWriter {
public:
    // `root` is the canonical output folder; nothing is created until the first file begins.
    explicit RestoreWriter(std::filesystem::path root);
    ~RestoreWriter();
    RestoreWriter(const RestoreWriter&) = delete;
    RestoreWriter& operator=(const RestoreWriter&) = delete;

    class File;
    // A temporary file beside `target` (a canonical path below the root). Safe from several
    // threads. Fails "cannot write file: " + target, or "unsafe extract target outside output
    // dir" when a folder on the way is no longer a folder but a link.
    File& begin(const std::filesystem::path& target);
    File& begin(const std::string& target);  // the target as "/"-separated text
    // Renames every finished file to its final name, in target order. Refuses, before the first
    // rename, a final name that is now a folder ("cannot write file: " + target).
    void commit();

private:
    void open_root();
    void discard() noexcept;

    std::filesystem::path root_;
    std::string root_text_;
    std::mutex mutex_;
    std::optional<FolderHandles> folders_;
    std::vector<std::filesystem::path> created_roots_;  // folders made on the way to the root
    std::vector<std::unique_ptr<File>> files_;
    bool committed_ = false;
};

// One file being written; used by one thread at a time.
class RestoreWriter::File {
public:
    void write(ByteView bytes);
    // Closes the file; a failed close (a full disk noticed late) fails like a write.
    void finish();
    const std::string& target() const { return target_; }

private:
    friend class RestoreWriter;
    std::string target_;
    std::shared_ptr<const UniqueFd> folder_;
    std::string final_name_;
    std::string temporary_name_;
    UniqueFd fd_;
    int staged_ = FolderHandles::NOT_STAGED;  // the new folder branch it lies in
    bool finished_ = false;
    bool renamed_ = false;
};

// One file written at a path the user named (not inside an output folder): a link there is
// followed and the file replaced at its destination; missing parent folders are created. The
// bytes go to a temporary file beside the destination, renamed into place by `commit`; dropped
// without a commit, the temporary file is removed. A path that holds a device or a FIFO is not
// replaced: `direct()` is then true and the bytes are written straight to it.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::filesystem::path& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void write(ByteView bytes);
    void commit();
    bool direct() const { return direct_; }

private:
    std::filesystem::path path_;  // as the caller named it, for messages
    UniqueFd folder_;
    std::string final_name_;
    std::string temporary_name_;
    UniqueFd fd_;
    bool direct_ = false;
    bool committed_ = false;
};

// Called between the last target check and the first folder or file of a restore; only tests
// set it, to change the output folder in that window.
using RestoreWriteHook = void (*)();
void set_restore_write_hook(RestoreWriteHook hook);
void run_restore_write_hook();

}  // namespace vurn
