// The container refactor gate: five archives of different manifest encodings (the release
// candidate's four golden archives and the metadata-writer study's experimental p9-v4 archive)
// read, verified safely and sampled by single-file extraction, and two damaged copies of the
// golden auto-mixed archive that the reader must refuse.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/bytes.hpp"
#include "harness/study_files.hpp"

namespace vurn {

inline constexpr std::string_view P18R_MATRIX_NAME = "native_vurn_p18r_container_matrix.csv";
inline constexpr std::string_view P18R_SUMMARY_NAME = "native_vurn_p18r_summary.md";
inline constexpr std::string_view P18R_EXTRACT_DIR = "p18r_extract";
inline constexpr std::string_view P18R_CORRUPT_DIR = "p18r_corrupt";
inline constexpr std::string_view P18R_MATRIX_HEADER =
    "case_id,archive_path,verify_safe_ok,list_ok,inspect_ok,extract_file_ok,expected_failure,passed,notes";
inline constexpr std::string_view MSG_P18R_NEEDS_P17R = "P18R requires passed P17R outputs";
inline constexpr std::string_view MSG_P18R_FAILED = "P18R container refactor failed";

// The metadata-writer study's experimental p9-v4 archive, relative to the output folder.
inline constexpr std::string_view P17A_EXPERIMENTAL_P9_V4_ARCHIVE = "p17a_archives/p7b_many_small_1000/experimental_p9_v4.vurn";

// Writes the damaged bytes to <output>/p18r_corrupt/<case_id>.vurn, tries to read them as an
// archive, writes the row (refused when the read failed, whatever its message) and ands the
// refusal into gate_ok.
void run_p18r_corruption_case(const std::filesystem::path& output, StudyCsv& matrix, bool& gate_ok,
                              std::string_view case_id, ByteView corrupted);

void run_p18r_container_refactor(const std::filesystem::path& output);

}  // namespace vurn
