// The metadata-compaction study: every corpus of the metadata list packed with the default writer
// of its profile, its bytes attributed, and the saving of a compacted path, file and offset
// encoding estimated without writing such an archive. Each archive must restore exactly, the
// auto-mixed plan must not depend on the visit order, and the negative corpus must stay in
// store-like families; ZIP and tar.gz are measured beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "harness/family_size_attribution.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/size_attribution.hpp"

namespace vurn {

inline constexpr std::string_view P16A_SUMMARY_NAME = "native_vurn_p16a_summary.md";
inline constexpr std::string_view P16A_MATRIX_NAME = "native_vurn_p16a_metadata_compaction_matrix.csv";
inline constexpr std::string_view P16A_FAMILY_MATRIX_NAME = "native_vurn_p16a_family_metadata_matrix.csv";
inline constexpr std::string_view P16A_ARCHIVES_DIR = "p16a_archives";
inline constexpr std::string_view P16A_EXTRACT_DIR = "p16a_extract_file";
inline constexpr std::string_view P16A_BASELINES_DIR = "p16a_baselines";

inline constexpr std::string_view MSG_P16A_REQUIRES = "P16A requires passed P15A and P15B outputs";
inline constexpr std::string_view MSG_P16A_FAILED = "P16A metadata compaction failed";

// True when the size-attribution study and then the beta smoke passed with their outputs present.
bool has_passed_p15_outputs(const std::filesystem::path& output);

// metadata_bytes_after of a family row: its share of the saving S, taken in proportion to the
// archive's non-payload bytes, when the archive has a file table and the row holds more than S;
// never below 0.
std::uint64_t family_metadata_after(const FamilyAttributionRow& row, const ArchiveSizeAttribution& attribution,
                                    std::uint64_t saving);

// The study over the corpora given (already written), from the matrices onwards.
void run_p16a_on_corpora(const std::filesystem::path& output, const std::vector<ProfiledCorpusEntry>& corpora);

// The whole study: prerequisites, the metadata corpora, the estimates.
void run_p16a_metadata_compaction(const std::filesystem::path& output);

}  // namespace vurn
