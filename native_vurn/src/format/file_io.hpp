// Whole-file helpers every layer uses to move files in and out of memory (always binary, never
// streamed in pieces), plus the few small text forms shared by reports: CSV fields, the folder of
// an archive path and the names of the verify modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "format/bytes.hpp"

namespace vurn {

// Both are followed by the path as the caller gave it.
inline constexpr std::string_view MSG_CANNOT_OPEN_FILE = "cannot open file: ";
inline constexpr std::string_view MSG_CANNOT_WRITE_FILE = "cannot write file: ";

// Verification level shared by the archive commands; stored and compared as the numbers 0-3.
enum class VerifyMode : int { Off = 0, ChecksumsOnly = 1, FullNoWrite = 2, Full = 3 };

// Only regular files are read: a folder or device fails with "cannot open file: " + path.
Bytes read_file_bytes(const std::filesystem::path& path);
// "-" reads all of standard input as bytes; any other path goes to read_file_bytes.
Bytes read_input_bytes(const std::filesystem::path& path);
// Creates missing parent folders, truncates an existing file. Any failure to open, write or
// close the file fails with "cannot write file: " + path.
void write_binary_file(const std::filesystem::path& path, ByteView bytes);
void write_file_from_string(const std::filesystem::path& path, std::string_view text);
void write_text_file(const std::filesystem::path& path, std::string_view text);
// False for a missing path; an empty needle matches every existing file.
bool file_contains_text(const std::filesystem::path& path, std::string_view needle);

// Text before the last "/" of an archive path, "." when there is none.
std::string parent_folder_of(std::string_view archive_path);
// Quotes a field holding a comma, double quote, LF or CR, doubling its quotes.
std::string csv_escape(std::string_view field);
// "off" for 0 and for every value outside 0-3.
std::string verify_mode_name(VerifyMode mode);

}  // namespace vurn
