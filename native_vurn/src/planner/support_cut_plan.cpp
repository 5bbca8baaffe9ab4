// The checkpointed planner's driver: scheduled walk, dataset digest, chunk table, clusters,
// checkpoints, best single encodings, the support cut per cluster and the stream assignment.
// Chunks are encoded only to be measured, so only each encoding's method and length are kept.
#include "planner/support_cut_plan.hpp"

#include <algorithm>
#include <tuple>

#include "format/deflate.hpp"
#include "platform/file_io.hpp"
#include "format/method_choosers.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "planner/checkpoint_table.hpp"
#include "planner/chunk_table.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/plan_document.hpp"
#include "planner/similarity_clusters.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// Entries sit at the chunk's position in the table. The method ends up in the chunk's plan row,
// while the size feeds the cost sums of the support cut.
struct MeasuredEncoding {
    std::string method;
    std::uint64_t size = 0;
};

// Streams assigned so far and the chunk_plan row of every covered chunk (chunk ids are the
// positions of the chunk table).
struct StreamAssignment {
    // Borrowed, and dereferenced without a check by append_planned_stream, so it has to be set
    // before the first stream is added and the index has to outlive the assignment.
    const CheckpointIndex* checkpoints = nullptr;
    // Stream ids follow the order of the append calls, not the chunk ids. With five chunks and one
    // selected cluster {1, 3, 4} whose medoid is 3, chunks 3, 1 and 4 get streams 0, 1 and 2, and
    // chunks 0 and 2 share out 3 and 4 by key hash.
    std::uint64_t next_stream = 0;
    // Indexed by chunk id and sized before planning starts, so the finished chunk_plan is in chunk
    // order however the streams were numbered.
    std::vector<Json> rows;
    std::vector<bool> covered;
};

// The checkpoint a planned stream joins: its similarity cluster's when one holds the chunk, or
// the one its file's chunks share.
enum class CheckpointChoice : bool { file = false, cluster = true };

// Call it once per chunk: a second call would use up another stream id and overwrite the chunk's
// row. Both vectors must already have a slot for chunk_id, as nothing here grows them.
void append_planned_stream(StreamAssignment& streams, std::uint64_t chunk_id, std::string_view method,
                           std::optional<std::uint64_t> support_id, std::optional<std::uint64_t> base_chunk_id,
                           std::string_view pressure_source, CheckpointChoice checkpoint) {
    const std::uint64_t stream_id = streams.next_stream++;
    const std::uint64_t checkpoint_id = find_checkpoint_in_index(*streams.checkpoints, chunk_id,
                                                                 checkpoint == CheckpointChoice::cluster);
    streams.rows[chunk_id] =
        make_chunk_plan_row(chunk_id, method, stream_id, checkpoint_id, pressure_source, support_id, base_chunk_id);
    streams.covered[chunk_id] = true;
}

// The cost sums subtract and may go below zero. In unsigned arithmetic a loss such as 100 - 130
// would wrap to a huge gain and select the cluster.
std::int64_t as_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Entries back from the map the digest was taken over, moved rather than copied.
std::vector<DatasetEntry> entries_from_dataset(DatasetFiles&& files) {
    std::vector<DatasetEntry> entries;
    entries.reserve(files.size());
    while (!files.empty()) {
        // Through an iterator the key is const and a move would silently copy it; an extracted
        // node hands out a mutable key. Taking the first node each time keeps the map's order, and
        // each emptied node is freed before the next one is taken.
        auto node = files.extract(files.begin());
        entries.push_back(DatasetEntry{std::move(node.key()), std::move(node.mapped())});
    }
    return entries;
}

// ---- the planning stages, in the order they run

// Every chunk's best single encoding. A chunk's copy is dropped as soon as nothing reads it any
// more: here when no cluster holds it, else after its cluster's support cut.
std::vector<MeasuredEncoding> measure_best_encodings(PlanTable& table, const ClusterList& clusters,
                                                     const ZlibApi& zlib) {
    // Filled completely before the workers start, which then only read it. Its flags are packed
    // bits, so writing them from several threads would be a race even for different chunks.
    std::vector<bool> clustered(table.chunks.size(), false);
    for (const auto& cluster : clusters) {
        for (const std::uint64_t member : cluster) clustered[member] = true;
    }
    // Chunks are measured on the worker pool, each into its own slot (chunk ids are positions).
    std::vector<MeasuredEncoding> best(table.chunks.size());
    // No lock is needed, because a worker touches only best[i] and the bytes of chunk i.
    parallel_for(table.chunks.size(), [&](std::size_t i) {
        PlanChunk& chunk = table.chunks[i];
        EncodedPayload encoded = encode_chunk_best(chunk.bytes, zlib);
        best[i] = MeasuredEncoding{std::move(encoded.method), encoded.bytes.size()};
        // Swapping with an empty temporary gives the memory back, where clear() would keep the
        // capacity. Clustered chunks keep their bytes because the delta encodings still need them
        // as base or target.
        if (!clustered[chunk.chunk_id]) Bytes().swap(chunk.bytes);
    });
    return best;
}

// Built for rejected clusters as well, with the selected flag telling them apart. The family and
// folder layer are the medoid's and stand for the whole cluster.
Json support_row(std::uint64_t support_id, std::uint64_t medoid, const PlanChunk& medoid_chunk,
                 const std::vector<std::uint64_t>& members, const SupportCutCosts& costs) {
    SupportRowFigures figures;
    figures.support_id = support_id;
    figures.medoid_chunk_id = medoid;
    figures.content_family = medoid_chunk.content_family;
    figures.folder_layer = medoid_chunk.folder_layer;
    figures.member_chunk_ids = members;
    figures.decode_complexity_cost = costs.decode_complexity_cost;
    figures.estimated_gain = costs.estimated_gain;
    figures.metadata_cost = costs.metadata_cost;
    figures.pressure_score = costs.pressure_score;
    figures.selected = costs.selected;
    return make_support_row(figures);
}

// One support row per cluster; a selected cut streams its medoid by its best encoding and every
// other member as a delta against the medoid, all in the cluster's checkpoint.
JsonArray plan_support_cuts(PlanTable& table, const ClusterList& clusters, const PlanChunkIndex& chunk_index,
                            const std::vector<MeasuredEncoding>& best, StreamAssignment& streams,
                            const ZlibApi& zlib) {
    const std::vector<PlanChunk>& chunks = table.chunks;
    JsonArray support_rows;
    support_rows.reserve(clusters.size());
    // The support id is the cluster's position, so a rejected cluster uses one up too and ids
    // match positions in support_rows.
    for (std::size_t support_id = 0; support_id < clusters.size(); ++support_id) {
        const std::vector<std::uint64_t>& members = clusters[support_id];
        // Has to come before the members' bytes are dropped further down. The index points into
        // table.chunks, which stays valid because chunks are changed in place and the vector is
        // never resized.
        const std::uint64_t medoid = choose_cluster_medoid(members, chunk_index);
        const PlanChunk& medoid_chunk = chunks[medoid];

        std::vector<std::uint64_t> member_best_sizes;
        std::vector<std::uint64_t> delta_sizes;
        member_best_sizes.reserve(members.size());
        for (const std::uint64_t member : members) {
            member_best_sizes.push_back(best[member].size);
            if (member == medoid) continue;
            // The medoid is the base and the member the target. Only the length is kept here; the
            // delta itself is discarded at once.
            delta_sizes.push_back(encode_delta_residual(medoid_chunk.bytes, chunks[member].bytes, zlib).size());
        }
        const SupportCutCosts costs = support_cut_costs(member_best_sizes, best[medoid].size, delta_sizes);
        // Clusters share no chunk, so no later cluster needs these bytes. medoid_chunk stays a
        // valid reference, and the row below reads only its other fields.
        for (const std::uint64_t member : members) Bytes().swap(table.chunks[member].bytes);
        support_rows.push_back(support_row(support_id, medoid, medoid_chunk, members, costs));

        // Members of a rejected cluster stay uncovered, which is how plan_individual_streams finds
        // them afterwards.
        if (!costs.selected) continue;
        // The medoid goes first, so its stream id is lower than that of every delta built on it.
        append_planned_stream(streams, medoid, best[medoid].method, support_id, std::nullopt,
                              PRESSURE_CLUSTER_MEDOID, CheckpointChoice::cluster);
        for (const std::uint64_t member : members) {  // ascending ids
            if (member == medoid) continue;
            append_planned_stream(streams, member, PAYLOAD_METHOD_DELTA_BASE_RESIDUAL, support_id, medoid,
                                  PRESSURE_CLUSTER_MEMBER, CheckpointChoice::cluster);
        }
    }
    return support_rows;
}

// Every chunk no support cut covers gets a stream of its own, in key-hash order.
void plan_individual_streams(const std::vector<PlanChunk>& chunks, const std::vector<MeasuredEncoding>& best,
                             StreamAssignment& streams) {
    std::vector<const PlanChunk*> remaining;
    remaining.reserve(chunks.size());
    for (const PlanChunk& chunk : chunks) {
        if (!streams.covered[chunk.chunk_id]) remaining.push_back(&chunk);
    }
    // std::sort is not stable, so the chunk id settles equal key hashes; without it, chunks with
    // the same hash could swap stream ids.
    std::sort(remaining.begin(), remaining.end(), [](const PlanChunk* a, const PlanChunk* b) {
        return std::tie(a->key_hash, a->chunk_id) < std::tie(b->key_hash, b->chunk_id);
    });
    for (const PlanChunk* chunk : remaining) {
        // Chunks of a rejected cluster take the file's checkpoint as well, not the cluster's.
        append_planned_stream(streams, chunk->chunk_id, best[chunk->chunk_id].method, std::nullopt, std::nullopt,
                              PRESSURE_FILE_INDIVIDUAL, CheckpointChoice::file);
    }
}

Json support_cut_plan_document(const std::filesystem::path& dataset_dir, const PlanTable& table,
                               const std::string& original_sha256, Json checkpoint_table, JsonArray support_rows,
                               JsonArray chunk_plan) {
    // The hash must be taken first, since the three tables it reads are moved into the document
    // below.
    const std::string plan_hash = hash_checkpointed_plan(table.files, table.chunks, support_rows,
                                                         json_as_array(checkpoint_table), chunk_plan);
    JsonArray file_rows;
    file_rows.reserve(table.files.size());
    std::uint64_t input_bytes = 0;
    for (const PlanFile& file : table.files) {
        file_rows.push_back(make_plan_file_row(file));
        input_bytes += file.size;
    }
    JsonArray probe_rows;
    probe_rows.reserve(table.chunks.size());
    // The chunks' bytes are already empty at this point, so a probe row can rest only on the other
    // fields.
    for (const PlanChunk& chunk : table.chunks) probe_rows.push_back(make_plan_probe_row(chunk));

    JsonObject document;
    document.emplace("canonical_archive", make_canonical_archive(plan_hash));
    document.emplace("checkpoint_table", std::move(checkpoint_table));
    document.emplace("chunk_plan", Json(std::move(chunk_plan)));
    document.emplace("dataset_dir", Json(dataset_dir.generic_string()));
    document.emplace("dataset_id", Json(PLAN_DATASET_ID));
    document.emplace("file_table", Json(std::move(file_rows)));
    document.emplace("input_bytes", json_from_u64(input_bytes));
    document.emplace("original_sha256", Json(original_sha256));
    document.emplace("probe_summary", Json(std::move(probe_rows)));
    document.emplace("support_cut_table", Json(std::move(support_rows)));
    return Json(std::move(document));
}

}  // namespace

// Two members of 100 bytes each with a delta of 10: individual is 2 * (100 + 24) = 248, delta is
// 124 + 42 = 166, so the gain is 82. Decode cost 8 and metadata cost 16 + 64 = 80 leave a pressure
// of -6, and the cut is rejected despite its gain. For a pair, the delta must be more than 96
// bytes smaller than the best encoding of the member it replaces.
SupportCutCosts support_cut_costs(const std::vector<std::uint64_t>& member_best_sizes,
                                  std::uint64_t medoid_best_size, const std::vector<std::uint64_t>& delta_sizes) {
    SupportCutCosts costs;
    const auto members = as_signed(member_best_sizes.size());
    for (const std::uint64_t size : member_best_sizes) costs.individual += as_signed(size) + SUPPORT_STREAM_OVERHEAD;
    costs.delta = as_signed(medoid_best_size) + SUPPORT_STREAM_OVERHEAD;
    for (const std::uint64_t size : delta_sizes) costs.delta += as_signed(size) + SUPPORT_DELTA_OVERHEAD;
    costs.estimated_gain = costs.individual - costs.delta;
    costs.decode_complexity_cost = SUPPORT_DECODE_COST_PER_MEMBER * members;
    costs.metadata_cost = SUPPORT_METADATA_COST_PER_MEMBER * members + SUPPORT_METADATA_COST_BASE;
    costs.pressure_score = costs.estimated_gain - costs.decode_complexity_cost - costs.metadata_cost;
    // Breaking even is not enough: a score of 0 leaves the members as individual streams.
    costs.selected = costs.pressure_score > 0;
    return costs;
}

Json build_support_cut_plan(const std::filesystem::path& dataset_dir, std::string_view order_key,
                            std::uint32_t /*threads*/, std::uint64_t epoch_byte_budget, PlanTimings* timings) {
    const auto call_start = MonotonicClock::now();
    auto phase_start = call_start;
    std::vector<DatasetEntry> walked = read_dataset_scheduled(dataset_dir, order_key);
    if (timings != nullptr) timings->scan_ms = elapsed_ms(phase_start, MonotonicClock::now());

    DatasetFiles dataset = dataset_files_from_entries(std::move(walked));
    // Taken while the map is still whole, because its entries are moved out for the chunk table
    // below. The digest's time counts only towards total_ms.
    const std::string original_sha256 = compute_dataset_sha256(dataset);

    phase_start = MonotonicClock::now();
    // The chunk table orders the files itself, so the schedule's order goes no further.
    PlanTable table = chunk_and_probe_owned_files(entries_from_dataset(std::move(dataset)), PLAN_CHUNK_SIZE);
    if (timings != nullptr) timings->probe_ms = elapsed_ms(phase_start, MonotonicClock::now());

    const auto planning_start = MonotonicClock::now();
    // Holds pointers to the rows of table.chunks, so from here on that vector must not grow,
    // shrink or be reordered.
    const PlanChunkIndex chunk_index = index_plan_chunks(table.chunks);
    // Runs while every chunk still has its bytes; measure_best_encodings then frees those of
    // chunks outside the clusters.
    const ClusterList clusters = cluster_similar_chunks(table.chunks);
    Json checkpoint_table = build_checkpoint_table(table.files, table.chunks, clusters, epoch_byte_budget);
    const CheckpointIndex checkpoint_index = build_checkpoint_index(checkpoint_table);

    // Planning needs the library even for a dataset without chunks.
    const ZlibBinding zlib;
    const std::vector<MeasuredEncoding> best = measure_best_encodings(table, clusters, zlib);

    StreamAssignment streams;
    streams.checkpoints = &checkpoint_index;
    streams.rows.resize(table.chunks.size());
    streams.covered.assign(table.chunks.size(), false);
    JsonArray support_rows = plan_support_cuts(table, clusters, chunk_index, best, streams, zlib);
    // Must follow the support cuts, as it takes whatever they left uncovered. After it every chunk
    // has a row.
    plan_individual_streams(table.chunks, best, streams);

    // The checkpoint table can be moved away now because all lookups through checkpoint_index are
    // done.
    Json document = support_cut_plan_document(dataset_dir, table, original_sha256, std::move(checkpoint_table),
                                              std::move(support_rows), std::move(streams.rows));
    if (timings != nullptr) {
        // One reading serves both figures, so they end at the same instant. selector_ms therefore
        // includes assembling and hashing the document.
        const auto now = MonotonicClock::now();
        timings->selector_ms = elapsed_ms(planning_start, now);
        timings->total_ms = elapsed_ms(call_start, now);
    }
    return document;
}

void write_support_cut_plan(const std::filesystem::path& dataset_dir, const std::filesystem::path& output_path,
                            std::string_view order_key, std::uint32_t threads, PlanTimings* timings) {
    // The plan is complete before the output path is touched, so a failure while building it
    // leaves an existing file as it was.
    const Json plan = build_support_cut_plan(dataset_dir, order_key, threads, EPOCH_BYTE_BUDGET, timings);
    put_text_in_place(output_path, json_serialize(plan));
}

}  // namespace vurn
