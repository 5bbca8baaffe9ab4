// The held output folder and the cached target resolution below it: one look per folder, one per
// file whose folder already existed; the resolver of the shared-folder rules for the rest.
#include "platform/extract_targets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/process_info.hpp"

namespace vurn {
namespace {

UniqueFd duplicate_or_fail(int fd, const std::filesystem::path& shown) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) fail_write(shown);
    return copy;
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Most folders climbed to find a folder's place below the output folder: deeper than any path
// the kernel takes.
constexpr int MAX_CLIMB = 4096;

// The place of an open folder below the root, found through handles alone where the kernel cannot
// name them: each parent is opened by ".." from the folder below it and searched for the entry
// that is that folder (by device and inode), until the climb meets the root or the top of the
// tree. Returns 0 with `relative` ("" for the root itself), ENOENT when the folder does not lie
// below the root (or was removed), or the errno of a folder that cannot be opened or listed.
int place_below(const HeldFolder& root, int folder_fd, std::string& relative) {
    UniqueFd current(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    struct stat info {};
    if (!current.valid() || ::fstat(current.get(), &info) != 0) return errno;
    std::vector<std::string> names;
    for (int climbed = 0; climbed < MAX_CLIMB; ++climbed) {
        if (same_entry(info, root.info)) {
            relative.clear();
            for (auto name = names.rbegin(); name != names.rend(); ++name) {
                if (!relative.empty()) relative.push_back('/');
                relative.append(*name);
            }
            return 0;
        }
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent.valid() || ::fstat(parent.get(), &above) != 0) return errno;
        if (same_entry(above, info)) return ENOENT;  // the top of the tree
        std::string found;
        const int error = for_each_name(parent.get(), [&](std::string_view name) {
            struct stat entry {};
            if (::fstatat(parent.get(), std::string(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_entry(entry, info))
                found = name;
            return found.empty();
        });
        if (error != 0) return error;
        if (found.empty()) return ENOENT;
        names.push_back(std::move(found));
        current = std::move(parent);
        info = above;
    }
    return ELOOP;
}

// A relative path of plain names only ("" or "." or ".." nowhere, no leading "/"): the only kind
// whose target the cached looks may build from its text.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::filesystem::path canonical_path_of(const HeldFolder& folder) {
    std::string text;
    if (path_of_handle(folder.fd.get(), text) == 0) return text;
    const std::filesystem::path reached = absolute_path(folder.path.empty() ? std::string(".") : folder.path);
    std::string normal = reached.lexically_normal().native();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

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
        held.canonical = canonical_path_of(held.folder);
    } catch (...) {
        remove_made_folders(held.made);
        throw;
    }
    return held;
}

OutputFolder hold_open_folder(int fd, const std::filesystem::path& shown) {
    OutputFolder held;
    held.folder.fd = duplicate_or_fail(fd, shown);
    if (::fstat(held.folder.fd.get(), &held.folder.info) != 0) fail_write(shown);
    held.folder.path = shown.string();
    held.canonical = canonical_path_of(held.folder);
    return held;
}

void remove_made_folders(std::vector<MadeFolder>& made) noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    made.clear();
}

ExtractTargets::ExtractTargets(const OutputFolder& output) : root_(output.canonical), root_text_(root_.native()) {
    if (root_text_.empty() || root_text_.back() != '/') root_text_.push_back('/');
    held_.fd = duplicate_or_fail(output.folder.fd.get(), output.folder.path);
    held_.info = output.folder.info;
    held_.path = output.folder.path;
    held_.trust = output.folder.trust;
}

// lstat of a path below the root ("" is the root), through the held handle.
int ExtractTargets::look_at(const std::string& relative, struct stat& info) const {
    const int rc = ::fstatat(held_.fd.get(), relative.empty() ? "." : relative.c_str(), &info, AT_SYMLINK_NOFOLLOW);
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
                                (relative_folder.empty() && held_.trust.restricted);
            state = judged ? Folder::shared : Folder::plain;
        } else {
            state = error == ENOENT ? Folder::missing : Folder::linked;
        }
    }
    folders_.emplace(std::string(relative_folder), state);
    return state;
}

std::string ExtractTargets::resolve(std::string_view archive_path) {
    // Only plain names can be looked at one folder at a time; the caller's path rules leave no
    // other, and whatever reached here would otherwise climb out.
    if (!plain_relative(archive_path)) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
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
    return resolve_held(archive_path);
}

// The target as the held folder's handle reaches it, one name at a time: a link is followed only
// where the link rule allows (anything else is refused, naming it), and the folder reached is
// named by what the kernel says of its handle, so the containment check sees where the walk went.
std::string ExtractTargets::resolve_held(std::string_view archive_path) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path_at(held_, archive_path, MissingFolders::stop, LastLink::follow, entry, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        // A loop of links or a file where a folder goes: no place inside the folder to write to.
        if (failure.error == ELOOP || failure.error == ENOTDIR) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        fail_write(root_text_ + std::string(archive_path));
    }
    std::string folder_text;
    if (path_of_handle(entry.folder.fd.get(), folder_text) != 0) {
        // The kernel cannot name it: its place below the root, through handles alone.
        std::string relative;
        const int error = place_below(held_, entry.folder.fd.get(), relative);
        if (error == ENOENT) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        if (error != 0) fail_write(root_text_ + std::string(archive_path));
        folder_text = relative.empty() ? root_text_ : root_text_ + relative;
    }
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
