// Phase 2C, the greedy negative control: the greedy event-local packer under the five greedy
// schedules. It commits choices in visit order, so its plan hash follows the schedule; the study
// counts the distinct hashes and reports them, whatever their number.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view PHASE2C_ARCHIVES_FOLDER = "phase2c_greedy_archives";
inline constexpr std::string_view PHASE2C_MATRIX_FILE = "native_vurn_phase2c_greedy_matrix.csv";
inline constexpr std::string_view PHASE2C_SUMMARY_FILE = "native_vurn_phase2c_greedy_summary.md";
inline constexpr std::string_view PHASE2C_MATRIX_HEADER =
    "phase,variant,schedule,threads,archive_path,decoded_sha256,semantic_plan_hash,container_bytes_hash,"
    "payload_bytes,manifest_bytes,total_archive_bytes,support_count,checkpoint_count,decoded_ok,notes";

void run_phase2c_greedy(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace vurn
