// Cached target resolution: one lstat per folder, one per file whose folder already existed.
#include "format/extract_targets.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "format/archive_paths.hpp"

namespace vurn {
namespace {

// Turns archive paths into target texts under one root, asking the disk as little as it can.
// resolve takes the state of the path's folder from folder_state, which works down from the root
// and caches each answer for the life of the object, then either joins root and path or hands over
// to the full resolution. lstat is used so that a link shows as itself, not as what it points to.
enum class Entry { missing, folder, file, other };

Entry look_at(const std::string& path) {
    struct stat info {};
    // Only ENOENT counts as missing; another error, such as a refused search permission, gives
    // other and so leads to the full resolution.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Entry::missing : Entry::other;
    if (S_ISDIR(info.st_mode)) return Entry::folder;
    if (S_ISREG(info.st_mode)) return Entry::file;
    return Entry::other;
}

}  // namespace

ExtractTargets::ExtractTargets(std::filesystem::path canonical_root)
    : root_(std::move(canonical_root)), root_text_(root_.native()) {
    // resolve appends the archive path straight to this text, so "/out" becomes "/out/", while a
    // root of "/" keeps its single slash.
    if (!root_text_.empty() && root_text_.back() != '/') root_text_.push_back('/');
}

// Recurses to the parent first: for "a/b" the states of "", "a" and "a/b" are settled and cached
// in that order.
ExtractTargets::Folder ExtractTargets::folder_state(std::string_view relative_folder) {
    if (const auto found = folders_.find(std::string(relative_folder)); found != folders_.end()) return found->second;
    Folder state;
    if (relative_folder.empty()) {
        const Entry root = look_at(root_.native());
        state = root == Entry::folder ? Folder::plain : root == Entry::missing ? Folder::missing : Folder::linked;
    } else {
        const std::size_t slash = relative_folder.rfind('/');
        const Folder parent =
            folder_state(slash == std::string_view::npos ? std::string_view() : relative_folder.substr(0, slash));
        // A parent that is missing or linked decides for everything below it, with no lstat of the
        // child, which would pass through the link.
        if (parent != Folder::plain) {
            state = parent;
        } else {
            const Entry entry = look_at(root_text_ + std::string(relative_folder));
            state = entry == Entry::folder ? Folder::plain : entry == Entry::missing ? Folder::missing : Folder::linked;
        }
    }
    folders_.emplace(std::string(relative_folder), state);
    return state;
}

std::string ExtractTargets::resolve(std::string_view archive_path) {
    validate_archive_path(archive_path);
    const std::size_t slash = archive_path.rfind('/');
    const std::string_view folder_path =
        slash == std::string_view::npos ? std::string_view() : archive_path.substr(0, slash);
    // A file at the root has an empty folder path, equal to the initial last_folder_; without
    // have_last_ the first such file would take the initial missing state unchecked.
    if (!have_last_ || folder_path != last_folder_) {
        last_state_ = folder_state(folder_path);
        last_folder_.assign(folder_path);
        have_last_ = true;
    }
    const Folder folder = last_state_;
    std::string target = root_text_;
    target.append(archive_path);
    // Plain folders and a missing or regular file: the canonical target is the path itself.
    if (folder == Folder::missing) return target;
    if (folder == Folder::plain) {
        const Entry entry = look_at(target);
        if (entry == Entry::missing || entry == Entry::file) return target;
    }
    return resolve_extract_target_under(root_, archive_path).generic_string();
}

}  // namespace vurn
