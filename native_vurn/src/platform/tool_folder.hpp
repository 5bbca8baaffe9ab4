// The folder an outside tool works in: made new for one run (mode 0700), held by its handle, and
// the only place the tool is let into. It lies on a path from "/" that no other user can change
// (platform/closed_paths): inside the folder its results belong in when that folder's path is such
// a path, else in this user's own place for tools. What the tool reads is copied in by the
// program, the tool's working folder is entered from the handle in the child and it is given
// names inside the folder alone, and what it made is read and moved (or, from another file system,
// copied) out through handles; so a tool that asks for its current folder and opens files by that
// name, or a script that enters it by name, still reaches only what the program put there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/closed_paths.hpp"
#include "platform/folder_walk.hpp"
#include "platform/private_folder.hpp"
#include "platform/process_runner.hpp"
#include "platform/safe_paths.hpp"

namespace vurn {

// The name a tool folder is known by in its home folder ("<name>_<16 hex>" on disk).
inline constexpr std::string_view TOOL_FOLDER_NAME = "tool_run";

// A name given to a tool folder that names nothing inside it: followed by the name. A name inside
// the folder is a path of one or more names separated by "/", none of them "", "." or "..", each
// opened without following a link; a name in the home folder is one such name alone.
inline constexpr std::string_view MSG_UNSAFE_TOOL_NAME = "unsafe name for a tool folder: ";

// One argument of a tool: a text passed as it is, or a name inside the tool folder, given from
// its top and passed as the tool names it from the folder it works in ("../" for each folder
// down; "./" before a name that could read as an option or a list file, "-" or "@").
class ToolArgument {
public:
    ToolArgument(std::string text) : text_(std::move(text)) {}
    ToolArgument(const char* text) : text_(text) {}
    // The name `name` inside the tool folder, after `before` in the same argument ("-o" for 7z's
    // "-o<folder>"). Checked when the tool runs (MSG_UNSAFE_TOOL_NAME).
    static ToolArgument name(std::string name, std::string before = {});

    // The argument as a tool working `depth` folders below the top of the tool folder is given it.
    std::string text_at_depth(std::size_t depth) const;

private:
    std::string text_;
    std::optional<std::string> name_;
};

// How one tool runs inside the folder.
struct ToolRunOptions {
    std::string log;               // a file in the folder that takes the tool's output; "" discards it
    bool replace_log = false;      // start the log afresh instead of appending to it
    std::string working_folder;    // a folder inside the folder to work in; "" for the folder itself
    std::chrono::milliseconds time_limit{0};  // as CommandOptions::time_limit
};

class ToolFolder {
public:
    // Makes `home` with its parents as make_output_folder does and holds it, then makes the run's
    // own folder (PrivateFolder, scratch) inside it when its path is closed to other users, else in
    // open_own_tool_place's folder. Fails as those do: where no such folder is found, before
    // anything is made for the run.
    explicit ToolFolder(const std::filesystem::path& home);
    // The folder goes with everything still in it.
    ~ToolFolder() = default;
    ToolFolder(const ToolFolder&) = delete;
    ToolFolder& operator=(const ToolFolder&) = delete;

    const std::filesystem::path& home() const { return home_; }

    // Every name given to the methods below is a name inside the folder (a name in the home folder
    // for clear_at_home and take_out); any other fails with MSG_UNSAFE_TOOL_NAME + the name before
    // anything is done.

    // Copies every regular file of the tree at `source` (read by the one folder walk, so under the
    // shared-folder rules) into a new folder `name` here, under the same relative names, with their
    // permission bits and modification times. Links to files are copied as the files they lead to.
    void copy_tree_in(const std::filesystem::path& source, const std::string& name);
    // Copies the regular file at `source` (read as read_file_bytes reads) to a new file `name`
    // here with the permission bits `mode`. False, with nothing made, when nothing stands at
    // `source`: the tool then meets a missing file as it would have at that path.
    bool copy_file_in(const std::filesystem::path& source, const std::string& name, mode_t mode = 0600);
    // A new empty folder `name` here.
    void make_folder(const std::string& name);
    // Removes whatever stands at `name` here (a folder with everything in it).
    void remove(const std::string& name);

    // Runs the tool as run_command does, working in the folder (or a folder inside it), entered
    // through its handle. Every argument that names a file or folder is a ToolArgument::name: the
    // tool is given no other name of the file system (the program, argv[0], is looked for in PATH,
    // or from the folder it works in when it holds a "/").
    CommandResult run(const std::vector<ToolArgument>& argv, const ToolRunOptions& options);
    // Whether the run started, ended within its limit and exited with status 0.
    bool run_ok(const std::vector<ToolArgument>& argv, const ToolRunOptions& options);

    // The size of the regular file `name` here, opened without following a link; nothing when no
    // regular file stands there.
    std::optional<std::uint64_t> file_size(const std::string& name) const;
    // The bytes of that file; nothing when no regular file stands there.
    std::optional<Bytes> read_file(const std::string& name) const;
    // Whether `name` here is a real folder (never a link to one).
    bool has_folder(const std::string& name) const;
    // Walks the folder `name` here as walk_folder does.
    void walk(const std::string& name, const FolderWalk& walk) const;

    // Removes what stands at `name` in the home folder, as it stands (a link as the link, a folder
    // with everything in it, never followed), as remove_work_path removes it: only an entry the
    // shared-folder rules let this user replace, a folder judged as a file at its name would be
    // (another user's is refused, with everything in it kept); else fails with the rule's refusal
    // naming it.
    void clear_at_home(const std::string& name);
    // Moves `name` from here to the same name in the home folder, in place of what stood there
    // (cleared as clear_at_home clears it); nothing happens when nothing stands at `name` here. From
    // another file system a regular file, or a folder's tree of folders and regular files, is copied
    // (with permission bits and times) into a folder of the run's own in the home folder and moved
    // from there.
    // Fails "cannot write file: " + the home path of `name`.
    void take_out(const std::string& name);

private:
    // Copies the result `name` (status `info`) to a folder of this run's own in the home folder.
    void copy_out(const std::string& name, const struct stat& info);

    std::filesystem::path home_;
    HeldFolder held_home_;
    UniqueFd home_fd_;  // readable handle of the home folder
    ToolPlace place_;   // the folder the run's own folder is made in; its handle passes to folder_
    PrivateFolder folder_;
    // Where results of a tool that worked on another file system are copied before they move to
    // their names: made in the home folder when first needed.
    std::optional<PrivateFolder> landing_;
};

}  // namespace vurn
