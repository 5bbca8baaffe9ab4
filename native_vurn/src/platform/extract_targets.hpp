// The output folder of a restore, resolved once by the shared-folder rules and held, and the
// extraction targets below it. Each folder on the way to a target is looked at once; only a path
// that meets something other than plain folders and files (a link, a file where a folder goes) or
// a file in a shared folder takes the full resolution, through the held folder's handle, with the
// link rule at every link it follows. A target's text is built on the path the kernel gives the
// held handle, so the target checked is the one the writer reaches through that handle; where the
// kernel cannot name a handle, its place below the output folder is found through handles alone.
// Nothing here looks at a path by name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/safe_paths.hpp"

namespace vurn {

inline constexpr std::string_view MSG_UNSAFE_OUTSIDE_OUTPUT_DIR = "unsafe extract target outside output dir";
// A restore's output named a file (or a path through one): the user's to fix, nothing unsafe.
inline constexpr std::string_view MSG_OUTPUT_NOT_A_FOLDER =
    "restore output requires a folder, not a file: ";  // + output

// An output folder held open: its handle (whose `path` is the output as the user spelt it, for
// messages), the canonical path of that handle, and the folders made on the way to it.
struct OutputFolder {
    HeldFolder folder;
    std::filesystem::path canonical;
    std::vector<MadeFolder> made;  // in the order they were made
};

// Resolves `output` as a folder, once: links followed only where the link rule allows, at every
// name of the path, the last included; with MissingFolders::create the missing folders are made
// (and recorded). Fails with the rule's refusal naming the entry (class 3), with
// MSG_OUTPUT_NOT_A_FOLDER + output when a name on the way or at its end is not a folder, or as
// fail_path does; folders it made before failing are removed again.
OutputFolder hold_output_folder(const std::filesystem::path& output, MissingFolders missing);
// A folder the caller already holds (the program's own): a handle of its own on it, `shown`
// naming it in messages, and its canonical path read from the handle.
OutputFolder hold_open_folder(int fd, const std::filesystem::path& shown);
// The path of a held folder that its targets are built on: what the kernel names its handle, or
// where the system cannot tell (no /proc, or a folder removed since it was opened), the path it
// was reached by, made absolute from the current folder and normal by its spelling alone. Either
// way it is only a text: the writers reach every target through the held handle.
std::filesystem::path canonical_path_of(const HeldFolder& folder);
// Removes the folders a resolution made, last made first, each only while it is empty. Never fails.
void remove_made_folders(std::vector<MadeFolder>& made) noexcept;

class ExtractTargets {
public:
    // Targets under a held folder, resolved through its handle under the shared-folder rules.
    explicit ExtractTargets(const OutputFolder& output);

    // The target of a relative "/"-separated path below the folder, which the caller has checked
    // by the archive-path rules first: the containment check (a path that is not plain names, or
    // whose walk leaves the folder: MSG_UNSAFE_OUTSIDE_OUTPUT_DIR) and the shared-folder rules (a
    // link on the way, or another user's file, FIFO or device at the target, in a shared folder:
    // the rule's refusal naming it). Returns the canonical target as text ("/"-separated).
    std::string resolve(std::string_view relative_path);
    const std::filesystem::path& root() const { return root_; }

private:
    // A folder below the root as first seen: missing, a plain folder (shared: one where the
    // shared-folder rules may apply to its entries: a shared folder, a folder below one, or an
    // output folder below one), or anything else on the way (a link, a file).
    enum class Folder { missing, plain, shared, linked };
    Folder folder_state(std::string_view relative_folder);
    int look_at(const std::string& relative, struct stat& info) const;
    std::string resolve_held(std::string_view relative_path);

    std::filesystem::path root_;
    std::string root_text_;  // ends with "/"
    HeldFolder held_;
    std::unordered_map<std::string, Folder> folders_;
    // The folder of the last file resolved: files of one folder mostly come together.
    std::string last_folder_;
    Folder last_state_ = Folder::missing;
    bool have_last_ = false;
};

}  // namespace vurn
