// Keys of the manifest document that the index, decoders, family breakdown and reports look up.
// Held as strings made once, so a lookup in a per-file or per-chunk loop allocates nothing.
#pragma once

#include <string>

namespace vurn::manifest_key {

inline const std::string base_chunk_id = "base_chunk_id";
inline const std::string bundle_offset = "bundle_offset";
inline const std::string bundle_payload_stream_id = "bundle_payload_stream_id";
inline const std::string bundle_size = "bundle_size";
inline const std::string bundle_table = "bundle_table";
inline const std::string byte_length = "byte_length";
inline const std::string canonical_path = "canonical_path";
inline const std::string checkpoint_table = "checkpoint_table";
inline const std::string chunk_id = "chunk_id";
inline const std::string chunk_ids = "chunk_ids";
inline const std::string chunk_table = "chunk_table";
inline const std::string compression_plan_hash = "compression_plan_hash";
inline const std::string decoded_sha256 = "decoded_sha256";
inline const std::string encoded_byte_count = "encoded_byte_count";
inline const std::string family = "family";
inline const std::string file_sha256 = "file_sha256";
inline const std::string file_table = "file_table";
inline const std::string file_table_bytes_estimate = "file_table_bytes_estimate";
inline const std::string manifest_encoding = "manifest_encoding";
inline const std::string metadata_flags = "metadata_flags";
inline const std::string method_id = "method_id";
inline const std::string method_specific_flags = "method_specific_flags";
inline const std::string original_file_size = "original_file_size";
inline const std::string original_size = "original_size";
inline const std::string p7b_tables = "p7b_tables";
inline const std::string path_table_bytes_estimate = "path_table_bytes_estimate";
inline const std::string payload_stream_directory = "payload_stream_directory";
inline const std::string payload_stream_id = "payload_stream_id";
inline const std::string selected_family = "selected_family";
inline const std::string selected_profile = "selected_profile";
inline const std::string selection_reason = "selection_reason";
inline const std::string sha256_original = "sha256_original";
inline const std::string support_cut_table = "support_cut_table";
inline const std::string support_family = "support_family";
inline const std::string threshold_bytes = "threshold_bytes";
inline const std::string uncompressed_logical_byte_count = "uncompressed_logical_byte_count";
inline const std::string variant = "variant";
inline const std::string version = "version";
inline const std::string word_size = "word_size";

}  // namespace vurn::manifest_key
