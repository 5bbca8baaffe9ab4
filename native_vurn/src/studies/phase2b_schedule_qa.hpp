// Phase 2B, schedule QA: the oracle-plan packer under the eight schedule labels with JSON
// manifests. The packer takes no schedule, so the eight packs are one operation repeated; the
// matrix shows that they agree with each other and with the fixture's frozen plan hash.
// Mismatches are results, never failures.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view PHASE2B_ARCHIVES_FOLDER = "phase2b_archives";
inline constexpr std::string_view PHASE2B_MATRIX_FILE = "native_vurn_phase2b_schedule_stability_matrix.csv";
inline constexpr std::string_view PHASE2B_SUMMARY_FILE = "native_vurn_phase2b_schedule_summary.md";
inline constexpr std::string_view PHASE2B_MATRIX_HEADER =
    "phase,variant,schedule,threads,manifest_mode,archive_path,decoded_sha256,semantic_plan_hash,"
    "container_bytes_hash,payload_bytes,manifest_bytes,total_archive_bytes,support_count,checkpoint_count,"
    "decoded_ok,plan_matches_reference,notes";

void run_phase2b_schedule_qa(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::filesystem::path& oracle_plan);

}  // namespace vurn
