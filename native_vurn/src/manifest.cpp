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

#include "platform/error.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

// The longest value, 18446744073709551615, has 20 digits, so the 24-byte buffer holds any input
// and the error code of to_chars needs no check. Zero comes out as "0".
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

// Unlike append_key this takes text from the plan or the packer, such as paths, which may hold
// characters that JSON must escape.
void append_quoted(std::string& out, std::string_view text) { json_quote_string_to(out, text); }

// Every member is written as "key":value followed by a comma; close_object turns the last comma
// into the closing brace, so no writer has to track which member comes first.
void close_object(std::string& out) {
    // The buffer must already hold the object's opening brace, so back() has a character to look
    // at. With members, {"a":1, becomes {"a":1} by overwriting the comma; without any, the last
    // character is still the brace and "}" is appended, giving {}.
    if (out.back() == ',') {
        out.back() = '}';
    } else {
        out += '}';
    }
}

// Gives append_value the output buffer itself, so a nested table or object is written in place and
// not copied from a temporary. The callable must append exactly one complete JSON value and no
// separator, because the comma that close_object relies on is added here.
template <typename AppendValue>
void member_with(std::string& out, std::string_view key, AppendValue&& append_value) {
    append_key(out, key);
    append_value(out);
    out += ',';
}

void member_u64(std::string& out, std::string_view key, std::uint64_t value) {
    member_with(out, key, [&](std::string& text) { append_u64(text, value); });
}

// An absent value still writes its key, with null, so every row has the same set of members.
void member_optional_u64(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
    member_with(out, key, [&](std::string& text) {
        if (value) {
            append_u64(text, *value);
        } else {
            text += "null";
        }
    });
}

void member_string(std::string& out, std::string_view key, std::string_view value) {
    member_with(out, key, [&](std::string& text) { append_quoted(text, value); });
}

// A value that is already compact JSON text.
void member_raw(std::string& out, std::string_view key, std::string_view json_text) {
    // Nothing is escaped or checked, so a plain string passed here would break the document; such
    // text goes through member_string.
    member_with(out, key, [&](std::string& text) { text += json_text; });
}

void member_json(std::string& out, std::string_view key, const Json& value) {
    member_with(out, key, [&](std::string& text) { json_serialize_to(text, value); });
}

// A plan member that must be present and is either null or a number.
std::optional<std::uint64_t> plan_u64_or_null(const Json& row, std::string_view key) {
    const Json& value = json_at(row, key);
    if (value.is_null()) return std::nullopt;
    return json_as_u64(value);
}

// The view points at the string held inside the plan, so it is good only while the plan lives and
// stays unchanged.
std::string_view plan_string(const Json& row, std::string_view key) { return json_as_string_ref(json_at(row, key)); }

// The ids of a plan array, into a vector the caller reuses from row to row.
std::span<const std::uint64_t> plan_u64s(std::vector<std::uint64_t>& ids, const Json& row, std::string_view key) {
    // The returned span looks into ids. The next call with the same vector overwrites it, so the
    // caller has to write the row out before it reads the next one.
    ids.clear();
    for (const Json& id : json_as_array(json_at(row, key))) ids.push_back(json_as_u64(id));
    return ids;
}

// The compact text of a plan member, into a buffer the caller reuses from row to row.
std::string_view plan_serialized(std::string& text, const Json& row, std::string_view key) {
    // Clearing is needed because json_serialize_to appends. The returned view is tied to this
    // buffer and goes stale at the next call that reuses it.
    text.clear();
    json_serialize_to(text, json_at(row, key));
    return text;
}

// The two writers differ only in the label they give DELTA_BASE_RESIDUAL streams.
// Chunk streams name the backend of RANGE0 and LZ_RANGE and the layout of BYTE_SHUFFLE_RANGE.
void append_method_flags(std::string& out, std::string_view method, std::uint64_t logical_size,
                         std::string_view delta_label) {
    // These objects are written by hand without member_with, so the key order and the commas are
    // kept by the literals themselves. Both lookups in this function are dereferenced directly, so
    // each method id tested here must be present in the payload method table.
    if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) {
        out += "{\"backend\":";
        append_quoted(out, find_payload_method(method)->backend);
        out += '}';
    } else if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        // This is the one branch that uses logical_size; "original_size" stands before "word_size"
        // to keep the keys in byte order.
        out += "{\"original_size\":";
        append_u64(out, logical_size);
        out += ",\"word_size\":";
        append_u64(out, find_payload_method(method)->word_size);
        out += '}';
    } else if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
        out += "{\"delta_encoding\":";
        append_quoted(out, delta_label);
        out += '}';
    } else {
        // Any other method gets an empty object, so method_specific_flags is present for every
        // stream.
        out += "{}";
    }
}

// Each label is used both in the variant's stream directory and in its stand-alone flags function
// below, so the two texts agree. Changing a label changes the manifest bytes.
constexpr std::string_view CHECKPOINTED_DELTA_LABEL = "xor_position_value_v1";
constexpr std::string_view GREEDY_DELTA_LABEL = "greedy_visit_order_v1";

// A JSON array of the items, each written by append_item; no comma before the first.
template <typename Range, typename AppendItem>
void append_array(std::string& out, const Range& items, AppendItem append_item) {
    // An empty range gives []. The comma goes before each item after the first, so items 4, 5, 6
    // give [4,5,6] and there is no trailing comma to take back as close_object does.
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        append_item(out, item);
    }
    out += ']';
}

// Writes rows that are already JSON values as they stand, in the given order.
void append_json_rows(std::string& out, std::span<const Json> rows) {
    append_array(out, rows, [](std::string& text, const Json& row) { json_serialize_to(text, row); });
}

// The payload stream directory: entries in the given order, offsets running from start_offset.
void append_stream_directory(std::string& out, std::span<const PayloadStreamRecord> streams,
                             std::uint64_t start_offset, std::string_view delta_label) {
    // Each stream starts where the one before it ended. With start_offset 100 and encoded lengths
    // 10, 0 and 5 the offsets are 100, 110 and 110. They match the bytes of join_payload only when
    // both get the same records in the same order.
    std::uint64_t offset = start_offset;
    append_array(out, streams, [&](std::string& text, const PayloadStreamRecord& record) {
        // The encoded size is written under two keys, byte_length and encoded_byte_count, and also
        // moves the offset on; the size before encoding comes from the record.
        const std::uint64_t length = record.encoded_bytes.size();
        text += '{';
        member_optional_u64(text, "base_chunk_id", record.base_chunk_id);
        member_u64(text, "byte_length", length);
        member_u64(text, "byte_offset", offset);
        member_string(text, "decoded_sha256", record.decoded_sha256);
        member_u64(text, "encoded_byte_count", length);
        member_string(text, "method_id", record.method);
        member_with(text, "method_specific_flags", [&](std::string& flags) {
            append_method_flags(flags, record.method, record.uncompressed_logical_byte_count, delta_label);
        });
        member_u64(text, "payload_stream_id", record.payload_stream_id);
        member_u64(text, "uncompressed_logical_byte_count", record.uncompressed_logical_byte_count);
        close_object(text);
        // The offset moves on only after the entry is written, since byte_offset is the start of
        // the stream and not its end.
        offset += length;
    });
}

// One chunk_table entry as both variants write it. The checkpointed writer fills it from the plan
// member by member in key order, so a plan that lacks several members fails on the first key.
struct ChunkRow {
    // Designated initializers must follow the order of declaration and are evaluated in it, so the
    // order of these fields decides which missing plan key is met first. A new field belongs at
    // its key's place in byte order.
    std::optional<std::uint64_t> base_chunk_id;
    std::uint64_t chunk_id = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t file_id = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t payload_stream_id = 0;
    // The row owns none of its text. In the checkpointed writer this view looks into a scratch
    // string that the next chunk overwrites, so a row is written at once and not collected for
    // later.
    std::string_view probe_feature_summary;  // compact JSON object
    std::uint64_t selected_checkpoint_id = 0;
    std::string_view selected_method_id;
    // Empty when the chunk uses no support; written as null.
    std::optional<std::uint64_t> selected_support_id;
    std::string_view stable_chunk_hash;
};

// The order of the calls is the order of the keys in the output, and nothing sorts them
// afterwards: "chunk_id" comes before "chunk_size" because 'i' is below 's'. A new member has to
// be put in at its sorted place.
void append_chunk_row(std::string& out, const ChunkRow& row) {
    out += '{';
    member_optional_u64(out, "base_chunk_id", row.base_chunk_id);
    member_u64(out, "chunk_id", row.chunk_id);
    member_u64(out, "chunk_size", row.chunk_size);
    member_u64(out, "file_id", row.file_id);
    member_u64(out, "file_offset", row.file_offset);
    member_u64(out, "payload_stream_id", row.payload_stream_id);
    member_raw(out, "probe_feature_summary", row.probe_feature_summary);
    member_u64(out, "selected_checkpoint_id", row.selected_checkpoint_id);
    member_string(out, "selected_method_id", row.selected_method_id);
    member_optional_u64(out, "selected_support_id", row.selected_support_id);
    member_string(out, "stable_chunk_hash", row.stable_chunk_hash);
    close_object(out);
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

// Works for both variants because the row carries finished values; the one thing derived here is
// chunk_range, taken from chunk_ids.
void append_file_row(std::string& out, const FileRow& row) {
    out += '{';
    member_string(out, "canonical_path", row.canonical_path);
    member_with(out, "chunk_ids", [&](std::string& text) { append_array(text, row.chunk_ids, append_u64); });
    // An empty file's range is [0,0].
    const std::uint64_t range[2] = {row.chunk_ids.empty() ? 0 : row.chunk_ids.front(),
                                    row.chunk_ids.empty() ? 0 : row.chunk_ids.back()};
    // The range is the first and last id as listed, both included, not a computed minimum and
    // maximum: ids 4, 5, 6 give [4,6] and a single id 7 gives [7,7]. A file whose only chunk is 0
    // also gives [0,0], so only chunk_ids tells it from an empty file.
    member_with(out, "chunk_range", [&](std::string& text) { append_array(text, range, append_u64); });
    member_u64(out, "file_id", row.file_id);
    member_string(out, "file_sha256", row.file_sha256);
    member_raw(out, "metadata_flags", row.metadata_flags);
    member_u64(out, "original_file_size", row.original_file_size);
    member_string(out, "path_hash", row.path_hash);
    close_object(out);
}

// The checkpointed variant copies the probe's features; the greedy packer probes nothing.
std::string_view probe_feature_summary(std::string& text, const Json& probe) {
    // The buffer is emptied but reused for each chunk, and the returned view looks into it.
    text.clear();
    text += '{';
    // The scores are passed on as whatever JSON value the probe holds, without a conversion to a
    // number type here. Only metadata_cost_estimate is read as an integer, and content_family and
    // folder_layer as strings.
    member_json(text, "ascii_utf8_score", json_at(probe, "ascii_utf8_score"));
    member_json(text, "byte_entropy", json_at(probe, "byte_entropy"));
    member_string(text, "content_family", plan_string(probe, "content_family"));
    member_json(text, "cross_file_similarity", json_at(probe, "cross_file_similarity"));
    member_string(text, "folder_layer", plan_string(probe, "folder_layer"));
    member_u64(text, "metadata_cost_estimate", json_get_u64(probe, "metadata_cost_estimate"));
    member_json(text, "numeric_csv_like_score", json_at(probe, "numeric_csv_like_score"));
    member_json(text, "repetition_score", json_at(probe, "repetition_score"));
    member_json(text, "similarity_to_previous_chunks", json_at(probe, "similarity_to_previous_chunks"));
    member_json(text, "zero_run_score", json_at(probe, "zero_run_score"));
    close_object(text);
    return text;
}

// Written through member_raw, so it has to stay valid compact JSON with its keys in byte order.
constexpr std::string_view GREEDY_PROBE_FEATURE_SUMMARY =
    "{\"content_family\":\"greedy_visit_order\",\"folder_layer\":\"visit_order\"}";
// The greedy counterpart of the metadata_flags that the checkpointed writer copies from the plan;
// it is the same for every file and also goes out unescaped.
constexpr std::string_view GREEDY_METADATA_FLAGS = "{\"family\":\"greedy_fixture\",\"folder_layer\":\"visit_order\"}";

// The members both variants write alike around their own tables.
struct ManifestFrame {
    // Both writers fill this struct by position. The last four members are all string views, so
    // swapping two of them still compiles and puts the values under the wrong keys. The frame only
    // borrows its data, which must outlive append_manifest.
    std::span<const PayloadStreamRecord> streams;
    // Becomes the byte_offset of the first stream in the directory.
    std::uint64_t start_offset = 0;
    std::string_view compression_plan_hash;
    std::string_view sha256_original;
    std::string_view delta_label;
    std::string_view variant;
};

// The whole document, members in key order. Each table is written by its callable when its key
// comes up, so a malformed plan fails on the first table that reads it.
template <typename AppendCheckpoints, typename AppendChunks, typename AppendFiles, typename AppendSupports>
void append_manifest(std::string& out, const ManifestFrame& frame, AppendCheckpoints&& append_checkpoints,
                     AppendChunks&& append_chunks, AppendFiles&& append_files, AppendSupports&& append_supports) {
    // The key order is fixed by the order of these calls: "checkpoint_table" comes before
    // "chunk_table" because 'e' is below 'u'. Each callable appends straight to out, so when one
    // fails the buffer is left with a partial document; both writers keep it in a local string,
    // which is dropped with the exception.
    out += '{';
    member_with(out, "checkpoint_table", append_checkpoints);
    member_with(out, "chunk_table", append_chunks);
    member_string(out, "compression_plan_hash", frame.compression_plan_hash);
    member_with(out, "file_table", append_files);
    member_string(out, "format", MANIFEST_FORMAT_NAME);
    // A constant in both variants; neither writer has a value to pass for it.
    member_u64(out, "no_delta_estimated_payload_bytes", 0);
    member_with(out, "payload_stream_directory", [&](std::string& text) {
        append_stream_directory(text, frame.streams, frame.start_offset, frame.delta_label);
    });
    member_string(out, "sha256_decoded", "");
    member_string(out, "sha256_original", frame.sha256_original);
    member_with(out, "support_cut_table", append_supports);
    member_string(out, "variant", frame.variant);
    member_u64(out, "version", JSON_MANIFEST_VERSION);
    close_object(out);
}

// Rough bytes per entry, so the text grows without repeated reallocation.
constexpr std::size_t CHUNK_ENTRY_ESTIMATE = 640;
constexpr std::size_t FILE_ENTRY_ESTIMATE = 400;
constexpr std::size_t STREAM_ENTRY_ESTIMATE = 360;

}  // namespace

// Concatenates the encoded streams in the given order, which is the order append_stream_directory
// assumes for its offsets. A first pass sums the sizes so that the copying pass needs no
// reallocation. No records give an empty payload.
Bytes join_payload(std::span<const PayloadStreamRecord> records) {
    std::size_t total = 0;
    for (const PayloadStreamRecord& record : records) total += record.encoded_bytes.size();
    Bytes payload;
    payload.reserve(total);
    for (const PayloadStreamRecord& record : records) {
        payload.insert(payload.end(), record.encoded_bytes.begin(), record.encoded_bytes.end());
    }
    return payload;
}

// Returns the same text that the checkpointed manifest holds as method_specific_flags for this
// record, since both go through append_method_flags with the same label.
std::string method_flags_json(const PayloadStreamRecord& record) {
    std::string out;
    append_method_flags(out, record.method, record.uncompressed_logical_byte_count, CHECKPOINTED_DELTA_LABEL);
    return out;
}

// The greedy counterpart, which takes the method and size alone, so it can be called before a
// stream record exists.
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
    // Indexes the plan rows by chunk id, so probe_summary and chunk_plan need not list their
    // chunks in the same order. The pointers look into the plan's own array, which is not changed
    // during the call.
    std::unordered_map<std::uint64_t, const Json*> chunk_plan_by_id;
    chunk_plan_by_id.reserve(chunk_plan.size());
    for (const Json& row : chunk_plan) {
        // Assigning through the index operator is what lets the later row win: of two rows with
        // chunk_id 3, the second one's address stays. insert or emplace would keep the first.
        chunk_plan_by_id[json_as_u64(json_at(row, "chunk_id"))] = &row;
    }
    const JsonArray& file_table = json_as_array(json_at(plan, "file_table"));
    // Probes name their file by path while the manifest wants its id, so this table translates. A
    // path listed twice keeps the id of its later row.
    std::unordered_map<std::string_view, std::uint64_t> file_id_by_path;
    file_id_by_path.reserve(file_table.size());
    for (const Json& row : file_table) {
        // The views point into the plan, which outlives this call.
        file_id_by_path[json_as_string_ref(json_at(row, "path"))] = json_as_u64(json_at(row, "file_id"));
    }
    const auto file_id_of = [&](const Json& probe) {
        const auto file = file_id_by_path.find(plan_string(probe, "path"));
        // A probe whose path is not in file_table stops the manifest, so no chunk row is written
        // with a made-up file id.
        if (file == file_id_by_path.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        return file->second;
    };

    // Joins one probe with the plan row of the same chunk id. append_array takes the callable by
    // value, so the scratch string that keeps its capacity from row to row is the one in that
    // copy, while the lookup tables are shared by reference.
    auto append_chunk = [&, scratch = std::string()](std::string& out, const Json& probe) mutable {
        const std::uint64_t chunk_id = json_get_u64(probe, "chunk_id");
        const auto plan_row = chunk_plan_by_id.find(chunk_id);
        // Rows are driven by probe_summary: a probe without a plan row fails here, whereas a plan
        // row that no probe names is simply not written.
        if (plan_row == chunk_plan_by_id.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        const Json& chunk = *plan_row->second;
        // Size, offset, path and hash come from the probe; base chunk, stream, checkpoint, method
        // and support come from the plan row.
        append_chunk_row(out, ChunkRow{
                                  .base_chunk_id = plan_u64_or_null(chunk, "base_chunk_id"),
                                  .chunk_id = chunk_id,
                                  .chunk_size = json_get_u64(probe, "size"),
                                  .file_id = file_id_of(probe),
                                  .file_offset = json_get_u64(probe, "offset"),
                                  .payload_stream_id = json_get_u64(chunk, "payload_stream_id"),
                                  .probe_feature_summary = probe_feature_summary(scratch, probe),
                                  .selected_checkpoint_id = json_get_u64(chunk, "checkpoint_id"),
                                  .selected_method_id = plan_string(chunk, "method"),
                                  .selected_support_id = plan_u64_or_null(chunk, "support_id"),
                                  .stable_chunk_hash = plan_string(probe, "sha256"),
                              });
    };
    // The lambda owns the two buffers behind the views of FileRow, one for the ids and one for the
    // flags. They are separate because both views are in use while the row is written.
    auto append_file = [chunk_ids = std::vector<std::uint64_t>(), scratch = std::string()](
                                 std::string& out, const Json& row) mutable {
        append_file_row(out, FileRow{
                                 .canonical_path = plan_string(row, "path"),
                                 .chunk_ids = plan_u64s(chunk_ids, row, "chunk_ids"),
                                 .file_id = json_get_u64(row, "file_id"),
                                 .file_sha256 = plan_string(row, "sha256"),
                                 .metadata_flags = plan_serialized(scratch, row, "metadata_flags"),
                                 .original_file_size = json_get_u64(row, "size"),
                                 .path_hash = plan_string(row, "path_hash"),
                             });
    };

    std::string out;
    const ManifestFrame frame{streams,         start_offset,           compression_plan_hash,
                              sha256_original, CHECKPOINTED_DELTA_LABEL, VARIANT_CHECKPOINTED};
    append_manifest(
        out, frame, [&](std::string& text) { json_serialize_to(text, json_at(plan, "checkpoint_table")); },
        [&](std::string& text) {
            // Read only when the chunk table comes up, after checkpoint_table has been written, so
            // a plan lacking both fails on checkpoint_table. chunk_plan and file_table were
            // already read above and fail before either.
            const JsonArray& probe_summary = json_as_array(json_at(plan, "probe_summary"));
            // The text written so far is counted in, as reserve takes a total and not an addition.
            // For 10 probes, 2 files and 10 streams it adds 256 + 6400 + 800 + 3600 = 11056 bytes.
            // A low estimate costs only further reallocation.
            text.reserve(text.size() + 256 + probe_summary.size() * CHUNK_ENTRY_ESTIMATE +
                         file_table.size() * FILE_ENTRY_ESTIMATE + streams.size() * STREAM_ENTRY_ESTIMATE);
            append_array(text, probe_summary, append_chunk);
        },
        [&](std::string& text) { append_array(text, file_table, append_file); },
        [&](std::string& text) { json_serialize_to(text, json_at(plan, "support_cut_table")); });
    return out;
}

// Builds the same document from the packer's records instead of a plan, so there are no tables to
// join: a chunk finds its stream by position, its support through the map, and its file id is in
// the chunk itself.
std::string write_greedy_manifest_json(std::span<const CheckpointEntry> checkpoint_rows,
                                       std::span<const GreedyChunk> chunks,
                                       std::span<const PayloadStreamRecord> streams,
                                       const std::map<std::uint64_t, std::uint64_t>& support_ids_by_chunk,
                                       const std::string& compression_plan_hash,
                                       std::span<const GreedyFile> files, const std::string& sha256_original,
                                       std::span<const Json> support_rows, std::uint64_t start_offset) {
    const auto append_chunk = [&](std::string& out, const GreedyChunk& chunk) {
        // Chunk ids serve as indexes into streams, so the stream of chunk n must stand at position
        // n. With 5 streams, id 4 is the last one accepted and id 5 fails with the id in the
        // message.
        if (chunk.chunk_id >= streams.size()) {
            fail(std::string(MSG_GREEDY_CHUNK_WITHOUT_STREAM) + std::to_string(chunk.chunk_id));
        }
        const PayloadStreamRecord& stream = streams[chunk.chunk_id];
        // A chunk that is not in the map has no support, and its selected_support_id is written as
        // null.
        const auto support = support_ids_by_chunk.find(chunk.chunk_id);
        append_chunk_row(out, ChunkRow{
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
                                  .selected_support_id = support == support_ids_by_chunk.end()
                                                             ? std::nullopt
                                                             : std::optional<std::uint64_t>(support->second),
                                  .stable_chunk_hash = chunk.sha256,
                              });
    };
    // Both digests are computed here, one over the file's whole contents and one over its path
    // text, and the strings are kept in locals because FileRow only views them.
    const auto append_file = [](std::string& out, const GreedyFile& file) {
        const std::string file_sha256 = sha256_hex_bytes(file.bytes);
        const std::string path_hash = sha256_hex_string(file.path);
        append_file_row(out, FileRow{
                                 .canonical_path = file.path,
                                 .chunk_ids = file.chunk_ids,
                                 .file_id = file.file_id,
                                 .file_sha256 = file_sha256,
                                 .metadata_flags = GREEDY_METADATA_FLAGS,
                                 .original_file_size = file.bytes.size(),
                                 .path_hash = path_hash,
                             });
    };

    std::string out;
    // Chunks count half the usual estimate, 320 bytes each, as their probe summary is a short
    // constant. For 10 chunks, 2 files and 10 streams this is 256 + 3200 + 800 + 3600 = 7856
    // bytes; checkpoint and support rows are not counted and may make the text grow further.
    out.reserve(256 + chunks.size() * CHUNK_ENTRY_ESTIMATE / 2 + files.size() * FILE_ENTRY_ESTIMATE +
                streams.size() * STREAM_ENTRY_ESTIMATE);
    const ManifestFrame frame{streams,         start_offset,       compression_plan_hash,
                              sha256_original, GREEDY_DELTA_LABEL, VARIANT_GREEDY};
    append_manifest(
        out, frame, [&](std::string& text) { append_json_rows(text, checkpoint_rows); },
        [&](std::string& text) { append_array(text, chunks, append_chunk); },
        [&](std::string& text) { append_array(text, files, append_file); },
        [&](std::string& text) { append_json_rows(text, support_rows); });
    return out;
}

}  // namespace vurn
