// The solid-ordering diagnostics: why bundle archives of project-like corpora stay larger than one
// solid tar.gz stream. Per corpus, the normal archive and sixteen explicit diagnostic archives
// (four orderings by four partitionings), each restored and sample-extracted, measured by its
// payload streams and given a suspected gap reason; the smallest ordering per partitioning and the
// smallest variant per corpus. No default changes: the variants reach only these archives.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "format/json.hpp"

namespace vurn {

inline constexpr std::string_view P17B_ORDERING_MATRIX_NAME = "native_vurn_p17b_ordering_diagnostics_matrix.csv";
inline constexpr std::string_view P17B_PARTITIONING_MATRIX_NAME = "native_vurn_p17b_partitioning_matrix.csv";
inline constexpr std::string_view P17B_GAP_CLASSIFICATION_NAME = "native_vurn_p17b_gap_classification.csv";
inline constexpr std::string_view P17B_SUMMARY_NAME = "native_vurn_p17b_summary.md";
inline constexpr std::string_view P17B_ARCHIVES_DIR = "p17b_archives";
inline constexpr std::string_view P17B_EXTRACT_DIR = "p17b_extract_file";
inline constexpr std::string_view MSG_P17B_REQUIRES = "P17B requires passed P17A outputs";
inline constexpr std::string_view MSG_P17B_FAILED = "P17B diagnostics failed";

// The variants the study packs, in loop and row order.
inline constexpr std::array<std::string_view, 4> P17B_DIAGNOSTIC_ORDERINGS = {
    "current_canonical", "extension_global", "tar_like_path_order", "extension_then_size_bucket"};
inline constexpr std::array<std::string_view, 4> P17B_DIAGNOSTIC_PARTITIONS = {
    "current_partitions", "fewer_larger_text_partitions", "per_extension_solid", "per_folder_solid"};

inline constexpr std::string_view GAP_GUARDED_STORE = "guarded_store_expected";
inline constexpr std::string_view GAP_METADATA = "metadata";
inline constexpr std::string_view GAP_PARTITIONING = "partitioning";
inline constexpr std::string_view GAP_ORDERING = "ordering";
inline constexpr std::string_view GAP_PAYLOAD_ENTROPY = "payload_entropy";

// The payload streams of an archive, from the encoded_byte_count of every entry of its stream
// directory: count, payload bytes / count, the upper median and the largest (all 0 without streams).
struct StreamSizeStats {
    std::uint64_t count = 0;
    std::uint64_t average = 0;
    std::uint64_t median = 0;
    std::uint64_t largest = 0;
};
StreamSizeStats stream_size_stats(const Json& manifest, std::uint64_t payload_bytes);

// The first rule that holds: a negative corpus is guarded STORE; a manifest over a quarter of the
// archive is metadata; more than 32 streams averaging under 8192 bytes is partitioning; a
// non-canonical ordering smaller than the normal archive is ordering; else payload entropy.
std::string_view p17b_gap_reason(std::string_view corpus_id, std::string_view ordering, std::uint64_t manifest_bytes,
                                 std::uint64_t archive_bytes, const StreamSizeStats& streams,
                                 std::uint64_t current_bytes);

void run_p17b_solid_ordering_diagnostics(const std::filesystem::path& output);

}  // namespace vurn
