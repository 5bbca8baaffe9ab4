// JSON manifests of the chunked variants: the checkpointed manifest written from the support-cut
// plan document and the greedy manifest written from the greedy packer's records. Both are one
// line of JSON with members in byte order of their keys, built straight into one text buffer.

#include "vurn/manifest.hpp"

#include <charconv>
#include <string>
#include <unordered_map>

#include "format/error.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

void append_u64(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Keys of the manifest are plain ASCII names that need no escaping.
void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

void append_quoted(std::string& out, std::string_view text) { json_quote_string_to(out, text); }

void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
    if (value) {
        append_u64(out, *value);
    } else {
        out += "null";
    }
}

// A plan member that must be present and is either null or a number.
void append_plan_u64_or_null(std::string& out, const Json& row, const std::string& key) {
    const Json& value = json_at(row, key);
    if (value.is_null()) {
        out += "null";
    } else {
        append_u64(out, json_as_u64(value));
    }
}

void append_plan_u64(std::string& out, const Json& row, const std::string& key) {
    append_u64(out, json_as_u64(json_at(row, key)));
}

void append_plan_string(std::string& out, const Json& row, const std::string& key) {
    append_quoted(out, json_as_string_ref(json_at(row, key)));
}

void append_plan_serialized(std::string& out, const Json& row, const std::string& key) {
    json_serialize_to(out, json_at(row, key));
}

void append_chunk_range(std::string& out, std::uint64_t first, std::uint64_t last) {
    out += '[';
    append_u64(out, first);
    out += ',';
    append_u64(out, last);
    out += ']';
}

// The two writers differ only in the label they give DELTA_BASE_RESIDUAL streams.
void append_method_flags(std::string& out, std::string_view method, std::uint64_t logical_size,
                         std::string_view delta_label) {
    if (method == "RANGE0") {
        out += "{\"backend\":\"stdlib_deflate_huffman_only\"}";
    } else if (method == "LZ_RANGE") {
        out += "{\"backend\":\"stdlib_deflate_raw\"}";
    } else if (method == "BYTE_SHUFFLE_RANGE") {
        out += "{\"original_size\":";
        append_u64(out, logical_size);
        out += ",\"word_size\":4}";
    } else if (method == "DELTA_BASE_RESIDUAL") {
        out += "{\"delta_encoding\":";
        append_quoted(out, delta_label);
        out += '}';
    } else {
        out += "{}";
    }
}

constexpr std::string_view CHECKPOINTED_DELTA_LABEL = "xor_position_value_v1";
constexpr std::string_view GREEDY_DELTA_LABEL = "greedy_visit_order_v1";

// The payload stream directory: entries in the given order, offsets running from start_offset.
void append_stream_directory(std::string& out, std::span<const PayloadStreamRecord> streams,
                             std::uint64_t start_offset, std::string_view delta_label) {
    append_key(out, "payload_stream_directory");
    out += '[';
    std::uint64_t offset = start_offset;
    bool first = true;
    for (const PayloadStreamRecord& record : streams) {
        if (!first) out += ',';
        first = false;
        const std::uint64_t length = record.encoded_bytes.size();
        out += '{';
        append_key(out, "base_chunk_id");
        append_optional_u64(out, record.base_chunk_id);
        out += ',';
        append_key(out, "byte_length");
        append_u64(out, length);
        out += ',';
        append_key(out, "byte_offset");
        append_u64(out, offset);
        out += ',';
        append_key(out, "decoded_sha256");
        append_quoted(out, record.decoded_sha256);
        out += ',';
        append_key(out, "encoded_byte_count");
        append_u64(out, length);
        out += ',';
        append_key(out, "method_id");
        append_quoted(out, record.method);
        out += ',';
        append_key(out, "method_specific_flags");
        append_method_flags(out, record.method, record.uncompressed_logical_byte_count, delta_label);
        out += ',';
        append_key(out, "payload_stream_id");
        append_u64(out, record.payload_stream_id);
        out += ',';
        append_key(out, "uncompressed_logical_byte_count");
        append_u64(out, record.uncompressed_logical_byte_count);
        out += '}';
        offset += length;
    }
    out += ']';
}

void append_json_rows(std::string& out, std::span<const Json> rows) {
    out += '[';
    bool first = true;
    for (const Json& row : rows) {
        if (!first) out += ',';
        first = false;
        json_serialize_to(out, row);
    }
    out += ']';
}

// The members that close both manifests, from sha256_decoded to version.
void append_tail_before_supports(std::string& out, const std::string& sha256_original) {
    append_key(out, "sha256_decoded");
    out += "\"\",";
    append_key(out, "sha256_original");
    append_quoted(out, sha256_original);
    out += ',';
    append_key(out, "support_cut_table");
}

void append_variant_and_version(std::string& out, std::string_view variant) {
    out += ',';
    append_key(out, "variant");
    append_quoted(out, variant);
    out += ',';
    append_key(out, "version");
    append_u64(out, JSON_MANIFEST_VERSION);
    out += '}';
}

void append_format_members(std::string& out) {
    append_key(out, "format");
    append_quoted(out, MANIFEST_FORMAT_NAME);
    out += ',';
    append_key(out, "no_delta_estimated_payload_bytes");
    out += "0,";
}

// Rough bytes per entry, so the text grows without repeated reallocation.
constexpr std::size_t CHUNK_ENTRY_ESTIMATE = 640;
constexpr std::size_t FILE_ENTRY_ESTIMATE = 400;
constexpr std::size_t STREAM_ENTRY_ESTIMATE = 360;

}  // namespace

std::string method_flags_json(const PayloadStreamRecord& record) {
    std::string out;
    append_method_flags(out, record.method, record.uncompressed_logical_byte_count, CHECKPOINTED_DELTA_LABEL);
    return out;
}

std::string greedy_method_flags_json(std::string_view method, std::uint64_t uncompressed_logical_byte_count) {
    std::string out;
    append_method_flags(out, method, uncompressed_logical_byte_count, GREEDY_DELTA_LABEL);
    return out;
}

std::string write_json_manifest(const Json& plan, std::span<const PayloadStreamRecord> streams,
                                std::uint64_t start_offset, const std::string& sha256_original,
                                const std::string& compression_plan_hash) {
    // Later rows with the same key replace earlier ones.
    const JsonArray& chunk_plan = json_as_array(json_at(plan, "chunk_plan"));
    std::unordered_map<std::uint64_t, const Json*> chunk_plan_by_id;
    chunk_plan_by_id.reserve(chunk_plan.size());
    for (const Json& row : chunk_plan) {
        chunk_plan_by_id[json_as_u64(json_at(row, "chunk_id"))] = &row;
    }
    const JsonArray& file_table = json_as_array(json_at(plan, "file_table"));
    std::unordered_map<std::string_view, std::uint64_t> file_id_by_path;
    file_id_by_path.reserve(file_table.size());
    for (const Json& row : file_table) {
        // The views point into the plan, which outlives this call.
        file_id_by_path[json_as_string_ref(json_at(row, "path"))] = json_as_u64(json_at(row, "file_id"));
    }

    std::string out;
    out += '{';
    append_key(out, "checkpoint_table");
    json_serialize_to(out, json_at(plan, "checkpoint_table"));
    out += ',';
    const JsonArray& probe_summary = json_as_array(json_at(plan, "probe_summary"));
    out.reserve(out.size() + 256 + probe_summary.size() * CHUNK_ENTRY_ESTIMATE +
                file_table.size() * FILE_ENTRY_ESTIMATE + streams.size() * STREAM_ENTRY_ESTIMATE);

    append_key(out, "chunk_table");
    out += '[';
    bool first = true;
    for (const Json& probe : probe_summary) {
        if (!first) out += ',';
        first = false;
        const std::uint64_t chunk_id = json_as_u64(json_at(probe, "chunk_id"));
        const auto plan_row = chunk_plan_by_id.find(chunk_id);
        if (plan_row == chunk_plan_by_id.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        const Json& chunk = *plan_row->second;

        out += '{';
        append_key(out, "base_chunk_id");
        append_plan_u64_or_null(out, chunk, "base_chunk_id");
        out += ',';
        append_key(out, "chunk_id");
        append_u64(out, chunk_id);
        out += ',';
        append_key(out, "chunk_size");
        append_plan_u64(out, probe, "size");
        out += ',';
        append_key(out, "file_id");
        const auto file = file_id_by_path.find(json_as_string_ref(json_at(probe, "path")));
        if (file == file_id_by_path.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        append_u64(out, file->second);
        out += ',';
        append_key(out, "file_offset");
        append_plan_u64(out, probe, "offset");
        out += ',';
        append_key(out, "payload_stream_id");
        append_plan_u64(out, chunk, "payload_stream_id");
        out += ',';

        append_key(out, "probe_feature_summary");
        out += '{';
        append_key(out, "ascii_utf8_score");
        append_plan_serialized(out, probe, "ascii_utf8_score");
        out += ',';
        append_key(out, "byte_entropy");
        append_plan_serialized(out, probe, "byte_entropy");
        out += ',';
        append_key(out, "content_family");
        append_plan_string(out, probe, "content_family");
        out += ',';
        append_key(out, "cross_file_similarity");
        append_plan_serialized(out, probe, "cross_file_similarity");
        out += ',';
        append_key(out, "folder_layer");
        append_plan_string(out, probe, "folder_layer");
        out += ',';
        append_key(out, "metadata_cost_estimate");
        append_plan_u64(out, probe, "metadata_cost_estimate");
        out += ',';
        append_key(out, "numeric_csv_like_score");
        append_plan_serialized(out, probe, "numeric_csv_like_score");
        out += ',';
        append_key(out, "repetition_score");
        append_plan_serialized(out, probe, "repetition_score");
        out += ',';
        append_key(out, "similarity_to_previous_chunks");
        append_plan_serialized(out, probe, "similarity_to_previous_chunks");
        out += ',';
        append_key(out, "zero_run_score");
        append_plan_serialized(out, probe, "zero_run_score");
        out += "},";

        append_key(out, "selected_checkpoint_id");
        append_plan_u64(out, chunk, "checkpoint_id");
        out += ',';
        append_key(out, "selected_method_id");
        append_plan_string(out, chunk, "method");
        out += ',';
        append_key(out, "selected_support_id");
        append_plan_u64_or_null(out, chunk, "support_id");
        out += ',';
        append_key(out, "stable_chunk_hash");
        append_plan_string(out, probe, "sha256");
        out += '}';
    }
    out += "],";

    append_key(out, "compression_plan_hash");
    append_quoted(out, compression_plan_hash);
    out += ',';

    append_key(out, "file_table");
    out += '[';
    first = true;
    for (const Json& row : file_table) {
        if (!first) out += ',';
        first = false;
        out += '{';
        append_key(out, "canonical_path");
        append_plan_string(out, row, "path");
        out += ',';
        const JsonArray& chunk_ids = json_as_array(json_at(row, "chunk_ids"));
        append_key(out, "chunk_ids");
        out += '[';
        std::uint64_t first_id = 0;
        std::uint64_t last_id = 0;
        for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
            const std::uint64_t id = json_as_u64(chunk_ids[i]);
            if (i == 0) first_id = id;
            last_id = id;
            if (i != 0) out += ',';
            append_u64(out, id);
        }
        out += "],";
        append_key(out, "chunk_range");
        append_chunk_range(out, first_id, last_id);
        out += ',';
        append_key(out, "file_id");
        append_plan_u64(out, row, "file_id");
        out += ',';
        append_key(out, "file_sha256");
        append_plan_string(out, row, "sha256");
        out += ',';
        append_key(out, "metadata_flags");
        append_plan_serialized(out, row, "metadata_flags");
        out += ',';
        append_key(out, "original_file_size");
        append_plan_u64(out, row, "size");
        out += ',';
        append_key(out, "path_hash");
        append_plan_string(out, row, "path_hash");
        out += '}';
    }
    out += "],";

    append_format_members(out);
    append_stream_directory(out, streams, start_offset, CHECKPOINTED_DELTA_LABEL);
    out += ',';
    append_tail_before_supports(out, sha256_original);
    json_serialize_to(out, json_at(plan, "support_cut_table"));
    append_variant_and_version(out, VARIANT_CHECKPOINTED);
    return out;
}

std::string write_greedy_manifest_json(std::span<const CheckpointEntry> checkpoint_rows,
                                       std::span<const GreedyChunk> chunks,
                                       std::span<const PayloadStreamRecord> streams,
                                       const std::map<std::uint64_t, std::uint64_t>& support_ids_by_chunk,
                                       const std::string& compression_plan_hash,
                                       std::span<const GreedyFile> files, const std::string& sha256_original,
                                       std::span<const Json> support_rows, std::uint64_t start_offset) {
    std::string out;
    out.reserve(256 + chunks.size() * CHUNK_ENTRY_ESTIMATE / 2 + files.size() * FILE_ENTRY_ESTIMATE +
                streams.size() * STREAM_ENTRY_ESTIMATE);
    out += '{';
    append_key(out, "checkpoint_table");
    append_json_rows(out, checkpoint_rows);
    out += ',';

    append_key(out, "chunk_table");
    out += '[';
    bool first = true;
    for (const GreedyChunk& chunk : chunks) {
        if (chunk.chunk_id >= streams.size()) {
            fail(std::string(MSG_GREEDY_CHUNK_WITHOUT_STREAM) + std::to_string(chunk.chunk_id));
        }
        const PayloadStreamRecord& stream = streams[chunk.chunk_id];
        if (!first) out += ',';
        first = false;
        out += '{';
        append_key(out, "base_chunk_id");
        append_optional_u64(out, stream.base_chunk_id);
        out += ',';
        append_key(out, "chunk_id");
        append_u64(out, chunk.chunk_id);
        out += ',';
        append_key(out, "chunk_size");
        append_u64(out, chunk.bytes.size());
        out += ',';
        append_key(out, "file_id");
        append_u64(out, chunk.file_id);
        out += ',';
        append_key(out, "file_offset");
        append_u64(out, chunk.offset);
        out += ',';
        append_key(out, "payload_stream_id");
        append_u64(out, stream.payload_stream_id);
        out += ',';
        append_key(out, "probe_feature_summary");
        out += "{\"content_family\":\"greedy_visit_order\",\"folder_layer\":\"visit_order\"},";
        // The greedy packer numbers its checkpoints by file id.
        append_key(out, "selected_checkpoint_id");
        append_u64(out, chunk.file_id);
        out += ',';
        append_key(out, "selected_method_id");
        append_quoted(out, stream.method);
        out += ',';
        append_key(out, "selected_support_id");
        const auto support = support_ids_by_chunk.find(chunk.chunk_id);
        if (support == support_ids_by_chunk.end()) {
            out += "null";
        } else {
            append_u64(out, support->second);
        }
        out += ',';
        append_key(out, "stable_chunk_hash");
        append_quoted(out, chunk.sha256);
        out += '}';
    }
    out += "],";

    append_key(out, "compression_plan_hash");
    append_quoted(out, compression_plan_hash);
    out += ',';

    append_key(out, "file_table");
    out += '[';
    first = true;
    for (const GreedyFile& file : files) {
        if (!first) out += ',';
        first = false;
        out += '{';
        append_key(out, "canonical_path");
        append_quoted(out, file.path);
        out += ',';
        append_key(out, "chunk_ids");
        out += '[';
        for (std::size_t i = 0; i < file.chunk_ids.size(); ++i) {
            if (i != 0) out += ',';
            append_u64(out, file.chunk_ids[i]);
        }
        out += "],";
        append_key(out, "chunk_range");
        if (file.chunk_ids.empty()) {
            append_chunk_range(out, 0, 0);
        } else {
            append_chunk_range(out, file.chunk_ids.front(), file.chunk_ids.back());
        }
        out += ',';
        append_key(out, "file_id");
        append_u64(out, file.file_id);
        out += ',';
        append_key(out, "file_sha256");
        append_quoted(out, sha256_hex_bytes(file.bytes));
        out += ',';
        append_key(out, "metadata_flags");
        out += "{\"family\":\"greedy_fixture\",\"folder_layer\":\"visit_order\"},";
        append_key(out, "original_file_size");
        append_u64(out, file.bytes.size());
        out += ',';
        append_key(out, "path_hash");
        append_quoted(out, sha256_hex_string(file.path));
        out += '}';
    }
    out += "],";

    append_format_members(out);
    append_stream_directory(out, streams, start_offset, GREEDY_DELTA_LABEL);
    out += ',';
    append_tail_before_supports(out, sha256_original);
    append_json_rows(out, support_rows);
    append_variant_and_version(out, VARIANT_GREEDY);
    return out;
}

}  // namespace vurn
