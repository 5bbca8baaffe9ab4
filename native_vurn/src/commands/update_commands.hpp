// The four edit commands (--update-file, --update-files, --delete-file, --rename-file): each checks
// its paths, gathers its one kind of operation, runs the update engine and, only once the archive
// has been replaced, prints its key=value report. Also the reader of the --update-files list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/update_list.hpp"
#include "platform/user_path.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {

// An edit's input (the file of --update-file, the list of --update-files, either from standard
// input) is counted as it is read and may take at most the run's memory budget; for a list that
// is its text and the rows read from it together: "not enough memory: reading this input
// requires more than <budget> of the <available> available".
inline constexpr std::string_view READING_THIS_INPUT = "reading this input";
std::string not_enough_memory_for_input_message(std::uint64_t available_bytes);

inline constexpr std::string_view UPDATE_MODE_FILE = "memory_decode_repack";
inline constexpr std::string_view UPDATE_MODE_FILES = "memory_decode_repack_batch";
inline constexpr std::string_view UPDATE_MODE_DELETE = "memory_decode_repack_delete";
inline constexpr std::string_view UPDATE_MODE_RENAME = "memory_decode_repack_rename";

// --update-file: the input ("-" = standard input) becomes the file at archive_path. The path is
// checked before any input byte is read.
void run_update_file(const UserPath& archive, const std::string& archive_path,
                     const std::filesystem::path& input, const BundleOptions& options, VerifyMode mode);
// --update-files: every element of the update list is put into the archive in one repack.
void run_update_files(const UserPath& archive, const std::filesystem::path& input,
                      const BundleOptions& options, VerifyMode mode);
// --delete-file
void run_delete_file(const UserPath& archive, const std::string& archive_path,
                     const BundleOptions& options, VerifyMode mode);
// --rename-file
void run_rename_file(const UserPath& archive, const std::string& archive_path,
                     const std::string& to_path, const BundleOptions& options, VerifyMode mode);

// {"updates":[{"path":..., "data_base64":...}, ...]} from a file or standard input ("-"), read by
// parse_update_list: every element checked in array order, the rows returned sorted ascending by
// path. The text and the rows together stay within the edit's input memory.
std::vector<DatasetEntry> read_update_list(const std::filesystem::path& input);

}  // namespace vurn
