// Rows of the support-cut plan document and its compression plan hash. The hash is the SHA-256
// of one canonical JSON text; that text is written piece by piece into the digest, so a large
// plan is not copied into a second document just to be hashed.
#include "planner/plan_document.hpp"

#include <algorithm>
#include <utility>

#include "format/byte_encodings.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// Feeds text into a digest in blocks, so the hashed text never exists whole.
class DigestWriter {
public:
    // The reference stays good across flushes, because flush() empties this same string rather
    // than replacing it. hash_checkpointed_plan relies on that: it takes the reference once and
    // keeps appending through it between arrays.
    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        // The test runs after an append, so the buffer can pass FLUSH_SIZE by the length of the
        // last item. With 65,530 bytes held and a 200-byte item added, 65,730 bytes go to the
        // digest in one block.
        if (buffer_.size() >= FLUSH_SIZE) flush();
    }
    // Call once, after the last append: it pushes out the tail still below FLUSH_SIZE and then
    // closes the digest, so text added later would not be in the hash.
    std::string finish() {
        flush();
        const Sha256Digest digest = sha256_final(context_);
        return to_hex(digest.data(), digest.size());
    }

private:
    static constexpr std::size_t FLUSH_SIZE = 1 << 16;
    void flush() {
        sha256_update_string(context_, buffer_);
        buffer_.clear();
    }
    Sha256Context context_;
    std::string buffer_;
};

// The pieces below write exactly what json_serialize writes for the same objects: keys in byte
// order, no spaces, numbers as json_number_text.
void write_key(std::string& out, std::string_view key, bool first) {
    // Nothing here sorts or checks keys. Each caller must pass them in byte order and set first
    // only for the opening key of an object, or the text stops matching json_serialize and the
    // hash changes.
    if (!first) out.push_back(',');
    json_quote_string_to(out, key);
    out.push_back(':');
}

// The value passes through double, so integers are exact up to 2^53; 9007199254740993 is written
// as 9007199254740992.
void write_u64(std::string& out, std::uint64_t value) { json_number_text_to(out, static_cast<double>(value)); }

// Writes items in the order the range gives them, and an empty range becomes []. write_item only
// appends to the string it is handed; commas and flushing are handled here, between items.
template <typename Range, typename WriteItem>
void write_array(DigestWriter& writer, const Range& items, WriteItem write_item) {
    writer.buffer().push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) writer.buffer().push_back(',');
        first = false;
        write_item(writer.buffer(), item);
        writer.flush_if_full();
    }
    writer.buffer().push_back(']');
}

// This text feeds the hash, so adding, renaming or reordering a key changes the hash of every plan
// with files. file_id, path_hash, family and folder_layer are left out, so they can change without
// touching it.
void write_hash_file(std::string& out, const PlanFile& file) {
    out.push_back('{');
    write_key(out, "chunk_ids", true);
    out.push_back('[');
    // Ids are written in the file's own order, so [3,4] and [4,3] hash differently.
    for (std::size_t i = 0; i < file.chunk_ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_u64(out, file.chunk_ids[i]);
    }
    out.push_back(']');
    write_key(out, "path", false);
    json_quote_string_to(out, file.path);
    write_key(out, "sha256", false);
    json_quote_string_to(out, file.sha256);
    write_key(out, "size", false);
    write_u64(out, file.size);
    out.push_back('}');
}

// The key is "family" here although the probe row calls the same value "content_family"; aligning
// the two names would change the hash. The probe scores and folder_layer are not written.
void write_hash_chunk(std::string& out, const PlanChunk& chunk) {
    out.push_back('{');
    write_key(out, "chunk_id", true);
    write_u64(out, chunk.chunk_id);
    write_key(out, "family", false);
    json_quote_string_to(out, chunk.content_family);
    write_key(out, "offset", false);
    write_u64(out, chunk.offset);
    write_key(out, "path", false);
    json_quote_string_to(out, chunk.path);
    write_key(out, "sha256", false);
    json_quote_string_to(out, chunk.sha256);
    write_key(out, "size", false);
    write_u64(out, chunk.size);
    out.push_back('}');
}

// An absent id becomes an explicit null, so the row has the same keys either way.
Json optional_u64(std::optional<std::uint64_t> value) { return value ? json_from_u64(*value) : json_null(); }

}  // namespace

Json make_plan_file_row(const PlanFile& file) {
    JsonObject flags;
    flags.emplace("family", Json(file.family));
    flags.emplace("folder_layer", Json(file.folder_layer));
    JsonObject row;
    row.emplace("chunk_ids", json_array_from_u64s(file.chunk_ids));
    row.emplace("file_id", json_from_u64(file.file_id));
    row.emplace("metadata_flags", Json(std::move(flags)));
    row.emplace("path", Json(file.path));
    row.emplace("path_hash", Json(file.path_hash));
    row.emplace("sha256", Json(file.sha256));
    row.emplace("size", json_from_u64(file.size));
    return Json(std::move(row));
}

Json make_plan_probe_row(const PlanChunk& chunk) {
    JsonObject row;
    row.emplace("ascii_utf8_score", Json(chunk.ascii_utf8_score));
    row.emplace("byte_entropy", Json(chunk.byte_entropy));
    row.emplace("chunk_id", json_from_u64(chunk.chunk_id));
    row.emplace("content_family", Json(chunk.content_family));
    row.emplace("cross_file_similarity", Json(chunk.cross_file_similarity));
    row.emplace("folder_layer", Json(chunk.folder_layer));
    row.emplace("metadata_cost_estimate", json_from_u64(chunk.metadata_cost_estimate));
    row.emplace("numeric_csv_like_score", Json(chunk.numeric_csv_like_score));
    row.emplace("offset", json_from_u64(chunk.offset));
    row.emplace("path", Json(chunk.path));
    row.emplace("repetition_score", Json(chunk.repetition_score));
    row.emplace("sha256", Json(chunk.sha256));
    row.emplace("similarity_to_previous_chunks", Json(chunk.similarity_to_previous_chunks));
    row.emplace("size", json_from_u64(chunk.size));
    row.emplace("zero_run_score", Json(chunk.zero_run_score));
    return Json(std::move(row));
}

Json make_support_row(const SupportRowFigures& figures) {
    JsonObject row;
    row.emplace("canonical_medoid_chunk_id", json_from_u64(figures.medoid_chunk_id));
    row.emplace("content_family", Json(figures.content_family));
    // Costs, gain and pressure are signed and may be negative, hence json_from_i64 here and
    // json_from_u64 for ids.
    row.emplace("decode_complexity_cost", json_from_i64(figures.decode_complexity_cost));
    row.emplace("estimated_gain", json_from_i64(figures.estimated_gain));
    row.emplace("folder_layer", Json(figures.folder_layer));
    row.emplace("member_chunk_ids", json_array_from_u64s(figures.member_chunk_ids));
    row.emplace("metadata_cost", json_from_i64(figures.metadata_cost));
    row.emplace("pressure_score", json_from_i64(figures.pressure_score));
    row.emplace("selected", Json(figures.selected));
    // Derived from selected alone, so the two fields cannot disagree within a row.
    row.emplace("selected_method_candidate",
                Json(figures.selected ? SUPPORT_METHOD_DELTA : SUPPORT_METHOD_INDIVIDUAL));
    row.emplace("support_family_id", Json(SUPPORT_FAMILY_DELTA_SIMILAR));
    row.emplace("support_id", json_from_u64(figures.support_id));
    return Json(std::move(row));
}

// hash_checkpointed_plan serializes these rows whole, so any field added here becomes part of the
// hash. It also reads chunk_id back to order them.
Json make_chunk_plan_row(std::uint64_t chunk_id, std::string_view method, std::uint64_t payload_stream_id,
                         std::uint64_t checkpoint_id, std::string_view pressure_source,
                         std::optional<std::uint64_t> support_id, std::optional<std::uint64_t> base_chunk_id) {
    JsonObject row;
    row.emplace("base_chunk_id", optional_u64(base_chunk_id));
    row.emplace("checkpoint_id", json_from_u64(checkpoint_id));
    row.emplace("chunk_id", json_from_u64(chunk_id));
    row.emplace("method", Json(method));
    row.emplace("payload_stream_id", json_from_u64(payload_stream_id));
    row.emplace("pressure_source", Json(pressure_source));
    row.emplace("support_id", optional_u64(support_id));
    return Json(std::move(row));
}

// The three byte counts are fixed at 0; only the hash differs between plans.
Json make_canonical_archive(const std::string& compression_plan_hash) {
    JsonObject archive;
    archive.emplace("compressed_bytes", json_from_u64(0));
    archive.emplace("compression_plan_hash", Json(compression_plan_hash));
    archive.emplace("manifest_bytes", json_from_u64(0));
    archive.emplace("payload_bytes", json_from_u64(0));
    return Json(std::move(archive));
}

// Chunks and chunk_plan rows are ordered here, so with distinct ids their input order does not
// matter. Files, supports and checkpoints are hashed in the order given, so the caller must supply
// the same order to get the same hash.
std::string hash_checkpointed_plan(const std::vector<PlanFile>& files, const std::vector<PlanChunk>& chunks,
                                   const JsonArray& support_rows, const JsonArray& checkpoint_rows,
                                   const JsonArray& chunk_plan_rows) {
    // Keys are read before sorting, so a malformed row fails the same way whatever the order.
    std::vector<std::pair<std::uint64_t, const Json*>> plan_order;
    plan_order.reserve(chunk_plan_rows.size());
    for (const Json& row : chunk_plan_rows) plan_order.emplace_back(json_as_u64(json_at(row, "chunk_id")), &row);
    std::stable_sort(plan_order.begin(), plan_order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Sorts pointers, leaving the caller's vector untouched and copying no chunk with its bytes.
    std::vector<const PlanChunk*> chunk_order;
    chunk_order.reserve(chunks.size());
    for (const PlanChunk& chunk : chunks) chunk_order.push_back(&chunk);
    std::stable_sort(chunk_order.begin(), chunk_order.end(),
                     [](const PlanChunk* a, const PlanChunk* b) { return a->chunk_id < b->chunk_id; });

    const auto write_row = [](std::string& out, const Json& row) { json_serialize_to(out, row); };
    DigestWriter writer;
    std::string& out = writer.buffer();
    out.push_back('{');
    write_key(out, "checkpoints", true);
    write_array(writer, checkpoint_rows, write_row);
    // Byte order puts chunk_plan before chunks, since '_' (0x5F) is below 's' (0x73).
    write_key(out, "chunk_plan", false);
    write_array(writer, plan_order, [](std::string& text, const auto& entry) { json_serialize_to(text, *entry.second); });
    write_key(out, "chunks", false);
    write_array(writer, chunk_order, [](std::string& text, const PlanChunk* chunk) { write_hash_chunk(text, *chunk); });
    write_key(out, "files", false);
    write_array(writer, files, write_hash_file);
    write_key(out, "supports", false);
    write_array(writer, support_rows, write_row);
    write_key(out, "variant", false);
    json_quote_string_to(out, VARIANT_CHECKPOINTED);
    out.push_back('}');
    return writer.finish();
}

// Compares as numbers, so 9 comes before 10. Both ids are looked up again on each call.
bool chunk_rows_by_chunk_id_less(const Json& a, const Json& b) {
    return json_as_u64(json_at(a, "chunk_id")) < json_as_u64(json_at(b, "chunk_id"));
}

void sort_chunk_rows_by_chunk_id(std::vector<Json>& rows) {
    // Sorts (id, position) keys and moves each row once, instead of swapping whole objects.
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(rows.size());
    // All ids are read before any row is moved, so an exception from a malformed row leaves rows
    // as it was.
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(json_as_u64(json_at(rows[i], "chunk_id")), i);
    // Position breaks ties, so equal ids keep their input order: ids 5, 2, 5 give keys (5,0),
    // (2,1), (5,2), sorted to (2,1), (5,0), (5,2).
    std::sort(keys.begin(), keys.end());
    std::vector<Json> sorted;
    sorted.reserve(rows.size());
    for (const auto& key : keys) sorted.push_back(std::move(rows[key.second]));
    rows = std::move(sorted);
}

void swap_plan_chunks(PlanChunk& a, PlanChunk& b) noexcept {
    using std::swap;
    // Unqualified, so a swap declared beside PlanChunk would be preferred over std::swap.
    swap(a, b);
}

// Moves the chunks themselves, so pointers into the vector, such as those index_plan_chunks
// stores, refer to other chunks afterwards; sort first, then index. Chunks with equal ids end up
// in unspecified order.
void sort_plan_chunks_by_id(std::vector<PlanChunk>& chunks) {
    std::sort(chunks.begin(), chunks.end(),
              [](const PlanChunk& a, const PlanChunk& b) { return a.chunk_id < b.chunk_id; });
}

}  // namespace vurn
