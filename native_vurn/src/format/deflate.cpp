// Raw deflate and inflate through the run-time zlib binding. Output is written straight into the
// result vector, whose capacity is reserved from what the input can justify; inputs and outputs
// beyond zlib's 32-bit counters are fed in steps.
#include "format/deflate.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/hardware.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/zlib_loader.hpp"

namespace vurn {

static_assert(std::is_same_v<ZlibInflateInit2Fn, decltype(&::inflateInit2_)>);
static_assert(std::is_same_v<ZlibInflateFn, decltype(&::inflate)>);
static_assert(std::is_same_v<ZlibInflateEndFn, decltype(&::inflateEnd)>);
static_assert(std::is_same_v<ZlibDeflateInit2Fn, decltype(&::deflateInit2_)>);
static_assert(std::is_same_v<ZlibDeflateFn, decltype(&::deflate)>);
static_assert(std::is_same_v<ZlibDeflateEndFn, decltype(&::deflateEnd)>);
static_assert(std::is_same_v<ZlibVersionFn, decltype(&::zlibVersion)>);

namespace {

constexpr int DEFLATE_LEVEL = 9;
constexpr int RAW_WINDOW_BITS = -15;  // negative: no zlib header or trailer
constexpr int DEFLATE_MEM_LEVEL = 9;
constexpr std::size_t MAX_COUNTER_STEP = UINT_MAX;  // avail_in and avail_out are 32-bit
// zlib writes into the result a window at a time, so pages are committed only as output arrives.
constexpr std::size_t OUTPUT_WINDOW = std::size_t{1} << 18;

// Ends the stream on every exit path, failures included.
class StreamEnd {
public:
    StreamEnd(int (*end)(z_stream*), z_stream& stream) : end_(end), stream_(stream) {}
    ~StreamEnd() { end_(&stream_); }
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;

private:
    int (*end_)(z_stream*);
    z_stream& stream_;
};

// Hands zlib the next step of the input once it has consumed the previous one.
void feed_input(z_stream& stream, ByteView input, std::size_t& offered) {
    if (stream.avail_in != 0 || offered == input.size()) return;
    const std::size_t step = std::min(input.size() - offered, MAX_COUNTER_STEP);
    stream.next_in = input.data() + offered;
    stream.avail_in = static_cast<uInt>(step);
    offered += step;
}

// zlib's conservative bound for raw deflate at non-default memory levels.
std::size_t deflate_output_bound(std::size_t n) {
    return n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5;
}

// The most a stream of `n` bytes can inflate to (saturating).
std::size_t inflate_output_bound(std::size_t n) {
    return n > (SIZE_MAX - OUTPUT_WINDOW) / MAX_INFLATE_RATIO ? SIZE_MAX : n * MAX_INFLATE_RATIO + OUTPUT_WINDOW;
}

// The result vector that zlib writes into. Its capacity is reserved once from what the input can
// justify (address space only; nothing is copied on growth), and its size runs a window ahead of
// what zlib has produced, never beyond `limit`.
class OutputBuffer {
public:
    OutputBuffer(std::size_t reservation, std::size_t limit) : limit_(limit) {
        try {
            bytes_.reserve(std::min(reservation, limit));
            advise_huge_pages(bytes_.data(), bytes_.capacity());
        } catch (const std::bad_alloc&) {
            // Too much address space at once: grow geometrically instead.
        }
    }

    std::size_t produced() const { return produced_; }
    bool full() const { return produced_ == limit_; }

    // Points zlib at the next window; call only when not full.
    void offer(z_stream& stream) {
        if (produced_ == bytes_.size()) {
            // Within the reservation a window never exceeds it, so a small result never
            // zero-fills a whole window; past it the vector grows a window at a time.
            std::size_t step = std::min(limit_ - produced_, OUTPUT_WINDOW);
            if (bytes_.capacity() > produced_) step = std::min(step, bytes_.capacity() - produced_);
            bytes_.resize(produced_ + step);
        }
        window_ = std::min(bytes_.size() - produced_, MAX_COUNTER_STEP);
        stream.next_out = bytes_.data() + produced_;
        stream.avail_out = static_cast<uInt>(window_);
    }

    void account(const z_stream& stream) { produced_ += window_ - stream.avail_out; }

    // Gives the bytes up, dropping spare capacity when it is large so that long-lived results
    // hold only their bytes.
    Bytes take() {
        bytes_.resize(produced_);
        if (bytes_.capacity() - produced_ > std::max(produced_ / 8, OUTPUT_WINDOW)) bytes_.shrink_to_fit();
        return std::move(bytes_);
    }

private:
    Bytes bytes_;
    std::size_t limit_;
    std::size_t produced_ = 0;
    std::size_t window_ = 0;
};

// zlib's work areas, kept per thread for the next stream. At level 9 a deflate stream asks for
// about 400 KB; fresh pages for every 4 KiB chunk cost more than compressing the chunk. Each
// block carries its size in a header so a freed block can be matched to a later request.
class ZlibBlockPool {
public:
    ~ZlibBlockPool() {
        for (std::size_t i = 0; i < kept_; ++i) counted_free(free_[i]);
    }

    void* take(std::size_t size) {
        for (std::size_t i = 0; i < kept_; ++i) {
            if (block_size(free_[i]) == size) {
                void* block = free_[i];
                free_[i] = free_[--kept_];
                kept_bytes_ -= size;
                return static_cast<std::uint8_t*>(block) + HEADER;
            }
        }
        // Counted like every allocation of the run; a refusal is zlib's memory error, which the
        // caller turns back into the budget's line.
        void* block = counted_malloc(size + HEADER);
        if (block == nullptr) return nullptr;
        *static_cast<std::size_t*>(block) = size;
        return static_cast<std::uint8_t*>(block) + HEADER;
    }

    // Called by zlib, inside its own frames, where nothing may throw: the list of kept blocks
    // has a fixed size, so keeping one allocates nothing.
    void give(void* address) noexcept {
        if (address == nullptr) return;
        void* block = static_cast<std::uint8_t*>(address) - HEADER;
        if (kept_ < MAX_KEPT && kept_bytes_ + block_size(block) <= ZLIB_POOL_KEPT_MOST) {
            kept_bytes_ += block_size(block);
            free_[kept_++] = block;
        } else {
            counted_free(block);
        }
    }

private:
    static constexpr std::size_t HEADER = alignof(std::max_align_t);
    static constexpr std::size_t MAX_KEPT = 16;
    static std::size_t block_size(void* block) { return *static_cast<std::size_t*>(block); }
    std::array<void*, MAX_KEPT> free_{};
    std::size_t kept_ = 0;
    std::uint64_t kept_bytes_ = 0;
};

ZlibBlockPool& thread_block_pool() {
    thread_local ZlibBlockPool pool;
    return pool;
}

voidpf pooled_zalloc(voidpf, uInt items, uInt size) {
    const std::size_t total = static_cast<std::size_t>(items) * size;
    return thread_block_pool().take(total);
}

void pooled_zfree(voidpf, voidpf address) { thread_block_pool().give(address); }

// A stream that could not start for want of memory ends the run with the budget's line.
[[noreturn]] void fail_to_start(std::string_view message) {
    if (memory_refused_here()) refuse_memory();
    fail(std::string(message));
}

void use_block_pool(z_stream& stream) {
    stream.zalloc = pooled_zalloc;
    stream.zfree = pooled_zfree;
    stream.opaque = nullptr;
}

template <typename Fn>
Fn entry_point(const ZlibLibrary& library, std::size_t index) {
    return reinterpret_cast<Fn>(library.entry_points[index]);
}

}  // namespace

std::string deflate_failed_message(int code) {
    return std::string(MSG_DEFLATE_FAILED_PREFIX) + std::to_string(code);
}

std::string inflate_failed_message(int code) {
    return std::string(MSG_INFLATE_FAILED_PREFIX) + std::to_string(code);
}

// Only archive payloads are inflated: data that is not a whole raw deflate stream (-3) or that
// ends inside one (-5) is a damaged archive. The library's other failures (memory, a misused
// stream) are its own.
[[noreturn]] void fail_inflate(int code) {
    if (code == Z_DATA_ERROR || code == Z_BUF_ERROR) fail_damaged(inflate_failed_message(code));
    fail(inflate_failed_message(code));
}

ZlibApi bind_zlib_api(const ZlibLibrary& library) {
    switch (library.status) {
        case ZlibLoadStatus::library_not_found: fail(std::string(MSG_ZLIB_NOT_FOUND));
        case ZlibLoadStatus::entry_point_missing: fail(std::string(MSG_ZLIB_EXPORTS_MISSING));
        case ZlibLoadStatus::loaded: break;
    }
    ZlibApi api;
    api.module = library.module;
    api.inflateInit2_ = entry_point<ZlibInflateInit2Fn>(library, 0);
    api.inflate = entry_point<ZlibInflateFn>(library, 1);
    api.inflateEnd = entry_point<ZlibInflateEndFn>(library, 2);
    api.deflateInit2_ = entry_point<ZlibDeflateInit2Fn>(library, 3);
    api.deflate = entry_point<ZlibDeflateFn>(library, 4);
    api.deflateEnd = entry_point<ZlibDeflateEndFn>(library, 5);
    api.zlibVersion = entry_point<ZlibVersionFn>(library, 6);
    return api;
}

ZlibApi load_zlib_api() { return bind_zlib_api(process_zlib_library()); }

void release_zlib_api(ZlibApi& api) noexcept { api = ZlibApi{}; }

Bytes deflate_raw(const ZlibApi& api, ByteView input, int strategy) {
    z_stream stream{};
    use_block_pool(stream);
    if (api.deflateInit2_(&stream, DEFLATE_LEVEL, Z_DEFLATED, RAW_WINDOW_BITS, DEFLATE_MEM_LEVEL, strategy,
                          api.zlibVersion(), static_cast<int>(sizeof(z_stream))) != Z_OK) {
        fail_to_start(MSG_DEFLATE_INIT_FAILED);
    }
    StreamEnd end(api.deflateEnd, stream);

    OutputBuffer out(deflate_output_bound(input.size()), SIZE_MAX);
    std::size_t offered = 0;
    for (;;) {
        feed_input(stream, input, offered);
        out.offer(stream);
        const bool all_consumed = stream.avail_in == 0 && offered == input.size();
        const int rc = api.deflate(&stream, all_consumed ? Z_FINISH : Z_NO_FLUSH);
        out.account(stream);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) fail(deflate_failed_message(rc));
    }
    return out.take();
}

Bytes inflate_raw(const ZlibApi& api, ByteView input, std::uint64_t max_output) {
    z_stream stream{};
    use_block_pool(stream);
    if (api.inflateInit2_(&stream, RAW_WINDOW_BITS, api.zlibVersion(), static_cast<int>(sizeof(z_stream))) !=
        Z_OK) {
        fail_to_start(MSG_INFLATE_INIT_FAILED);
    }
    StreamEnd end(api.inflateEnd, stream);

    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_output, SIZE_MAX));
    OutputBuffer out(inflate_output_bound(input.size()), limit);
    std::size_t offered = 0;
    for (;;) {
        feed_input(stream, input, offered);
        if (out.full()) {
            // The caller can take no more: the stream must end without another byte.
            std::uint8_t probe = 0;
            stream.next_out = &probe;
            stream.avail_out = 1;
            const int rc = api.inflate(&stream, Z_NO_FLUSH);
            if (stream.avail_out == 0) fail(std::string(MSG_INFLATE_OVER_EXPECTED));
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK) fail_inflate(rc);
            continue;
        }
        out.offer(stream);
        const int rc = api.inflate(&stream, Z_NO_FLUSH);
        out.account(stream);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) fail_inflate(rc);
    }
    return out.take();
}

struct RawInflater::State {
    z_stream stream{};
};

RawInflater::RawInflater(const ZlibApi& api, ByteView input, std::uint64_t max_output)
    : api_(api), input_(input), limit_(max_output), state_(new State) {
    use_block_pool(state_->stream);
    if (api_.inflateInit2_(&state_->stream, RAW_WINDOW_BITS, api_.zlibVersion(), static_cast<int>(sizeof(z_stream))) !=
        Z_OK) {
        delete state_;
        fail_to_start(MSG_INFLATE_INIT_FAILED);
    }
}

RawInflater::~RawInflater() {
    api_.inflateEnd(&state_->stream);
    delete state_;
}

std::size_t RawInflater::consumed() const noexcept { return offered_ - state_->stream.avail_in; }

std::size_t RawInflater::read(std::span<std::uint8_t> out) {
    z_stream& stream = state_->stream;
    std::size_t filled = 0;
    while (filled < out.size() && !ended_) {
        feed_input(stream, input_, offered_);
        if (produced_ == limit_) {
            // The caller can take no more: the stream must end without another byte.
            std::uint8_t probe = 0;
            stream.next_out = &probe;
            stream.avail_out = 1;
            const int rc = api_.inflate(&stream, Z_NO_FLUSH);
            if (stream.avail_out == 0) fail(std::string(MSG_INFLATE_OVER_EXPECTED));
            if (rc == Z_STREAM_END) ended_ = true;
            else if (rc != Z_OK) fail_inflate(rc);
            continue;
        }
        const std::size_t window = static_cast<std::size_t>(
            std::min<std::uint64_t>({out.size() - filled, limit_ - produced_, MAX_COUNTER_STEP}));
        stream.next_out = out.data() + filled;
        stream.avail_out = static_cast<uInt>(window);
        const int rc = api_.inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = window - stream.avail_out;
        filled += got;
        produced_ += got;
        if (rc == Z_STREAM_END) ended_ = true;
        else if (rc != Z_OK) fail_inflate(rc);
    }
    return filled;
}

}  // namespace vurn
