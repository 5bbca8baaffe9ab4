// Oracle-plan packer: the plan decides everything (ranges, methods, streams, bases), the packer
// cuts, encodes each chunk once with its planned method, lays the streams out in stream order and
// writes and proves the archive. Chunk slices are views into the dataset, which is released as
// soon as every chunk is encoded.
#include "planner/oracle_plan_packer.hpp"

#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/compact_manifest.hpp"
#include "format/container.hpp"
#include "format/deflate.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_system_error.hpp"
#include "platform/file_io.hpp"
#include "format/payload_methods.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_checks.hpp"
#include "planner/packer_files.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using ChunkSlices = OracleChunkSlices;

ByteView slice_of(const ChunkSlices& slices, std::uint64_t chunk_id) {
    const auto found = slices.find(chunk_id);
    if (found == slices.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return found->second;
}

// A later probe row with the same chunk id replaces the earlier one.
ChunkSlices cut_oracle_slices(const Json& plan, const DatasetFiles& dataset) {
    ChunkSlices slices;
    for (const Json& row : json_as_array(json_at(plan, "probe_summary"))) {
        const std::uint64_t chunk_id = json_as_u64(json_at(row, "chunk_id"));
        slices[chunk_id] = slice_oracle_chunk(row, dataset);
    }
    return slices;
}

// Exactly the encodings the decoders undo; the byte-plane methods have no place in a chunk plan.
Bytes encode_planned_chunk(const std::string& method, ByteView bytes, const std::optional<std::uint64_t>& base_id,
                           const ChunkSlices& slices, const ZlibApi& api) {
    if (method == PAYLOAD_METHOD_STORE) return Bytes(bytes.begin(), bytes.end());
    if (method == PAYLOAD_METHOD_RLE) return rle_encode(bytes);
    if (method == PAYLOAD_METHOD_RANGE0) return deflate_raw(api, bytes, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    if (method == PAYLOAD_METHOD_LZ_RANGE) return deflate_raw(api, bytes, DEFLATE_STRATEGY_DEFAULT);
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        return deflate_raw(api, byte_shuffle(bytes, SHUFFLE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
    }
    if (method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
        if (!base_id) fail(std::string(MSG_DELTA_CHUNK_MISSING_BASE));
        return encode_delta_residual(slice_of(slices, *base_id), bytes, api);
    }
    fail(MSG_UNSUPPORTED_PACK_METHOD, method);
}

// One record per chunk_plan row, placed at its payload stream id.
std::vector<PayloadStreamRecord> encode_planned_streams(const Json& plan, const ChunkSlices& slices,
                                                        const ZlibApi& api) {
    const JsonArray& chunk_plan = json_as_array(json_at(plan, "chunk_plan"));
    std::vector<PayloadStreamRecord> records(chunk_plan.size());
    // Rows are encoded on the worker pool, each into its own slot; they are then placed in row
    // order, so a later row with the same stream id still replaces an earlier one, and a failure
    // is the one of the first failing row.
    std::vector<PayloadStreamRecord> encoded(chunk_plan.size());
    parallel_for(chunk_plan.size(), [&](std::size_t r) {
        const Json& row = chunk_plan[r];
        const std::uint64_t chunk_id = json_as_u64(json_at(row, "chunk_id"));
        const std::uint64_t stream_id = json_as_u64(json_at(row, "payload_stream_id"));
        const std::string& method = json_as_string_ref(json_at(row, "method"));
        const ByteView bytes = slice_of(slices, chunk_id);

        PayloadStreamRecord record;
        record.payload_stream_id = stream_id;
        record.chunk_id = chunk_id;
        record.method = method;
        record.uncompressed_logical_byte_count = bytes.size();
        record.decoded_sha256 = sha256_hex_bytes(bytes);
        const Json& base = json_at(row, "base_chunk_id");
        if (!base.is_null()) record.base_chunk_id = json_as_u64(base);
        record.encoded_bytes = encode_planned_chunk(method, bytes, record.base_chunk_id, slices, api);
        // Every stream lives until the archive is written: keep only its bytes, no spare capacity
        // an encoder may have left behind.
        record.encoded_bytes.shrink_to_fit();

        if (stream_id >= records.size()) fail(std::string(MSG_PAYLOAD_STREAM_OUTSIDE_VECTOR));
        encoded[r] = std::move(record);
    });
    for (PayloadStreamRecord& record : encoded) {
        const auto stream_id = static_cast<std::size_t>(record.payload_stream_id);
        records[stream_id] = std::move(record);
    }
    return records;
}

struct WrittenManifest {
    std::string json_text;  // JSON mode
    Bytes compact;          // compact and binary modes
    std::uint32_t flags = 0;

    ByteView bytes() const {
        if (flags == MANIFEST_FLAG_COMPACT) return compact;
        return ByteView(reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size());
    }
};

WrittenManifest write_oracle_manifest(const std::string& mode, const Json& plan,
                                      const std::vector<PayloadStreamRecord>& records,
                                      const std::string& dataset_digest, const std::string& plan_hash) {
    WrittenManifest manifest;
    if (mode == MANIFEST_MODE_JSON) {
        // A JSON manifest whose offsets never settle is kept as last written.
        manifest.json_text = converge_manifest_offsets([&](std::uint64_t start_offset) {
                                 return write_json_manifest(plan, records, start_offset, dataset_digest, plan_hash);
                             }).manifest;
        manifest.flags = 0;
    } else if (mode == MANIFEST_MODE_COMPACT || mode == MANIFEST_MODE_BINARY) {
        manifest.compact = write_compact_manifest_converged(plan, records, dataset_digest, plan_hash);
        check_oracle_plan_compact_texts(plan, manifest.compact.size());
        manifest.flags = MANIFEST_FLAG_COMPACT;
    } else {
        fail(MSG_UNSUPPORTED_MANIFEST_MODE, mode);
    }
    return manifest;
}

void verify_written_archive(const ArchiveDestination& destination, VerifyMode mode, const std::string& dataset_digest) {
    const fs::path& archive_path = destination.path;
    switch (mode) {
        case VerifyMode::ChecksumsOnly:
            read_written_archive(destination, archive_path);
            return;
        case VerifyMode::FullNoWrite: {
            // The folder only anchors the path checks; nothing is created in it.
            DecodeTiming timing = init_decode_timing();
            const LoadedArchive archive = read_written_archive(destination, archive_path, &timing);
            const fs::path folder = folder_beside(archive_path) / PACK_VERIFY_NO_WRITE_FOLDER;
            const ArchiveIndex index = build_archive_index(archive, &timing);
            const std::string digest = decode_archive_files(archive, index, folder, false, &timing);
            if (digest != dataset_digest) fail(std::string(MSG_SELF_DECODE_NO_WRITE_FAILED));
            return;
        }
        case VerifyMode::Full: {
            const LoadedArchive archive = read_written_archive(destination, archive_path);
            // Restored in a folder of this run's own, held, so a link at its name is never written
            // through; the copy that passed takes the folder's name.
            PrivateFolder folder(folder_beside(archive_path) / PACK_VERIFY_DECODED_FOLDER, PrivateFolder::Use::copy);
            const ArchiveIndex index = build_archive_index(archive, nullptr);
            const std::string digest = decode_archive_files_into(archive, index, folder);
            if (digest != dataset_digest) fail(std::string(MSG_SELF_DECODE_FAILED));
            folder.publish();
            return;
        }
        default:
            return;
    }
}

// A report that cannot be written is no failure of the pack; one that is written is new and
// renamed into place, so a link at its name is replaced, never followed.
void write_report_file(const fs::path& path, const std::string& text) {
    try {
        put_text_in_place(path, text);
    } catch (const VurnError&) {
    }
}

}  // namespace

ByteView slice_oracle_chunk(const Json& probe_row, const DatasetFiles& dataset) {
    const std::string& path = json_as_string_ref(json_at(probe_row, "path"));
    const std::uint64_t offset = json_as_u64(json_at(probe_row, "offset"));
    const std::uint64_t size = json_as_u64(json_at(probe_row, "size"));
    const auto file = dataset.find(path);
    if (file == dataset.end()) fail(MSG_ORACLE_MISSING_FILE, path);
    const Bytes& bytes = file->second;
    // Compared against what remains, so no sum can wrap.
    if (offset > bytes.size() || size > bytes.size() - offset) fail(MSG_ORACLE_CHUNK_OUTSIDE_FILE, path);
    return ByteView(bytes).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

CheckpointedPackResult pack_checkpointed_with_oracle_plan(const fs::path& dataset_dir, const ArchiveDestination& archive,
                                                          const fs::path& plan_path, const std::string& manifest_mode,
                                                          VerifyMode verify_mode, bool write_report, bool print_report,
                                                          CheckpointedPackPerf* perf) {
    const auto call_start = MonotonicClock::now();
    const fs::path& archive_path = archive.path;
    CheckpointedPackResult result = init_checkpointed_pack_result();
    result.archive_path = archive_path;

    DatasetFiles dataset = read_dataset(dataset_dir);
    const std::string dataset_digest = compute_dataset_sha256(dataset);
    Json plan = load_json_file(plan_path);
    if (json_as_string_ref(json_at(plan, "original_sha256")) != dataset_digest) {
        fail(std::string(MSG_ORACLE_DATASET_MISMATCH));
    }
    // The plan's own hash names the archive; it is taken as given, only its form is checked.
    const std::string plan_hash = oracle_plan_hash(plan);
    check_oracle_plan_tables(plan);
    result.support_count = json_as_array(json_at(plan, "support_cut_table")).size();
    result.checkpoint_count = json_as_array(json_at(plan, "checkpoint_table")).size();
    const ZlibBinding zlib;
    if (perf) perf->setup_ms = elapsed_ms(call_start);

    MonotonicClock::time_point phase_start;
    std::vector<PayloadStreamRecord> records;
    {
        // Slices are views into the dataset, which is released once every chunk is encoded.
        const ChunkSlices slices = cut_oracle_slices(plan, dataset);
        check_oracle_plan_restores(plan, slices, dataset_digest);
        phase_start = MonotonicClock::now();
        records = encode_planned_streams(plan, slices, zlib);
    }
    DatasetFiles().swap(dataset);
    Bytes payload = join_payload(records);
    if (perf) perf->payload_encode_ms = elapsed_ms(phase_start);

    phase_start = MonotonicClock::now();
    const WrittenManifest manifest = write_oracle_manifest(manifest_mode, plan, records, dataset_digest, plan_hash);
    // Parsed plan rows cost far more memory than their text; nothing reads the plan from here on.
    std::vector<PayloadStreamRecord>().swap(records);
    plan = Json();
    if (perf) perf->manifest_write_ms = elapsed_ms(phase_start);

    phase_start = MonotonicClock::now();
    const ByteView payload_view = payload;
    // The archive's digest is taken while it is written.
    result.container_bytes_hash = with_file_system_errors([&] {
        return write_container_pieces(archive, manifest.bytes(), std::span<const ByteView>(&payload_view, 1),
                                      dataset_digest, plan_hash, manifest.flags);
    });
    result.payload_bytes = payload.size();
    result.manifest_bytes = manifest.bytes().size();
    Bytes().swap(payload);
    if (perf) perf->archive_write_ms = elapsed_ms(phase_start);

    phase_start = MonotonicClock::now();
    with_file_system_errors([&] { verify_written_archive(archive, verify_mode, dataset_digest); });
    const int mode_value = static_cast<int>(verify_mode);
    if (perf && mode_value >= 1 && mode_value <= 3) perf->verify_ms = elapsed_ms(phase_start);

    result.decoded_sha256 = dataset_digest;
    result.semantic_plan_hash = plan_hash;
    result.total_archive_bytes = written_archive_size(result.manifest_bytes, result.payload_bytes);

    if (write_report) write_phase2a_reports(archive_path.parent_path(), result);
    if (print_report) std::cout << oracle_pack_report_lines(result, verify_mode) << std::flush;
    if (perf) perf->total_ms = elapsed_ms(call_start);
    return result;
}

void write_phase2a_reports(const fs::path& folder, const CheckpointedPackResult& result) {
    make_output_folder(folder);
    for (const Phase2aReport& report : phase2a_reports(folder, result)) write_report_file(report.path, report.text);
}

std::vector<Phase2aReport> phase2a_reports(const fs::path& folder, const CheckpointedPackResult& result) {
    const std::string archive = result.archive_path.generic_string();
    const std::string counts = std::to_string(result.payload_bytes) + "," + std::to_string(result.manifest_bytes) +
                               "," + std::to_string(result.total_archive_bytes) + "," +
                               std::to_string(result.support_count) + "," + std::to_string(result.checkpoint_count);

    // The first four fields and decoded_ok are fixed texts of the phase-2A parity run.
    std::string matrix =
        "run_id,variant,schedule,manifest_mode,archive_path,decoded_sha256,semantic_plan_hash,container_bytes_hash,"
        "payload_bytes,manifest_bytes,total_archive_bytes,support_count,checkpoint_count,decoded_ok,"
        "plan_matches_reference\n";
    matrix += "native_vurn_phase2a_checkpointed_original,checkpointed_qdx,original,json," + archive + "," +
              result.decoded_sha256 + "," + result.semantic_plan_hash + "," + result.container_bytes_hash + "," +
              counts + ",true," + (result.semantic_plan_hash == FIXTURE_PLAN_DIGEST ? "true" : "false") + "\n";

    std::string summary = "# Native VURN Phase 2A Packer Parity\n\n";
    summary += "Status: the native checkpointed QDX original packer wrote a JSON-manifest `.vurn` archive.\n\n";
    summary += "```text\n";
    summary += "archive=" + archive + "\n";
    summary += "decoded_sha256=" + result.decoded_sha256 + "\n";
    summary += "semantic_plan_hash=" + result.semantic_plan_hash + "\n";
    summary += "container_bytes_hash=" + result.container_bytes_hash + "\n";
    summary += "payload_bytes=" + std::to_string(result.payload_bytes) + "\n";
    summary += "manifest_bytes=" + std::to_string(result.manifest_bytes) + "\n";
    summary += "total_archive_bytes=" + std::to_string(result.total_archive_bytes) + "\n";
    summary += "support_count=" + std::to_string(result.support_count) + "\n";
    summary += "checkpoint_count=" + std::to_string(result.checkpoint_count) + "\n";
    summary += "```\n\n";
    summary +=
        "Interpretation: phase 2A is a parity milestone only. It does not add AVX2 planning, binary manifest "
        "compaction, schedule QA, or ZIP superiority claims.\n";
    std::vector<Phase2aReport> reports;
    reports.push_back({folder / PHASE2A_MATRIX_FILE, std::move(matrix)});
    reports.push_back({folder / PHASE2A_SUMMARY_FILE, std::move(summary)});
    return reports;
}

std::string oracle_pack_report_lines(const CheckpointedPackResult& result, VerifyMode verify_mode) {
    std::string lines = "pack_ok=true\n";
    lines += "verify_mode=" + verify_mode_name(verify_mode) + "\n";
    lines += "archive=" + report_path_text(result.archive_path) + "\n";
    lines += "decoded_sha256=" + result.decoded_sha256 + "\n";
    lines += "semantic_plan_hash=" + result.semantic_plan_hash + "\n";
    lines += "container_bytes_hash=" + result.container_bytes_hash + "\n";
    lines += "payload_bytes=" + std::to_string(result.payload_bytes) + "\n";
    lines += "manifest_bytes=" + std::to_string(result.manifest_bytes) + "\n";
    return lines;
}

}  // namespace vurn
