// Chunks and their delta chains: a chunk decoded with every uncached base below it, the chunk
// cache held within the run's memory budget, and the chunked files read through one cache.
// Takes streams' bytes from the stream decoder; hands verified chunks on, in file order, to
// whoever reads a file (a whole restore, a single-file extract).
#include "format/decoder_stages.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "format/deflate.hpp"
#include "format/manifest_fields.hpp"
#include "format/memory_refusal.hpp"
#include "format/payload_methods.hpp"
#include "platform/error.hpp"

namespace vurn::decoding {
namespace {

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

}  // namespace
}  // namespace vurn::decoding

namespace vurn {

Bytes decode_chunk(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                   ChunkCache& chunk_cache, DecodeTiming* timing) {
    // The chain below the chunk is drawn link by link, so a long one cannot be held whole; what
    // the caller's cache keeps after the call is the caller's to bound.
    ChunkHolding holding;
    return decoding::decode_chunk_cached(archive, index, chunk_id, chunk_cache, nullptr, &holding, timing).bytes;
}

ChunkedFileDecoder::ChunkedFileDecoder(const LoadedArchive& archive, const ArchiveIndex& index,
                                       std::span<const ManifestFileRef> files, DecodeTiming* timing)
    : archive_(archive), index_(index), timing_(timing), uses_(decoding::count_chunk_uses(index, files)) {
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
    for (const std::uint64_t chunk_id : decoding::checked_chunk_ids(index_, file, path)) {
        const decoding::HeldChunk held =
            decoding::decode_chunk_cached(archive_, index_, chunk_id, cache_, &uses_, &holding_, timing_);
        take(held.bytes);
        if (decoding::use_up(&uses_, held.stream_id)) {
            if (const auto found = cache_.find(held.stream_id); found != cache_.end())
                decoding::drop_cached(cache_, &holding_, found);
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
        const std::uint64_t drawn = capacity - std::min(capacity, decoding::UNDRAWN_HOLDING_BYTES);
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

}  // namespace vurn
