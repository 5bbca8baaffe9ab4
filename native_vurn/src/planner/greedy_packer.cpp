// Greedy event-local packer: cuts the visited files into chunks, picks for each chunk a delta base
// among the 64 chunks before it (any file), encodes each chunk once, hashes the stream lines with
// the schedule into the plan hash, and writes the greedy JSON manifest and the container. Base
// chains can be as long as the chunk table; the decoders follow them iteratively.
#include "planner/greedy_packer.hpp"

#include <utility>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "format/deflate.hpp"
#include "platform/error.hpp"
#include "platform/file_system_error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/payload_methods.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"
#include "planner/byte_probes.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/packer_files.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

struct GreedyTables {
    std::vector<GreedyFile> files;
    std::vector<GreedyChunk> chunks;
};

// Files keep their visit order; their bytes move out of the walked map, chunks copy their range.
GreedyTables cut_greedy_chunks(const std::vector<std::string>& visit_order, DatasetFiles& dataset) {
    GreedyTables tables;
    tables.files.reserve(visit_order.size());
    for (std::size_t i = 0; i < visit_order.size(); ++i) {
        auto node = dataset.extract(visit_order[i]);
        if (node.empty()) fail(std::string(MSG_INVALID_MAP_KEY));
        GreedyFile file;
        file.file_id = i;
        file.path = visit_order[i];
        file.bytes = std::move(node.mapped());
        const std::size_t length = file.bytes.size();
        for (std::size_t offset = 0; offset < length; offset += GREEDY_CHUNK_SIZE) {
            const std::size_t size = std::min<std::size_t>(GREEDY_CHUNK_SIZE, length - offset);
            GreedyChunk chunk;
            chunk.chunk_id = tables.chunks.size();
            chunk.file_id = file.file_id;
            chunk.path = file.path;
            chunk.offset = offset;
            chunk.bytes.assign(file.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                               file.bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
            chunk.sha256 = sha256_hex_bytes(chunk.bytes);
            file.chunk_ids.push_back(chunk.chunk_id);
            tables.chunks.push_back(std::move(chunk));
        }
        tables.files.push_back(std::move(file));
    }
    return tables;
}

std::vector<CheckpointEntry> greedy_checkpoint_rows(const std::vector<GreedyFile>& files) {
    std::vector<CheckpointEntry> rows;
    rows.reserve(files.size());
    for (const GreedyFile& file : files) {
        rows.push_back(json_from_object(JsonObject{{"checkpoint_id", json_from_u64(file.file_id)},
                                                   {"member_chunk_ids", json_array_from_u64s(file.chunk_ids)},
                                                   {"scope_key", Json(file.path)},
                                                   {"scope_type", Json("file")}}));
    }
    return rows;
}

Json greedy_support_row(std::uint64_t support_id, std::uint64_t base_id, std::uint64_t chunk_id, double similarity) {
    JsonObject row;
    row["canonical_medoid_chunk_id"] = json_from_u64(base_id);
    row["content_family"] = Json(GREEDY_CONTENT_FAMILY);
    row["folder_layer"] = Json(GREEDY_FOLDER_LAYER);
    row["member_chunk_ids"] = json_array_from_u64s({base_id, chunk_id});
    row["pressure_score"] = Json(similarity * 1000.0);  // not rounded
    row["selected"] = Json(true);
    row["selected_method_candidate"] = Json(PAYLOAD_METHOD_DELTA_BASE_RESIDUAL);
    row["support_family_id"] = Json(GREEDY_SUPPORT_FAMILY);
    row["support_id"] = json_from_u64(support_id);
    return Json(std::move(row));
}

struct GreedyStreams {
    std::vector<PayloadStreamRecord> records;  // record i is chunk i's stream
    std::vector<Json> support_rows;
    std::map<std::uint64_t, std::uint64_t> support_ids_by_chunk;
};

GreedyStreams encode_greedy_streams(const std::vector<GreedyChunk>& chunks, const ZlibApi& api) {
    // Each chunk's base search and encoding reads only chunk bytes, so chunks are encoded on the
    // worker pool; support ids are then handed out in chunk order, as one pass would.
    struct Encoded {
        PayloadStreamRecord record;
        GreedyBaseChoice base;
        bool delta = false;
    };
    std::vector<Encoded> encoded(chunks.size());
    parallel_for(chunks.size(), [&](std::size_t i) {
        const GreedyChunk& chunk = chunks[i];
        Encoded& out = encoded[i];
        PayloadStreamRecord& record = out.record;
        record.payload_stream_id = chunk.chunk_id;
        record.chunk_id = chunk.chunk_id;
        record.uncompressed_logical_byte_count = chunk.bytes.size();
        record.decoded_sha256 = chunk.sha256;

        out.base = find_greedy_delta_base(chunks, i);
        if (out.base.found && out.base.similarity >= GREEDY_DELTA_SIMILARITY_MIN) {
            const GreedyChunk& base_chunk = chunks[static_cast<std::size_t>(out.base.chunk_id)];
            out.delta = true;
            record.method = PAYLOAD_METHOD_DELTA_BASE_RESIDUAL;
            record.base_chunk_id = out.base.chunk_id;
            record.encoded_bytes = encode_delta_residual(base_chunk.bytes, chunk.bytes, api);
        } else {
            Bytes deflated = deflate_raw(api, chunk.bytes, DEFLATE_STRATEGY_DEFAULT);
            if (deflated.size() + GREEDY_DEFLATE_MARGIN < chunk.bytes.size()) {
                record.method = PAYLOAD_METHOD_LZ_RANGE;
                record.encoded_bytes = std::move(deflated);
            } else {
                record.method = PAYLOAD_METHOD_STORE;
                record.encoded_bytes = chunk.bytes;
            }
        }
        // Every stream lives until the archive is written: keep only its bytes, no spare capacity
        // an encoder may have left behind.
        record.encoded_bytes.shrink_to_fit();
    });

    GreedyStreams streams;
    streams.records.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Encoded& out = encoded[i];
        if (out.delta) {
            const std::uint64_t support_id = streams.support_rows.size();
            streams.support_ids_by_chunk[chunks[i].chunk_id] = support_id;
            streams.support_rows.push_back(
                greedy_support_row(support_id, out.base.chunk_id, chunks[i].chunk_id, out.base.similarity));
        }
        streams.records.push_back(std::move(out.record));
    }
    return streams;
}

void restore_greedy_archive(const ArchiveDestination& written, std::string_view order_key,
                            const std::string& dataset_digest) {
    const fs::path& archive_path = written.path;
    const LoadedArchive archive = read_written_archive(written, archive_path);
    // Restored in a folder of this run's own, held, so a link at its name is never written
    // through; the copy that passed takes the folder's name.
    PrivateFolder folder(folder_beside(archive_path) / (std::string(GREEDY_VERIFY_FOLDER_PREFIX) + std::string(order_key)),
                         PrivateFolder::Use::copy);
    const ArchiveIndex index = build_archive_index(archive, nullptr);
    const std::string digest = decode_archive_files_into(archive, index, folder);
    if (digest != dataset_digest) fail(std::string(MSG_GREEDY_SELF_DECODE_FAILED));
    folder.publish();
}

}  // namespace

GreedyBaseChoice find_greedy_delta_base(std::span<const GreedyChunk> chunks, std::size_t position) {
    GreedyBaseChoice best;
    const std::size_t first = position > GREEDY_LOOKBACK ? position - GREEDY_LOOKBACK : 0;
    const ByteView target = chunks[position].bytes;
    for (std::size_t p = first; p < position; ++p) {
        const double similarity = byte_similarity(chunks[p].bytes, target);
        if (similarity > best.similarity) {
            best.found = true;
            best.chunk_id = chunks[p].chunk_id;
            best.similarity = similarity;
        }
    }
    return best;
}

std::string greedy_plan_hash(std::string_view order_key, std::span<const PayloadStreamRecord> records) {
    Sha256Context context;
    sha256_init(context);
    sha256_update_string(context, VARIANT_GREEDY);
    sha256_update_string(context, "\n");
    sha256_update_string(context, order_key);
    std::string line;
    for (const PayloadStreamRecord& record : records) {
        line.clear();
        line += std::to_string(record.chunk_id);
        line += ':';
        line += record.method;
        line += ':';
        line += std::to_string(record.base_chunk_id.value_or(GREEDY_NO_BASE_ID));
        line += ':';
        line += record.decoded_sha256;
        line += '\n';
        sha256_update_string(context, line);
    }
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

GreedyPackResult pack_greedy_event_local(const fs::path& dataset_dir, const ArchiveDestination& archive,
                                         std::string_view order_key, bool restore_verify) {
    const fs::path& archive_path = archive.path;
    GreedyPackResult result;
    result.archive_path = archive_path;

    std::vector<DatasetEntry> entries = read_dataset_scheduled(dataset_dir, order_key);
    std::vector<std::string> visit_order;
    visit_order.reserve(entries.size());
    for (const DatasetEntry& entry : entries) {
        // A name the readers refuse would make an archive that no command can restore.
        validate_archive_path(entry.path);
        visit_order.push_back(entry.path);
    }
    DatasetFiles dataset = dataset_files_from_entries(std::move(entries));
    const std::string dataset_digest = compute_dataset_sha256(dataset);
    GreedyTables tables = cut_greedy_chunks(visit_order, dataset);
    const std::vector<CheckpointEntry> checkpoint_rows = greedy_checkpoint_rows(tables.files);

    const ZlibBinding zlib;
    GreedyStreams streams = encode_greedy_streams(tables.chunks, zlib);
    const std::string plan_hash = greedy_plan_hash(order_key, streams.records);
    Bytes payload = join_payload(streams.records);

    // A JSON manifest whose offsets never settle is kept as last written.
    const std::string manifest = converge_manifest_offsets([&](std::uint64_t start_offset) {
                                     return write_greedy_manifest_json(
                                         checkpoint_rows, tables.chunks, streams.records,
                                         streams.support_ids_by_chunk, plan_hash, tables.files, dataset_digest,
                                         streams.support_rows, start_offset);
                                 }).manifest;
    // From here on only the payload and the manifest are needed; the restore holds its own copy.
    std::vector<PayloadStreamRecord>().swap(streams.records);
    tables = GreedyTables{};

    const ByteView manifest_bytes(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    const ByteView payload_view = payload;
    // The archive's digest is taken while it is written.
    const std::string container_digest = with_file_system_errors([&] {
        return write_container_pieces(archive, manifest_bytes, std::span<const ByteView>(&payload_view, 1),
                                      dataset_digest, plan_hash, 0);
    });
    result.payload_bytes = payload.size();
    result.manifest_bytes = manifest.size();
    Bytes().swap(payload);

    if (restore_verify) {
        with_file_system_errors(
            [&] { restore_greedy_archive(archive, order_key, dataset_digest); });
    }

    result.decoded_sha256 = dataset_digest;
    result.semantic_plan_hash = plan_hash;
    result.container_bytes_hash = container_digest;
    result.total_archive_bytes = written_archive_size(result.manifest_bytes, result.payload_bytes);
    result.support_count = streams.support_rows.size();
    result.checkpoint_count = checkpoint_rows.size();
    return result;
}

}  // namespace vurn
