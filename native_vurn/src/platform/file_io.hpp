// Whole-file helpers every layer uses to move files in and out of memory (always binary, never
// streamed in pieces), through the one resolver of platform/safe_paths, and the one safe way to
// replace a file (and the lock an edit holds on it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/file_replace.hpp"

namespace vurn {

// Both are followed by the path as the caller gave it.
inline constexpr std::string_view MSG_CANNOT_OPEN_FILE = "cannot open file: ";
inline constexpr std::string_view MSG_CANNOT_WRITE_FILE = "cannot write file: ";
// Fails with "cannot write file: " + path.
[[noreturn]] void fail_write(const std::filesystem::path& path);

// Only regular files are read: a folder, FIFO or device fails with "cannot open file: " + path
// (a FIFO without a writer is refused at once, never waited on). The path is resolved by the
// shared-folder rules, as every path the program reads is; a refusal fails with the rule's
// message (class 3) naming the entry.
Bytes read_file_bytes(const std::filesystem::path& path);
// The same, calling `before_read` with the file's size once it is open and before any of its
// bytes are held, so a caller can refuse a file too large to hold (by throwing) in time.
Bytes read_file_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_read);
// The same for a file already open for reading: judged by fstat of that descriptor (only a regular
// file is read; anything else gives EINVAL), `before_read` called as above. Returns 0 with `out`
// holding the bytes, or an errno value.
int read_open_file(int fd, Bytes& out, const std::function<void(std::uint64_t)>& before_read);
// The same for a file whose bytes are to be stored (an edit's input), named apart so that a
// reader of a command sees where its input is judged.
Bytes read_file_bytes_to_store(const std::filesystem::path& path,
                               const std::function<void(std::uint64_t)>& before_read);
// "-" reads all of standard input as bytes; any other path goes to read_file_bytes_to_store.
Bytes read_input_bytes(const std::filesystem::path& path);
// The same, calling `before_hold` with the number of bytes held in all: once with a file's size
// before any of it is read, and after each read of standard input, whose length nothing announces
// (a read adds at most 1 MiB). A caller refuses an input too large to hold (by throwing) before it
// is read whole. Standard input is held in blocks joined once at the end: what is resident never
// exceeds the input and one block.
Bytes read_input_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_hold);
// Puts a file at a name the program chose: creates missing parent folders; whatever stands at the
// name (a link included, never followed) is replaced by a new file. Any failure to open, write or
// close the file fails with "cannot write file: " + path.
void write_binary_file(const std::filesystem::path& path, ByteView bytes);
void write_file_from_string(const std::filesystem::path& path, std::string_view text);
void write_text_file(const std::filesystem::path& path, std::string_view text);
// Makes the folder `path` names and every missing folder on its way, by handle under the
// shared-folder rules (a link is followed only where they allow), before anything is written in
// it. A refusal fails with the rule's message (class 3) naming the entry; a step that fails, or
// something other than a folder at the path, fails as the library's folder creation does. An
// empty path is the current folder.
void make_output_folder(const std::filesystem::path& path);
// Removes whatever stands at `path` (a folder with everything in it; a link as the link itself)
// so that a study, a baseline or a corpus generator starts its own work folder or file afresh.
// The folders on the way are entered by the shared-folder rules and the tree is removed through
// handles, never following a link (platform/work_folders). Nothing there is no failure. A refusal
// fails with the rule's message (class 3) naming the entry; any other failure with
// "cannot write file: " + path.
void remove_work_path(const std::filesystem::path& path);
// Puts a copy of the regular file `source` (read as read_file_bytes reads) at `destination` as a
// new file of the program's own, made as write_binary_file makes one, after whatever stood there
// is removed as remove_work_path removes it: a link there is never written through. The copy is
// held whole in memory, so it serves small files (samples, corpus files) only.
void copy_file_as_new(const std::filesystem::path& source, const std::filesystem::path& destination);
// False for a missing path; an empty needle matches every existing file.
bool file_contains_text(const std::filesystem::path& path, std::string_view needle);
// Gives the regular file at `path` the permission bits `mode` (07777 of it), through a descriptor
// of the very file the resolution judged; a link at the last name is never followed. The file
// must be one the shared-folder rules let this user write into (else the rule's refusal, class 3);
// anything else fails as the library's permissions does.
void set_file_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace vurn
