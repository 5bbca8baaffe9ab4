// Run-time binding of zlib and the two whole-buffer raw deflate operations built on it. Every
// deflating payload method goes through here; the program never links zlib itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

struct z_stream_s;  // zlib's stream record, complete only where the calls are made

namespace vurn {

using ZlibInflateInit2Fn = int (*)(z_stream_s*, int, const char*, int);
using ZlibInflateFn = int (*)(z_stream_s*, int);
using ZlibInflateEndFn = int (*)(z_stream_s*);
using ZlibDeflateInit2Fn = int (*)(z_stream_s*, int, int, int, int, int, const char*, int);
using ZlibDeflateFn = int (*)(z_stream_s*, int);
using ZlibDeflateEndFn = int (*)(z_stream_s*);
using ZlibVersionFn = const char* (*)();

// One binding of the library; bound means every field is set.
struct ZlibApi {
    void* module = nullptr;
    ZlibInflateInit2Fn inflateInit2_ = nullptr;
    ZlibInflateFn inflate = nullptr;
    ZlibInflateEndFn inflateEnd = nullptr;
    ZlibDeflateInit2Fn deflateInit2_ = nullptr;
    ZlibDeflateFn deflate = nullptr;
    ZlibDeflateEndFn deflateEnd = nullptr;
    ZlibVersionFn zlibVersion = nullptr;
};

// Deflate cannot expand data by more than about 1032:1; a bound on what a stream can inflate to.
inline constexpr std::size_t MAX_INFLATE_RATIO = 1040;

// The most of zlib's freed work areas a thread keeps for its next stream (a level-9 deflate
// stream's are about 260 KiB): a worker holds this beside its stream's buffers for as long as it
// lives, and a stage that plans its workers counts it.
inline constexpr std::uint64_t ZLIB_POOL_KEPT_MOST = std::uint64_t{1} << 20;

inline constexpr std::string_view MSG_ZLIB_NOT_FOUND = "zlib1.dll not found; install zlib or Git for Windows";
inline constexpr std::string_view MSG_ZLIB_EXPORTS_MISSING = "zlib exports missing";
inline constexpr std::string_view MSG_DEFLATE_INIT_FAILED = "deflateInit2 failed";
inline constexpr std::string_view MSG_INFLATE_INIT_FAILED = "inflateInit2 failed";
inline constexpr std::string_view MSG_DEFLATE_FAILED_PREFIX = "deflate failed with code ";
inline constexpr std::string_view MSG_INFLATE_FAILED_PREFIX = "inflate failed with code ";
// Raised when a stream inflates to more than its caller's expected size (a decompression bomb or
// a damaged stream); "payload" keeps it in the archive-corruption exit class.
inline constexpr std::string_view MSG_INFLATE_OVER_EXPECTED = "inflated payload exceeds expected size";

std::string deflate_failed_message(int code);
std::string inflate_failed_message(int code);

// zlib's strategy numbers, the only two the payload methods use.
inline constexpr int DEFLATE_STRATEGY_DEFAULT = 0;
inline constexpr int DEFLATE_STRATEGY_HUFFMAN_ONLY = 2;

// Binds the process's copy of the library. Throws MSG_ZLIB_NOT_FOUND or MSG_ZLIB_EXPORTS_MISSING.
ZlibApi load_zlib_api();
// The same failures for an explicit load result (used to test the lookup rules).
struct ZlibLibrary;
ZlibApi bind_zlib_api(const ZlibLibrary& library);
// Drops the caller's binding; the process's copy of the library stays loaded. Never fails.
void release_zlib_api(ZlibApi& api) noexcept;

// Binds on construction and releases on every exit path of the scope that owns it.
class ZlibBinding {
public:
    ZlibBinding() : api_(load_zlib_api()) {}
    ~ZlibBinding() { release_zlib_api(api_); }
    ZlibBinding(const ZlibBinding&) = delete;
    ZlibBinding& operator=(const ZlibBinding&) = delete;

    const ZlibApi& api() const noexcept { return api_; }
    operator const ZlibApi&() const noexcept { return api_; }

private:
    ZlibApi api_;
};

// Raw deflate (level 9, window bits -15, memory level 9) of the whole input. An empty input
// still gives a non-empty stream (one final empty block).
Bytes deflate_raw(const ZlibApi& api, ByteView input, int strategy);

// The data of the one raw deflate stream at the start of `input`; bytes after its end are ignored.
// `max_output` is the most the caller can accept (the logical size it expects); a stream that
// inflates to more fails with MSG_INFLATE_OVER_EXPECTED before more than that is held.
Bytes inflate_raw(const ZlibApi& api, ByteView input, std::uint64_t max_output);

// The same inflation a window at a time, for streams too large to hold whole: each `read` fills
// the caller's buffer as far as the stream goes. Failures are those of inflate_raw, met at the
// same point of the stream.
class RawInflater {
public:
    RawInflater(const ZlibApi& api, ByteView input, std::uint64_t max_output);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Bytes placed at the start of `out`; fewer than its size only at the end of the stream.
    std::size_t read(std::span<std::uint8_t> out);
    bool ended() const noexcept { return ended_; }
    // Input bytes zlib has taken so far.
    std::size_t consumed() const noexcept;

private:
    struct State;
    const ZlibApi& api_;
    ByteView input_;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    std::size_t offered_ = 0;
    bool ended_ = false;
    State* state_;
};

}  // namespace vurn
