// Breaks one archive down by the family its files were placed in: files, input and payload bytes
// per family and each family's share of the manifest tables estimated for the whole archive. The
// shares are diagnostic estimates, as every row's notes say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/container.hpp"
#include "format/json.hpp"
#include "harness/size_attribution.hpp"

namespace vurn {

inline constexpr std::string_view FAMILY_ATTRIBUTION_NOTES = "diagnostic_manifest_component_estimate";

struct FamilyAttributionRow {
    std::string profile_name;
    std::string family_name;
    std::string method;  // the family's distinct methods in byte order, joined by "+"
    std::uint64_t file_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;  // encoded bytes of the streams booked to the family
    std::uint64_t metadata_bytes = 0;
    std::uint64_t path_table_bytes = 0;
    std::uint64_t offset_table_bytes = 0;
    std::uint64_t bundle_header_bytes = 0;
    std::uint64_t archive_bytes_estimated = 0;  // metadata_bytes + payload_bytes
    std::string notes;
};

// One row per family in byte order of the names. The attribution must be that of the same
// archive: its path, file, family and method tables are shared out.
std::vector<FamilyAttributionRow> attribute_family_sizes(const std::string& profile_name, const Json& manifest,
                                                         const ArchiveSizeAttribution& attribution);
std::vector<FamilyAttributionRow> attribute_family_sizes(const std::string& profile_name,
                                                         const LoadedArchive& archive,
                                                         const ArchiveSizeAttribution& attribution);

// Largest first by the one field; rows with equal values keep their incoming order, so a sort that
// follows another (the payload ranking after the metadata ranking) stays deterministic.
void sort_family_rows_by_metadata_bytes(std::vector<FamilyAttributionRow>& rows);
void sort_family_rows_by_payload_bytes(std::vector<FamilyAttributionRow>& rows);

}  // namespace vurn
