// The deep-metadata attribution study: measures the P20 profiles and reports, per profile, where
// the current writer's manifest bytes go and how much a deeper metadata redesign could win (path
// prefixes, file-row templates, offset layout, selection reasons, bundle headers). Read-only: its
// only archives are the measurement archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "studies/p20_study_profiles.hpp"

namespace vurn {

inline constexpr std::string_view P20A_DEEP_METADATA_MATRIX_NAME = "native_vurn_p20a_deep_metadata_matrix.csv";
inline constexpr std::string_view P20A_PATH_PREFIX_MATRIX_NAME = "native_vurn_p20a_path_prefix_matrix.csv";
inline constexpr std::string_view P20A_OFFSET_LAYOUT_MATRIX_NAME = "native_vurn_p20a_offset_layout_matrix.csv";
inline constexpr std::string_view P20A_SUMMARY_NAME = "native_vurn_p20a_summary.md";
inline constexpr std::string_view P20A_ARCHIVES_DIR = "p20a_archives";
inline constexpr std::string_view MSG_P20A_REQUIRES = "P20A requires passed P17C and P19R outputs";

// The name of the largest potential over all profiles and its total: each profile's potentials
// (prefix dictionary, row templates, offset table, half the selection reasons, a quarter of the
// bundle headers) summed per name; the strictly greatest total wins, ties keep the name first in
// byte order, and "none" with 0 when every total is 0.
struct AggregatePotential {
    std::string name;
    std::uint64_t bytes = 0;
};
AggregatePotential largest_aggregate_potential(const std::vector<MetadataStudyProfile>& profiles);

// The three matrices and the summary of measured profiles, then the report lines.
void write_p20a_reports(const std::filesystem::path& output, const std::vector<MetadataStudyProfile>& profiles);

void run_p20a_deep_metadata_attribution(const std::filesystem::path& output);

}  // namespace vurn
