// The one walk of a folder tree: the folder is resolved once by the kernel's rules for shared
// folders (platform/safe_paths) and walked by handle, every folder opened from its parent's handle
// and every file from its folder's, never by a path built from names and never through a link.
// Packs, cache fingerprints, release checksums and corpus samplers all read their trees through
// it, so none of them reaches the file system by name. What a walk listed is read through the
// descriptor it opened, while it holds it, and nowhere else: a name it hands out names a copy or a
// row, never a file to open again (another user may have put a link at it since).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace vurn {

// A regular file the walk met, open for reading while the walk's `read` runs.
struct WalkedFile {
    const std::string& relative;  // its "/" path below the root
    const std::string& shown;     // its path as the user would name it: the root as given, then names
    int fd;                       // open for reading, non-blocking; the walk closes it
    const struct stat& info;      // fstat of fd
};

// What a walk reads and where it goes.
struct FolderWalk {
    static constexpr std::uint64_t ANY_SIZE = static_cast<std::uint64_t>(-1);
    static constexpr std::size_t ALL_FILES = static_cast<std::size_t>(-1);

    // Reads what the caller needs of a file through `file.fd` into `out`; false passes the file
    // over. Runs on the worker pool, several files at once. When empty, `out` is the whole file
    // (read_walked_file), and a file of more than `largest_file` bytes is passed over unread.
    std::function<bool(const WalkedFile& file, Bytes& out)> read;
    std::uint64_t largest_file = ANY_SIZE;
    // Takes each file `read` kept, on the walking thread and in walk order; false ends the walk.
    std::function<bool(std::string&& relative, const struct stat& info, Bytes&& content)> visit;
    // The walk ends once this many files were kept, and never reads further ahead than that.
    std::size_t most_files = ALL_FILES;
    // Only files whose own name this accepts are opened (every file when empty).
    std::function<bool(std::string_view name)> select_file;
    // Only folders whose own name this accepts are entered (every folder when empty).
    std::function<bool(std::string_view name)> enter_folder;
    // A link to a regular file is read under the link's own path; else links are passed over.
    bool follow_file_links = true;
    // A folder that cannot be opened or listed for want of permission is passed over as if empty
    // (the root too); else it fails the walk.
    bool skip_unreadable_folders = false;
    // Folders below the root are entered; else only the root's own files are read.
    bool recurse = true;
    // Called on the walking thread for each folder entered (the root as ""), with its relative "/"
    // path and status, before any file in it is visited.
    std::function<void(const std::string& relative, const struct stat& info)> enter_listed_folder;
};

// Visits every regular file below `root` (and each link to one, under the link's own path, as
// FolderWalk says), in the order of a depth-first walk that enters each folder where its listing
// names it. A link met on the way is followed only when its owner is trusted: in a sticky folder
// everyone may write to, and in every folder below one, only this user and that folder's owner;
// any other link (to a file, a folder or nothing) fails the walk with the rule's refusal and the
// link's path, as does a refused hop further along a followed link's chain. Links to folders are
// not entered; sockets, FIFOs and devices are passed over without being opened. Files are listed in
// batches, each read on the worker pool once listed, so a walk holds few folder handles whatever
// the tree; a failure is the one a reading walk would have met first. A file that cannot be opened
// fails with "cannot open file: " + its path; a folder that cannot be listed, as the library's
// recursive folder iteration words it.
void walk_folder(const std::filesystem::path& root, const FolderWalk& walk);

// The same walk of the folder `relative` ("" for the folder itself) below a folder the caller
// holds, every name on the way opened without following a link; `shown` stands for the root in
// paths and messages.
void walk_folder_in(int folder_fd, std::string_view relative, const std::string& shown, const FolderWalk& walk);

// The whole regular file the walk opened as `file`, as it was when the walk judged it: at most the
// size its status gave (a file that grew since is cut there, one that shrank yields what it holds
// now). Fails "cannot open file: " + its path when it cannot be read.
void read_walked_file(const WalkedFile& file, Bytes& out);

// Test seam of every walk in this process: runs once the names of each folder are listed and
// before any of them is opened (with the folder's relative "/" path, "" for the root), so a test
// can change what stands at a name in between. An empty function removes it.
void set_folder_walk_test_seam(std::function<void(const std::string& relative_folder)> after_listing);

// Test seam of every walk in this process: runs on the walking thread once a batch of files has been
// read and before any of them is visited, so a test can change what stands at a name the walk has
// read already. An empty function removes it.
void set_folder_walk_read_seam(std::function<void()> after_reading);

}  // namespace vurn
