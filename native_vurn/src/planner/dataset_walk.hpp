// Dataset walks: every regular file under a folder read whole into memory and keyed by its
// relative "/" path, either as a path-ordered map or as a list in the order of a named schedule;
// plus the path-hash order and the fixed table of pack schedules that the studies iterate.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "format/dataset.hpp"

namespace vurn {

class ToolFolder;

struct PackSchedule {
    std::string name;
    std::string order_key;
    std::int32_t threads = 1;
};

// The order keys that read_dataset_scheduled accepts (exact, case-sensitive).
inline constexpr std::array<std::string_view, 8> PACK_SCHEDULE_NAMES = {
    "original", "reversed", "path_hash", "random_seed1", "random_seed2", "threads1", "threads4", "threads8"};

inline constexpr std::string_view UNKNOWN_SCHEDULE_PREFIX = "unknown schedule: ";

// A walk stops once a file no longer fits beside what the run holds in its memory budget:
// "not enough memory: packing this folder requires more than <budget> of the <available>
// available".
inline constexpr std::string_view PACKING_THIS_FOLDER = "packing this folder";
std::string not_enough_memory_message(std::uint64_t available_bytes);
std::string unknown_schedule_message(std::string_view order_key);

// Regular files (and links to regular files, under the link's own path) of the folder tree, read
// by the platform's walk (platform/folder_walk): the folder is resolved once by the kernel's rules
// for shared folders and walked by handle, a link followed only when its owner is trusted (any
// other fails the walk with MSG_UNSAFE_LINK and the link's path). File-system failures surface as
// VurnError carrying the library's text; a tree that does not fit in the run's budget fails with
// not_enough_memory_message.
DatasetFiles read_dataset(const std::filesystem::path& root);
// The same read of the folder `name` inside a tool folder, through the folder's handle.
DatasetFiles read_dataset_in(const ToolFolder& folder, const std::string& name);

// The summed length of every file's bytes.
std::uint64_t dataset_byte_count(const DatasetFiles& files);

// The same walk, in path order, then reordered by the schedule; an unknown key fails after the
// whole folder has been read, with unknown_schedule_message(key).
std::vector<DatasetEntry> read_dataset_scheduled(const std::filesystem::path& root, std::string_view order_key);

std::vector<PackSchedule> list_pack_schedules();

// Reorders rows that are already in path order by the schedule of order_key.
void apply_pack_schedule(std::vector<DatasetEntry>& rows, std::string_view order_key);

// In place: ascending by path byte order.
void sort_dataset_entries_by_path(std::vector<DatasetEntry>& rows);

// In place: ascending by the lower-case SHA-256 hex of the path, then by the path.
void sort_dataset_entries_by_path_hash(std::vector<DatasetEntry>& rows);

// The forward Fisher-Yates shuffle of the random schedules, on a fresh MT19937 seeded with seed.
void seeded_shuffle_entries(std::vector<DatasetEntry>& rows, std::uint32_t seed);

// Moves the rows into a path-keyed map (a later row with an equal path replaces the earlier one).
DatasetFiles dataset_files_from_entries(std::vector<DatasetEntry>&& rows);

}  // namespace vurn
