// The few small text forms that reports and commands share: CSV fields, the folder of an archive
// path, and the verification levels with their names.
#pragma once

#include <string>
#include <string_view>

namespace vurn {

// Verification level shared by the archive commands; stored and compared as the numbers 0-3.
enum class VerifyMode : int { Off = 0, ChecksumsOnly = 1, FullNoWrite = 2, Full = 3 };

// Text before the last "/" of an archive path, "." when there is none.
std::string parent_folder_of(std::string_view archive_path);
// Quotes a field holding a comma, double quote, LF or CR, doubling its quotes.
std::string csv_escape(std::string_view field);
// "off" for 0 and for every value outside 0-3.
std::string verify_mode_name(VerifyMode mode);

}  // namespace vurn
