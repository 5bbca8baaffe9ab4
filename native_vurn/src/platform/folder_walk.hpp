// The one walk of a folder tree: the folder is resolved once by the kernel's rules for shared
// folders (platform/safe_paths) and walked by handle, every folder opened from its parent's handle
// and every file from its folder's, never by a path built from names and never through a link.
// Packs, cache fingerprints, release checksums and corpus samplers all read their trees through
// it, so none of them reaches the file system by name.
#pragma once

#include <sys/stat.h>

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
    // Reads what the caller needs of a file through `file.fd` into `out`; false passes the file
    // over. Runs on the worker pool, several files at once.
    std::function<bool(const WalkedFile& file, Bytes& out)> read;
    // Takes each file `read` kept, on the walking thread and in walk order; false ends the walk.
    std::function<bool(std::string&& relative, const struct stat& info, Bytes&& content)> visit;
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

// Test seam of every walk in this process: runs once the names of each folder are listed and
// before any of them is opened (with the folder's relative "/" path, "" for the root), so a test
// can change what stands at a name in between. An empty function removes it.
void set_folder_walk_test_seam(std::function<void(const std::string& relative_folder)> after_listing);

}  // namespace vurn
