// The size-attribution study: read-only diagnostics of archive size. It packs a fixed set of
// study corpora with the profiles the release candidate ships, adds the release candidate's golden
// archives, splits every archive's bytes into components and families, and fails only when the
// parts of some archive do not add up to its size on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "harness/golden_archives.hpp"
#include "harness/family_size_attribution.hpp"
#include "harness/size_attribution.hpp"
#include "platform/bytes.hpp"

namespace vurn {

inline constexpr std::string_view P15A_SUMMARY_NAME = "native_vurn_p15a_summary.md";
inline constexpr std::string_view P15A_SIZE_MATRIX_NAME = "native_vurn_p15a_size_attribution_matrix.csv";
inline constexpr std::string_view P15A_FAMILY_MATRIX_NAME = "native_vurn_p15a_family_attribution_matrix.csv";
inline constexpr std::string_view P15A_RANKINGS_NAME = "native_vurn_p15a_overhead_rankings.csv";
inline constexpr std::string_view P15A_ARCHIVES_DIR = "p15a_attribution_archives";
inline constexpr std::string_view P15A_REPRESENTATIVE_DIR = "p15a_p7b_representative";

inline constexpr std::string_view MSG_P15A_REQUIRES_EVIDENCE =
    "P15A requires passed P14/P14.5 RC packaging evidence; run --run-p14-release-package explicitly if needed";
inline constexpr std::string_view MSG_P15A_FAILED = "P15A attribution failed";

inline constexpr std::size_t FAMILY_RANKING_ROWS = 10;

// One archive to inspect; the label becomes the profile_name of every row of that archive.
struct AttributionCase {
    std::string label;
    std::filesystem::path archive_path;
    // The archive's bytes as a walk read them, when it was listed rather than written by this run:
    // inspected as they are, never read again by its name.
    std::optional<Bytes> image{};
};

// Packs the corpus with the pack-folder profile into <archives>/<label>/archive.vurn and returns
// its case.
AttributionCase pack_p15a_case(const std::filesystem::path& archives, const CorpusEntry& corpus,
                               const std::string& label, std::string_view profile);

// The golden archives of the folder, in name order: regular ".vurn" files whose name does not
// contain "future", labelled "golden_" + stem, each with its bytes. A missing folder gives none.
std::vector<AttributionCase> list_golden_cases(const std::filesystem::path& golden_folder);

// a / b in doubles, 0 when b is 0.
double ratio_or_zero(std::uint64_t a, std::uint64_t b);

// One row of the size matrix, without its line end.
std::string p15a_attribution_row(const ArchiveSizeAttribution& attribution);
// One row of the family matrix, without its line end.
std::string p15a_family_row(const FamilyAttributionRow& row);

// The rankings after the per-case rows: the nine component totals, largest first, then the
// metadata-heavy and payload-heavy family rows (at most FAMILY_RANKING_ROWS each). The family rows
// are reordered in place.
std::vector<std::string> p15a_total_rankings(const std::vector<ArchiveSizeAttribution>& attributions,
                                             std::vector<FamilyAttributionRow>& family_rows);

// Attributes the cases in order and writes the four reports, then fails when some archive's parts
// do not add up, or prints the report lines.
void write_p15a_reports(const std::filesystem::path& output, const std::vector<AttributionCase>& cases);

// The whole study: prerequisite, corpora, packs, golden archives, reports.
void run_p15a_size_attribution(const std::filesystem::path& output);

}  // namespace vurn
