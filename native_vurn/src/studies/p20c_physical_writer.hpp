// The physical-writer candidate study: decides from the layout simulator whether the conservative
// metadata writer is worth building; when it is, packs every P20 profile with the explicit p9-v5
// writer and checks restore, single-file extraction, inspect/why, schedule independence and the
// negative guard, and reports how far the real savings lie from the prediction. Whatever the
// decision, the golden p9-v3 archive must still read and a future manifest version must be refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "studies/p20b_layout_simulator.hpp"

namespace vurn {

inline constexpr std::string_view P20C_PHYSICAL_WRITER_MATRIX_NAME = "native_vurn_p20c_physical_writer_matrix.csv";
inline constexpr std::string_view P20C_PREDICTION_GAP_MATRIX_NAME = "native_vurn_p20c_prediction_gap_matrix.csv";
inline constexpr std::string_view P20C_FORMAT_COMPAT_MATRIX_NAME = "native_vurn_p20c_format_compat_matrix.csv";
inline constexpr std::string_view P20C_SUMMARY_NAME = "native_vurn_p20c_summary.md";
inline constexpr std::string_view P20C_DECISION_ARCHIVES_DIR = "p20c_decision_archives";
inline constexpr std::string_view P20C_ARCHIVES_DIR = "p20c_archives";
inline constexpr std::string_view P20C_EXTRACT_DIR = "p20c_extract_file";
inline constexpr std::string_view P20C_GOLDEN_EXTRACT_DIR = "p20c_golden_extract";
inline constexpr std::string_view P20C_V5_EXTRACT_DIR = "p20c_v5_extract_file";
inline constexpr std::string_view P20C_V5_ARCHIVE_NAME = "p9_v5_experimental.vurn";
inline constexpr std::string_view MSG_P20C_REQUIRES = "P20C requires passed P20B outputs";
inline constexpr std::string_view MSG_P20C_FAILED = "P20C physical writer candidate failed";

// A candidate layout must save more than this many bytes against p9-v4 over all profiles.
inline constexpr std::uint64_t P20C_MIN_SAVINGS = 4095;

struct P20cDecision {
    bool passed = false;
    std::string layout = "none";
    std::uint64_t savings = 0;
};

// Among the low-risk layouts positive in more than two profiles, the one with the strictly
// largest total (ties keep the name first in byte order); passed when its total exceeds
// P20C_MIN_SAVINGS.
P20cDecision choose_p20c_candidate(const LayoutAggregates& aggregates);

// The choice over measured profiles: their eight layouts simulated and aggregated.
P20cDecision decide_p20c_candidate(const std::vector<MetadataStudyProfile>& profiles);

// Measures the profiles into <output>/p20c_decision_archives, simulates their layouts and
// chooses. The name and savings are stored where the caller asks for them.
bool decide_p20c_candidate(const std::filesystem::path& output, std::string* layout_name = nullptr,
                           std::uint64_t* savings = nullptr);

void run_p20c_physical_writer_candidate(const std::filesystem::path& output);

}  // namespace vurn
