// Copies a bounded, filtered sample of files from a local source folder into a corpus root in a
// fixed order. Used by the P7B-real list, which falls back to generators when too few are found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vurn {

// Local source folders, relative to the current folder; they exist only where a user puts real
// folders there, so elsewhere every sampled row takes its synthetic fallback.
inline constexpr std::string_view PLUGIN_SAMPLE_SOURCE = "experiments/06_vurn_archive/real_samples/plugin";
inline constexpr std::string_view FRONTEND_SAMPLE_SOURCE = "experiments/06_vurn_archive/real_samples/frontend";
inline constexpr std::string_view WORKSPACE_SAMPLE_SOURCE = "experiments/06_vurn_archive/real_samples/workspace";
inline constexpr std::string_view PACKAGES_SAMPLE_SOURCE = "experiments/06_vurn_archive/real_samples/packages";

inline constexpr std::uint64_t REAL_SAMPLE_MIN_FILES = 80;
inline constexpr std::uint64_t REAL_MIXED_SAMPLE_MIN_FILES = 120;
inline constexpr std::size_t SAMPLE_LONG_PATH_LIMIT = 180;
inline constexpr std::string_view HASHED_LONG_PATHS_DIR = "hashed_long_paths";

// The 23 extensions sampled when a row gives no filter of its own.
const std::set<std::string, std::less<>>& default_sample_extensions();
bool is_default_sample_extension(std::string_view extension);

// True when the folder's own name is a version-control, build, cache or harness work folder
// (or "node_modules" unless kept). Case-sensitive.
bool is_skipped_sample_dir(const std::filesystem::path& folder, bool keep_node_modules);

// Hash order: lower-case SHA-256 hex of the generic path text, then the text itself.
bool sample_path_hash_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Clears `corpus_root` and copies at most `max_files` matching files of at most `max_file_bytes`
// each; returns the number copied. A missing source returns 0 and leaves the root untouched.
// An empty filter means the default extensions. Symbolic links are never followed or copied.
std::uint64_t copy_real_folder_sample(const std::filesystem::path& source, const std::filesystem::path& corpus_root,
                                      std::uint64_t max_files, std::uint64_t max_file_bytes, bool keep_node_modules,
                                      const std::set<std::string>& extension_filter);

}  // namespace vurn
