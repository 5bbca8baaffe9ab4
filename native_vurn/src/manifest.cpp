// JSON manifests of the chunked variants: the checkpointed manifest written from the support-cut
// plan document and the greedy manifest written from the greedy packer's records. Both are one
// line of JSON with members in byte order of their keys, built straight into one text buffer.

#include "vurn/manifest.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Plan members the writers copy; a missing member or one of the wrong kind fails with the
// accessor's text.
std::uint64_t plan_u64(const Json& row, const std::string& key) { return json_as_u64(json_at(row, key)); }

// A plan member that must be present and is either null or a number.
std::optional<std::uint64_t> plan_u64_or_null(const Json& row, const std::string& key) {
    const Json& value = json_at(row, key);
    if (value.is_null()) return std::nullopt;
    return json_as_u64(value);
}

std::string_view plan_string(const Json& row, const std::string& key) { return json_as_string_ref(json_at(row, key)); }

// The ids of a plan array, into a vector the caller reuses from row to row.
std::span<const std::uint64_t> plan_u64s(std::vector<std::uint64_t>& ids, const Json& row, const std::string& key) {
    ids.clear();
    for (const Json& id : json_as_array(json_at(row, key))) ids.push_back(json_as_u64(id));
    return ids;
}

// The compact text of a plan member, into a buffer the caller reuses from row to row.
std::string_view plan_serialized(std::string& text, const Json& row, const std::string& key) {
    text.clear();
    json_serialize_to(text, json_at(row, key));
    return text;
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

// A JSON array of the items, each written by append_item; no comma before the first.
template <typename Range, typename AppendItem>
void append_array(std::string& out, const Range& items, AppendItem append_item) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        append_item(out, item);
    }
    out += ']';
}

// The payload stream directory: entries in the given order, offsets running from start_offset.
void append_stream_directory(std::string& out, std::span<const PayloadStreamRecord> streams,
                             std::uint64_t start_offset, std::string_view delta_label) {
    std::uint64_t offset = start_offset;
    append_array(out, streams, [&](std::string& text, const PayloadStreamRecord& record) {
        const std::uint64_t length = record.encoded_bytes.size();
        text += '{';
        append_key(text, "base_chunk_id");
        append_optional_u64(text, record.base_chunk_id);
        text += ',';
        append_key(text, "byte_length");
        append_u64(text, length);
        text += ',';
        append_key(text, "byte_offset");
        append_u64(text, offset);
        text += ',';
        append_key(text, "decoded_sha256");
        append_quoted(text, record.decoded_sha256);
        text += ',';
        append_key(text, "encoded_byte_count");
        append_u64(text, length);
        text += ',';
        append_key(text, "method_id");
        append_quoted(text, record.method);
        text += ',';
        append_key(text, "method_specific_flags");
        append_method_flags(text, record.method, record.uncompressed_logical_byte_count, delta_label);
        text += ',';
        append_key(text, "payload_stream_id");
        append_u64(text, record.payload_stream_id);
        text += ',';
        append_key(text, "uncompressed_logical_byte_count");
        append_u64(text, record.uncompressed_logical_byte_count);
        text += '}';
        offset += length;
    });
}

void append_json_rows(std::string& out, std::span<const Json> rows) {
    append_array(out, rows, [](std::string& text, const Json& row) { json_serialize_to(text, row); });
}

// One chunk_table entry as both variants write it. The checkpointed writer fills it from the plan
// member by member in key order, so a plan that lacks several members fails on the first key.
struct ChunkRow {
    std::optional<std::uint64_t> base_chunk_id;
    std::uint64_t chunk_id = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t file_id = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t payload_stream_id = 0;
    std::string_view probe_feature_summary;  // compact JSON object
    std::uint64_t selected_checkpoint_id = 0;
    std::string_view selected_method_id;
    std::optional<std::uint64_t> selected_support_id;
    std::string_view stable_chunk_hash;
};

void append_chunk_row(std::string& out, const ChunkRow& row) {
    out += '{';
    append_key(out, "base_chunk_id");
    append_optional_u64(out, row.base_chunk_id);
    out += ',';
    append_key(out, "chunk_id");
    append_u64(out, row.chunk_id);
    out += ',';
    append_key(out, "chunk_size");
    append_u64(out, row.chunk_size);
    out += ',';
    append_key(out, "file_id");
    append_u64(out, row.file_id);
    out += ',';
    append_key(out, "file_offset");
    append_u64(out, row.file_offset);
    out += ',';
    append_key(out, "payload_stream_id");
    append_u64(out, row.payload_stream_id);
    out += ',';
    append_key(out, "probe_feature_summary");
    out += row.probe_feature_summary;
    out += ',';
    append_key(out, "selected_checkpoint_id");
    append_u64(out, row.selected_checkpoint_id);
    out += ',';
    append_key(out, "selected_method_id");
    append_quoted(out, row.selected_method_id);
    out += ',';
    append_key(out, "selected_support_id");
    append_optional_u64(out, row.selected_support_id);
    out += ',';
    append_key(out, "stable_chunk_hash");
    append_quoted(out, row.stable_chunk_hash);
    out += '}';
}

// One file_table entry as both variants write it, filled in key order like ChunkRow.
struct FileRow {
    std::string_view canonical_path;
    std::span<const std::uint64_t> chunk_ids;  // in offset order; empty for an empty file
    std::uint64_t file_id = 0;
    std::string_view file_sha256;
    std::string_view metadata_flags;  // compact JSON object
    std::uint64_t original_file_size = 0;
    std::string_view path_hash;
};

void append_file_row(std::string& out, const FileRow& row) {
    out += '{';
    append_key(out, "canonical_path");
    append_quoted(out, row.canonical_path);
    out += ',';
    append_key(out, "chunk_ids");
    append_array(out, row.chunk_ids, append_u64);
    out += ',';
    append_key(out, "chunk_range");
    // An empty file's range is [0,0].
    append_chunk_range(out, row.chunk_ids.empty() ? 0 : row.chunk_ids.front(),
                       row.chunk_ids.empty() ? 0 : row.chunk_ids.back());
    out += ',';
    append_key(out, "file_id");
    append_u64(out, row.file_id);
    out += ',';
    append_key(out, "file_sha256");
    append_quoted(out, row.file_sha256);
    out += ',';
    append_key(out, "metadata_flags");
    out += row.metadata_flags;
    out += ',';
    append_key(out, "original_file_size");
    append_u64(out, row.original_file_size);
    out += ',';
    append_key(out, "path_hash");
    append_quoted(out, row.path_hash);
    out += '}';
}

// The members both variants write alike around their own tables.
struct ManifestFrame {
    std::span<const PayloadStreamRecord> streams;
    std::uint64_t start_offset = 0;
    std::string_view compression_plan_hash;
    std::string_view sha256_original;
    std::string_view delta_label;
    std::string_view variant;
};

// The whole document, members in key order. Each table is written by its callable when its key
// comes up, so a malformed plan fails on the first table that reads it.
template <typename AppendCheckpoints, typename AppendChunks, typename AppendFiles, typename AppendSupports>
void append_manifest(std::string& out, const ManifestFrame& frame, AppendCheckpoints append_checkpoints,
                     AppendChunks append_chunks, AppendFiles append_files, AppendSupports append_supports) {
    out += '{';
    append_key(out, "checkpoint_table");
    append_checkpoints(out);
    out += ',';
    append_key(out, "chunk_table");
    append_chunks(out);
    out += ',';
    append_key(out, "compression_plan_hash");
    append_quoted(out, frame.compression_plan_hash);
    out += ',';
    append_key(out, "file_table");
    append_files(out);
    out += ',';
    append_key(out, "format");
    append_quoted(out, MANIFEST_FORMAT_NAME);
    out += ',';
    append_key(out, "no_delta_estimated_payload_bytes");
    out += "0,";
    append_key(out, "payload_stream_directory");
    append_stream_directory(out, frame.streams, frame.start_offset, frame.delta_label);
    out += ',';
    append_key(out, "sha256_decoded");
    out += "\"\",";
    append_key(out, "sha256_original");
    append_quoted(out, frame.sha256_original);
    out += ',';
    append_key(out, "support_cut_table");
    append_supports(out);
    out += ',';
    append_key(out, "variant");
    append_quoted(out, frame.variant);
    out += ',';
    append_key(out, "version");
    append_u64(out, JSON_MANIFEST_VERSION);
    out += '}';
}

// The checkpointed variant copies the probe's features; the greedy packer probes nothing.
std::string_view probe_feature_summary(std::string& text, const Json& probe) {
    text.clear();
    text += '{';
    append_key(text, "ascii_utf8_score");
    json_serialize_to(text, json_at(probe, "ascii_utf8_score"));
    text += ',';
    append_key(text, "byte_entropy");
    json_serialize_to(text, json_at(probe, "byte_entropy"));
    text += ',';
    append_key(text, "content_family");
    append_quoted(text, plan_string(probe, "content_family"));
    text += ',';
    append_key(text, "cross_file_similarity");
    json_serialize_to(text, json_at(probe, "cross_file_similarity"));
    text += ',';
    append_key(text, "folder_layer");
    append_quoted(text, plan_string(probe, "folder_layer"));
    text += ',';
    append_key(text, "metadata_cost_estimate");
    append_u64(text, plan_u64(probe, "metadata_cost_estimate"));
    text += ',';
    append_key(text, "numeric_csv_like_score");
    json_serialize_to(text, json_at(probe, "numeric_csv_like_score"));
    text += ',';
    append_key(text, "repetition_score");
    json_serialize_to(text, json_at(probe, "repetition_score"));
    text += ',';
    append_key(text, "similarity_to_previous_chunks");
    json_serialize_to(text, json_at(probe, "similarity_to_previous_chunks"));
    text += ',';
    append_key(text, "zero_run_score");
    json_serialize_to(text, json_at(probe, "zero_run_score"));
    text += '}';
    return text;
}

constexpr std::string_view GREEDY_PROBE_FEATURE_SUMMARY =
    "{\"content_family\":\"greedy_visit_order\",\"folder_layer\":\"visit_order\"}";
constexpr std::string_view GREEDY_METADATA_FLAGS = "{\"family\":\"greedy_fixture\",\"folder_layer\":\"visit_order\"}";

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
    const auto file_id_of = [&](const Json& probe) {
        const auto file = file_id_by_path.find(plan_string(probe, "path"));
        if (file == file_id_by_path.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        return file->second;
    };

    std::string out;
    std::string scratch;                  // one row's summary or flags
    std::vector<std::uint64_t> chunk_ids;  // one file's chunk ids
    const ManifestFrame frame{streams,         start_offset,           compression_plan_hash,
                              sha256_original, CHECKPOINTED_DELTA_LABEL, VARIANT_CHECKPOINTED};
    append_manifest(
        out, frame, [&](std::string& text) { json_serialize_to(text, json_at(plan, "checkpoint_table")); },
        [&](std::string& text) {
            const JsonArray& probe_summary = json_as_array(json_at(plan, "probe_summary"));
            text.reserve(text.size() + 256 + probe_summary.size() * CHUNK_ENTRY_ESTIMATE +
                         file_table.size() * FILE_ENTRY_ESTIMATE + streams.size() * STREAM_ENTRY_ESTIMATE);
            append_array(text, probe_summary, [&](std::string& row_text, const Json& probe) {
                const std::uint64_t chunk_id = plan_u64(probe, "chunk_id");
                const auto plan_row = chunk_plan_by_id.find(chunk_id);
                if (plan_row == chunk_plan_by_id.end()) fail(std::string(MSG_INVALID_MAP_KEY));
                const Json& chunk = *plan_row->second;
                append_chunk_row(row_text, ChunkRow{
                                               .base_chunk_id = plan_u64_or_null(chunk, "base_chunk_id"),
                                               .chunk_id = chunk_id,
                                               .chunk_size = plan_u64(probe, "size"),
                                               .file_id = file_id_of(probe),
                                               .file_offset = plan_u64(probe, "offset"),
                                               .payload_stream_id = plan_u64(chunk, "payload_stream_id"),
                                               .probe_feature_summary = probe_feature_summary(scratch, probe),
                                               .selected_checkpoint_id = plan_u64(chunk, "checkpoint_id"),
                                               .selected_method_id = plan_string(chunk, "method"),
                                               .selected_support_id = plan_u64_or_null(chunk, "support_id"),
                                               .stable_chunk_hash = plan_string(probe, "sha256"),
                                           });
            });
        },
        [&](std::string& text) {
            append_array(text, file_table, [&](std::string& row_text, const Json& row) {
                append_file_row(row_text, FileRow{
                                              .canonical_path = plan_string(row, "path"),
                                              .chunk_ids = plan_u64s(chunk_ids, row, "chunk_ids"),
                                              .file_id = plan_u64(row, "file_id"),
                                              .file_sha256 = plan_string(row, "sha256"),
                                              .metadata_flags = plan_serialized(scratch, row, "metadata_flags"),
                                              .original_file_size = plan_u64(row, "size"),
                                              .path_hash = plan_string(row, "path_hash"),
                                          });
            });
        },
        [&](std::string& text) { json_serialize_to(text, json_at(plan, "support_cut_table")); });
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
    const ManifestFrame frame{streams,         start_offset,       compression_plan_hash,
                              sha256_original, GREEDY_DELTA_LABEL, VARIANT_GREEDY};
    append_manifest(
        out, frame, [&](std::string& text) { append_json_rows(text, checkpoint_rows); },
        [&](std::string& text) {
            append_array(text, chunks, [&](std::string& row_text, const GreedyChunk& chunk) {
                if (chunk.chunk_id >= streams.size()) {
                    fail(std::string(MSG_GREEDY_CHUNK_WITHOUT_STREAM) + std::to_string(chunk.chunk_id));
                }
                const PayloadStreamRecord& stream = streams[chunk.chunk_id];
                const auto support = support_ids_by_chunk.find(chunk.chunk_id);
                append_chunk_row(row_text, ChunkRow{
                                               .base_chunk_id = stream.base_chunk_id,
                                               .chunk_id = chunk.chunk_id,
                                               .chunk_size = chunk.bytes.size(),
                                               .file_id = chunk.file_id,
                                               .file_offset = chunk.offset,
                                               .payload_stream_id = stream.payload_stream_id,
                                               .probe_feature_summary = GREEDY_PROBE_FEATURE_SUMMARY,
                                               // The greedy packer numbers its checkpoints by file id.
                                               .selected_checkpoint_id = chunk.file_id,
                                               .selected_method_id = stream.method,
                                               .selected_support_id =
                                                   support == support_ids_by_chunk.end()
                                                       ? std::nullopt
                                                       : std::optional<std::uint64_t>(support->second),
                                               .stable_chunk_hash = chunk.sha256,
                                           });
            });
        },
        [&](std::string& text) {
            append_array(text, files, [&](std::string& row_text, const GreedyFile& file) {
                const std::string file_sha256 = sha256_hex_bytes(file.bytes);
                const std::string path_hash = sha256_hex_string(file.path);
                append_file_row(row_text, FileRow{
                                              .canonical_path = file.path,
                                              .chunk_ids = file.chunk_ids,
                                              .file_id = file.file_id,
                                              .file_sha256 = file_sha256,
                                              .metadata_flags = GREEDY_METADATA_FLAGS,
                                              .original_file_size = file.bytes.size(),
                                              .path_hash = path_hash,
                                          });
            });
        },
        [&](std::string& text) { append_json_rows(text, support_rows); });
    return out;
}

}  // namespace vurn
