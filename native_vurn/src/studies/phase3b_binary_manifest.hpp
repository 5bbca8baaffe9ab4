// Phase 3B, the binary manifest: the fixture packed with the oracle plan twice, with the JSON and
// with the compact manifest. The compact form must keep the plan hash and the decoded digest;
// the phase reports how much smaller its manifest is.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "planner/oracle_plan_packer.hpp"

namespace vurn {

inline constexpr std::string_view PHASE3B_JSON_ARCHIVE = "phase3b_checkpointed_json.vurn";
inline constexpr std::string_view PHASE3B_COMPACT_ARCHIVE = "phase3b_checkpointed_compact.vurn";
inline constexpr std::string_view PHASE3B_MATRIX_FILE = "native_vurn_phase3b_binary_manifest_matrix.csv";
inline constexpr std::string_view PHASE3B_SUMMARY_FILE = "native_vurn_phase3b_binary_manifest_summary.md";
inline constexpr std::string_view PHASE3B_MATRIX_HEADER =
    "phase,manifest_mode,archive_path,decoded_sha256,semantic_plan_hash,container_bytes_hash,manifest_json_bytes,"
    "manifest_binary_bytes,manifest_bytes,payload_bytes,total_archive_bytes,header_footer_bytes,overhead_ratio,"
    "plan_hash_matches_json,decoded_ok,notes";
// Container bytes outside manifest and payload: the header and the footer.
inline constexpr std::string_view CONTAINER_HEADER_FOOTER_BYTES = "228";
inline constexpr std::string_view MSG_COMPACT_CHANGED_PLAN_HASH = "compact manifest changed semantic plan hash";
inline constexpr std::string_view MSG_COMPACT_DECODE_SHA_MISMATCH = "compact manifest decode SHA mismatch";

// (1 - compact / json) * 100; 0 when the JSON manifest is empty.
double manifest_reduction_pct(std::uint64_t json_manifest_bytes, std::uint64_t compact_manifest_bytes);

void write_phase3b_matrix_row(std::ostream& out, const CheckpointedPackResult& json_pack,
                              const CheckpointedPackResult& compact_pack, std::string_view manifest_mode,
                              const CheckpointedPackResult& row_pack);

void run_phase3b_binary_manifest(const std::filesystem::path& input, const std::filesystem::path& output,
                                 const std::filesystem::path& oracle_plan);

}  // namespace vurn
