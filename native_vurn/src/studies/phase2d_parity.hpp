// Phase 2D, parity with the reference plan: one oracle-plan pack with a JSON manifest beside the
// plan's own figures (dataset digest, plan hash, sizes, table lengths). The plan's numbers are
// outside input and are range-checked before they reach the matrix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "format/json.hpp"

namespace vurn {

inline constexpr std::string_view PHASE2D_ARCHIVE_FILE = "phase2d_checkpointed_nova_json.vurn";
inline constexpr std::string_view PHASE2D_MATRIX_FILE = "native_vurn_phase2d_python_parity_matrix.csv";
inline constexpr std::string_view PHASE2D_SUMMARY_FILE = "native_vurn_phase2d_python_parity_summary.md";
inline constexpr std::string_view PHASE2D_MATRIX_HEADER =
    "phase,run_id,producer,manifest_mode,decoded_sha256,semantic_plan_hash,payload_bytes,manifest_bytes,"
    "total_archive_bytes,support_count,checkpoint_count,plan_matches_python,decoded_ok,notes";

// The reference plan's own figures as phase 2D reports them.
struct ReferencePlanFigures {
    std::string original_sha256;
    std::string compression_plan_hash;
    std::uint64_t payload_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t support_count = 0;
    std::uint64_t checkpoint_count = 0;
};

// "missing JSON key: " + key for a missing top-level member, the map-lookup text for a missing
// member of "canonical_archive", the `Json` wrong-kind error for a member of the wrong kind, and
// the oracle plan's integer message for a size that is not a whole number in 0..2^64-1, and its
// hash message for a plan hash that is not 64 lower-case hex characters (cells are not quoted).
ReferencePlanFigures read_reference_plan_figures(const Json& plan);

void run_phase2d_parity(const std::filesystem::path& input, const std::filesystem::path& output,
                        const std::filesystem::path& oracle_plan);

}  // namespace vurn
