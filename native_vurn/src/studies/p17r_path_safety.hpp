// The path-safety refactor gate: nine fixed archive paths, one safe and eight unsafe, through the
// archive-path rules, each recorded with whether the rules accepted it as they must, then the
// golden auto-mixed archive verified safely and sampled by single-file extraction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/study_files.hpp"

namespace vurn {

inline constexpr std::string_view P17R_MATRIX_NAME = "native_vurn_p17r_path_safety_matrix.csv";
inline constexpr std::string_view P17R_SUMMARY_NAME = "native_vurn_p17r_summary.md";
inline constexpr std::string_view P17R_GOLDEN_FOLDER = "p17r_golden_extract";
inline constexpr std::string_view P17R_MATRIX_HEADER = "case_id,input_path,expected_ok,actual_ok,passed,notes";
inline constexpr std::string_view MSG_P17R_NEEDS_P17C = "P17R requires passed P17C outputs";
inline constexpr std::string_view MSG_P17R_FAILED = "P17R path safety refactor failed";

struct PathSafetyCase {
    std::string_view case_id;
    std::string input_path;  // as a manifest would store it
    bool expected_ok;        // the rules must accept it
};

// The nine cases in run order.
std::vector<PathSafetyCase> path_safety_cases();

// Runs the archive-path rules on the case's path (any failure is a refusal), writes its row and
// returns whether the outcome was the expected one.
bool run_path_safety_case(StudyCsv& matrix, const PathSafetyCase& path_case);

void run_p17r_path_safety_refactor(const std::filesystem::path& output);

}  // namespace vurn
