// The payload-partition diagnostics: how the default writer of each P16 corpus profile splits the
// corpus into payload streams per family, a suspected reason why a family might compress worse than
// one solid stream, and the plan hashes of five ordering modes. Diagnostic only: it passes when
// every archive restores exactly. Requires P16A's passed outputs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "format/json.hpp"

namespace vurn {

inline constexpr std::string_view P16B_PARTITION_MATRIX_NAME = "native_vurn_p16b_payload_partition_matrix.csv";
inline constexpr std::string_view P16B_ORDERING_MATRIX_NAME = "native_vurn_p16b_ordering_diagnostics.csv";
inline constexpr std::string_view P16B_SUMMARY_NAME = "native_vurn_p16b_summary.md";
inline constexpr std::string_view P16B_ARCHIVES_DIR = "p16b_archives";
inline constexpr std::string_view P16B_ARCHIVE_FILE = "current.vurn";

inline constexpr std::string_view MSG_P16B_REQUIRES = "P16B requires passed P16A outputs";
inline constexpr std::string_view MSG_P16B_FAILED = "P16B payload partition diagnostics failed";

inline constexpr std::string_view P16B_PARTITION_HEADER =
    "profile_name,family_name,input_bytes,payload_bytes,stream_count,avg_stream_bytes,median_stream_bytes,"
    "max_stream_bytes,compression_ratio,tar_gz_bytes,zip_bytes,gap_vs_tar_gz,suspected_gap_reason,notes";
inline constexpr std::string_view P16B_ORDERING_HEADER =
    "profile_name,ordering_mode,semantic_plan_hash,family_assignment_hash,stream_count,notes";

// The ordering modes in row order; only "path_hash" plans under another schedule.
inline constexpr std::array<std::string_view, 5> P16B_ORDERING_MODES = {
    "current_canonical", "extension_global", "folder", "path_hash", "tar_like_path"};

// The P16A summary with its two matrices, and the P16B summary with its two, as the later studies
// require them: each summary reads "Status: `passed`" and its outputs exist.
bool has_passed_p16a_outputs(const std::filesystem::path& output);
bool has_passed_p16b_outputs(const std::filesystem::path& output);

// The median of the values: the element at index n / 2 once sorted (the upper middle for an even
// count); 0 for none.
std::uint64_t median_u64(std::vector<std::uint64_t> values);

// The first rule that holds: "guarded_store_expected" for a name holding "store", "entropy" or
// "compressed"; "partitioning" for more than 32 streams averaging under 4096 bytes; "metadata"
// for a name holding "small"; "ordering" for "log" or "text"; else "payload_entropy".
std::string suspected_gap_reason(std::string_view family, std::uint64_t stream_count, std::uint64_t avg_stream_bytes);

// One family of one archive: its input and payload bytes from the family breakdown and the encoded
// sizes of the streams its files name.
struct PartitionRow {
    std::string family_name;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t stream_count = 0;
    std::uint64_t avg_stream_bytes = 0;  // payload_bytes / stream_count
    std::uint64_t median_stream_bytes = 0;
    std::uint64_t max_stream_bytes = 0;
    std::string suspected_gap_reason;
};

// One row per family of the breakdown, in byte order of the name. A stream belongs to the family
// of the last file entry that names it, and to "unknown" when none does.
std::vector<PartitionRow> payload_partition_rows(const Json& manifest);

// The reason with the highest count, the first in byte order on a tie; "none" for an empty map.
std::string most_frequent_reason(const std::map<std::string, std::uint64_t>& counts);

// The study on the standard P16 corpora.
void run_p16b_payload_partition(const std::filesystem::path& output);
// The same on the corpora the maker regenerates under the output folder.
using ProfiledCorpusMaker = std::function<std::vector<ProfiledCorpusEntry>(const std::filesystem::path& output)>;
void run_p16b_payload_partition_on(const std::filesystem::path& output, const ProfiledCorpusMaker& make_corpora);

}  // namespace vurn
