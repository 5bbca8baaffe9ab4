// What a release folder holds besides the copied program and documents: the two shell scripts,
// the first-run note, the release notes, the tiny sample project, the small golden samples and
// the checksum list, each written byte for byte the same on every run and in both packages
// (the build-profile line of the release notes aside).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vurn {

inline constexpr std::string_view RELEASE_EXECUTABLE_NAME = "vurn-native";
inline constexpr std::string_view SMOKE_SCRIPT_NAME = "smoke_test.sh";
inline constexpr std::string_view SAMPLE_COMMANDS_NAME = "sample_commands.sh";
inline constexpr std::string_view README_FIRST_NAME = "README_FIRST.md";
inline constexpr std::string_view RELEASE_NOTES_NAME = "RELEASE_NOTES.md";
inline constexpr std::string_view SHA256SUMS_NAME = "SHA256SUMS.txt";
inline constexpr std::string_view SAMPLE_PROJECT_DIR = "sample/project";
inline constexpr std::string_view SAMPLE_GOLDEN_DIR = "sample/golden";
// The smoke script's work folder; gone again before the checksum list is written.
inline constexpr std::string_view SMOKE_WORK_DIR = "sample/smoke_work";
// The text the smoke script prints last, only when every step before it succeeded.
inline constexpr std::string_view SMOKE_OK_LINE = "vurn_release_smoke_ok=true";

// Golden archives larger than this are left out of the samples.
inline constexpr std::uintmax_t GOLDEN_SAMPLE_MAX_BYTES = 2097152;
inline constexpr std::string_view GOLDEN_SAMPLE_EXTENSION = ".vurn";
inline constexpr std::string_view GOLDEN_SAMPLE_EXCLUDED_MARK = "future";

// The sample project's random image-named file: always these bytes.
inline constexpr std::uint64_t SAMPLE_PIXEL_BYTES = 2048;
inline constexpr std::uint32_t SAMPLE_PIXEL_SEED = 14501;

inline constexpr std::string_view MSG_REQUIRED_RELEASE_FILE_MISSING = "required release file missing: ";  // + source

// The fixed texts of the release folder.
std::string smoke_script_text();
std::string sample_commands_text();
std::string readme_first_text();
std::string release_notes_text(std::string_view build_profile);

// Fails with MSG_REQUIRED_RELEASE_FILE_MISSING + the source as given when nothing is there;
// otherwise creates the destination's folders and puts a copy there (the source's permission
// bits kept), replacing whatever was at the destination, a link included, in one rename.
void copy_required_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// A text file put in place by one rename (never written through a link); scripts get the
// executable bits. Fails with "cannot write file: " + path.
void write_release_text(const std::filesystem::path& path, std::string_view text, bool executable = false);

// Removes the folder with everything in it, then writes the five sample files into it.
void write_release_sample_project(const std::filesystem::path& folder);

void write_release_notes(const std::filesystem::path& path, std::string_view build_profile);

// Creates the destination, then copies every regular file directly inside `source` (links and
// folders are not followed) whose extension is exactly ".vurn", whose name lacks "future" and
// whose size is at most GOLDEN_SAMPLE_MAX_BYTES, under its own name, in name order. A name holding
// a control character is left out: SHA256SUMS.txt gives one line to each file and could not list
// it. Returns the number copied; a missing source copies nothing.
std::uint64_t copy_golden_samples(const std::filesystem::path& source, const std::filesystem::path& destination);

// Byte order of the "/"-separated relative paths (unsigned bytes, a prefix first).
bool less_by_relative_path(const std::string& a, const std::string& b);

// "SHA256SUMS.txt" in the folder: "<sha256 hex>  <relative path>" and LF for every regular file
// below it (links are not followed) but the top-level list itself, in less_by_relative_path order.
void write_sha256sums(const std::filesystem::path& release_folder);

// Lines of a text file as read line by line (a last line without LF counts); 0 when the file
// is empty or cannot be read.
std::uint64_t count_file_lines(const std::filesystem::path& path);

}  // namespace vurn
