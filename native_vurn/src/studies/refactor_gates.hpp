// The source-layout refactor gates: three studies confirming that a piece of the program moved
// into a module of its own (CLI and version texts, manifest constants, the metadata-layout module)
// by looking for its files in the source tree below the current folder and its source in the build
// list, and, for the first two, that the golden auto-mixed archive still verifies and hands out
// single files. They build and compile nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "harness/study_files.hpp"

namespace vurn {

// The source tree as this build lays it out, relative to the current folder (the repository top).
inline constexpr std::string_view SOURCE_EXTENSION = "cpp";
inline constexpr std::string_view HEADER_EXTENSION = "hpp";
inline constexpr std::string_view BUILD_WORD = "cmake";
inline constexpr std::string_view BUILD_LIST_FILE = "native_vurn/CMakeLists.txt";

inline constexpr std::string_view REFACTOR_MATRIX_HEADER = "check,path,passed,notes";

inline constexpr std::string_view P15R_MATRIX_NAME = "native_vurn_p15r_refactor_matrix.csv";
inline constexpr std::string_view P15R_FILE_MAP_NAME = "native_vurn_p15r_file_map.md";
inline constexpr std::string_view P15R_SUMMARY_NAME = "native_vurn_p15r_summary.md";
inline constexpr std::string_view P15R_GOLDEN_FOLDER = "p15r_golden_extract_file";
inline constexpr std::string_view P16R2_MATRIX_NAME = "native_vurn_p16r2_refactor_matrix.csv";
inline constexpr std::string_view P16R2_FILE_MAP_NAME = "native_vurn_p16r2_file_map.md";
inline constexpr std::string_view P16R2_SUMMARY_NAME = "native_vurn_p16r2_summary.md";
inline constexpr std::string_view P16R2_GOLDEN_FOLDER = "p16r2_golden_extract_file";
inline constexpr std::string_view P20R_MATRIX_NAME = "native_vurn_p20r_refactor_matrix.csv";
inline constexpr std::string_view P20R_FILE_MAP_NAME = "native_vurn_p20r_file_map.md";
inline constexpr std::string_view P20R_SUMMARY_NAME = "native_vurn_p20r_summary.md";

inline constexpr std::string_view MSG_P15R_NEEDS_P15A =
    "P15R requires passed P15A outputs; run --run-p15a-size-attribution first";
inline constexpr std::string_view MSG_P15R_NEEDS_P15B =
    "P15R requires passed P15B outputs; run --run-p15b-real-beta-smoke first";
inline constexpr std::string_view MSG_P15R_NEEDS_RELEASE = "P15R requires passed P14/P14.5 RC packaging evidence";
inline constexpr std::string_view MSG_P16R2_NEEDS_P16 = "P16R2 requires passed P16A and P16B outputs";
inline constexpr std::string_view MSG_P20R_NEEDS_P20C = "P20R requires passed P20C decision outputs";

inline constexpr std::string_view MSG_P15R_FAILED = "P15R refactor validation failed";
inline constexpr std::string_view MSG_P16R2_FAILED = "P16R2 refactor validation failed";
inline constexpr std::string_view MSG_P20R_FAILED = "P20R refactor validation failed";

// One matrix row: check, path ("/"-separated, as is), "true"/"false", notes (CSV-escaped).
void write_refactor_check_row(StudyCsv& matrix, std::string_view check, const std::filesystem::path& path,
                              bool passed, std::string_view notes);

// Each writes its matrix, file map and summary into the output folder, then prints its report
// lines or fails with its failure message. A prerequisite that has not passed fails first, with
// only the output folder made.
void run_p15r_refactor(const std::filesystem::path& output);
void run_p16r2_refactor(const std::filesystem::path& output);
void run_p20r_refactor(const std::filesystem::path& output);

}  // namespace vurn
