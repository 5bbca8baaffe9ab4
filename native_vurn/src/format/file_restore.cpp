// The files of one stream unit or chunk list restored within a whole restore: a bundle stream
// decoded whole and each member sliced, checked and written (on whichever worker is free), and a
// chunked file decoded, hashed and written a chunk at a time. Each file's results and failures are
// kept on its job for the restore driver to report in manifest order; a large stream of a method
// decoded front to back is handed on to the piecewise restore.
#include "format/decoder_stages.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "format/deflate.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/thread_pool.hpp"

namespace vurn::decoding {
namespace {

// A member of a stream decoded whole: its slice, its digest (the stream's own when the file is
// the whole stream), then its write.
void finish_member(RestoreContext& context, FileJob& job, ByteView decoded, const Sha256Digest& stream_digest,
                   DecodeTiming& timing) {
    FileView view;
    try {
        auto start = Clock::now();
        ByteView slice;
        if (!bundle_slice(decoded, job.entry, slice)) fail(context.slice_failure, *job.path);
        view.pieces.push_back(slice);
        add_time(&timing, &DecodeTiming::bundle_slice_ms, start);
        cut_to_original_size(view, job.entry);
        start = Clock::now();
        const bool whole_stream =
            view.size == decoded.size() && (view.size == 0 || view.pieces.front().data() == decoded.data());
        job.digest = whole_stream ? stream_digest : digest_of(view);
        job.size = view.size;
        check_file_digest(job.digest, job.entry, *job.path);
        add_time(&timing, &DecodeTiming::sha_verify_ms, start);
    } catch (...) {
        job.error = std::current_exception();
        context.doomed.store(true);
        return;
    }
    write_job(context, job, view.pieces, timing);
}

// The members of a stream decoded whole, each on whichever worker is free: a stream of thousands
// of small files would otherwise create them one after another on one thread, long after the
// other workers ran out of streams. Each member keeps its own results and timing.
void finish_members(RestoreContext& context, StreamUnit& unit, ByteView decoded, const Sha256Digest& stream_digest) {
    if (unit.members.size() < PARALLEL_MEMBERS_MIN) {
        for (const std::size_t member : unit.members)
            finish_member(context, context.jobs[member], decoded, stream_digest, *unit.timing);
        return;
    }
    std::vector<DecodeTiming> timings(unit.members.size());
    parallel_for(unit.members.size(), [&](std::size_t i) {
        finish_member(context, context.jobs[unit.members[i]], decoded, stream_digest, timings[i]);
    });
    for (const DecodeTiming& member_timing : timings) add_timing(*unit.timing, member_timing);
}

// A stream decoded whole (the methods that need all their bytes, and small streams).
void restore_unit_whole(RestoreContext& context, StreamUnit& unit) {
    DecodeTiming& timing = *unit.timing;
    const std::uint64_t held = context.budget.acquire(peek_declared_size(unit.stream));
    struct Release {
        DecodeBudget& budget;
        std::uint64_t bytes;
        ~Release() { budget.release(bytes); }
    } release{context.budget, held};

    Bytes owned;
    ByteView decoded;
    Sha256Digest stream_digest{};
    MemoryDraw whole;  // beyond the workers' share: a stream larger than it, decoded alone
    try {
        const ZlibBinding binding;
        const ManifestStreamRef entry = unit.stream;
        const std::string_view method = entry.method();
        if (method != PAYLOAD_METHOD_STORE)
            draw_or_fail(whole, declared_size(entry) - std::min(declared_size(entry), held),
                         std::string(DECODING_STREAM) + stream_id_text(entry));
        const ByteView encoded = slice_payload_stream(context.archive, context.index, entry, &timing);
        auto start = Clock::now();
        if (method == PAYLOAD_METHOD_STORE) {
            decoded = encoded;  // the payload itself: nothing to copy
        } else if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) {
            decoded = inflate_into_scratch(binding, encoded, declared_size(entry));
        } else {
            if (!decode_without_context(method, encoded, entry, binding, owned))
                fail(MSG_STREAM_NEEDS_CHUNK_CONTEXT, method);
            decoded = owned;
        }
        count_decoding(encoded.size(), decoded.size());
        add_time(&timing, &DecodeTiming::inflate_ms, start);
        start = Clock::now();
        stream_digest = sha256_raw(decoded);
        check_stream_digest(stream_digest, entry);
        add_time(&timing, &DecodeTiming::sha_verify_ms, start);
    } catch (...) {
        unit.error = std::current_exception();
        context.doomed.store(true);
        trim_inflate_scratch();
        return;
    }
    finish_members(context, unit, decoded, stream_digest);
    trim_inflate_scratch();
}

// Passes a piece of a file to its sink, opened at the first piece; a failure is kept as the
// file's write error.
void write_piece(RestoreContext& context, FileJob& job, ByteView piece, DecodeTiming& timing) {
    if (context.doomed.load() || job.write_error) return;
    const auto start = Clock::now();
    try {
        if (!job.sink) job.sink = context.open_sink(job);
        if (job.sink) job.sink->write(piece);
    } catch (...) {
        job.write_error = std::current_exception();
        job.sink.reset();
        context.doomed.store(true);
    }
    add_time(&timing, &DecodeTiming::file_write_ms, start);
}

}  // namespace

void add_timing(DecodeTiming& into, const DecodeTiming& from) {
    into.payload_seek_ms += from.payload_seek_ms;
    into.inflate_ms += from.inflate_ms;
    into.bundle_slice_ms += from.bundle_slice_ms;
    into.sha_verify_ms += from.sha_verify_ms;
    into.path_safety_ms += from.path_safety_ms;
    into.file_write_ms += from.file_write_ms;
}

void write_job(RestoreContext& context, FileJob& job, const std::vector<ByteView>& pieces, DecodeTiming& timing) {
    if (context.doomed.load()) return;
    const auto start = Clock::now();
    try {
        if (!job.sink) job.sink = context.open_sink(job);
        if (job.sink) {
            for (const ByteView piece : pieces) job.sink->write(piece);
            job.sink->finish();
        }
    } catch (...) {
        job.write_error = std::current_exception();
        context.doomed.store(true);
    }
    job.sink.reset();
    add_time(&timing, &DecodeTiming::file_write_ms, start);
}

void restore_unit(RestoreContext& context, StreamUnit& unit) {
    const std::string method = peek_method(unit.stream);
    DecodeTiming timing;
    unit.timing = &timing;
    if (decodes_in_pieces(method) && peek_declared_size(unit.stream) > whole_stream_limit.load())
        restore_unit_in_pieces(context, unit);
    else
        restore_unit_whole(context, unit);
    unit.timing = nullptr;
    const std::lock_guard<std::mutex> lock(context.timing_mutex);
    add_timing(context.timing, timing);
}

std::vector<ManifestFileRef> chunked_files_of(const std::vector<FileJob>& jobs) {
    std::vector<ManifestFileRef> files;
    for (const FileJob& job : jobs)
        if (job.unit == SIZE_MAX) files.push_back(job.entry);
    return files;
}

// A chunked file decoded, hashed and written a chunk at a time (under its temporary name), each
// chunk dropped after its last use, so a large file is never held whole. The failures are those of
// the chunk list, then of decoding every chunk, then the digest.
void restore_chunked_file(RestoreContext& context, FileJob& job, ChunkedFileDecoder& chunks, DecodeTiming* timing,
                          DecodeTiming& write_timing) {
    Sha256Context hash;
    std::uint64_t size = 0;
    chunks.read(job.entry, *job.path, [&](ByteView piece) {
        size += piece.size();
        const auto start = Clock::now();
        sha256_update(hash, piece.data(), piece.size());
        add_time(timing, &DecodeTiming::sha_verify_ms, start);
        if (!piece.empty()) write_piece(context, job, piece, write_timing);
    });
    const auto start = Clock::now();
    job.digest = sha256_final(hash);
    job.size = size;
    check_file_digest(job.digest, job.entry, *job.path);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
    write_job(context, job, {}, write_timing);  // opens an empty file's sink, finishes the rest
}

}  // namespace vurn::decoding

namespace vurn {

void set_whole_stream_limit(std::uint64_t bytes) { decoding::whole_stream_limit.store(bytes); }

}  // namespace vurn
