// The release-candidate study: requires the passed outputs of eight earlier gates (it re-runs
// none of them), records the command-line and exit-code policy, rebuilds and checks the golden
// archive set that later studies and the release package read, proves a future manifest version
// is refused as an unsupported format, and smoke-tests the default pack over six beta corpora
// beside ZIP and tar.gz.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "format/container.hpp"
#include "harness/golden_archives.hpp"
#include "harness/release_evidence.hpp"
#include "harness/study_files.hpp"

namespace vurn {

inline constexpr std::string_view P14_BETA_ARCHIVES_DIR = "p14_beta_archives";
inline constexpr std::string_view P14_GOLDEN_EXTRACT_FILE_DIR = "p14_golden_extract_file";
inline constexpr std::string_view P14_BETA_EXTRACT_FILE_DIR = "p14_beta_extract_file";
inline constexpr std::string_view P14_GOLDEN_FULL_EXTRACT_DIR = "p14_golden_full_extract";
inline constexpr std::string_view P14_BETA_BASELINES_DIR = "p14_beta_baselines";
inline constexpr std::string_view P14_BETA_ARCHIVE_NAME = "auto_mixed_default_safe.vurn";

inline constexpr std::string_view GOLDEN_COMPACT_V1 = "golden_compact_v1";
inline constexpr std::string_view GOLDEN_P7B_BUNDLE_V2 = "golden_p7b_bundle_v2";
inline constexpr std::string_view GOLDEN_P9_AUTO_MIXED_V3 = "golden_p9_auto_mixed_v3";
inline constexpr std::string_view GOLDEN_NEGATIVE_GUARDED = "golden_negative_guarded";

inline constexpr std::string_view MSG_P14_GATE_FAILED = "P14 release candidate gate failed";

// One earlier gate the study requires: its summary must read "Status: `passed`" and its outputs
// must exist, all in the output folder.
struct PriorGate {
    std::string_view name;
    std::string_view summary;
    std::vector<std::string_view> outputs;
    std::string_view refresh_command;
};

// The eight gates, in the order they are tested.
const std::vector<PriorGate>& p14_prior_gates();

// "P14 requires existing passed prior gate <name>; run <command> explicitly if you want to refresh it"
std::string p14_prior_gate_message(const PriorGate& gate);

// Fails with p14_prior_gate_message of the first gate whose outputs have not passed; writes nothing.
void require_p14_prior_gates(const std::filesystem::path& output);

// check,expected,actual,passed,notes with expected, actual and notes escaped.
void write_p14_cli_row(StudyCsv& matrix, std::string_view check, std::string_view expected, std::string_view actual,
                       bool passed, std::string_view notes);

// True when no sampled entry (the first of each of up to six families) has the selection reason
// "missing" or "legacy_manifest_no_selection_reason" (which an entry without one reads as).
bool check_why_reasons(const LoadedArchive& archive);

// File entries whose family (selected family, else family, else "unknown") holds "store",
// "entropy" or "compressed".
std::uint64_t count_store_like_files(const LoadedArchive& archive);

void run_p14_release_candidate(const std::filesystem::path& output, const std::filesystem::path& input,
                               const std::filesystem::path& oracle_plan);

}  // namespace vurn
