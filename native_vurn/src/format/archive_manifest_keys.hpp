// Keys of the manifest document, spelt once for the writers that put them and the readers (index,
// decoders, family breakdown, reports) that look them up; a misspelt key does not compile.
// Compile-time constants: nothing is built before main, and a lookup allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vurn::manifest_key {

inline constexpr std::string_view base_chunk_id = "base_chunk_id";
inline constexpr std::string_view bundle_offset = "bundle_offset";
inline constexpr std::string_view bundle_payload_stream_id = "bundle_payload_stream_id";
inline constexpr std::string_view bundle_size = "bundle_size";
inline constexpr std::string_view bundle_table = "bundle_table";
inline constexpr std::string_view byte_length = "byte_length";
inline constexpr std::string_view canonical_path = "canonical_path";
inline constexpr std::string_view checkpoint_table = "checkpoint_table";
inline constexpr std::string_view chunk_id = "chunk_id";
inline constexpr std::string_view chunk_ids = "chunk_ids";
inline constexpr std::string_view chunk_table = "chunk_table";
inline constexpr std::string_view compression_plan_hash = "compression_plan_hash";
inline constexpr std::string_view decoded_sha256 = "decoded_sha256";
inline constexpr std::string_view encoded_byte_count = "encoded_byte_count";
inline constexpr std::string_view family = "family";
inline constexpr std::string_view file_sha256 = "file_sha256";
inline constexpr std::string_view file_table = "file_table";
inline constexpr std::string_view file_table_bytes_estimate = "file_table_bytes_estimate";
inline constexpr std::string_view manifest_encoding = "manifest_encoding";
inline constexpr std::string_view metadata_flags = "metadata_flags";
inline constexpr std::string_view method_id = "method_id";
inline constexpr std::string_view method_specific_flags = "method_specific_flags";
inline constexpr std::string_view original_file_size = "original_file_size";
inline constexpr std::string_view original_size = "original_size";
inline constexpr std::string_view p7b_tables = "p7b_tables";
inline constexpr std::string_view path_table_bytes_estimate = "path_table_bytes_estimate";
inline constexpr std::string_view payload_stream_directory = "payload_stream_directory";
inline constexpr std::string_view payload_stream_id = "payload_stream_id";
inline constexpr std::string_view selected_family = "selected_family";
inline constexpr std::string_view selected_profile = "selected_profile";
inline constexpr std::string_view selection_reason = "selection_reason";
inline constexpr std::string_view sha256_original = "sha256_original";
inline constexpr std::string_view support_cut_table = "support_cut_table";
inline constexpr std::string_view support_family = "support_family";
inline constexpr std::string_view threshold_bytes = "threshold_bytes";
inline constexpr std::string_view uncompressed_logical_byte_count = "uncompressed_logical_byte_count";
inline constexpr std::string_view variant = "variant";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view word_size = "word_size";

// Keys longer than 15 bytes that manifests and chunk records repeat in every entry. An object
// member with one of these keys points at the text here instead of holding a copy (JsonKey), so
// listed in byte order for a binary search; a key missing from the list only costs memory.
inline constexpr std::array<std::string_view, 33> long_keys = {
    "ascii_utf8_score",
    bundle_payload_stream_id,
    "canonical_medoid_chunk_id",
    "canonical_medoid_file_id",
    checkpoint_table,
    compression_plan_hash,
    "cross_file_similarity",
    encoded_byte_count,
    file_table_bytes_estimate,
    manifest_encoding,
    "member_chunk_ids",
    "metadata_cost_estimate",
    method_specific_flags,
    "no_delta_estimated_payload_bytes",
    "numeric_csv_like_score",
    original_file_size,
    path_table_bytes_estimate,
    payload_stream_directory,
    payload_stream_id,
    "probe_feature_summary",
    "repetition_score",
    "selected_checkpoint_id",
    "selected_method_candidate",
    "selected_method_id",
    selected_profile,
    "selected_support_id",
    selection_reason,
    "similarity_cluster",
    "similarity_to_previous_chunks",
    "stable_chunk_hash",
    support_cut_table,
    "support_family_id",
    uncompressed_logical_byte_count,
};
static_assert(std::is_sorted(long_keys.begin(), long_keys.end()));

}  // namespace vurn::manifest_key
