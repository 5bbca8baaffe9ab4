// Leftover folders: marked through their handles with an extended attribute naming their own
// identity, proven by reading it back through the handle, removed through the handle.
#include "platform/own_leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/safe_paths.hpp"

namespace vurn {

std::string folder_identity_lines(const EntryIdentity& folder) {
    std::string text = "\nowner " + std::to_string(folder.owner);
    text += "\ndevice " + std::to_string(folder.device);
    text += "\ninode " + std::to_string(folder.inode);
    text += "\nborn " + std::to_string(folder.born_seconds) + "." + std::to_string(folder.born_nanoseconds);
    text.push_back('\n');
    return text;
}

namespace {

// The mark's text for a folder of this identity.
std::string own_mark_text(const EntryIdentity& folder) {
    return "vurn-native own folder" + folder_identity_lines(folder);
}

// A folder only its owner may write to: nobody else can have set an attribute on it.
bool written_by_owner_alone(const struct stat& info) {
    return S_ISDIR(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           judge_entry(info, EntryUse::keep_as_own) == SharedFolderRule::none;
}

// Empties a proven leftover and removes its name while the name still is this folder; its proof
// inside goes last.
void remove_leftover(int parent_fd, const std::string& name, int folder_fd, const LeftoverKind& kind) {
    if (kind.before_removal) kind.before_removal(folder_fd);
    if (empty_folder(folder_fd, kind.proof_name) != 0) return;
    if (!kind.proof_name.empty()) {
        bool only_proof = true;
        if (for_each_name(folder_fd, [&](std::string_view entry) {
                only_proof = entry == kind.proof_name;
                return only_proof;
            }) != 0 ||
            !only_proof)
            return;
        if (::unlinkat(folder_fd, std::string(kind.proof_name).c_str(), 0) != 0 && errno != ENOENT) return;
    }
    // Removes the name only if it is an empty folder, so a folder swapped in meanwhile stays unless
    // it is empty too.
    if (name_refers_to(parent_fd, name, folder_fd)) ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

int mark_own_folder(int folder_fd) {
    EntryIdentity identity;
    if (const int error = identity_of(folder_fd, identity)) return error;
    const std::string text = own_mark_text(identity);
    if (::fsetxattr(folder_fd, std::string(OWN_FOLDER_MARK).c_str(), text.data(), text.size(), 0) != 0) return errno;
    return 0;
}

void unmark_own_folder(int folder_fd) {
    static_cast<void>(::fremovexattr(folder_fd, std::string(OWN_FOLDER_MARK).c_str()));
}

bool is_marked_own_folder(int folder_fd) {
    struct stat info {};
    EntryIdentity identity;
    if (::fstat(folder_fd, &info) != 0 || !written_by_owner_alone(info) || identity_of(folder_fd, identity) != 0)
        return false;
    const std::string expected = own_mark_text(identity);
    std::string text(expected.size() + 1, '\0');
    const ssize_t got = ::fgetxattr(folder_fd, std::string(OWN_FOLDER_MARK).c_str(), text.data(), text.size());
    return got == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
}

// Runs killed before they were done leave their folders; a later run takes away those it proves
// its own, and never one that a living run holds.
void remove_leftover_folders(int parent_fd, const LeftoverKind& kind) {
    // Names first, removals after: a folder changed while it is read may be listed incompletely.
    std::vector<std::string> names;
    static_cast<void>(for_each_name(parent_fd, [&](std::string_view entry) {
        if (kind.shape(entry)) names.emplace_back(entry);
        return true;
    }));
    for (const std::string& name : names) {
        const UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) continue;
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0 || judge_entry(info, EntryUse::keep_as_own) != SharedFolderRule::none)
            continue;
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (folder_is_empty(folder.get())) {
            // Nothing to lose, whoever named it so: the name goes only while it is an empty folder.
            ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        const bool proven = is_marked_own_folder(folder.get()) ||
                            (kind.proven_inside && kind.proven_inside(folder.get(), name));
        if (proven) remove_leftover(parent_fd, name, folder.get(), kind);
    }
}

}  // namespace vurn
