// Held temporaries: made with O_TMPFILE or O_CREAT|O_EXCL|O_NOFOLLOW under a fresh name, locked
// with flock, removed by name only while the name is still theirs, placed by renameat2 with
// RENAME_NOREPLACE (linkat where the file system has no such flag).
#include "platform/held_temporary.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vurn {

// Makes a temporary file in a folder, tracks whether its name still leads to it, and puts a
// finished file at its final name. make_held_temporary records the new file's device and inode in
// `self`; name_is_own compares the name against them, and drop_name unlinks only on a match.
// place_judged works from a FileToPlace instead, looking at the target afresh on each pass and
// using rename_if_free for a named file while the target is free.
bool HeldTemporary::name_is_own() const {
    struct stat now {};
    return ::fstatat(folder, named.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == self.st_dev &&
           now.st_ino == self.st_ino;
}

void HeldTemporary::drop_name() noexcept {
    if (!named.empty() && name_is_own()) ::unlinkat(folder, named.c_str(), 0);
    named.clear();
}

int make_held_temporary(int folder_fd, const TemporaryRecipe& recipe, HeldTemporary& out) {
    out.folder = folder_fd;
    if (recipe.unnamed) {
        const int fd = open_unnamed_file(folder_fd, O_RDWR, recipe.unnamed_mode);
        if (fd < 0) return EOPNOTSUPP;
        out.file = UniqueFd(fd);
    } else {
        for (int attempt = 0; !out.file.valid(); ++attempt) {
            std::string name = recipe.fresh_name();
            const int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    recipe.mark_mode);
            if (fd >= 0) {
                out.file = UniqueFd(fd);
                // Recorded only once O_EXCL has created the entry, so a name that collided with an
                // existing one is never a candidate for drop_name.
                out.named = std::move(name);
            } else if (errno != EEXIST || attempt == recipe.name_attempts) {
                return errno;
            }
        }
    }
    if (::fstat(out.file.get(), &out.self) != 0) return errno;
    // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait.
    if (::flock(out.file.get(), LOCK_EX | LOCK_NB) != 0 && recipe.lock_required) return errno;
    // The creation mode passes through the umask; the mark must be whole.
    if (!out.named.empty() && (out.self.st_mode & 07777) != recipe.mark_mode &&
        ::fchmod(out.file.get(), recipe.mark_mode) != 0)
        return errno;
    return 0;
}

int rename_if_free(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // linkat fails with EEXIST when `to` is taken, which keeps the no-replace rule; until the
    // unlink the file has both names.
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder_fd, from.c_str(), 0);
    return 0;
}

int place_judged(int folder_fd, FileToPlace& file, const std::string& to,
                 const std::function<SharedFolderRule(const struct stat&)>& judge, SharedFolderRule& refused,
                 const BeforePlacing& before) {
    // Someone making and removing entries at the name could keep this looking for ever.
    constexpr int LOOKS = 64;
    // Compares device and inode, since another file may have been put under the same name. With
    // `fd` at -1 there is nothing to compare and the name is accepted.
    const auto still_named = [&] {
        struct stat held {};
        struct stat named {};
        return file.fd < 0 || (::fstat(file.fd, &held) == 0 &&
                               ::fstatat(folder_fd, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                               held.st_dev == named.st_dev && held.st_ino == named.st_ino);
    };
    for (int look = 0; look < LOOKS; ++look) {
        struct stat now {};
        if (::fstatat(folder_fd, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            if (before) {
                if (const int error = before(file, false)) return error;
            }
            int error = 0;
            // Tested after `before` has run, because that call may have given an unnamed file its
            // name.
            if (file.name.empty()) {
                error = link_unnamed_file(file.fd, folder_fd, to);
            } else {
                error = still_named() ? rename_if_free(folder_fd, file.name, to) : ESTALE;
            }
            if (error == 0) file.name.clear();
            // Success leaves here too, as 0; only EEXIST goes round for another look.
            if (error != EEXIST) return error;
            continue;  // made meanwhile: judged like any other entry
        }
        if (S_ISDIR(now.st_mode)) return EISDIR;
        refused = judge(now);
        if (refused != SharedFolderRule::none) return -1;
        if (before) {
            if (const int error = before(file, true)) return error;
        }
        // Linking cannot replace an entry, so a file still unnamed after `before` cannot go on.
        if (file.name.empty()) return EINVAL;
        if (!still_named()) return ESTALE;
        if (::renameat(folder_fd, file.name.c_str(), folder_fd, to.c_str()) != 0) return errno;
        file.name.clear();
        return 0;
    }
    // Reached when all 64 looks found the name free and each placing then met EEXIST.
    return EAGAIN;
}

}  // namespace vurn
