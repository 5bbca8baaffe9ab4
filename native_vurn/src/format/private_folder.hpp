// Folders the program makes for itself beside an archive (verification copies, scratch folders):
// made new, readable by this user alone, and used only through the handle held since they were
// made, so a link or another user's entry at their name is never written through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder_handles.hpp"

namespace vurn {

// Something at the name of a folder of the program's own that it may not remove (another user's
// entry), a link that came back after it was removed, or a parent folder that is a link or
// another user's. Nothing has been written when this is raised.
inline constexpr std::string_view MSG_UNSAFE_VERIFY_FOLDER = "unsafe verification folder: ";  // + path

// Opens the folder at `path`, a folder the program keeps for its own (made with mode 0700 when
// missing): its parent is the user's own path, opened as named; the last name must be a real
// folder owned by this user, never reached through a link. Fails MSG_UNSAFE_VERIFY_FOLDER + path.
UniqueFd open_own_folder_at(const std::filesystem::path& path);

class PrivateFolder {
public:
    // Removes whatever stands at `path` (a link or a file as a name, a folder of this user's with
    // everything in it) and makes the folder new there. The first constructor opens the parent
    // folder by its path; the second makes the folder inside a parent already held.
    explicit PrivateFolder(const std::filesystem::path& path);
    PrivateFolder(UniqueFd parent, const std::filesystem::path& path);
    // Unless kept or removed, the folder goes with everything in it.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder's path with its parent made canonical; the folder's own name is not followed.
    std::filesystem::path canonical_path() const;
    int fd() const { return folder_.get(); }
    // The folder stays when this object goes.
    void keep() { kept_ = true; }
    // Empties the folder through its handle and removes its name while it still is this folder.
    void remove();

private:
    void make();

    std::filesystem::path path_;
    std::string name_;
    UniqueFd parent_;
    UniqueFd folder_;
    bool kept_ = false;
};

}  // namespace vurn
