// Dataset walks and pack schedules. Each file is read once (files are read in parallel) and its
// buffer moved from the read to the map or list and through every reordering, so a walk never
// holds a file's bytes twice.
#include "planner/dataset_walk.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "format/error.hpp"
#include "format/file_io.hpp"
#include "format/file_system_error.hpp"
#include "format/sha256.hpp"
#include "platform/process_info.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// A pack holds the folder's bytes and their encoding at once, up to twice the input. A walk that
// would read more than half of the memory the system has free stops with a message instead of
// meeting the kernel's out-of-memory killer halfway through the pack.
class ReadBudget {
public:
    ReadBudget() : available_(available_memory_bytes()) {}

    void take(std::uint64_t size) {
        if (available_ == 0) return;  // unknown: nothing to check against
        const std::uint64_t limit = available_ / 2;
        const std::uint64_t before = used_.fetch_add(size);
        if (size > limit || before > limit - size) fail(not_enough_memory_message(available_));
    }

private:
    std::uint64_t available_;
    std::atomic<std::uint64_t> used_{0};
};

// Visits every regular file under root (links to regular files included, under the link's own
// path) with its relative "/" path and its bytes, in the order of the folder walk. Links to
// folders are not entered; sockets, FIFOs and devices are skipped without being opened. The walk
// lists the files first and then reads them on the worker pool; a failure is the one a reading
// walk would have met first.
template <class Visit>
void walk_regular_files(const fs::path& root, Visit&& visit) {
    struct Listed {
        std::string relative;
        fs::path path;
    };
    std::vector<Listed> listed;
    std::optional<VurnError> walk_failure;
    try {
        const fs::recursive_directory_iterator end;
        for (fs::recursive_directory_iterator it(root); it != end; ++it) {
            std::error_code ec;
            // A listing that already names the entry a regular file needs no stat; links and
            // entries of unknown kind are looked up, following the link.
            fs::file_type type = fs::file_type::regular;
            if (!it->is_regular_file(ec)) type = it->status(ec).type();
            // Vanished files and dangling links are skipped; any other status error fails the walk.
            if (type == fs::file_type::not_found || type == fs::file_type::unknown) continue;
            if (ec) throw fs::filesystem_error("status", it->path(), ec);
            if (type != fs::file_type::regular) continue;

            // The iterator builds each path by appending to root, so the lexical difference is
            // exact; resolving links here would rename a linked file after its target.
            listed.push_back(Listed{it->path().lexically_relative(root).generic_string(), it->path()});
        }
    } catch (const fs::filesystem_error& error) {
        walk_failure = file_system_failure(error);
    }

    ReadBudget budget;
    std::vector<Bytes> contents(listed.size());
    // Each file's size is taken from the budget before its bytes are held: one file larger than
    // the memory could hold would otherwise be met by the out-of-memory killer while being read.
    parallel_for(listed.size(), [&](std::size_t i) {
        contents[i] = read_file_bytes(listed[i].path, [&](std::uint64_t size) { budget.take(size); });
    });
    if (walk_failure) throw *walk_failure;
    for (std::size_t i = 0; i < listed.size(); ++i) visit(std::move(listed[i].relative), std::move(contents[i]));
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
    constexpr std::uint64_t MIB = 1024 * 1024;
    return std::string(NOT_ENOUGH_MEMORY_PREFIX) + std::to_string(available_bytes / 2 / MIB) + " MiB, half of the " +
           std::to_string(available_bytes / MIB) + " MiB available";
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
