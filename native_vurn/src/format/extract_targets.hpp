// Extraction targets of a whole restore, resolved under an output folder that was made canonical
// once. Each folder on the way is looked at once; only a path that meets something other than
// plain folders and files (a link, a file where a folder goes) takes the full resolution of the
// path rules, so the result is always the one `resolve_extract_target_under` gives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vurn {

class ExtractTargets {
public:
    explicit ExtractTargets(std::filesystem::path canonical_root);

    // Applies the archive-path rules, then the containment check (failures as the path rules
    // give them) and returns the canonical target as text ("/"-separated).
    std::string resolve(std::string_view archive_path);
    const std::filesystem::path& root() const { return root_; }

private:
    enum class Folder { missing, plain, linked };
    Folder folder_state(std::string_view relative_folder);

    std::filesystem::path root_;
    std::string root_text_;
    std::unordered_map<std::string, Folder> folders_;
    // The folder of the last file resolved: files of one folder mostly come together.
    std::string last_folder_;
    Folder last_state_ = Folder::missing;
    bool have_last_ = false;
};

}  // namespace vurn
