// The index/inspect refactor gate: on the golden auto-mixed archive, one file per family (at most
// eight) looked up in the archive index by its path, restored alone in memory and checked against
// its digest, then the whole archive verified safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view P19R_MATRIX_NAME = "native_vurn_p19r_index_inspect_matrix.csv";
inline constexpr std::string_view P19R_SUMMARY_NAME = "native_vurn_p19r_summary.md";
inline constexpr std::string_view P19R_MATRIX_HEADER = "case_id,path,family,operation,sha_ok,passed,notes";
inline constexpr std::uint64_t P19R_REPRESENTATIVES = 8;
inline constexpr std::string_view MSG_P19R_NEEDS_P18R = "P19R requires passed P18R outputs";
inline constexpr std::string_view MSG_P19R_FAILED = "P19R index/inspect refactor failed";

void run_p19r_index_inspect_refactor(const std::filesystem::path& output);

}  // namespace vurn
