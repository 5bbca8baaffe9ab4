// Folders the program makes for one run of its own beside an archive (a check's scratch folder, the
// restored copy of a full check): each run works in a folder no other run uses, made new, readable
// by this user alone, locked while the run holds it and used only through the handle held since it
// was made, so two runs on one archive never touch each other's folder and a link or another user's
// entry is never written through. The folder that holds it is reached by the shared-folder rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder_handles.hpp"

namespace vurn {

// Something at the name of a folder of the program's own that it may not use or replace (another
// user's entry, a link where a folder of this user's must stand), or a name that keeps being taken.
// Nothing has been written into it when this is raised.
inline constexpr std::string_view MSG_UNSAFE_VERIFY_FOLDER = "unsafe verification folder: ";  // + path

// A run's folder is named "<name>_<16 hex>": the name the folder is known by, RUN_FOLDER_MARK and
// RUN_FOLDER_DIGITS fresh random hex digits.
inline constexpr std::string_view RUN_FOLDER_MARK = "_";
inline constexpr std::size_t RUN_FOLDER_DIGITS = 16;

// "<name>_<16 fresh lower-case hex digits>".
std::string run_folder_name(std::string_view name);
// Whether `entry` is a run's folder name made from `name`.
bool is_run_folder_name(std::string_view entry, std::string_view name);

// The folder in which the program makes what it keeps beside `path` (a check's scratch folder, a
// spool file): the one the path names as holding it ("" for a bare name: the current folder). A
// name of one of the process's own descriptors (/dev/stdin, /dev/fd/N) lies in no folder of the
// user's, so what would go beside it goes to the current folder, as for a bare name.
std::filesystem::path folder_beside(const std::filesystem::path& path);

// Removes the run's folders of `known_name` that runs left in the open folder when they were killed
// (remove_leftover_folders: this user's, locked by nobody, and empty or carrying the mark their run
// put on them when it made them), as a PrivateFolder does before it makes its own; nothing else.
void remove_abandoned_run_folders(int parent_fd, std::string_view known_name);

// Opens the folder at `path`, a folder the program keeps for its own (made with mode 0700 when
// missing). Its parent is reached by the shared-folder rules (a refused link fails as fail_path
// does, class 3); the last name must be a real folder owned by this user, never reached through a
// link. Fails MSG_UNSAFE_VERIFY_FOLDER + path.
UniqueFd open_own_folder_at(const std::filesystem::path& path);

class PrivateFolder {
public:
    enum class Use {
        scratch,  // the run's alone: removed when the run is done with it
        copy,     // kept: put at the name it is known by once complete (publish)
    };

    // A folder of this run's own beside `path` (the name it is known by): made new, mode 0700, at
    // run_folder_name(path's name), marked as the program's own (mark_own_folder) and locked until
    // this object goes. Folders of that pattern that runs left when they were killed (proven as
    // remove_abandoned_run_folders says) are removed first; nothing else is touched. For a copy, another user's entry at `path` itself is refused at once. The
    // first constructor reaches the parent folder by the shared-folder rules; the second takes a
    // parent already held.
    PrivateFolder(const std::filesystem::path& path, Use use);
    PrivateFolder(UniqueFd parent, const std::filesystem::path& path, Use use);
    // Unless published, the folder goes with everything in it.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Where the folder lies: the run's own name, or the name it is known by once published.
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return folder_.get(); }
    // Empties the folder through its handle and removes its name while it still is this folder.
    void remove();
    // Puts the complete folder, its mark taken away, at the name it is known by in one step (an exchange of names where
    // the file system has one), in place of what an earlier run left there: a folder, link or file
    // of this user's, removed afterwards as a name, never followed. Another user's entry there
    // fails MSG_UNSAFE_VERIFY_FOLDER + that path, and this folder goes.
    void publish();

private:
    void make();

    std::filesystem::path known_as_;
    std::filesystem::path path_;
    std::string known_name_;
    std::string name_;
    UniqueFd parent_;
    UniqueFd folder_;
    bool published_ = false;
};

// Test seam: publish as on a file system that cannot exchange two names in one step.
void set_name_exchange_available(bool available);

}  // namespace vurn
