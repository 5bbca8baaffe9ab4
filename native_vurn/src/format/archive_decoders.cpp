// Decoders of chunks, streams, files and whole archives. A whole restore decodes its bundle
// streams in parallel and streams each proven file to a temporary name; only when every stream,
// every file and the dataset digest have passed are the files renamed into place. Failures are
// reported in manifest order whatever order the workers met them in.
#include "format/archive_decoders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "platform/hardware.hpp"
#include "format/deflate.hpp"
#include "platform/error.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/payload_methods.hpp"
#include "platform/private_folder.hpp"
#include "platform/report_output.hpp"
#include "platform/restore_writer.hpp"
#include "format/sha256.hpp"
#include "platform/folder_handles.hpp"
#include "platform/report_text.hpp"
#include "platform/safe_paths.hpp"
#include "platform/thread_pool.hpp"
#include "platform/work_folders.hpp"

namespace vurn {
namespace {

// A stream or file of less than this is held undrawn: a run holds many such small things without
// drawing, and a run under a budget of a few kilobytes (an edit of a small archive in the tests)
// still decodes them. Each such holding is one stream or one file, so this bounds nothing that
// grows with the archive.
constexpr std::uint64_t UNDRAWN_HOLDING_BYTES = std::uint64_t{1} << 20;

using Clock = MonotonicClock;

void add_time(DecodeTiming* timing, double DecodeTiming::*field, Clock::time_point start) {
    if (timing) timing->*field += elapsed_ms(start);
}

bool is_payload_method(std::string_view method) {
    return method == PAYLOAD_METHOD_STORE || method == PAYLOAD_METHOD_RLE || method == PAYLOAD_METHOD_RANGE0 ||
           method == PAYLOAD_METHOD_LZ_RANGE || method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL ||
           method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE || method == PAYLOAD_METHOD_BYTEPLANE2_RANGE ||
           method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE || method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

bool is_preconditioned(std::string_view method) {
    return method == PAYLOAD_METHOD_BYTEPLANE2_RANGE || method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE ||
           method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

std::uint64_t declared_size(ManifestStreamRef stream_entry) { return stream_entry.declared_size(); }

std::string stream_id_text(ManifestStreamRef stream_entry) { return std::to_string(stream_entry.id()); }

// Run pairs expand up to 127 times; the total is known from the pairs alone, so an oversized
// stream is refused before anything is allocated.
Bytes decode_rle_within(ByteView pairs, ManifestStreamRef stream_entry) {
    if (pairs.size() % 2 == 0) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < pairs.size(); i += 2) total += pairs[i];
        if (total > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
    }
    return rle_decode(pairs);
}

// Every method that needs no chunk context. Returns false for a name it does not decode.
bool decode_without_context(std::string_view method, ByteView encoded, ManifestStreamRef stream_entry,
                            const ZlibApi& api, Bytes& out) {
    if (method == PAYLOAD_METHOD_STORE) {
        out.reserve(encoded.size());
        advise_huge_pages(out.data(), out.capacity());
        out.assign(encoded.begin(), encoded.end());
    } else if (method == PAYLOAD_METHOD_RLE) {
        out = decode_rle_within(encoded, stream_entry);
    } else if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) {
        out = inflate_raw(api, encoded, declared_size(stream_entry));
    } else if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        const std::uint64_t original_size = stream_entry.shuffle_original_size();
        // The flags come from the manifest too: they may not raise the stream's own size cap.
        if (original_size > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
        const std::uint64_t word_size = stream_entry.shuffle_word_size();
        out = decode_byte_shuffle_range(encoded, original_size, word_size, api);
    } else if (is_preconditioned(method)) {
        out = decode_preconditioned(method, encoded, declared_size(stream_entry), api);
    } else {
        return false;
    }
    return true;
}

void verify_decoded(ByteView bytes, const Json& stream_entry, const std::string& failure, DecodeTiming* timing) {
    const auto start = Clock::now();
    if (sha256_hex_bytes(bytes) != json_as_string_ref(json_at(stream_entry, manifest_key::decoded_sha256)))
        fail(failure);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

// Fails with the stream's mismatch message unless the digest is the one its entry declares.
void check_stream_digest(const Sha256Digest& digest, ManifestStreamRef stream_entry) {
    if (!stream_entry.digest_is(digest)) fail(std::string(MSG_STREAM_SHA_MISMATCH) + stream_id_text(stream_entry));
}

// Totals of decode_work_so_far.
std::atomic<std::uint64_t> encoded_bytes_decoded{0};
std::atomic<std::uint64_t> decoded_bytes_made{0};

void count_decoding(std::uint64_t encoded, std::uint64_t decoded) {
    encoded_bytes_decoded.fetch_add(encoded, std::memory_order_relaxed);
    decoded_bytes_made.fetch_add(decoded, std::memory_order_relaxed);
}

// Uses still to come per payload stream id. A stream that was never counted is kept for good.
using ChunkUses = std::unordered_map<std::uint64_t, std::uint64_t>;

// One use of the stream is over: true when it was counted and none remains.
bool use_up(ChunkUses* uses, std::uint64_t stream_id) {
    if (uses == nullptr) return false;
    const auto found = uses->find(stream_id);
    if (found == uses->end() || found->second == 0) return false;
    return --found->second == 0;
}

// The stream entry of a chunk: as the index found it, or, where the index could not read it, from
// the document, failing as the document's reader does.
const Json& chunk_stream(const ArchiveIndex& index, const IndexedChunk& chunk, std::uint64_t chunk_id) {
    if (chunk.stream) return *chunk.stream;
    const auto stream = index.streams.find(manifest_u64(*chunk.entry, manifest_key::payload_stream_id));
    if (stream == index.streams.end()) fail(std::string(MSG_STREAM_MISSING_FOR_CHUNK) + std::to_string(chunk_id));
    return *stream->second;
}

// The id under which the cache holds a chunk's bytes: its stream's. Every entry of the directory
// had its id read when the index was built, so this cannot fail.
std::uint64_t held_id(const Json& stream_entry) { return ManifestStreamRef(stream_entry).id(); }

// One link of a delta base chain, held between finding it and decoding it.
struct ChainLink {
    std::uint64_t chunk_id = 0;
    std::uint64_t stream_id = 0;  // what the cache holds its bytes under
    std::uint64_t base_id = 0;    // a delta's base: the link below it, or the cached chunk the walk stopped at
    std::uint64_t base_stream_id = 0;
    const Json* stream = nullptr;
    std::string_view method;
    ByteView encoded;
    Clock::time_point decode_start;
};

void drop_cached(ChunkCache& cache, ChunkHolding* holding, ChunkCache::iterator found) {
    if (holding != nullptr) {
        holding->draw.shrink(found->second.size());
        holding->referenced.erase(found->first);
    }
    cache.erase(found);
}

// Draws `bytes` for a chunk about to be decoded, dropping cached streams oldest first (all but
// `pinned`, the stream of the base its decoding reads) until they fit.
void make_room(ChunkCache& cache, ChunkHolding& holding, std::uint64_t bytes, std::uint64_t chunk_id,
               const std::uint64_t* pinned) {
    while (!holding.draw.try_grow(bytes)) {
        // Each id is passed over at most twice (once to clear its mark, once kept as the pinned base).
        bool dropped = false;
        for (std::size_t turns = 2 * holding.order.size() + 1; turns > 0 && !holding.order.empty(); --turns) {
            const std::uint64_t id = holding.order.front();
            holding.order.pop_front();
            const auto found = cache.find(id);
            if (found == cache.end()) continue;
            if ((pinned != nullptr && id == *pinned) || holding.referenced.erase(id) != 0) {
                holding.order.push_back(id);
                continue;
            }
            drop_cached(cache, &holding, found);
            holding.dropped.insert(id);
            dropped = true;
            break;
        }
        if (!dropped) {
            const std::string_view what = pinned != nullptr ? HOLDING_DELTA_BASES : HOLDING_CHUNK;
            fail(not_enough_memory_for(std::string(what) + std::to_string(chunk_id), MemoryBudget::run().available()));
        }
    }
}

// Before a chunk's stream is decoded under a budget: a second decoding is counted against its bound
// (at the larger of what it reads and what it makes, so a stream of many encoded bytes that decodes
// to few cannot be decoded again and again for free), and its decoded bytes are drawn.
void draw_for_chunk(ChunkCache& cache, ChunkHolding& holding, const ChainLink& link, const std::uint64_t* pinned) {
    const std::uint64_t bytes = declared_size(*link.stream);
    if (holding.dropped.erase(link.stream_id) != 0) {
        const std::uint64_t work = std::max<std::uint64_t>(bytes, link.encoded.size());
        if (work > holding.redecode_left)
            fail(not_enough_memory_for(std::string(HOLDING_DELTA_BASES) + std::to_string(link.chunk_id),
                                       MemoryBudget::run().available()));
        holding.redecode_left -= work;
    }
    make_room(cache, holding, bytes, link.chunk_id, pinned);
}

// A chain whose links are needed again later (listed after the chunk that needs them all, as in
// a reversed chain) and that does not fit in the budget is decoded again link by link as each is
// listed: with H bytes of such links and a budget of L, some H * (H - L) / 2L bytes more. When
// that is already past the bound on decoding again, the run ends now instead of after that work.
void refuse_chain_beyond_budget(const std::vector<ChainLink>& chain, const ChunkUses& uses,
                                const ChunkHolding& holding, std::uint64_t chunk_id) {
    long double needed_again = 0;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const auto found = uses.find(chain[i].stream_id);
        if (found == uses.end() || found->second <= 1) continue;
        try {
            needed_again += static_cast<long double>(declared_size(*chain[i].stream));
        } catch (...) {
            // A malformed size fails where the link is decoded, in the decoder's order.
        }
    }
    const auto limit = static_cast<long double>(MemoryBudget::run().limit());
    if (needed_again <= limit) return;
    if (needed_again * (needed_again - limit) / (2 * limit) > static_cast<long double>(holding.redecode_left))
        fail(not_enough_memory_for(std::string(HOLDING_DELTA_BASES) + std::to_string(chunk_id),
                                   MemoryBudget::run().available()));
}

// Decodes a chunk and every uncached base below it, bottom up, without recursion: a chain of
// deltas may be as long as the chunk table. Failures come in the order a recursive decoder
// would meet them. The cache holds each stream's bytes once, whichever chunk on it was asked for.
// With `uses`, a base leaves the cache as soon as its last counted use is over, so a chain holds
// one link at a time. With `holding`, every stream is drawn from the run's budget before it is
// decoded, and what the cache holds for later may be dropped to make room.
struct HeldChunk {
    const Bytes& bytes;  // verified, held by the cache
    std::uint64_t stream_id;
};
HeldChunk decode_chunk_cached(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                              ChunkCache& cache, ChunkUses* uses, ChunkHolding* holding, DecodeTiming* timing) {
    std::vector<ChainLink> chain;
    std::deque<ZlibBinding> bindings;  // one per link, held until that link is decoded
    std::unordered_set<std::uint64_t> on_chain;
    const Bytes* base_bytes = nullptr;
    std::uint64_t current = chunk_id;
    for (;;) {
        const auto chunk = index.chunks.find(current);
        if (chunk == index.chunks.end()) fail_damaged(MSG_CHUNK_MISSING_FROM_INDEX, std::to_string(current));
        const Json& stream_entry = chunk_stream(index, chunk->second, current);
        const std::uint64_t stream_id = held_id(stream_entry);
        if (const auto cached = cache.find(stream_id); cached != cache.end()) {
            if (holding != nullptr) holding->referenced.insert(stream_id);
            if (chain.empty()) return {cached->second, stream_id};
            chain.back().base_stream_id = stream_id;
            base_bytes = &cached->second;
            break;
        }
        if (!chain.empty()) chain.back().base_stream_id = stream_id;
        ChainLink link;
        link.chunk_id = current;
        link.stream_id = stream_id;
        link.stream = &stream_entry;
        link.method = json_as_string_ref(json_at(stream_entry, manifest_key::method_id));
        link.encoded = slice_payload_stream(archive, index, stream_entry, timing);
        bindings.emplace_back();
        link.decode_start = Clock::now();
        on_chain.insert(current);
        if (link.method != PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
            if (!is_payload_method(link.method)) fail(MSG_UNSUPPORTED_METHOD, link.method);
            chain.push_back(link);
            break;
        }
        const Json& base = json_at(stream_entry, manifest_key::base_chunk_id);
        if (base.is_null()) fail_damaged(MSG_DELTA_MISSING_BASE);
        const std::uint64_t base_id = manifest_u64_value(base, manifest_key::base_chunk_id);
        if (on_chain.count(base_id)) fail(std::string(MSG_DELTA_BASE_CYCLE) + std::to_string(base_id));
        if (!index.is_file_chunk(base_id)) fail(std::string(MSG_DELTA_BASE_NOT_IN_A_FILE) + std::to_string(base_id));
        link.base_id = base_id;
        chain.push_back(link);
        current = base_id;
    }

    if (holding != nullptr && uses != nullptr) refuse_chain_beyond_budget(chain, *uses, *holding, chunk_id);

    for (std::size_t i = chain.size(); i-- > 0;) {
        const ChainLink& link = chain[i];
        const bool delta = link.method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL;
        if (holding != nullptr) draw_for_chunk(cache, *holding, link, delta ? &link.base_stream_id : nullptr);
        const ZlibApi& api = bindings.back().api();
        Bytes decoded;
        if (delta) {
            decoded = apply_delta_residual(*base_bytes, link.encoded, declared_size(*link.stream), api);
        } else {
            decode_without_context(link.method, link.encoded, *link.stream, api, decoded);
        }
        count_decoding(link.encoded.size(), decoded.size());
        // Like a recursive decoder, a delta's span covers the decoding of its base chain too.
        add_time(timing, &DecodeTiming::inflate_ms, link.decode_start);
        verify_decoded(decoded, *link.stream, std::string(MSG_CHUNK_SHA_MISMATCH) + std::to_string(link.chunk_id),
                       timing);
        if (decoded.size() != declared_size(*link.stream))
            fail(std::string(MSG_CHUNK_SIZE_NOT_DECLARED) + std::to_string(link.chunk_id));
        bindings.pop_back();
        if (delta && use_up(uses, link.base_stream_id)) {
            if (const auto found = cache.find(link.base_stream_id); found != cache.end())
                drop_cached(cache, holding, found);
        }
        base_bytes = &cache.emplace(link.stream_id, std::move(decoded)).first->second;
        if (holding != nullptr) {
            holding->order.push_back(link.stream_id);
            // Ids of streams gone after their last use leave the front as soon as they reach it.
            while (!cache.count(holding->order.front())) holding->order.pop_front();
        }
    }
    return {*base_bytes, chain.front().stream_id};
}

// The stream of a chunk the index resolved, or null (the decoders refuse the chunk where they read it).
const Json* resolved_stream(const ArchiveIndex& index, std::uint64_t chunk_id) {
    const auto chunk = index.chunks.find(chunk_id);
    return chunk == index.chunks.end() ? nullptr : chunk->second.stream;
}

// Counts the uses of every stream the files' chunks lie on and of every base stream below them: one
// per listing of a chunk on it, one per delta stream built on a chunk on it (each stream is decoded
// once, and kept until its own uses are over). Entries of the wrong shape are passed over; the
// decoders refuse them where they read them, and a stream left uncounted, or counted for a stream
// that names a base but is no delta, is only kept longer.
ChunkUses count_chunk_uses(const ArchiveIndex& index, std::span<const ManifestFileRef> files) {
    ChunkUses uses;
    std::vector<const Json*> pending;
    const auto add_use = [&](const Json* stream) {
        if (stream != nullptr && uses[held_id(*stream)]++ == 0) pending.push_back(stream);
    };
    for (const ManifestFileRef file : files) {
        try {
            for (const Json& id : file.chunk_ids())
                add_use(resolved_stream(index, manifest_u64_value(id, manifest_key::chunk_ids)));
        } catch (...) {
        }
    }
    // Each stream met is looked at once, so a base shared by many deltas is walked below only once.
    while (!pending.empty()) {
        const JsonObject& stream = json_as_object(*pending.back());
        pending.pop_back();
        const auto base = stream.find(manifest_key::base_chunk_id);
        if (base == stream.end() || !base->second.is_number() || !is_manifest_u64(json_as_number(base->second)))
            continue;
        add_use(resolved_stream(index, static_cast<std::uint64_t>(json_as_number(base->second))));
    }
    return uses;
}

// The file's chunk ids once its list has been checked whole: every chunk and its stream known, and
// their declared sizes adding up to the file's. Nothing is decoded before this passes.
std::vector<std::uint64_t> checked_chunk_ids(const ArchiveIndex& index, ManifestFileRef file,
                                             const std::string& path) {
    const std::uint64_t file_size = file.original_size();
    const std::span<const Json> list = file.chunk_ids();
    std::vector<std::uint64_t> ids;
    ids.reserve(list.size());
    std::uint64_t total = 0;
    for (const Json& value : list) {
        const std::uint64_t chunk_id = manifest_u64_value(value, manifest_key::chunk_ids);
        const auto chunk = index.chunks.find(chunk_id);
        if (chunk == index.chunks.end()) fail_damaged(MSG_CHUNK_MISSING_FROM_INDEX, std::to_string(chunk_id));
        const IndexedChunk& indexed = chunk->second;
        const std::uint64_t declared = indexed.stream ? indexed.declared_size
                                                      : declared_size(chunk_stream(index, indexed, chunk_id));
        // total never passes file_size, so the remainder cannot wrap.
        if (declared > file_size - total) fail(MSG_FILE_CHUNK_SIZES, path);
        total += declared;
        ids.push_back(chunk_id);
    }
    if (total != file_size) fail(MSG_FILE_CHUNK_SIZES, path);
    return ids;
}

// The bytes of a file as views into verified caches, cut to its recorded size.
struct FileView {
    std::vector<ByteView> pieces;
    std::uint64_t size = 0;
};

void cut_to_original_size(FileView& file, ManifestFileRef file_entry) {
    std::uint64_t remaining = file_entry.original_size();
    std::size_t kept = 0;
    file.size = 0;
    for (; kept < file.pieces.size() && remaining > 0; ++kept) {
        ByteView& piece = file.pieces[kept];
        if (piece.size() > remaining) piece = piece.first(remaining);
        remaining -= piece.size();
        file.size += piece.size();
    }
    // Pieces behind the cut hold no bytes of the file; empty ones inside it are harmless.
    file.pieces.resize(kept);
}

Sha256Digest digest_of(const FileView& file) {
    Sha256Context context;
    for (const ByteView piece : file.pieces) sha256_update(context, piece.data(), piece.size());
    return sha256_final(context);
}

// Fails with the file's mismatch message unless the digest is the one its entry records.
void check_file_digest(const Sha256Digest& digest, ManifestFileRef file_entry, const std::string& path) {
    if (!file_entry.digest_is(digest)) fail(MSG_FILE_SHA_MISMATCH, path);
}

void verify_file(const FileView& file, ManifestFileRef file_entry, const std::string& path, Sha256Digest& digest,
                 DecodeTiming* timing) {
    const auto start = Clock::now();
    digest = digest_of(file);
    check_file_digest(digest, file_entry, path);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

// The file's slice of its decoded bundle stream; false when the slice does not lie inside it.
bool bundle_slice(ByteView stream, ManifestFileRef file_entry, ByteView& slice) {
    const std::uint64_t offset = file_entry.bundle_offset();
    const std::uint64_t size = file_entry.bundle_size();
    if (offset > stream.size() || size > stream.size() - offset) return false;
    slice = stream.subspan(offset, size);
    return true;
}

// ---- whole restores: bundle streams decoded in parallel, files streamed to temporary names

// Streams of a method that decodes front to back and larger than this are decoded, hashed and
// written a piece at a time, never held whole.
constexpr std::uint64_t WHOLE_STREAM_LIMIT = std::uint64_t{32} << 20;
std::atomic<std::uint64_t> whole_stream_limit{WHOLE_STREAM_LIMIT};
constexpr std::size_t PIECE_SIZE = std::size_t{4} << 20;
// Pieces relayed from a decoder to its hashing threads: small enough that a piece is still in the
// shared cache when the other threads read it.
constexpr std::size_t RELAY_PIECE_SIZE = std::size_t{1} << 20;
// Decoded bytes that the workers of one restore may hold at once (a larger stream runs alone).
constexpr std::uint64_t DECODE_BUDGET = std::uint64_t{192} << 20;

bool decodes_in_pieces(std::string_view method) {
    return method == PAYLOAD_METHOD_STORE || method == PAYLOAD_METHOD_RLE || method == PAYLOAD_METHOD_RANGE0 ||
           method == PAYLOAD_METHOD_LZ_RANGE;
}

// A number of the manifest read without failing (0 for anything else); only for scheduling, never
// for decoding, so a malformed entry still fails where the decoder reads it.
std::uint64_t peek_u64(const Json& entry, std::string_view key) {
    try {
        return json_as_u64(json_at(entry, key));
    } catch (...) {
        return 0;
    }
}

std::uint64_t peek_declared_size(ManifestStreamRef stream) {
    try {
        return stream.declared_size();
    } catch (...) {
        return 0;
    }
}

std::string peek_method(ManifestStreamRef stream) {
    try {
        return std::string(stream.method());
    } catch (...) {
        return std::string();
    }
}

void add_timing(DecodeTiming& into, const DecodeTiming& from) {
    into.payload_seek_ms += from.payload_seek_ms;
    into.inflate_ms += from.inflate_ms;
    into.bundle_slice_ms += from.bundle_slice_ms;
    into.sha_verify_ms += from.sha_verify_ms;
    into.path_safety_ms += from.path_safety_ms;
    into.file_write_ms += from.file_write_ms;
}

// Bytes held by the workers at once, at most the budget (or one unit larger than it, alone).
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
    std::uint64_t acquire(std::uint64_t bytes) {
        bytes = std::min(bytes, limit_);
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return used_ + bytes <= limit_; });
        used_ += bytes;
        return bytes;
    }
    void release(std::uint64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        ready_.notify_all();
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
};

// Where the bytes of one restored file go.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual void write(ByteView bytes) = 0;
    virtual void finish() = 0;
};

class WriterSink final : public FileSink {
public:
    WriterSink(RestoreWriter& writer, const std::string& target) : file_(writer.begin(target)) {}
    void write(ByteView bytes) override { file_.write(bytes); }
    void finish() override { file_.finish(); }

private:
    RestoreWriter::File& file_;
};

// One file of a restore and everything learnt about it. Errors are kept, not thrown, so the
// restore can report the first in manifest order whatever order the workers finished in.
struct FileJob {
    ManifestFileRef entry;
    const std::string* path = nullptr;
    std::string target;  // canonical, "/"-separated
    std::size_t unit = SIZE_MAX;  // bundle stream unit, or SIZE_MAX for a chunked file
    Sha256Digest digest{};
    std::uint64_t size = 0;
    std::exception_ptr error;        // a check of this file failed
    std::exception_ptr write_error;  // it could not be written (reported after every check)
    // Set by workers; the sink of a file being written.
    std::unique_ptr<FileSink> sink;
};

// One bundle stream and its members in manifest order.
struct StreamUnit {
    std::uint64_t stream_id = 0;
    ManifestStreamRef stream;  // none: the index has no such stream
    std::vector<std::size_t> members;
    std::exception_ptr error;  // the stream itself failed
    DecodeTiming* timing = nullptr;  // while it is restored: where its phases are timed
};

// What every worker of one restore shares.
struct RestoreContext {
    const LoadedArchive& archive;
    const ArchiveIndex& index;
    std::vector<FileJob>& jobs;
    // Opens the sink of a file; null when nothing is to be written.
    std::function<std::unique_ptr<FileSink>(FileJob&)> open_sink;
    const char* slice_failure;  // the wording of an out-of-bounds slice
    std::atomic<bool> doomed{false};  // the restore will fail: write nothing more
    // A quarter of the run's budget at most, so the chunked files decoded beside the streams keep
    // room for their bases.
    DecodeBudget budget{std::min(DECODE_BUDGET, std::max(MemoryBudget::run().limit() / 4, PIECE_SIZE))};
    // The phases of every unit, each unit's added as it ends: a record kept per unit would take
    // more memory than the manifest's tables when an archive holds a million small streams.
    std::mutex timing_mutex{};
    DecodeTiming timing{};
};

// Writes a verified file through its sink; a failure is kept as the file's write error.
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

// Members below this many run on the unit's own thread: too few to be worth handing out.
constexpr std::size_t PARALLEL_MEMBERS_MIN = 4;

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

// A byte buffer that grows without zero-filling: every byte it hands out is written by a decoder
// before anything reads it, so clearing pages first would only double the memory traffic.
class RawBuffer {
public:
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    // At least `size` bytes, the first `keep` of them kept.
    void grow(std::size_t size, std::size_t keep) {
        if (size <= size_) return;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (keep > 0) std::memcpy(bigger.get(), data_.get(), std::min(keep, size_));
        data_ = std::move(bigger);
        size_ = size;
    }
    void release() {
        data_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Each worker inflates into a buffer of its own kept from stream to stream, so small streams
// cost no fresh pages; a buffer grown past SCRATCH_KEPT is given back.
constexpr std::size_t SCRATCH_KEPT = std::size_t{8} << 20;

RawBuffer& inflate_scratch() {
    thread_local RawBuffer scratch;
    return scratch;
}

// The same bytes and failures as inflate_raw, in the worker's scratch buffer (valid until the
// worker's next stream).
ByteView inflate_into_scratch(const ZlibApi& api, ByteView encoded, std::uint64_t declared) {
    RawBuffer& scratch = inflate_scratch();
    const std::uint64_t bound =
        encoded.size() > (SIZE_MAX >> 12) ? SIZE_MAX : encoded.size() * MAX_INFLATE_RATIO + PIECE_SIZE;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>({declared, bound, SIZE_MAX}));
    scratch.grow(first, 0);
    RawInflater inflater(api, encoded, declared);
    std::size_t filled = 0;
    while (!inflater.ended()) {
        if (filled == scratch.size()) scratch.grow(std::max(scratch.size() * 2, PIECE_SIZE), filled);
        filled += inflater.read(scratch.span().subspan(filled));
    }
    return ByteView(scratch.span()).first(filled);
}

void trim_inflate_scratch() {
    RawBuffer& scratch = inflate_scratch();
    if (scratch.size() > SCRATCH_KEPT) scratch.release();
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

// A member of a stream decoded in pieces: the part of the stream it takes, known before the
// stream is decoded; its checks are made, in the decoder's order, once the stream has ended.
struct PieceMember {
    FileJob* job = nullptr;
    std::exception_ptr range_error;     // reading its offset or size failed
    std::exception_ptr original_error;  // reading its original size failed
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t begin = 0;  // the bytes it keeps: [begin, end) of the stream
    std::uint64_t end = 0;
    bool shares_stream_digest = false;
    Sha256Context context;
    bool writing = false;
    bool closed = false;  // its last byte is written and its file closed
    double write_ms = 0;
};

// Hands the decoded pieces of one stream, in order, to two consumers running beside the decoder
// (the stream digest on one thread, the members' digests and writes on another), so the decoder
// never waits for hashing. At most DEPTH pieces are in flight.
class PieceRelay {
public:
    static constexpr std::size_t DEPTH = 4;
    using Consumer = std::function<void(ByteView)>;

    // A consumer that cannot start ends the relay as a failure does: the one started is stopped
    // and joined before the relay's state goes.
    PieceRelay(const LoadedArchive& archive, Consumer first, Consumer second)
        : archive_(archive), consumers_{std::move(first), std::move(second)} {
        for (std::size_t k = 0; k < CONSUMERS; ++k) threads_.start([this, k] { run(k); });
    }
    // When the decoder failed first the consumers are stopped (after the pieces already passed
    // on) and joined by threads_; the decoder's failure is the one reported.
    ~PieceRelay() = default;
    PieceRelay(const PieceRelay&) = delete;
    PieceRelay& operator=(const PieceRelay&) = delete;

    // The buffer of the next piece, once no consumer still reads it. The buffers belong to the
    // decoding thread and serve each relay it runs, one at a time.
    std::span<std::uint8_t> buffer() {
        const std::size_t index = wait_for_free_slot();
        RawBuffer& buffer = slot_buffers()[index];
        buffer.grow(RELAY_PIECE_SIZE, 0);
        return buffer.span().first(RELAY_PIECE_SIZE);
    }
    // Passes on a piece lying in buffer() or in the archive itself.
    void publish(ByteView piece) {
        Slot& slot = slots_[wait_for_free_slot()];
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            slot.piece = piece;
            slot.pending = CONSUMERS;
            ++produced_;
        }
        changed_.notify_all();
    }
    // Waits until both consumers have taken every piece, then ends them; rethrows a consumer's failure.
    void close() {
        stop();
        threads_.join();
        for (const std::exception_ptr& error : errors_)
            if (error) std::rethrow_exception(error);
    }

private:
    static constexpr std::size_t CONSUMERS = 2;
    struct Slot {
        ByteView piece;
        std::size_t pending = 0;
    };

    // Each consumer returns once it has taken every piece passed on so far.
    void stop() noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    static std::array<RawBuffer, DEPTH>& slot_buffers() {
        thread_local std::array<RawBuffer, DEPTH> buffers;
        return buffers;
    }

    std::size_t wait_for_free_slot() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t index = produced_ % DEPTH;
        changed_.wait(lock, [&] { return slots_[index].pending == 0; });
        return index;
    }

    void run(std::size_t k) {
        for (;;) {
            ByteView piece;
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return taken_[k] < produced_ || closed_; });
                if (taken_[k] == produced_) return;
                index = taken_[k] % DEPTH;
                piece = slots_[index].piece;
            }
            if (!errors_[k]) {
                try {
                    consumers_[k](piece);
                } catch (...) {
                    errors_[k] = std::current_exception();
                }
            }
            bool last = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++taken_[k];
                last = --slots_[index].pending == 0;
            }
            if (last) release_archive_pages(archive_, piece);  // a piece of a stored stream: read once
            changed_.notify_all();
        }
    }

    const LoadedArchive& archive_;
    std::array<Consumer, CONSUMERS> consumers_;
    std::array<Slot, DEPTH> slots_;
    std::array<std::size_t, CONSUMERS> taken_{};
    std::array<std::exception_ptr, CONSUMERS> errors_{};
    std::size_t produced_ = 0;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Last, so that it stops and joins the consumers before anything above is destroyed.
    JoinedThreads threads_{CONSUMERS, [this] { stop(); }};
};

// Decodes the stream a piece at a time into the relay; a failure ends the decode with the message
// the whole-stream decoder would give.
void decode_in_pieces(const LoadedArchive& archive, std::string_view method, ByteView encoded, ManifestStreamRef entry,
                      const ZlibApi& api, PieceRelay& relay) {
    if (method == PAYLOAD_METHOD_STORE) {
        for (std::size_t at = 0; at < encoded.size(); at += RELAY_PIECE_SIZE)
            relay.publish(encoded.subspan(at, std::min(RELAY_PIECE_SIZE, encoded.size() - at)));
        return;
    }
    if (method == PAYLOAD_METHOD_RLE) {
        if (encoded.size() % 2 == 0) {
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < encoded.size(); i += 2) total += encoded[i];
            if (total > declared_size(entry)) fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(entry));
        } else {
            fail(std::string(MSG_INVALID_RLE_PAYLOAD));
        }
        std::span<std::uint8_t> buffer = relay.buffer();
        std::size_t filled = 0;
        std::size_t released = 0;
        for (std::size_t i = 0; i < encoded.size(); i += 2) {
            std::size_t run = encoded[i];
            while (run > 0) {
                const std::size_t step = std::min(run, buffer.size() - filled);
                std::memset(buffer.data() + filled, encoded[i + 1], step);
                filled += step;
                run -= step;
                if (filled == buffer.size()) {
                    relay.publish(buffer);
                    buffer = relay.buffer();
                    filled = 0;
                    release_archive_pages(archive, encoded.subspan(released, i - released));
                    released = i;
                }
            }
        }
        if (filled > 0) relay.publish(ByteView(buffer).first(filled));
        return;
    }
    RawInflater inflater(api, encoded, declared_size(entry));
    std::size_t released = 0;
    while (!inflater.ended()) {
        const std::span<std::uint8_t> buffer = relay.buffer();
        const std::size_t got = inflater.read(buffer);
        if (got > 0) relay.publish(ByteView(buffer).first(got));
        const std::size_t consumed = inflater.consumed();
        release_archive_pages(archive, encoded.subspan(released, consumed - released));
        released = consumed;
    }
}

void restore_unit_in_pieces(RestoreContext& context, StreamUnit& unit) {
    DecodeTiming& timing = *unit.timing;
    std::vector<PieceMember> members(unit.members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        PieceMember& m = members[i];
        m.job = &context.jobs[unit.members[i]];
        const ManifestFileRef file = m.job->entry;
        try {
            m.offset = file.bundle_offset();
            m.size = file.bundle_size();
        } catch (...) {
            m.range_error = std::current_exception();
            continue;
        }
        std::uint64_t kept = m.size;
        try {
            kept = std::min(kept, file.original_size());
        } catch (...) {
            m.original_error = std::current_exception();
        }
        m.begin = m.offset;
        m.end = m.offset + std::min(kept, std::numeric_limits<std::uint64_t>::max() - m.offset);
        // A member that is the whole stream has the stream's digest; no byte is hashed twice.
        m.shares_stream_digest = m.offset == 0 && !m.original_error &&
                                 kept == peek_declared_size(unit.stream);
        m.writing = !m.original_error;
    }
    std::vector<std::size_t> by_begin(members.size());
    for (std::size_t i = 0; i < by_begin.size(); ++i) by_begin[i] = i;
    std::stable_sort(by_begin.begin(), by_begin.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].begin < members[b].begin; });

    Sha256Context stream_context;
    double hash_ms = 0;
    auto hash = [&](ByteView piece) {
        const auto start = Clock::now();
        sha256_update(stream_context, piece.data(), piece.size());
        hash_ms += elapsed_ms(start);
    };
    std::uint64_t position = 0;
    double route_ms = 0;
    std::size_t first_open = 0;  // by_begin entries before it end at or before the position
    // The part of one piece that falls to one member: its bytes are hashed and written by
    // whichever worker is free, every member at most once per piece, so each member's own
    // bytes still go through its digest and its file in stream order.
    struct MemberPart {
        PieceMember* member;
        ByteView bytes;
        bool last;  // the member's last byte is in it
    };
    std::vector<MemberPart> parts;
    auto take_part = [&](const MemberPart& part) {
        PieceMember& m = *part.member;
        if (!m.shares_stream_digest) sha256_update(m.context, part.bytes.data(), part.bytes.size());
        if (m.writing && !context.doomed.load()) {
            const auto write_start = Clock::now();
            try {
                if (!m.job->sink) m.job->sink = context.open_sink(*m.job);
                if (m.job->sink) {
                    m.job->sink->write(part.bytes);
                    // Closed once whole: a stream of thousands of files must not hold a descriptor
                    // for each of them until it ends. Its digest is still checked after the stream,
                    // and nothing is renamed into place before every check has passed.
                    if (part.last) {
                        m.job->sink->finish();
                        m.job->sink.reset();
                        m.closed = true;
                    }
                } else {
                    m.writing = false;
                }
            } catch (...) {
                m.job->write_error = std::current_exception();
                m.job->sink.reset();
                m.writing = false;
                context.doomed.store(true);
            }
            m.write_ms += elapsed_ms(write_start);
        }
    };
    auto route = [&](ByteView piece) {
        const auto start = Clock::now();
        const std::uint64_t piece_end = position + piece.size();
        parts.clear();
        for (std::size_t k = first_open; k < by_begin.size(); ++k) {
            PieceMember& m = members[by_begin[k]];
            if (m.begin >= piece_end) break;
            if (m.range_error || m.end <= position) continue;
            const std::uint64_t from = std::max(m.begin, position);
            const std::uint64_t to = std::min(m.end, piece_end);
            if (from >= to) continue;
            parts.push_back({&m, piece.subspan(from - position, to - from), to == m.end});
        }
        if (parts.size() < PARALLEL_MEMBERS_MIN) {
            for (const MemberPart& part : parts) take_part(part);
        } else {
            parallel_for(parts.size(), [&](std::size_t i) { take_part(parts[i]); });
        }
        while (first_open < by_begin.size() &&
               (members[by_begin[first_open]].range_error || members[by_begin[first_open]].end <= piece_end))
            ++first_open;
        position = piece_end;
        route_ms += elapsed_ms(start);
    };

    Sha256Digest stream_digest{};
    try {
        const ZlibBinding binding;
        const ManifestStreamRef entry = unit.stream;
        const std::string_view method = entry.method();
        const ByteView encoded = slice_payload_stream(context.archive, context.index, entry, &timing);
        const auto start = Clock::now();
        {
            PieceRelay relay(context.archive, hash, route);
            decode_in_pieces(context.archive, method, encoded, entry, binding, relay);
            relay.close();
        }
        count_decoding(encoded.size(), position);
        timing.inflate_ms += elapsed_ms(start);
        double write_ms = 0;
        for (const PieceMember& m : members) write_ms += m.write_ms;
        timing.sha_verify_ms += hash_ms + std::max(0.0, route_ms - write_ms);
        timing.file_write_ms += write_ms;
        const auto verify_start = Clock::now();
        stream_digest = sha256_final(stream_context);
        check_stream_digest(stream_digest, entry);
        add_time(&timing, &DecodeTiming::sha_verify_ms, verify_start);
    } catch (...) {
        unit.error = std::current_exception();
        context.doomed.store(true);
        for (PieceMember& m : members) m.job->sink.reset();
        return;
    }

    const std::uint64_t length = position;
    for (PieceMember& m : members) {
        FileJob& job = *m.job;
        try {
            if (m.range_error) std::rethrow_exception(m.range_error);
            if (m.offset > length || m.size > length - m.offset)
                fail(context.slice_failure, *job.path);
            if (m.original_error) std::rethrow_exception(m.original_error);
            const auto start = Clock::now();
            job.size = m.end - m.begin;
            job.digest = m.shares_stream_digest && job.size == length ? stream_digest : sha256_final(m.context);
            check_file_digest(job.digest, job.entry, *job.path);
            add_time(&timing, &DecodeTiming::sha_verify_ms, start);
        } catch (...) {
            job.error = std::current_exception();
            context.doomed.store(true);
            job.sink.reset();
            continue;
        }
        // Opens an empty file's sink, and finishes any file not closed with its last byte.
        if (m.writing && !m.closed) write_job(context, job, {}, timing);
    }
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

// The files of a restore that are restored from chunks.
std::vector<ManifestFileRef> chunked_files_of(const std::vector<FileJob>& jobs) {
    std::vector<ManifestFileRef> files;
    for (const FileJob& job : jobs)
        if (job.unit == SIZE_MAX) files.push_back(job.entry);
    return files;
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

// Without this a write stage could fail half way (a file where a folder must go) after every
// check had passed, or write two verified files to one place, the later silently winning.
void require_writable_targets(const std::vector<FileJob>& jobs, const std::vector<std::size_t>& by_path) {
    // Each target with its rank in path order, in target order (equal targets in path order).
    // Targets are mostly the paths themselves below one root, and then come already sorted.
    std::vector<std::pair<std::string_view, std::size_t>> targets;
    targets.reserve(by_path.size());
    for (std::size_t rank = 0; rank < by_path.size(); ++rank) targets.emplace_back(jobs[by_path[rank]].target, rank);
    if (!std::is_sorted(targets.begin(), targets.end())) std::sort(targets.begin(), targets.end());
    // The first path, in path order, whose target an earlier path already has.
    std::size_t first_shared = SIZE_MAX;
    for (std::size_t k = 1; k < targets.size(); ++k)
        if (targets[k].first == targets[k - 1].first && targets[k - 1].second < targets[k].second &&
            (k < 2 || targets[k - 2].first != targets[k].first))
            first_shared = std::min(first_shared, targets[k].second);
    if (first_shared != SIZE_MAX) fail(MSG_TARGET_SHARED, *jobs[by_path[first_shared]].path);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::string below = std::string(targets[k].first) + "/";
        const auto next = std::lower_bound(targets.begin() + static_cast<std::ptrdiff_t>(k) + 1, targets.end(), below,
                                           [](const auto& entry, const std::string& key) { return entry.first < key; });
        if (next != targets.end() && next->first.starts_with(below))
            fail(MSG_TARGET_FILE_AND_FOLDER, *jobs[by_path[targets[k].second]].path);
    }
}

// Same bytes as compute_dataset_sha256 hashes, fed from the file digests already computed, so
// no restored byte is hashed twice.
std::string dataset_digest(const std::vector<FileJob>& jobs, const std::vector<std::size_t>& by_path) {
    // The records are gathered into blocks of about RECORD_BLOCK bytes, each hashed in one call.
    constexpr std::size_t RECORD_BLOCK = std::size_t{64} << 10;
    Sha256Context context;
    Bytes records;
    records.reserve(RECORD_BLOCK + 512);
    for (const std::size_t i : by_path) {
        const FileJob& job = jobs[i];
        put_u32le(records, static_cast<std::uint32_t>(job.path->size()));
        records.insert(records.end(), job.path->begin(), job.path->end());
        put_u64le(records, job.size);
        records.insert(records.end(), job.digest.begin(), job.digest.end());
        if (records.size() >= RECORD_BLOCK) {
            sha256_update(context, records.data(), records.size());
            records.clear();
        }
    }
    sha256_update(context, records.data(), records.size());
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

}  // namespace

void set_whole_stream_limit(std::uint64_t bytes) { whole_stream_limit.store(bytes); }

DecodeWork decode_work_so_far() {
    return {encoded_bytes_decoded.load(std::memory_order_relaxed), decoded_bytes_made.load(std::memory_order_relaxed)};
}

Bytes decode_chunk(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                   ChunkCache& chunk_cache, DecodeTiming* timing) {
    // The chain below the chunk is drawn link by link, so a long one cannot be held whole; what
    // the caller's cache keeps after the call is the caller's to bound.
    ChunkHolding holding;
    return decode_chunk_cached(archive, index, chunk_id, chunk_cache, nullptr, &holding, timing).bytes;
}

ChunkedFileDecoder::ChunkedFileDecoder(const LoadedArchive& archive, const ArchiveIndex& index,
                                       std::span<const ManifestFileRef> files, DecodeTiming* timing)
    : archive_(archive), index_(index), timing_(timing), uses_(count_chunk_uses(index, files)) {
    std::uint64_t declared = 0;
    for (const ManifestFileRef file : files) {
        try {
            declared += std::min(file.original_size(), NO_MEMORY_LIMIT / REDECODE_FACTOR - declared);
        } catch (...) {
            // A malformed size is refused where the file is read.
        }
    }
    holding_.redecode_left = declared * REDECODE_FACTOR;
}

void ChunkedFileDecoder::read(ManifestFileRef file, const std::string& path,
                              const std::function<void(ByteView)>& take) {
    for (const std::uint64_t chunk_id : checked_chunk_ids(index_, file, path)) {
        const HeldChunk held = decode_chunk_cached(archive_, index_, chunk_id, cache_, &uses_, &holding_, timing_);
        take(held.bytes);
        if (use_up(&uses_, held.stream_id)) {
            if (const auto found = cache_.find(held.stream_id); found != cache_.end())
                drop_cached(cache_, &holding_, found);
        }
    }
}

Bytes ChunkedFileDecoder::read_whole(ManifestFileRef file, const std::string& path) {
    // The recorded size is only a promise until the chunks have decoded to it: reserving all of it
    // up front would let a few bytes of manifest claim any amount of memory.
    constexpr std::uint64_t RESERVE_LIMIT = std::uint64_t{64} << 20;
    Bytes bytes;
    // The whole file stands beside the chunks still held for it: its buffer draws before it grows.
    MemoryDraw whole;
    const auto make_room_for = [&](std::uint64_t size) {
        if (size <= bytes.capacity()) return;
        const std::uint64_t capacity = std::max<std::uint64_t>(size, std::uint64_t{2} * bytes.capacity());
        const std::uint64_t drawn = capacity - std::min(capacity, UNDRAWN_HOLDING_BYTES);
        if (drawn > whole.bytes()) draw_or_fail(whole, drawn - whole.bytes(), std::string(RESTORING_FILE).append(path));
        bytes.reserve(static_cast<std::size_t>(capacity));
    };
    make_room_for(std::min(file.original_size(), RESERVE_LIMIT));
    read(file, path, [&](ByteView piece) {
        make_room_for(bytes.size() + piece.size());
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    });
    return bytes;
}

namespace {

// The id a refusal names a stream by: read without failing, as the scheduler peeks at numbers.
std::uint64_t peek_stream_id(ManifestStreamRef stream) {
    return stream.json() ? peek_u64(*stream.json(), manifest_key::payload_stream_id) : stream.id();
}

// A stream decoded whole, its decoded bytes drawn into `draw` first; the caller holds the draw as
// long as it holds the bytes. A size the entry cannot give draws nothing: the decoder refuses it.
Bytes decode_stream_drawn(const LoadedArchive& archive, const ArchiveIndex& index, ManifestStreamRef stream,
                          DecodeTiming* timing, MemoryDraw& draw) {
    const ZlibBinding binding;
    const std::string_view method = stream.method();
    const ByteView encoded = slice_payload_stream(archive, index, stream, timing);
    const std::uint64_t decoded_size = method == PAYLOAD_METHOD_STORE ? encoded.size() : peek_declared_size(stream);
    if (decoded_size > UNDRAWN_HOLDING_BYTES)
        draw_or_fail(draw, decoded_size, std::string(DECODING_STREAM) + std::to_string(peek_stream_id(stream)));
    auto start = Clock::now();
    Bytes decoded;
    if (!decode_without_context(method, encoded, stream, binding, decoded))
        fail(MSG_STREAM_NEEDS_CHUNK_CONTEXT, method);
    count_decoding(encoded.size(), decoded.size());
    add_time(timing, &DecodeTiming::inflate_ms, start);
    start = Clock::now();
    check_stream_digest(sha256_raw(decoded), stream);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
    return decoded;
}

// One file alone, with caches of its own, from a document entry or a bundle table record; `path`
// is its canonical path. The path rules apply first; no output folder is involved.
Bytes decode_file_alone(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef file_entry,
                        const std::string& path, DecodeTiming* timing) {
    auto start = Clock::now();
    validate_archive_path(path);
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    Bytes stream_bytes;
    MemoryDraw held;  // the stream, and then the file copied out of it
    FileView file;
    if (file_entry.in_bundle()) {
        const ManifestStreamRef stream = index.find_stream(file_entry.bundle_stream_id());
        if (!stream) fail(MSG_BUNDLE_STREAM_MISSING, path);
        stream_bytes = decode_stream_drawn(archive, index, stream, timing, held);
        start = Clock::now();
        ByteView slice;
        if (!bundle_slice(stream_bytes, file_entry, slice)) fail(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE, path);
        file.pieces.push_back(slice);
        add_time(timing, &DecodeTiming::bundle_slice_ms, start);
    } else {
        ChunkedFileDecoder chunks(archive, index, std::span(&file_entry, 1), timing);
        Bytes bytes = chunks.read_whole(file_entry, path);
        start = Clock::now();
        check_file_digest(sha256_raw(bytes), file_entry, path);
        add_time(timing, &DecodeTiming::sha_verify_ms, start);
        return bytes;
    }
    cut_to_original_size(file, file_entry);
    Sha256Digest digest;
    verify_file(file, file_entry, path, digest, timing);

    if (file.size > UNDRAWN_HOLDING_BYTES) draw_or_fail(held, file.size, std::string(RESTORING_FILE).append(path));
    Bytes bytes;
    bytes.reserve(file.size);
    for (const ByteView piece : file.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

}  // namespace

Bytes decode_stream(const LoadedArchive& archive, const ArchiveIndex& index, const Json& stream_entry,
                    DecodeTiming* timing) {
    MemoryDraw draw;
    return decode_stream_drawn(archive, index, stream_entry, timing, draw);
}

Bytes decode_archive_file(const LoadedArchive& archive, const ArchiveIndex& index, const Json& file_entry,
                          DecodeTiming* timing) {
    const std::string& path = json_as_string_ref(json_at(file_entry, manifest_key::canonical_path));
    return decode_file_alone(archive, index, file_entry, path, timing);
}

namespace {

// An archive path checked by the path rules, as it stands.
const std::string& checked_path(const std::string& archive_path) {
    validate_archive_path(archive_path);
    return archive_path;
}

// The target of an archive path in a held output folder: the path rules first, then where the
// folder's handle leads it.
std::string target_in_folder(ExtractTargets& targets, const std::string& archive_path) {
    return targets.resolve(checked_path(archive_path));
}

// The whole restore; with `into`, the files go into that held folder, never reopened by name.
std::string decode_files(const LoadedArchive& archive, const ArchiveIndex& index,
                         const std::filesystem::path& output_dir, bool write_files, DecodeTiming* timing,
                         const PrivateFolder* into) {
    const auto total_start = Clock::now();
    std::optional<RestoreWriter> writer;
    std::vector<FileJob> jobs;
    std::vector<StreamUnit> units;

    // Stage 1, in manifest order: duplicate paths, path rules and targets, and the stream of each
    // bundle member. The first failure here ends the restore once the files before it are known
    // to decode.
    auto start = Clock::now();
    std::exception_ptr path_error;
    std::exception_ptr output_error;
    // A restore that writes resolves its output folder once and works from that handle from then
    // on; its failure is reported, like a failed write, only once the archive has passed every check.
    std::optional<OutputFolder> output;
    if (write_files) {
        try {
            output = into ? hold_open_folder(into->fd(), into->path())
                          : hold_output_folder(output_dir, MissingFolders::create);
        } catch (...) {
            output_error = std::current_exception();
        }
    }
    {
        // The file table of the document, or none when the index refers to bundle tables.
        const JsonArray* table =
            index.tables ? nullptr : &json_as_array(json_at(archive.manifest, manifest_key::file_table));
        const std::size_t file_count = table ? table->size() : index.tables->files.size();
        // A restore that writes nothing looks at no folder: the path rules leave only plain names,
        // so each path is its own target, checked against the others as written targets are.
        std::optional<ExtractTargets> targets;
        if (output) targets.emplace(*output);
        // The index of bundle tables has refused a repeated path already; a document's paths are
        // checked here, as they are read.
        std::unordered_set<std::string_view> seen;
        if (table) seen.reserve(file_count);
        // The unit of each stream: for bundle tables by the stream's place in the index (a table
        // of a million streams costs no node per stream), else and for absent streams by id.
        std::vector<std::size_t> unit_of_table_stream(index.tables ? index.table_streams.size() : 0, SIZE_MAX);
        std::unordered_map<std::uint64_t, std::size_t> unit_of_stream;
        const auto unit_slot = [&](std::uint64_t stream_id) -> std::size_t& {
            if (index.tables) {
                const auto found = index.table_streams.find(stream_id);
                if (found != index.table_streams.end())
                    return unit_of_table_stream[static_cast<std::size_t>(found - index.table_streams.begin())];
            }
            return unit_of_stream.try_emplace(stream_id, SIZE_MAX).first->second;
        };
        jobs.reserve(file_count);
        units.reserve(index.tables ? index.table_streams.size() : index.streams.size());
        const auto add_job = [&](ManifestFileRef entry, const std::string& path) {
            if (table && !seen.insert(path).second) fail(MSG_DUPLICATE_ARCHIVE_PATH, path);
            FileJob job;
            job.entry = entry;
            job.path = &path;
            job.target = targets ? target_in_folder(*targets, path) : checked_path(path);
            if (entry.in_bundle()) {
                const std::uint64_t stream_id = entry.bundle_stream_id();
                std::size_t& slot = unit_slot(stream_id);
                if (slot == SIZE_MAX) {
                    slot = units.size();
                    StreamUnit unit;
                    unit.stream_id = stream_id;
                    unit.stream = index.find_stream(stream_id);
                    units.push_back(std::move(unit));
                }
                job.unit = slot;
                units[job.unit].members.push_back(jobs.size());
            }
            jobs.push_back(std::move(job));
        };
        try {
            if (table) {
                for (const Json& entry : *table)
                    add_job(entry, json_as_string_ref(json_at(entry, manifest_key::canonical_path)));
            } else {
                for (std::size_t i = 0; i < file_count; ++i)
                    add_job(ManifestFileRef(index.tables->files[i]), index.table_paths[i]);
            }
        } catch (...) {
            path_error = std::current_exception();
        }
        if (output) {
            try {
                writer.emplace(std::move(*output));
            } catch (...) {
                output_error = std::current_exception();
            }
        }
    }
    std::vector<std::size_t> by_path(jobs.size());
    std::exception_ptr target_error;
    const auto order_and_check_targets = [&] {
        for (std::size_t i = 0; i < by_path.size(); ++i) by_path[i] = i;
        std::sort(by_path.begin(), by_path.end(),
                  [&](std::size_t a, std::size_t b) { return *jobs[a].path < *jobs[b].path; });
        if (!path_error) {
            try {
                require_writable_targets(jobs, by_path);
            } catch (...) {
                target_error = std::current_exception();
            }
        }
    };
    // A restore that writes must know its targets are sound before its first file; a verify
    // writes nothing, so it checks them beside the decoding and looks at the result after it.
    // The check ends by itself (nothing to wake); a failure below waits for it before the state
    // it reads goes.
    JoinedThreads target_check(1, [] {});
    if (write_files) {
        order_and_check_targets();
    } else {
        target_check.start(order_and_check_targets);
    }
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    RestoreContext context{archive, index, jobs, nullptr, MSG_BUNDLE_FILE_SLICE_OUTSIDE};
    // A restore already known to fail writes nothing; its decoding still runs, because a file
    // before the failing one may fail first.
    const bool writing = writer && !path_error && !target_error && !jobs.empty();
    context.doomed.store(!writing);
    if (writing) {
        run_restore_write_hook();
        context.open_sink = [&](FileJob& job) -> std::unique_ptr<FileSink> {
            return std::make_unique<WriterSink>(*writer, job.target);
        };
    } else {
        context.open_sink = [](FileJob&) -> std::unique_ptr<FileSink> { return nullptr; };
    }

    // Stage 2: every bundle stream with a member in stage 1's reach, in parallel. A stream that
    // the index lacks is reported by its first member below.
    std::vector<std::size_t> work;
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].stream) work.push_back(u);
    // Largest streams first, so that no large one starts last and leaves the other workers idle.
    // Each unit keeps its own results, so the order of the work changes nothing they give.
    std::vector<std::uint64_t> work_size(units.size(), 0);
    for (const std::size_t u : work)
        work_size[u] = peek_declared_size(units[u].stream);
    std::stable_sort(work.begin(), work.end(),
                     [&](std::size_t a, std::size_t b) { return work_size[a] > work_size[b]; });
    // Each unit keeps its own failures; only a failure outside every check (memory) escapes here.
    // A worker keeps its inflate buffer (up to SCRATCH_KEPT) from unit to unit: no more workers
    // start than the budget holds with theirs.
    const std::uint64_t largest = work.empty() ? 0 : work_size[work.front()];
    parallel_for(work.size(), [&](std::size_t k) { restore_unit(context, units[work[k]]); },
                 std::min<std::uint64_t>(largest, SCRATCH_KEPT));
    if (timing)
        add_timing(*timing, context.timing);

    // Stage 3, in manifest order: the first failure of any file, the chunked files decoded with
    // one shared chunk cache, then the stage-1 failure.
    ChunkedFileDecoder chunks(archive, index, chunked_files_of(jobs), timing);
    DecodeTiming chunk_timing;
    for (FileJob& job : jobs) {
        if (job.unit != SIZE_MAX) {
            const StreamUnit& unit = units[job.unit];
            if (!unit.stream) fail(MSG_BUNDLE_STREAM_MISSING, *job.path);
            if (unit.error) std::rethrow_exception(unit.error);
            if (job.error) std::rethrow_exception(job.error);
            continue;
        }
        restore_chunked_file(context, job, chunks, timing, chunk_timing);
    }
    if (timing) add_timing(*timing, chunk_timing);
    target_check.join();
    if (path_error) std::rethrow_exception(path_error);
    if (target_error) std::rethrow_exception(target_error);

    start = Clock::now();
    const std::string digest = dataset_digest(jobs, by_path);
    if (digest != manifest_sha256_original(archive)) fail(MSG_DATASET_SHA_MISMATCH);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
    if (output_error && !jobs.empty()) std::rethrow_exception(output_error);

    if (writing) {
        // Every check has passed: report a failed write (first in path order), else put every
        // file in place.
        for (const std::size_t i : by_path)
            if (jobs[i].write_error) std::rethrow_exception(jobs[i].write_error);
        start = Clock::now();
        writer->commit();
        add_time(timing, &DecodeTiming::file_write_ms, start);
    }
    if (timing) {
        const double total = elapsed_ms(total_start);
        timing->total_decode_ms += total;
        (write_files ? timing->total_extract_ms : timing->total_verify_full_ms) += total;
    }
    return digest;
}

}  // namespace

std::string decode_archive_files(const LoadedArchive& archive, const ArchiveIndex& index,
                                 const std::filesystem::path& output_dir, bool write_files, DecodeTiming* timing) {
    return decode_files(archive, index, output_dir, write_files, timing, nullptr);
}

std::string decode_archive_files_into(const LoadedArchive& archive, const ArchiveIndex& index,
                                      const PrivateFolder& folder, DecodeTiming* timing) {
    return decode_files(archive, index, folder.path(), true, timing, &folder);
}

std::string decode_loaded_archive(const LoadedArchive& archive, const std::filesystem::path& output_dir) {
    const ArchiveIndex index = build_archive_index(archive);
    return decode_archive_files(archive, index, output_dir, true);
}

double extract_archive_to_dir(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                              std::string* dataset_sha) {
    return extract_archive_to_dir_timed(archive_path, output_dir, dataset_sha, nullptr);
}

namespace {

// Reads, proves and restores the archive into the output folder, or into the held folder `into`.
double extract_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                     const ArchiveDestination* written, const PrivateFolder* into, std::string* dataset_sha,
                     DecodeTiming* timing) {
    // An existing output folder is never emptied: it may hold a user's files. Nothing is
    // written there before the whole archive has been proven (paths, file and dataset digests).
    const auto call_start = Clock::now();
    const auto start = Clock::now();
    // A restore into a folder of the program's own checks an archive a writer holds, read through
    // the held file itself, which no resolution by name can reach.
    const LoadedArchive archive =
        written ? read_written_archive(*written, archive_path, timing) : read_archive_timed(archive_path, timing);
    const ArchiveIndex index = build_archive_index(archive, timing);
    std::string digest = decode_files(archive, index, output_dir, true, timing, into);
    const double elapsed = elapsed_ms(start);
    if (dataset_sha) *dataset_sha = std::move(digest);
    if (timing) {
        const double whole_call = elapsed_ms(call_start);
        timing->total_decode_ms = whole_call;
        timing->total_extract_ms = whole_call;
    }
    return elapsed;
}

}  // namespace

double extract_archive_to_dir_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                                    std::string* dataset_sha, DecodeTiming* timing) {
    return extract_timed(archive_path, output_dir, nullptr, nullptr, dataset_sha, timing);
}

double extract_archive_into(const ArchiveDestination& archive, const PrivateFolder& folder,
                            std::string* dataset_sha) {
    return extract_timed(archive.read_path(), folder.path(), &archive, &folder, dataset_sha, nullptr);
}

namespace {

// Bytes held in an unnamed temporary file until they are proven, then copied to where they go.
// It lies beside the archive (whose disk holds at least as much) or else in the temporary folder,
// and vanishes with the process whatever happens.
class SpoolFile {
public:
    explicit SpoolFile(const std::filesystem::path& near) {
        static_cast<void>(open_spool_file_near(near.native(), fd_));
    }
    bool valid() const { return fd_.valid(); }
    void write(ByteView bytes, const std::string& failure) {
        if (!fd_.valid() || write_all(fd_.get(), bytes.data(), bytes.size()) != 0) fail(failure);
    }
    // Copies everything written to `sink`, a piece at a time.
    void copy_to(const std::function<void(ByteView)>& sink, const std::string& failure) {
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) fail(failure);
        Bytes buffer(PIECE_SIZE);
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(failure);
            if (n == 0) return;
            sink(ByteView(buffer).first(static_cast<std::size_t>(n)));
        }
    }

private:
    UniqueFd fd_;
};

class SpoolSink final : public FileSink {
public:
    SpoolSink(SpoolFile& spool, std::string failure) : spool_(spool), failure_(std::move(failure)) {}
    void write(ByteView bytes) override { spool_.write(bytes, failure_); }
    void finish() override {}

private:
    SpoolFile& spool_;
    std::string failure_;
};

class ReplacingSink final : public FileSink {
public:
    explicit ReplacingSink(ReplacingFile& file) : file_(file) {}
    void write(ByteView bytes) override { file_.write(bytes); }
    void finish() override {}

private:
    ReplacingFile& file_;
};

// The stream of a bundle member when it is large and of a method decoded front to back; else none.
// A document's numbers are only peeked at here: a malformed one fails where the decoder reads it.
ManifestStreamRef large_piecewise_stream(const ArchiveIndex& index, ManifestFileRef file_entry) {
    const Json* entry = file_entry.json();
    if (!file_entry.in_bundle()) return {};
    const ManifestStreamRef stream = index.find_stream(
        entry ? peek_u64(*entry, manifest_key::bundle_payload_stream_id) : file_entry.bundle_stream_id());
    if (!stream) return {};
    const Json* stream_entry = stream.json();
    const std::uint64_t declared = stream_entry
                                       ? peek_u64(*stream_entry, manifest_key::uncompressed_logical_byte_count)
                                       : stream.declared_size();
    if (!decodes_in_pieces(peek_method(stream)) || declared <= whole_stream_limit.load()) return {};
    return stream;
}

// A file restored from chunks and larger than the whole-stream limit: written a chunk at a time.
// A bundle table record is never one.
bool large_chunked_file(ManifestFileRef file_entry) {
    const Json* entry = file_entry.json();
    return entry && !json_contains(*entry, manifest_key::bundle_payload_stream_id) &&
           peek_u64(*entry, manifest_key::original_file_size) > whole_stream_limit.load();
}

void print_extract_file_report(const std::string& archive_entry_path, const std::filesystem::path& target,
                               const Sha256Digest& digest) {
    std::ostringstream report;
    report << "extract_file_ok=true\n"
           << "path=" << escape_control_bytes(archive_entry_path) << "\n"
           << "output=" << report_path_text(target) << "\n"
           << "sha256=" << to_hex(digest.data(), digest.size()) << "\n";
    print_report_in_place(report.str(), MSG_EXTRACTED_FILE_REPORT_NOT_WRITTEN);
}

// What --extract-file's --output names, resolved once by the shared-folder rules (missing
// folders on the way made): a folder, held, or the entry at the last name (a link there followed
// only where the link rule allows).
struct FileOutput {
    std::optional<OutputFolder> folder;
    PathEntry entry;
    std::vector<MadeFolder> made;
};

FileOutput resolve_file_output(const std::filesystem::path& output) {
    FileOutput out;
    PathFailure failure;
    if (resolve_path(output.native(), MissingFolders::create, LastLink::follow, out.entry, failure, &out.made) != 0) {
        remove_made_folders(out.made);
        fail_path(failure, output);
    }
    if (out.entry.exists() && S_ISDIR(out.entry.info.st_mode)) {
        OutputFolder folder;
        folder.made = std::move(out.made);
        static_cast<void>(entry_as_folder(std::move(out.entry), folder.folder));
        try {
            folder.canonical = canonical_path_of(folder.folder);
        } catch (...) {
            remove_made_folders(folder.made);
            throw;
        }
        out.folder = std::move(folder);
    }
    return out;
}

// The last name of an archive path: the name an extracted file takes inside a folder.
std::string last_name_of(const std::string& archive_entry_path) {
    const std::size_t slash = archive_entry_path.rfind('/');
    return slash == std::string::npos ? archive_entry_path : archive_entry_path.substr(slash + 1);
}

// A large file restored a piece at a time, from its bundle stream (`stream`) or, when that is
// none, from its chunks: nothing reaches its destination before its digest has passed. To a
// folder or a file it goes under a temporary name renamed into place; to standard output or a
// device it is spooled to an unnamed temporary file and copied afterwards.
void extract_large_member(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef entry,
                          ManifestStreamRef stream, const std::string& archive_entry_path,
                          const std::filesystem::path& archive_path, const std::filesystem::path& output_path) {
    validate_archive_path(archive_entry_path);
    const bool to_stdout = output_path.generic_string() == "-";
    std::filesystem::path target = output_path;
    std::exception_ptr target_error;  // reported only once the file is proven, as before
    std::optional<RestoreWriter> writer;
    std::optional<ReplacingFile> replacing;
    std::optional<PathEntry> through;  // a FIFO or device of this user's, opened only at the end
    std::optional<SpoolFile> spool;
    if (!to_stdout) {
        try {
            FileOutput resolved = resolve_file_output(output_path);
            if (resolved.folder) {
                ExtractTargets targets(*resolved.folder);
                writer.emplace(std::move(*resolved.folder));
                target = target_in_folder(targets, last_name_of(archive_entry_path));
            } else if (resolved.entry.exists() &&
                       (!S_ISREG(resolved.entry.info.st_mode) || resolved.entry.is_own_descriptor())) {
                judge_file_output(resolved.entry, output_path);
                through = std::move(resolved.entry);
            } else {
                replacing.emplace(std::move(resolved.entry), output_path, std::move(resolved.made));
            }
        } catch (...) {
            writer.reset();
            target_error = std::current_exception();
        }
    }
    if (to_stdout || through) spool.emplace(folder_beside(archive_path));
    const std::string failure = std::string(MSG_CANNOT_WRITE_FILE) + (to_stdout ? "-" : target.string());

    std::vector<FileJob> jobs(1);
    jobs[0].entry = entry;
    jobs[0].path = &archive_entry_path;
    jobs[0].target = target.generic_string();
    RestoreContext context{archive, index, jobs, nullptr, MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE};
    context.open_sink = [&](FileJob& job) -> std::unique_ptr<FileSink> {
        if (target_error) return nullptr;
        if (writer) {
            run_restore_write_hook();
            return std::make_unique<WriterSink>(*writer, job.target);
        }
        if (replacing) return std::make_unique<ReplacingSink>(*replacing);
        return std::make_unique<SpoolSink>(*spool, failure);
    };
    if (stream) {
        DecodeTiming unit_timing;
        StreamUnit unit;
        unit.stream = stream;
        unit.timing = &unit_timing;
        unit.members.push_back(0);
        restore_unit_in_pieces(context, unit);
        if (unit.error) std::rethrow_exception(unit.error);
    } else {
        ChunkedFileDecoder chunks(archive, index, chunked_files_of(jobs));
        DecodeTiming timing;
        restore_chunked_file(context, jobs[0], chunks, nullptr, timing);
    }
    if (jobs[0].error) std::rethrow_exception(jobs[0].error);
    if (target_error) std::rethrow_exception(target_error);
    if (jobs[0].write_error) std::rethrow_exception(jobs[0].write_error);

    if (to_stdout) {
        std::cout.flush();
        spool->copy_to(
            [&](ByteView piece) {
                if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) fail(failure);
            },
            failure);
        if (std::fflush(stdout) != 0) fail(failure);
        return;
    }
    bool to_standard_output = false;
    if (writer) {
        writer->commit();
    } else if (replacing) {
        replacing->commit();
    } else {
        ReplacingFile direct(std::move(*through), output_path, {});
        spool->copy_to([&](ByteView piece) { direct.write(piece); }, failure);
        direct.commit();
        to_standard_output = direct.writes_standard_output();
    }
    // A file written to standard output takes the place of the report, as with "-".
    if (!to_standard_output) print_extract_file_report(archive_entry_path, target, jobs[0].digest);
}

// Restores the file found at `archive_entry_path` (its canonical path) and writes it where the
// output says.
void extract_found_file(const LoadedArchive& archive, const ArchiveIndex& index, ManifestFileRef entry,
                        const std::string& archive_entry_path, const std::filesystem::path& archive_path,
                        const std::filesystem::path& output_path) {
    if (const ManifestStreamRef stream = large_piecewise_stream(index, entry)) {
        extract_large_member(archive, index, entry, stream, archive_entry_path, archive_path, output_path);
        return;
    }
    if (large_chunked_file(entry)) {
        extract_large_member(archive, index, entry, {}, archive_entry_path, archive_path, output_path);
        return;
    }
    const Bytes bytes = decode_file_alone(archive, index, entry, archive_entry_path, nullptr);

    if (output_path.generic_string() == "-") {
        std::cout.flush();
        // An empty file has no buffer at all; fwrite must not see its null pointer.
        const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        if (!written || std::fflush(stdout) != 0)
            fail(std::string(MSG_CANNOT_WRITE_FILE) + "-");
        return;
    }
    // Resolved once, now that the file is proven: a folder is written into through its handle,
    // anything else replaced (or written through) at the entry the resolution reached.
    FileOutput resolved = resolve_file_output(output_path);
    std::filesystem::path target = output_path;
    if (resolved.folder) {
        ExtractTargets targets(*resolved.folder);
        RestoreWriter writer(std::move(*resolved.folder));
        target = target_in_folder(targets, last_name_of(archive_entry_path));
        run_restore_write_hook();
        RestoreWriter::File& file = writer.begin(target);
        file.write(bytes);
        file.finish();
        writer.commit();
    } else {
        ReplacingFile file(std::move(resolved.entry), output_path, std::move(resolved.made));
        file.write(bytes);
        file.commit();
        // A file written to standard output takes the place of the report, as with "-".
        if (file.writes_standard_output()) return;
    }
    // The bytes passed their digest check: the digest is the file's recorded one.
    print_extract_file_report(archive_entry_path, target, sha256_raw(bytes));
}

}  // namespace

void extract_file_command(const std::filesystem::path& archive_path, const std::string& archive_entry_path,
                          const std::filesystem::path& output_path) {
    // Read as --list reads it: a bundle manifest as its tables, in which the one file and its
    // stream are found without the document or an index of every file; other manifests as the
    // document, with its index.
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    if (archive.bundle_tables) {
        const TableFileLookup found = lookup_table_file(archive, archive_entry_path);
        if (!found.found) fail(MSG_PATH_NOT_IN_ARCHIVE, archive_entry_path);
        extract_found_file(archive, found.index, ManifestFileRef(found.file), archive_entry_path, archive_path,
                           output_path);
        return;
    }
    const ArchiveIndex index = build_archive_index(archive);
    const Json* entry = lookup_indexed_file(index, archive_entry_path);
    if (!entry) fail(MSG_PATH_NOT_IN_ARCHIVE, archive_entry_path);
    extract_found_file(archive, index, *entry, archive_entry_path, archive_path, output_path);
}

}  // namespace vurn
