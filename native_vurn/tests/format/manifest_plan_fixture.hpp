// A small support-cut plan and its payload stream records, shared by the JSON and compact
// manifest tests: three files (one with a quote in its path, one empty), four chunks whose files
// interleave (0, 0, 1, 0), one support, two checkpoints and four streams of varied methods.
#pragma once

#include <string>
#include <vector>

#include "format/json.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn::testing {

// Builds one fixed plan and its stream records from small row builders, so that tests on different
// encodings start from identical data. Rows refer to each other by number: chunk ids link the
// file, chunk, probe, checkpoint and support tables, and stream ids equal chunk ids. Whoever
// changes a chunk's size or owner has to change its file row, probe, checkpoint and stream
// together. Digests are hashes of short seed strings, not of file or chunk contents.
inline const std::string QUOTED_PATH = "src/a \"q\".txt";

// Gives a well-formed digest that repeats on each run; distinct prefixes such as "file:", "chunk:"
// and "stream:" keep the seeds of different tables apart.
inline std::string fixture_digest(const std::string& seed) { return sha256_hex_string(seed); }

// Lets callers write plain literals: ids({0, 2}) becomes a two-element JSON array of unsigned
// numbers, and ids({}) an empty array rather than a null.
inline Json ids(std::initializer_list<std::uint64_t> values) {
    return json_array_from_u64s(std::vector<std::uint64_t>(values));
}

inline Json plan_file_row(std::uint64_t file_id, const std::string& path, std::uint64_t size, Json chunk_ids,
                          const std::string& family, const std::string& folder_layer) {
    // The two hashes have different inputs: for data/b.bin, path_hash is the digest of the bare
    // path, while sha256 is the digest of "file:data/b.bin". Swapping them would still look
    // plausible but change the expected output.
    return Json(JsonObject{{"chunk_ids", std::move(chunk_ids)},
                           {"file_id", Json(file_id)},
                           {"metadata_flags", Json(JsonObject{{"family", Json(family)},
                                                              {"folder_layer", Json(folder_layer)}})},
                           {"path", Json(path)},
                           {"path_hash", Json(sha256_hex_string(path))},
                           {"sha256", Json(fixture_digest("file:" + path))},
                           {"size", Json(size)}});
}

// The support and base ids come in as Json rather than as integers so that a caller can pass
// Json() for null; Json(0) is a real reference to number 0.
inline Json chunk_plan_row(std::uint64_t chunk_id, const std::string& method, std::uint64_t stream_id,
                           std::uint64_t checkpoint_id, Json support_id, Json base_chunk_id) {
    return Json(JsonObject{{"base_chunk_id", std::move(base_chunk_id)},
                           {"checkpoint_id", Json(checkpoint_id)},
                           {"chunk_id", Json(chunk_id)},
                           {"method", Json(method)},
                           {"payload_stream_id", Json(stream_id)},
                           {"pressure_source", Json("file_checkpoint_individual_best")},
                           {"support_id", std::move(support_id)}});
}

inline Json probe_row(std::uint64_t chunk_id, const std::string& path, std::uint64_t offset, std::uint64_t size,
                      const std::string& content_family, const std::string& folder_layer) {
    // The fractional scores are sums of powers of two (0.875, 4.5, 0.125), so a double holds them
    // exactly and their printed form involves no rounding.
    return Json(JsonObject{{"ascii_utf8_score", Json(0.875)},
                           {"byte_entropy", Json(4.5)},
                           {"chunk_id", Json(chunk_id)},
                           {"content_family", Json(content_family)},
                           {"cross_file_similarity", Json(0.0)},
                           {"folder_layer", Json(folder_layer)},
                           {"metadata_cost_estimate", Json(24)},
                           {"numeric_csv_like_score", Json(0.125)},
                           {"offset", Json(offset)},
                           {"path", Json(path)},
                           {"repetition_score", Json(0.5)},
                           {"sha256", Json(fixture_digest("chunk:" + std::to_string(chunk_id)))},
                           {"similarity_to_previous_chunks", Json(0.25)},
                           {"size", Json(size)},
                           {"zero_run_score", Json(0.0)}});
}

inline Json checkpoint_row(std::uint64_t id, Json members, const std::string& key, const std::string& type) {
    return Json(JsonObject{{"checkpoint_id", Json(id)},
                           {"member_chunk_ids", std::move(members)},
                           {"scope_key", Json(key)},
                           {"scope_type", Json(type)}});
}

// Fills every support field with a fixed value; medoid 0 is itself one of the members, 0 and 2.
inline Json full_support_row() {
    return Json(JsonObject{{"canonical_medoid_chunk_id", Json(0)},
                           {"content_family", Json("text")},
                           {"decode_complexity_cost", Json(8)},
                           {"estimated_gain", Json(100)},
                           {"folder_layer", Json("src")},
                           {"member_chunk_ids", ids({0, 2})},
                           {"metadata_cost", Json(80)},
                           {"pressure_score", Json(12)},
                           {"selected", Json(true)},
                           {"selected_method_candidate", Json("DELTA_BASE_RESIDUAL")},
                           {"support_family_id", Json("delta_similar_chunks")},
                           {"support_id", Json(0)}});
}

inline Json make_manifest_plan() {
    // File 0 owns chunks 0, 1 and 3, and its size is their sum: 4096 + 4096 + 100 = 8292. The
    // empty file has size 0 and no chunk at all.
    JsonArray files{plan_file_row(0, QUOTED_PATH, 8292, ids({0, 1, 3}), "text", "src"),
                    plan_file_row(1, "data/b.bin", 50, ids({2}), "binary", "data"),
                    plan_file_row(2, "empty.bin", 0, ids({}), "empty", ".")};
    // Chunk 2 is the one row with a base, chunk 0, which comes earlier in the table. Chunk 0 has
    // neither support nor base, so both nulls and zero ids occur.
    JsonArray chunk_plan{chunk_plan_row(0, "STORE", 0, 0, Json(), Json()),
                         chunk_plan_row(1, "LZ_RANGE", 1, 0, Json(0), Json()),
                         chunk_plan_row(2, "DELTA_BASE_RESIDUAL", 2, 1, Json(0), Json(0)),
                         chunk_plan_row(3, "BYTE_SHUFFLE_RANGE", 3, 0, Json(), Json())};
    // Offsets count within a file, not across the plan: chunk 3 starts at 8192, right after chunk
    // 1, although chunk 2 of another file stands between them.
    JsonArray probes{probe_row(0, QUOTED_PATH, 0, 4096, "text", "src"),
                     probe_row(1, QUOTED_PATH, 4096, 4096, "text", "src"),
                     probe_row(2, "data/b.bin", 0, 50, "binary", "data"),
                     probe_row(3, QUOTED_PATH, 8192, 100, "text", "src")};
    // Memberships must agree with the checkpoint ids in the chunk plan, which run 0, 0, 1, 0. The
    // two rows also differ in scope, one keyed by a file path and one by a folder.
    JsonArray checkpoints{checkpoint_row(0, ids({0, 1, 3}), QUOTED_PATH, "file"),
                          checkpoint_row(1, ids({2}), "data", "folder")};
    return Json(JsonObject{
        {"canonical_archive", Json(JsonObject{{"compression_plan_hash", Json(fixture_digest("plan"))}})},
        {"checkpoint_table", Json(std::move(checkpoints))},
        {"chunk_plan", Json(std::move(chunk_plan))},
        {"file_table", Json(std::move(files))},
        {"probe_summary", Json(std::move(probes))},
        {"support_cut_table", Json(JsonArray{full_support_row()})}});
}

// One id serves as both stream and chunk number. The payload is 0xAB filler of the requested
// length, so a record can be listed and measured but not decoded to its logical size.
inline PayloadStreamRecord stream_record(std::uint64_t id, const std::string& method, std::size_t encoded_size,
                                         std::uint64_t logical_size, std::optional<std::uint64_t> base = {}) {
    PayloadStreamRecord record;
    record.payload_stream_id = id;
    record.chunk_id = id;
    record.method = method;
    record.encoded_bytes = Bytes(encoded_size, 0xAB);
    record.uncompressed_logical_byte_count = logical_size;
    record.decoded_sha256 = fixture_digest("stream:" + std::to_string(id));
    record.base_chunk_id = base;
    return record;
}

inline std::vector<PayloadStreamRecord> make_manifest_streams() {
    // Logical sizes repeat the probe sizes 4096, 4096, 50 and 100. Stream 1 has no encoded bytes,
    // which covers a zero-length payload, and the last argument of stream 2 is a present base id
    // 0, not a missing one.
    return {stream_record(0, "STORE", 10, 4096), stream_record(1, "LZ_RANGE", 0, 4096),
            stream_record(2, "DELTA_BASE_RESIDUAL", 5, 50, 0), stream_record(3, "BYTE_SHUFFLE_RANGE", 7, 100)};
}

inline const std::string FIXTURE_DATASET_DIGEST = fixture_digest("dataset");
// Uses the same seed as compression_plan_hash in make_manifest_plan, so the two strings are equal;
// change both seeds together.
inline const std::string FIXTURE_PLAN_HASH = fixture_digest("plan");

}  // namespace vurn::testing
