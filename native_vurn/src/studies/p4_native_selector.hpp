// The P4 native selector study: the program's own checkpointed planner plans the fixture without
// reading the reference plan, and the study compares the two chunk by chunk and table by table,
// packs the fixture with the native plan into the compact "no-oracle" archive, re-plans and
// re-packs it under the eight checkpointed schedules (one plan hash expected) and packs it with
// the greedy packer under the five greedy schedules (a negative control). Mismatches are
// reported, never raised. Every number taken from the reference plan is range-checked first.
#pragma once

#include <filesystem>
#include <string_view>

#include "format/json.hpp"
#include "vurn/manifest.hpp"

namespace vurn {

inline constexpr std::string_view P4_NATIVE_PLAN_FILE = "support_cut_plan_native.json";
inline constexpr std::string_view P4_REFERENCE_PLAN_COPY_FILE = "support_cut_plan_python_reference.json";
inline constexpr std::string_view P4_PROBE_PARITY_FILE = "native_vurn_p4_probe_parity.csv";
inline constexpr std::string_view P4_SELECTOR_DIFF_FILE = "native_vurn_p4_selector_diff.md";
inline constexpr std::string_view P4_NO_ORACLE_ARCHIVE = "nova_no_oracle_checkpointed_compact.vurn";
inline constexpr std::string_view P4_SCHEDULE_MATRIX_FILE = "native_vurn_p4_schedule_matrix.csv";
inline constexpr std::string_view P4_SUMMARY_FILE = "native_vurn_p4_summary.md";
inline constexpr std::string_view P4_CHECKPOINTED_VARIANT = "checkpointed_qdx_no_oracle";
inline constexpr std::string_view P4_GREEDY_VARIANT = VARIANT_GREEDY;
inline constexpr std::string_view P4_CHECKPOINTED_HASHES_KEY = "checkpointed_unique_plan_hashes=";
inline constexpr std::string_view P4_GREEDY_HASHES_KEY = "greedy_unique_plan_hashes=";
inline constexpr std::string_view P4_SCHEDULE_MATRIX_HEADER =
    "phase,variant,schedule,threads,archive_path,decoded_sha256,semantic_plan_hash,container_bytes_hash,"
    "payload_bytes,manifest_bytes,total_archive_bytes,support_count,checkpoint_count,decoded_ok,"
    "plan_matches_reference,notes";
inline constexpr std::string_view P4_PROBE_PARITY_HEADER =
    "chunk_id,path,offset,size,native_sha256,python_sha256,sha_match,native_entropy,python_entropy,entropy_match,"
    "native_zero_run,python_zero_run,zero_run_match,native_ascii,python_ascii,ascii_match,native_numeric,"
    "python_numeric,numeric_match,native_repetition,python_repetition,repetition_match,native_sim_prev,"
    "python_sim_prev,sim_prev_match,native_cross_file,python_cross_file,cross_file_match,native_family,"
    "python_family,family_match";

// True when both are numbers less than 1e-7 apart; the `Json` wrong-kind error when either is not
// a number.
bool json_numbers_match(const Json& a, const Json& b);

void write_p4_probe_parity(const Json& native_plan, const Json& reference_plan, const std::filesystem::path& output);
void write_p4_selector_diff(const Json& native_plan, const Json& reference_plan, const std::filesystem::path& output);

void run_p4_native_selector(const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::filesystem::path& oracle_plan);

}  // namespace vurn
