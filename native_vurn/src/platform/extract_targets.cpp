// The held output folder and the cached target resolution below it: one look per folder, one per
// file whose folder already existed; the resolver of the shared-folder rules for the rest.
#include "platform/extract_targets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format/archive_paths.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

UniqueFd duplicate_or_fail(int fd, const std::filesystem::path& shown) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) fail_write(shown);
    return copy;
}

// The canonical path of a held folder: what the kernel names its handle, else the path made
// canonical by name (a system without /proc).
std::filesystem::path canonical_of(int fd, const std::filesystem::path& fallback) {
    std::string text;
    if (path_of_handle(fd, text) == 0) return text;
    return canonical_output_root(fallback);
}

}  // namespace

OutputFolder hold_output_folder(const std::filesystem::path& output, MissingFolders missing) {
    OutputFolder held;
    // Resolved as a folder: the last name is walked like every other, so a link there is judged by
    // the same rule and a missing one is made like the folders above it.
    std::string text = output.empty() ? std::string(".") : output.native();
    if (text.back() != '/') text.push_back('/');
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(text, missing, LastLink::follow, entry, failure, &held.made) != 0) {
        remove_made_folders(held.made);
        if (failure.rule == SharedFolderRule::none && failure.error == ENOTDIR)
            fail(MSG_OUTPUT_NOT_A_FOLDER, output.string());
        fail_path(failure, output);
    }
    held.folder = std::move(entry.folder);
    try {
        held.canonical = canonical_of(held.folder.fd.get(), output);
    } catch (...) {
        remove_made_folders(held.made);
        throw;
    }
    return held;
}

OutputFolder hold_open_folder(int fd, const std::filesystem::path& shown, const std::filesystem::path& fallback) {
    OutputFolder held;
    held.folder.fd = duplicate_or_fail(fd, shown);
    if (::fstat(held.folder.fd.get(), &held.folder.info) != 0) fail_write(shown);
    held.folder.path = shown.string();
    std::string text;
    held.canonical = path_of_handle(held.folder.fd.get(), text) == 0 ? std::filesystem::path(text) : fallback;
    return held;
}

void remove_made_folders(std::vector<MadeFolder>& made) noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    made.clear();
}

ExtractTargets::ExtractTargets(std::filesystem::path canonical_root)
    : root_(std::move(canonical_root)), root_text_(root_.native()) {
    if (root_text_.empty() || root_text_.back() != '/') root_text_.push_back('/');
}

ExtractTargets::ExtractTargets(const OutputFolder& output) : ExtractTargets(output.canonical) {
    HeldFolder held;
    held.fd = duplicate_or_fail(output.folder.fd.get(), output.folder.path);
    held.info = output.folder.info;
    held.path = output.folder.path;
    held.trust = output.folder.trust;
    held_ = std::move(held);
}

// lstat of a path below the root ("" is the root): through the held handle, else by name.
int ExtractTargets::look_at(const std::string& relative, struct stat& info) const {
    const int rc = held_ ? ::fstatat(held_->fd.get(), relative.empty() ? "." : relative.c_str(), &info,
                                     AT_SYMLINK_NOFOLLOW)
                         : ::lstat(relative.empty() ? root_.c_str() : (root_text_ + relative).c_str(), &info);
    return rc == 0 ? 0 : errno;
}

ExtractTargets::Folder ExtractTargets::folder_state(std::string_view relative_folder) {
    if (const auto found = folders_.find(std::string(relative_folder)); found != folders_.end()) return found->second;
    Folder parent = Folder::plain;
    if (!relative_folder.empty()) {
        const std::size_t slash = relative_folder.rfind('/');
        parent = folder_state(slash == std::string_view::npos ? std::string_view() : relative_folder.substr(0, slash));
    }
    Folder state = parent;
    if (parent == Folder::plain || parent == Folder::shared) {
        struct stat info {};
        const int error = look_at(std::string(relative_folder), info);
        if (error == 0 && S_ISDIR(info.st_mode)) {
            // Below a shared folder, and in an output folder that lies below one, every entry is
            // judged by the resolver, which knows whose folders lead there.
            const bool judged = is_shared_folder(info) || parent == Folder::shared ||
                                (relative_folder.empty() && held_ && held_->trust.restricted);
            state = held_ && judged ? Folder::shared : Folder::plain;
        } else {
            state = error == ENOENT ? Folder::missing : Folder::linked;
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
        struct stat info {};
        const int error = look_at(std::string(archive_path), info);
        if (error == ENOENT || (error == 0 && S_ISREG(info.st_mode))) return target;
    }
    if (held_) return resolve_held(archive_path);
    return resolve_extract_target_under(root_, archive_path).generic_string();
}

// The target as the held folder's handle reaches it, one name at a time: a link is followed only
// where the link rule allows (anything else is refused, naming it), and the folder reached is
// named by what the kernel says of its handle, so the containment check sees where the walk went.
std::string ExtractTargets::resolve_held(std::string_view archive_path) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path_at(*held_, archive_path, MissingFolders::stop, LastLink::follow, entry, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        // A loop of links or a file where a folder goes: no place inside the folder to write to.
        if (failure.error == ELOOP || failure.error == ENOTDIR) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        fail_write(root_text_ + std::string(archive_path));
    }
    std::string folder_text;
    if (path_of_handle(entry.folder.fd.get(), folder_text) != 0)
        return resolve_extract_target_under(root_, archive_path).generic_string();
    if (folder_text.back() != '/') folder_text.push_back('/');
    if (!folder_text.starts_with(root_text_)) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
    // Names below a missing folder come from a link's text: they must stay below it ("." stays).
    std::string rest;
    for (std::size_t start = 0; start < entry.rest.size();) {
        std::size_t end = entry.rest.find('/', start);
        if (end == std::string::npos) end = entry.rest.size();
        const std::string_view name = std::string_view(entry.rest).substr(start, end - start);
        if (name == "..") fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        if (!name.empty() && name != ".") rest.append("/").append(name);
        start = end + 1;
    }
    // What stands at the target is replaced by the restored file (a folder there is the writer's
    // to refuse).
    if (entry.exists()) require_entry_use(entry.folder, entry.info, EntryUse::replace, entry.path());
    std::string target = std::move(folder_text);
    target.append(entry.name);
    target.append(rest);
    if (target.size() > 1 && target.back() == '/') target.pop_back();
    return target;
}

}  // namespace vurn
