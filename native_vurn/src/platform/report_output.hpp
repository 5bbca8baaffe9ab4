// A command's report on standard output once its result is in place: written whole or not at
// all, and a report that cannot be written says what already stands, so a user who sees the
// failure knows the archive or the restored files were not left as before.
#pragma once

#include <string_view>

namespace vurn {

// Follow "cannot write file: -" when the report of a restore could not be written after its
// files took their places (--extract, --decode), and when the report of --extract-file could not
// be written after the file took its place.
inline constexpr std::string_view MSG_RESTORED_FILES_REPORT_NOT_WRITTEN =
    " (the restored files are in place; their report could not be written)";
inline constexpr std::string_view MSG_EXTRACTED_FILE_REPORT_NOT_WRITTEN =
    " (the extracted file is in place; its report could not be written)";

// Writes `report` to standard output in one write and flushes it; fails with
// "cannot write file: -" + `in_place` when any of it (or anything written there before) could not
// be written. `in_place` says what the command left in place (MSG_NEW_ARCHIVE_REPORT_NOT_WRITTEN
// and the two above).
void print_report_in_place(std::string_view report, std::string_view in_place);

}  // namespace vurn
