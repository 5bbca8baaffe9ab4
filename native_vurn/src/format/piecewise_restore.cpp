// A bundle stream restored a piece at a time: the stream is decoded front to back into a relay,
// whose two threads hash the stream and route each piece's parts to the members it holds (hashed
// and written to their files as they come). Only once the stream has ended and passed its digest
// are the members' slices and digests checked. Takes a stream unit from the restore driver or the
// single-file extract; hands each member's digest, size and failures back on its job.
#include "format/decoder_stages.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/byte_encodings.hpp"
#include "format/deflate.hpp"
#include "format/manifest_fields.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "platform/thread_pool.hpp"

namespace vurn::decoding {
namespace {

// Pieces relayed from a decoder to its hashing threads: small enough that a piece is still in the
// shared cache when the other threads read it.
constexpr std::size_t RELAY_PIECE_SIZE = std::size_t{1} << 20;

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

// Where each member's bytes lie in the stream, read before the stream is decoded. A member whose
// numbers cannot be read keeps the failure, reported in the decoder's order once the stream ends.
std::vector<PieceMember> place_members(RestoreContext& context, const StreamUnit& unit) {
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
    return members;
}

// The stream's own digest, taken on one of the relay's threads.
struct StreamHash {
    Sha256Context stream_context;
    double hash_ms = 0;
    void hash(ByteView piece) {
        const auto start = Clock::now();
        sha256_update(stream_context, piece.data(), piece.size());
        hash_ms += elapsed_ms(start);
    }
};

// Routes the pieces of the stream, on the relay's other thread, to the members they fall to.
struct PieceRouter {
    // The part of one piece that falls to one member: its bytes are hashed and written by
    // whichever worker is free, every member at most once per piece, so each member's own
    // bytes still go through its digest and its file in stream order.
    struct MemberPart {
        PieceMember* member;
        ByteView bytes;
        bool last;  // the member's last byte is in it
    };

    PieceRouter(RestoreContext& restore, std::vector<PieceMember>& placed)
        : context(restore), members(placed), by_begin(placed.size()) {
        for (std::size_t i = 0; i < by_begin.size(); ++i) by_begin[i] = i;
        std::stable_sort(by_begin.begin(), by_begin.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].begin < members[b].begin; });
    }

    void take_part(const MemberPart& part) {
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
    }

    void route(ByteView piece) {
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
    }

    RestoreContext& context;
    std::vector<PieceMember>& members;
    std::vector<std::size_t> by_begin;
    std::uint64_t position = 0;
    double route_ms = 0;
    std::size_t first_open = 0;  // by_begin entries before it end at or before the position
    std::vector<MemberPart> parts;
};

// Decodes the stream through the relay and checks its digest. The relay's two threads are
// started and joined here, in one scope: a failure that unwinds out of the decoding stops and
// joins them before the hash and the router they feed go.
Sha256Digest decode_through_relay(RestoreContext& context, StreamUnit& unit, StreamHash& hash, PieceRouter& router) {
    DecodeTiming& timing = *unit.timing;
    const ZlibBinding binding;
    const ManifestStreamRef entry = unit.stream;
    const std::string_view method = entry.method();
    const ByteView encoded = slice_payload_stream(context.archive, context.index, entry, &timing);
    const auto start = Clock::now();
    {
        PieceRelay relay(
            context.archive, [&](ByteView piece) { hash.hash(piece); }, [&](ByteView piece) { router.route(piece); });
        decode_in_pieces(context.archive, method, encoded, entry, binding, relay);
        relay.close();
    }
    count_decoding(encoded.size(), router.position);
    timing.inflate_ms += elapsed_ms(start);
    double write_ms = 0;
    for (const PieceMember& m : router.members) write_ms += m.write_ms;
    timing.sha_verify_ms += hash.hash_ms + std::max(0.0, router.route_ms - write_ms);
    timing.file_write_ms += write_ms;
    const auto verify_start = Clock::now();
    const Sha256Digest stream_digest = sha256_final(hash.stream_context);
    check_stream_digest(stream_digest, entry);
    add_time(&timing, &DecodeTiming::sha_verify_ms, verify_start);
    return stream_digest;
}

// Once the stream has passed: each member's slice and digest, in the decoder's order, and the
// files not yet closed with their last byte finished.
void check_members(RestoreContext& context, std::vector<PieceMember>& members, std::uint64_t length,
                   const Sha256Digest& stream_digest, DecodeTiming& timing) {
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

}  // namespace

void restore_unit_in_pieces(RestoreContext& context, StreamUnit& unit) {
    std::vector<PieceMember> members = place_members(context, unit);
    StreamHash hash;
    PieceRouter router(context, members);
    Sha256Digest stream_digest{};
    try {
        stream_digest = decode_through_relay(context, unit, hash, router);
    } catch (...) {
        unit.error = std::current_exception();
        context.doomed.store(true);
        for (PieceMember& m : members) m.job->sink.reset();
        return;
    }
    check_members(context, members, router.position, stream_digest, *unit.timing);
}

}  // namespace vurn::decoding
