// The inspect/extract study (--run-p9c-inspect-extract): after the fast CI gate and the auto-mixed
// study, the two original-order archives that study leaves are worked with as archives: the
// family inventory, why and list lookups of the mixed one, single-file and whole-tree restores
// checked against their recorded digests, and the negative one's files held in STORE passthrough.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view P9C_INSPECT_MATRIX_NAME = "native_vurn_p9c_inspect_matrix.csv";
inline constexpr std::string_view P9C_EXTRACT_MATRIX_NAME = "native_vurn_p9c_extract_matrix.csv";
inline constexpr std::string_view P9C_SUMMARY_NAME = "native_vurn_p9c_summary.md";
inline constexpr std::string_view P9C_EXTRACT_DIR = "p9c_extract";
inline constexpr std::string_view P9C_FILES_DIR = "files";
inline constexpr std::string_view P9C_FULL_DIR = "full_mixed";

inline constexpr std::string_view MSG_P9C_MISSING_MIXED = "P9C missing mixed P9 archive";
inline constexpr std::string_view MSG_P9C_MISSING_NEGATIVE = "P9C missing negative P9 archive";
inline constexpr std::string_view MSG_P9C_ACCEPTANCE_FAILED = "P9C inspect/extract acceptance failed";

// The study: run_ci_fast and run_p9_auto_mixed (input, output, oracle plan), then the checks.
void run_p9c_inspect_extract(const std::filesystem::path& output, const std::filesystem::path& input,
                             const std::filesystem::path& oracle_plan);

// The checks alone, on the original-order archives already under the output folder.
void run_p9c_checks(const std::filesystem::path& output);

}  // namespace vurn
