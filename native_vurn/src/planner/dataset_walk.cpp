// Dataset walks and pack schedules. A walk reads the folder through the platform's walk, by handle
// under the kernel's rules for shared folders, so nobody else can steer it to a file they may not
// read. Each file is read once (files are read in parallel) and its buffer moved from the read to
// the map or list and through every reordering, so a walk never holds a file's bytes twice.
#include "planner/dataset_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

#include "format/memory_refusal.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/tool_folder.hpp"
#include "platform/folder_walk.hpp"
#include "platform/memory_budget.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A pack holds the folder's bytes and their encoding at once, up to twice the input. Each file is
// asked of the run's budget before it is read, so a walk that would not fit stops with a message
// instead of meeting the kernel's out-of-memory killer halfway through the pack; what it reads is
// then counted by the allocator, under the scope that names the pack.
void ask_budget(std::uint64_t size) {
    MemoryBudget& budget = MemoryBudget::run();
    if (!budget.fits(size)) fail(not_enough_memory_message(budget.available()));
}

// Every regular file under root (links to regular files included, under the link's own path)
// with its relative "/" path and its bytes, in walk order (platform/folder_walk): each file asked
// of the budget before it is read.
template <class Walk, class Visit>
void read_regular_files_by(Walk&& run_walk, Visit&& visit) {
    const MemoryScope scope{std::string(PACKING_THIS_FOLDER)};
    FolderWalk walk;
    walk.read = [](const WalkedFile& file, Bytes& out) {
        if (read_open_file(file.fd, out, ask_budget) != 0)
            fail(MSG_CANNOT_OPEN_FILE, file.shown);
        return true;
    };
    walk.visit = [&visit](std::string&& relative, const struct stat&, Bytes&& bytes) {
        visit(std::move(relative), std::move(bytes));
        return true;
    };
    run_walk(walk);
}

template <class Visit>
void read_regular_files(const fs::path& root, Visit&& visit) {
    read_regular_files_by([&root](const FolderWalk& walk) { walk_folder(root, walk); }, std::forward<Visit>(visit));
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
    read_regular_files(root, [&](std::string&& path, Bytes&& bytes) {
        files.insert_or_assign(std::move(path), std::move(bytes));
    });
    return files;
}

DatasetFiles read_dataset_in(const ToolFolder& folder, const std::string& name) {
    DatasetFiles files;
    read_regular_files_by([&](const FolderWalk& walk) { folder.walk(name, walk); },
                          [&](std::string&& path, Bytes&& bytes) {
                              files.insert_or_assign(std::move(path), std::move(bytes));
                          });
    return files;
}

std::vector<DatasetEntry> read_dataset_scheduled(const fs::path& root, std::string_view order_key) {
    std::vector<DatasetEntry> rows;
    read_regular_files(root, [&](std::string&& path, Bytes&& bytes) {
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
