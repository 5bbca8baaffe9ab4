// The folder walk: listings by getdents64 on held folders, entries opened without following a
// link and judged by what was opened, links judged by the shared-folder rules, and files read in
// batches on the worker pool.
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/file_system_error.hpp"
#include "platform/safe_paths.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A folder of the walk, held open for reading (so it can be listed and its entries opened through
// it) while the walk lists it or any of its files waits to be read.
struct WalkFolder {
    HeldFolder held;  // its `path` is the folder's path as the user would name it; its trust the walk's
};
using FolderRef = std::shared_ptr<const WalkFolder>;

// An entry of a listing: its name and the kind the listing gave (DT_UNKNOWN when it gave none).
struct ListedName {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// A regular file or a link met by the listing, read once its batch is complete.
struct Listed {
    std::string relative;     // "/" path below the root
    std::size_t name_at = 0;  // where the entry's own name begins in `relative`
    bool link = false;
    FolderRef folder;
    const char* name() const { return relative.c_str() + name_at; }
};

// The listing stops to read what it has listed once it holds this many files, or files of this
// many folders: those folders stay open until their files are read, so a walk holds few handles
// besides the folders it is inside of, whatever the tree.
constexpr std::size_t BATCH_FILES = 8192;
constexpr std::size_t BATCH_FOLDERS = 32;
constexpr std::size_t NO_BATCH = static_cast<std::size_t>(-1);

std::function<void(const std::string&)>& walk_seam() {
    static std::function<void(const std::string&)> seam;
    return seam;
}

std::function<void()>& read_seam() {
    static std::function<void()> seam;
    return seam;
}

std::string child_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The standard library's failure of a step of its recursive folder iteration, as it words it.
VurnError walk_error(const char* step, const std::string& path, int error) {
    const std::error_code code(error, std::generic_category());
    return file_system_failure(fs::filesystem_error(step, fs::path(path), code));
}

VurnError walk_error(const char* step, int error) {
    return file_system_failure(fs::filesystem_error(step, std::error_code(error, std::generic_category())));
}

constexpr const char* OPEN_ROOT_STEP = "recursive directory iterator cannot open directory";
constexpr const char* NEXT_ENTRY_STEP = "cannot increment recursive directory iterator";
constexpr const char* STATUS_STEP = "status";

// Every name of an open folder but "." and "..", with the kind the folder gives for each.
int list_names(int folder_fd, std::vector<ListedName>& out) {
    alignas(8) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(folder_fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            out.push_back(ListedName{std::string(name), entry->d_type});
        }
    }
}

unsigned char type_of(mode_t mode) {
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    return DT_UNKNOWN;  // FIFOs, sockets and devices: skipped alike
}

// The folder to walk, resolved once by the shared-folder rules (a link on its way is followed only
// where they allow), then held. Null when it may be passed over as unreadable.
FolderRef open_root(const fs::path& root, bool skip_unreadable) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(root.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        // A path no call can take is refused as every other input of that length is.
        if (failure.error == ENAMETOOLONG) fail(MSG_CANNOT_OPEN_FILE, root.string());
        if (skip_unreadable && failure.error == EACCES) return nullptr;
        throw walk_error(OPEN_ROOT_STEP, root.native(), failure.error);
    }
    if (!entry.exists()) throw walk_error(OPEN_ROOT_STEP, root.native(), ENOENT);
    HeldFolder found;
    if (entry_as_folder(std::move(entry), found) != 0) throw walk_error(OPEN_ROOT_STEP, root.native(), ENOTDIR);
    auto folder = std::make_shared<WalkFolder>();
    if (const int error = readable_folder(found, folder->held.fd)) {
        if (skip_unreadable && error == EACCES) return nullptr;
        throw walk_error(OPEN_ROOT_STEP, root.native(), error);
    }
    folder->held.info = found.info;
    folder->held.path = root.native();
    // Shared folders on the way to the root restrict the links below it as they would a path's.
    folder->held.trust = found.trust;
    return folder;
}

// Opens the entry at an item's name of the walk's folder and hands the file to the walk's `read`;
// false when the entry is passed over (a link that leads nowhere, or to anything but a regular
// file). Whatever stands at the name is opened without following a link and judged by what was
// opened; a link is followed only when the walk trusts its owner, its text read through the
// descriptor judged, every further hop judged by the shared-folder rules, and the file read is the
// one the resolution ended at.
class EntryReader {
public:
    explicit EntryReader(const FolderWalk& walk) : walk_(walk) {}

    bool read(const Listed& item, Bytes& out, struct stat& info) const {
        const WalkFolder& folder = *item.folder;
        // The common case in one open: a file listed as such, outside shared folders. Its name is
        // opened without following a link and what was opened is judged by fstat of the
        // descriptor. In and below a shared folder the entry is looked at first (O_PATH), so
        // another user's FIFO or device put in a file's place is never opened.
        if (!item.link && !folder.held.trust.restricted) {
            UniqueFd file(::openat(folder.held.fd.get(), item.name(),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (file.valid()) return read_file(file.get(), folder, item, out, info);
            if (errno != ELOOP) fail_open(folder, item);
            // Replaced by a link since it was listed: judged like every link.
        }
        PathEntry entry;
        PathFailure failure;
        const int resolved =
            resolve_path_at(folder.held, item.name(), MissingFolders::fail, LastLink::keep, entry, failure);
        if (resolved != 0 || !entry.exists()) {
            if (!item.link) fail_open(folder, item);
            // A link that is gone since it was listed leads nowhere.
            if (resolved == 0 || failure.error == ENOENT) return false;
            throw walk_error(STATUS_STEP, shown(folder, item), failure.error);
        }
        if (S_ISLNK(entry.info.st_mode)) {
            // A walk that takes no links passes over a file a link took the place of.
            if (!walk_.follow_file_links) return false;
            return read_through_link(folder, item, entry, out, info);
        }
        if (S_ISREG(entry.info.st_mode)) return read_entry(entry, folder, item, out, info);
        // Another kind in its place (a FIFO or a device is never opened): a file fails as one
        // that cannot be opened; a link that became a folder or another kind is skipped.
        if (!item.link) fail_open(folder, item);
        return false;
    }

private:
    bool read_through_link(const WalkFolder& folder, const Listed& item, const PathEntry& link, Bytes& out,
                           struct stat& info) const {
        if (const SharedFolderRule rule = judge_entry(folder.held, link.info, EntryUse::read_to_store);
            rule != SharedFolderRule::none)
            fail_shared_folder_rule(rule, shown(folder, item));
        std::string text;
        if (const int error = read_link_text(link.node.get(), text))
            throw walk_error(STATUS_STEP, shown(folder, item), error);
        // An empty link leads nowhere.
        if (text.empty()) return false;
        PathEntry target;
        PathFailure failure;
        if (resolve_path_at(folder.held, text, MissingFolders::fail, LastLink::follow, target, failure) != 0) {
            if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
            // A link that leads nowhere is skipped, as a link to a folder is.
            if (failure.error == ENOENT || failure.error == ENOTDIR) return false;
            throw walk_error(STATUS_STEP, shown(folder, item), failure.error);
        }
        // Links to folders are not entered; FIFOs, sockets and devices are never opened.
        if (!target.exists() || !S_ISREG(target.info.st_mode)) return false;
        return read_entry(target, folder, item, out, info);
    }

    bool read_entry(const PathEntry& entry, const WalkFolder& folder, const Listed& item, Bytes& out,
                    struct stat& info) const {
        UniqueFd file;
        if (reopen_entry(entry, O_RDONLY | O_NONBLOCK, file) != 0) fail_open(folder, item);
        return read_file(file.get(), folder, item, out, info);
    }

    bool read_file(int fd, const WalkFolder& folder, const Listed& item, Bytes& out, struct stat& info) const {
        // A folder opens on Linux and reports a size of its own; only regular files have contents.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) fail_open(folder, item);
        const std::string path = shown(folder, item);
        const WalkedFile file{item.relative, path, fd, info};
        if (walk_.read) return walk_.read(file, out);
        if (static_cast<std::uint64_t>(info.st_size) > walk_.largest_file) return false;
        read_walked_file(file, out);
        return true;
    }

    static std::string shown(const WalkFolder& folder, const Listed& item) {
        return child_path(folder.held.path, item.name());
    }
    [[noreturn]] static void fail_open(const WalkFolder& folder, const Listed& item) {
        fail(MSG_CANNOT_OPEN_FILE, shown(folder, item));
    }

    const FolderWalk& walk_;
};

}  // namespace

void set_folder_walk_test_seam(std::function<void(const std::string& relative_folder)> after_listing) {
    walk_seam() = std::move(after_listing);
}

void set_folder_walk_read_seam(std::function<void()> after_reading) { read_seam() = std::move(after_reading); }

void read_walked_file(const WalkedFile& file, Bytes& out) {
    // Sized by the status the walk judged, so a file that grows meanwhile costs no more than it did.
    Bytes bytes(static_cast<std::size_t>(file.info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(MSG_CANNOT_OPEN_FILE, file.shown);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    out = std::move(bytes);
}

namespace {

// A folder below a held one, opened name by name without following a link: its trust is taken from
// the folders really above it.
FolderRef open_held_root(int folder_fd, std::string_view relative, const std::string& shown) {
    UniqueFd opened;
    if (const int error = open_existing_folder(folder_fd, relative, opened))
        throw walk_error(OPEN_ROOT_STEP, shown, error);
    auto folder = std::make_shared<WalkFolder>();
    if (::fstat(opened.get(), &folder->held.info) != 0) throw walk_error(OPEN_ROOT_STEP, shown, errno);
    folder->held.trust = trust_from_ancestry(opened.get(), folder->held.info);
    folder->held.fd = std::move(opened);
    folder->held.path = shown;
    return folder;
}

void walk_from(FolderRef top, const std::string& shown_root, const FolderWalk& walk);

}  // namespace

void walk_folder(const fs::path& root, const FolderWalk& walk) {
    walk_from(open_root(root, walk.skip_unreadable_folders), root.native(), walk);
}

void walk_folder_in(int folder_fd, std::string_view relative, const std::string& shown, const FolderWalk& walk) {
    walk_from(open_held_root(folder_fd, relative, shown), shown, walk);
}

namespace {

// One walk below its top folder: the folders it is inside of, each with its listing, and the batch
// of files listed and not yet read. Folders are listed depth first, files read a batch at a time.
class FolderWalker {
public:
    FolderWalker(const FolderWalk& how, const std::string& shown)
        : walk(how), shown_root(shown), reader(how), still_wanted(how.most_files) {}

    void run(FolderRef top) {
        if (top && still_wanted > 0) enter(std::move(top), std::string());
        while (!walk_failure && !stopped && !levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.names.size()) {
                levels.pop_back();
                continue;
            }
            ListedName& listed = level.names[level.next++];
            unsigned char type = listed.type;
            if (type == DT_UNKNOWN && !look_up_type(*level.folder, listed, type)) continue;
            // A folder entered leaves `level` to the one it pushed; only a link in its place goes on.
            if (type == DT_DIR && !enter_or_take_as_link(level, listed, type)) continue;
            if (type != DT_REG && type != DT_LNK) continue;
            if (type == DT_LNK && !walk.follow_file_links) continue;
            if (walk.select_file && !walk.select_file(listed.name)) continue;
            add_to_batch(level, listed, type);
        }
        if (!stopped) read_batch();
        if (walk_failure) throw *walk_failure;
    }

private:
    struct Level {
        FolderRef folder;
        std::string relative;
        std::vector<ListedName> names;
        std::size_t next = 0;
        std::size_t batch = NO_BATCH;  // the last batch that holds one of its files
    };

    // Reads the batch on the worker pool, then hands its files to the walk in listing order.
    void read_batch() {
        std::vector<Bytes> contents(batch.size());
        std::vector<struct stat> infos(batch.size());
        std::vector<std::uint8_t> present(batch.size(), 0);
        parallel_for(batch.size(),
                     [&](std::size_t i) { present[i] = reader.read(batch[i], contents[i], infos[i]) ? 1 : 0; });
        if (read_seam() && !batch.empty()) read_seam()();
        for (std::size_t i = 0; i < batch.size() && !stopped; ++i) {
            if (!present[i]) continue;
            --still_wanted;
            if (!walk.visit(std::move(batch[i].relative), infos[i], std::move(contents[i])) || still_wanted == 0)
                stopped = true;
        }
        batch.clear();
        ++batch_number;
        batch_folders = 0;
    }

    // Lists a folder and goes into it; a folder that cannot be listed fails the walk, or is
    // passed over where the walk skips unreadable folders.
    void enter(FolderRef folder, std::string relative) {
        Level level{std::move(folder), std::move(relative), {}, 0, NO_BATCH};
        if (const int error = list_names(level.folder->held.fd.get(), level.names)) {
            if (walk.skip_unreadable_folders && error == EACCES) return;
            walk_failure = levels.empty() ? walk_error(OPEN_ROOT_STEP, shown_root, error)
                                          : walk_error(NEXT_ENTRY_STEP, error);
            return;
        }
        if (walk_seam()) walk_seam()(level.relative);
        if (walk.enter_listed_folder) walk.enter_listed_folder(level.relative, level.folder->held.info);
        levels.push_back(std::move(level));
    }

    // The kind of a name the listing gave none for; false when it is passed over (gone since the
    // listing) or the walk failed.
    bool look_up_type(const WalkFolder& folder, const ListedName& listed, unsigned char& type) {
        struct stat info {};
        if (::fstatat(folder.held.fd.get(), listed.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name gone since the listing is skipped.
            if (errno == ENOENT) return false;
            walk_failure = walk_error(STATUS_STEP, child_path(folder.held.path, listed.name), errno);
            return false;
        }
        type = type_of(info.st_mode);
        return true;
    }

    // A listed folder: entered (when the walk goes into it), or, when a link has taken its place
    // since it was listed, taken as that link (true, with `type` a link's). False when there is
    // nothing more to do with the name, the walk failed included.
    bool enter_or_take_as_link(Level& level, ListedName& listed, unsigned char& type) {
        if (!walk.recurse || (walk.enter_folder && !walk.enter_folder(listed.name))) return false;
        const WalkFolder& folder = *level.folder;
        auto inner = std::make_shared<WalkFolder>();
        inner->held.fd = UniqueFd(::openat(folder.held.fd.get(), listed.name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (inner->held.fd.valid()) {
            if (::fstat(inner->held.fd.get(), &inner->held.info) != 0) {
                walk_failure = walk_error(NEXT_ENTRY_STEP, errno);
                return false;
            }
            inner->held.path = child_path(folder.held.path, listed.name);
            inner->held.trust = trust_inside(folder.held.trust, inner->held.info);
            std::string relative = level.relative.empty() ? listed.name : level.relative + "/" + listed.name;
            enter(std::move(inner), std::move(relative));
            return false;
        }
        // Replaced by a link since it was listed (refused as ENOTDIR or ELOOP): judged like
        // every link.
        const int error = errno;
        if (walk.skip_unreadable_folders && error == EACCES) return false;
        struct stat now {};
        if ((error != ENOTDIR && error != ELOOP) ||
            ::fstatat(folder.held.fd.get(), listed.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(now.st_mode)) {
            walk_failure = walk_error(NEXT_ENTRY_STEP, error);
            return false;
        }
        type = DT_LNK;
        return true;
    }

    // A file or link listed for reading; the batch is read once it is full, holds every file still
    // wanted, or holds files of enough folders.
    void add_to_batch(Level& level, ListedName& listed, unsigned char type) {
        if (level.batch != batch_number) {
            level.batch = batch_number;
            ++batch_folders;
        }
        Listed item;
        item.relative = level.relative.empty() ? std::move(listed.name) : level.relative + "/" + listed.name;
        item.name_at = level.relative.empty() ? 0 : level.relative.size() + 1;
        item.link = type == DT_LNK;
        item.folder = level.folder;
        batch.push_back(std::move(item));
        if (batch.size() >= BATCH_FILES || batch.size() >= still_wanted || batch_folders >= BATCH_FOLDERS)
            read_batch();
    }

    const FolderWalk& walk;
    const std::string& shown_root;
    const EntryReader reader;
    std::vector<Listed> batch;
    std::size_t batch_number = 0;
    std::size_t batch_folders = 0;
    bool stopped = false;
    // Files the walk may still keep: a batch is never longer, so nothing is read past the last.
    std::size_t still_wanted;
    std::vector<Level> levels;
    std::optional<VurnError> walk_failure;
};

void walk_from(FolderRef top, const std::string& shown_root, const FolderWalk& walk) {
    FolderWalker(walk, shown_root).run(std::move(top));
}

}  // namespace

}  // namespace vurn
