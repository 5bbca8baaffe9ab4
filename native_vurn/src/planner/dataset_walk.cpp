// Dataset walks and pack schedules. A walk reads the folder by handle under the kernel's rules for
// shared folders, so nobody else can steer it to a file they may not read. Each file is read once
// (files are read in parallel) and its buffer moved from the read to the map or list and through
// every reordering, so a walk never holds a file's bytes twice.
#include "planner/dataset_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "platform/file_system_error.hpp"
#include "format/sha256.hpp"
#include "format/memory_refusal.hpp"
#include "platform/memory_budget.hpp"
#include "platform/process_info.hpp"
#include "platform/safe_paths.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A pack holds the folder's bytes and their encoding at once, up to twice the input. A walk that
// would read more than the run's memory budget (half of what the process can have) stops with a
// message instead of meeting the kernel's out-of-memory killer halfway through the pack. What the
// walk drew goes back when it ends: the read-back check of the pack draws on its own.
class ReadBudget {
public:
    ReadBudget() = default;
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;
    ~ReadBudget() { MemoryBudget::run().give_back(used_.load()); }

    void take(std::uint64_t size) {
        MemoryBudget& budget = MemoryBudget::run();
        if (!budget.try_draw(size)) fail(not_enough_memory_message(budget.available()));
        used_.fetch_add(size);
    }

private:
    std::atomic<std::uint64_t> used_{0};
};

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
    std::string relative;  // "/" path below the root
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

// The folder to pack, resolved once by the shared-folder rules (a link on its way is followed only
// where they allow), then held.
FolderRef open_root(const fs::path& root) {
    PathEntry entry;
    PathFailure failure;
    if (resolve_path(root.native(), MissingFolders::fail, LastLink::follow, entry, failure) != 0) {
        if (failure.rule != SharedFolderRule::none) fail_shared_folder_rule(failure.rule, failure.at);
        // A path no call can take is refused as every other input of that length is.
        if (failure.error == ENAMETOOLONG) fail(MSG_CANNOT_OPEN_FILE, root.string());
        throw walk_error(OPEN_ROOT_STEP, root.native(), failure.error);
    }
    if (!entry.exists()) throw walk_error(OPEN_ROOT_STEP, root.native(), ENOENT);
    HeldFolder found;
    if (entry_as_folder(std::move(entry), found) != 0) throw walk_error(OPEN_ROOT_STEP, root.native(), ENOTDIR);
    auto folder = std::make_shared<WalkFolder>();
    if (const int error = readable_folder(found, folder->held.fd))
        throw walk_error(OPEN_ROOT_STEP, root.native(), error);
    folder->held.info = found.info;
    folder->held.path = root.native();
    // Shared folders on the way to the root restrict the links below it as they would a path's.
    folder->held.trust = found.trust;
    return folder;
}

// Reads the entry at `name` of the walk's folder: the file's bytes, or false when the entry is
// skipped (a link that leads nowhere, or to anything but a regular file). Whatever stands at the
// name is opened without following a link and judged by what was opened; a link is followed only
// when the walk trusts its owner, its text read through the descriptor judged, every further hop
// judged by the shared-folder rules, and the file read is the one the resolution ended at.
class EntryReader {
public:
    explicit EntryReader(ReadBudget& budget) : budget_(budget) {}

    bool read(const Listed& item, Bytes& out) const {
        const WalkFolder& folder = *item.folder;
        // The common case in one open: a file listed as such, outside shared folders. Its name is
        // opened without following a link and what was opened is judged by fstat of the
        // descriptor. In and below a shared folder the entry is looked at first (O_PATH), so
        // another user's FIFO or device put in a file's place is never opened.
        if (!item.link && !folder.held.trust.restricted) {
            UniqueFd file(::openat(folder.held.fd.get(), item.name(),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (file.valid()) return read_file(file.get(), folder, item, out);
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
        if (S_ISLNK(entry.info.st_mode)) return read_through_link(folder, item, entry, out);
        if (S_ISREG(entry.info.st_mode)) return read_entry(entry, folder, item, out);
        // Another kind in its place (a FIFO or a device is never opened): a file fails as one
        // that cannot be opened; a link that became a folder or another kind is skipped.
        if (!item.link) fail_open(folder, item);
        return false;
    }

private:
    bool read_through_link(const WalkFolder& folder, const Listed& item, const PathEntry& link, Bytes& out) const {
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
        return read_entry(target, folder, item, out);
    }

    bool read_entry(const PathEntry& entry, const WalkFolder& folder, const Listed& item, Bytes& out) const {
        UniqueFd file;
        if (reopen_entry(entry, O_RDONLY | O_NONBLOCK, file) != 0) fail_open(folder, item);
        return read_file(file.get(), folder, item, out);
    }

    bool read_file(int fd, const WalkFolder& folder, const Listed& item, Bytes& out) const {
        if (read_open_file(fd, out, [this](std::uint64_t size) { budget_.take(size); }) != 0)
            fail_open(folder, item);
        return true;
    }

    static std::string shown(const WalkFolder& folder, const Listed& item) {
        return child_path(folder.held.path, item.name());
    }
    [[noreturn]] static void fail_open(const WalkFolder& folder, const Listed& item) {
        fail(MSG_CANNOT_OPEN_FILE, shown(folder, item));
    }

    ReadBudget& budget_;
};

// Visits every regular file under root (links to regular files included, under the link's own
// path) with its relative "/" path and its bytes, in the order of a depth-first walk that enters
// each folder where its listing names it. The folder is resolved once and walked by handle: every
// folder opened from its parent's handle and every file from its folder's, never by a path built
// from names and never through a link (a link is judged, see EntryReader). Links to folders are
// not entered; sockets, FIFOs and devices are skipped without being opened. Files are listed in
// batches, each read on the worker pool once listed; a failure is the one a reading walk would
// have met first.
template <class Visit>
void walk_regular_files(const fs::path& root, Visit&& visit) {
    ReadBudget budget;
    const EntryReader reader(budget);
    std::vector<Listed> batch;
    std::size_t batch_number = 0;
    std::size_t batch_folders = 0;
    const auto read_batch = [&] {
        std::vector<Bytes> contents(batch.size());
        std::vector<std::uint8_t> present(batch.size(), 0);
        parallel_for(batch.size(), [&](std::size_t i) { present[i] = reader.read(batch[i], contents[i]) ? 1 : 0; });
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (present[i]) visit(std::move(batch[i].relative), std::move(contents[i]));
        }
        batch.clear();
        ++batch_number;
        batch_folders = 0;
    };

    struct Level {
        FolderRef folder;
        std::string relative;
        std::vector<ListedName> names;
        std::size_t next = 0;
        std::size_t batch = NO_BATCH;  // the last batch that holds one of its files
    };
    std::vector<Level> levels;
    std::optional<VurnError> walk_failure;
    const auto enter = [&](FolderRef folder, std::string relative) {
        Level level{std::move(folder), std::move(relative), {}, 0, NO_BATCH};
        if (const int error = list_names(level.folder->held.fd.get(), level.names)) {
            walk_failure = levels.empty() ? walk_error(OPEN_ROOT_STEP, root.native(), error)
                                          : walk_error(NEXT_ENTRY_STEP, error);
            return;
        }
        if (walk_seam()) walk_seam()(level.relative);
        levels.push_back(std::move(level));
    };
    enter(open_root(root), std::string());

    while (!walk_failure && !levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        ListedName& listed = level.names[level.next++];
        const WalkFolder& folder = *level.folder;
        unsigned char type = listed.type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder.held.fd.get(), listed.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // A name gone since the listing is skipped.
                if (errno == ENOENT) continue;
                walk_failure = walk_error(STATUS_STEP, child_path(folder.held.path, listed.name), errno);
                break;
            }
            type = type_of(info.st_mode);
        }
        if (type == DT_DIR) {
            auto inner = std::make_shared<WalkFolder>();
            inner->held.fd = UniqueFd(::openat(folder.held.fd.get(), listed.name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (inner->held.fd.valid()) {
                if (::fstat(inner->held.fd.get(), &inner->held.info) != 0) {
                    walk_failure = walk_error(NEXT_ENTRY_STEP, errno);
                    break;
                }
                inner->held.path = child_path(folder.held.path, listed.name);
                inner->held.trust = trust_inside(folder.held.trust, inner->held.info);
                std::string relative = level.relative.empty() ? listed.name : level.relative + "/" + listed.name;
                enter(std::move(inner), std::move(relative));
                continue;
            }
            // Replaced by a link since it was listed (refused as ENOTDIR or ELOOP): judged like
            // every link.
            const int error = errno;
            struct stat now {};
            if ((error != ENOTDIR && error != ELOOP) ||
                ::fstatat(folder.held.fd.get(), listed.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(now.st_mode)) {
                walk_failure = walk_error(NEXT_ENTRY_STEP, error);
                break;
            }
            type = DT_LNK;
        }
        if (type != DT_REG && type != DT_LNK) continue;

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
        if (batch.size() >= BATCH_FILES || batch_folders >= BATCH_FOLDERS) read_batch();
    }
    read_batch();
    if (walk_failure) throw *walk_failure;
}

bool path_less(const DatasetEntry& a, const DatasetEntry& b) { return a.path < b.path; }

// One draw of an index in 0..t from the generator, by the rule the random schedules are defined
// with; a library distribution would draw other indices and so give another order.
std::uint64_t draw_index(std::mt19937& generator, std::uint64_t t) {
    const std::uint64_t k = t + 1;
    for (;;) {
        std::uint64_t v = 0;
        std::uint64_t m = 0;
        while (m < t) {
            v = (v << 32) + static_cast<std::uint64_t>(generator());
            m = (m << 32) + 0xFFFFFFFFull;
        }
        if (v / k < m / k || m % k == t) return v % k;
    }
}

}  // namespace

void set_dataset_walk_test_seam(std::function<void(const std::string& relative_folder)> after_listing) {
    walk_seam() = std::move(after_listing);
}

std::string not_enough_memory_message(std::uint64_t available_bytes) {
    return not_enough_memory_for(PACKING_THIS_FOLDER, available_bytes);
}

std::string unknown_schedule_message(std::string_view order_key) {
    return std::string(UNKNOWN_SCHEDULE_PREFIX) + std::string(order_key);
}

std::uint64_t dataset_byte_count(const DatasetFiles& files) {
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : files) total += bytes.size();
    return total;
}

DatasetFiles read_dataset(const fs::path& root) {
    DatasetFiles files;
    walk_regular_files(root, [&](std::string&& path, Bytes&& bytes) {
        files.insert_or_assign(std::move(path), std::move(bytes));
    });
    return files;
}

std::vector<DatasetEntry> read_dataset_scheduled(const fs::path& root, std::string_view order_key) {
    std::vector<DatasetEntry> rows;
    walk_regular_files(root, [&](std::string&& path, Bytes&& bytes) {
        rows.push_back(DatasetEntry{std::move(path), std::move(bytes)});
    });
    sort_dataset_entries_by_path(rows);
    apply_pack_schedule(rows, order_key);
    return rows;
}

std::vector<PackSchedule> list_pack_schedules() {
    return {
        {"original_order", "original", 1}, {"reversed_order", "reversed", 1}, {"path_hash_order", "path_hash", 1},
        {"random_seed1", "random_seed1", 1}, {"random_seed2", "random_seed2", 1}, {"threads1", "threads1", 1},
        {"threads4", "threads4", 4},         {"threads8", "threads8", 8},
    };
}

void apply_pack_schedule(std::vector<DatasetEntry>& rows, std::string_view order_key) {
    if (order_key == "original" || order_key == "threads1" || order_key == "threads4" || order_key == "threads8") {
        return;
    }
    if (order_key == "reversed") {
        std::reverse(rows.begin(), rows.end());
    } else if (order_key == "path_hash") {
        sort_dataset_entries_by_path_hash(rows);
    } else if (order_key == "random_seed1") {
        seeded_shuffle_entries(rows, 1);
    } else if (order_key == "random_seed2") {
        seeded_shuffle_entries(rows, 2);
    } else {
        fail(UNKNOWN_SCHEDULE_PREFIX, order_key);
    }
}

void sort_dataset_entries_by_path(std::vector<DatasetEntry>& rows) { std::sort(rows.begin(), rows.end(), path_less); }

void sort_dataset_entries_by_path_hash(std::vector<DatasetEntry>& rows) {
    // Each path is hashed once; the rows are then moved into their places, never copied.
    struct Key {
        std::string hash;
        std::size_t row;
    };
    std::vector<Key> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(Key{sha256_hex_string(rows[i].path), i});
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        return rows[a.row].path < rows[b.row].path;
    });
    std::vector<DatasetEntry> sorted;
    sorted.reserve(rows.size());
    for (const Key& key : keys) sorted.push_back(std::move(rows[key.row]));
    rows = std::move(sorted);
}

void seeded_shuffle_entries(std::vector<DatasetEntry>& rows, std::uint32_t seed) {
    if (rows.size() <= 1) return;
    std::mt19937 generator(seed);
    for (std::uint64_t t = 1; t < rows.size(); ++t) {
        const std::uint64_t r = draw_index(generator, t);
        if (r != t) std::swap(rows[t], rows[r]);
    }
}

DatasetFiles dataset_files_from_entries(std::vector<DatasetEntry>&& rows) {
    DatasetFiles files;
    for (DatasetEntry& row : rows) files.insert_or_assign(std::move(row.path), std::move(row.bytes));
    rows.clear();
    return files;
}

}  // namespace vurn
