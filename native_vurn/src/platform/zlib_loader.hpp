// Run-time loading of the system's zlib shared library: which files are tried, which entry points
// are looked up, and the one process-wide copy that stays loaded so that per-stream bindings are cheap.
// This layer only reports what happened; the deflate binding turns that into the program's messages.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace vurn {

inline constexpr std::size_t ZLIB_ENTRY_POINT_COUNT = 7;

// In the order the deflate binding stores them; the lookup stops at the first missing one.
inline constexpr std::array<const char*, ZLIB_ENTRY_POINT_COUNT> ZLIB_ENTRY_POINT_NAMES = {
    "inflateInit2_", "inflate", "inflateEnd", "deflateInit2_", "deflate", "deflateEnd", "zlibVersion"};

enum class ZlibLoadStatus { loaded, library_not_found, entry_point_missing };

struct ZlibLibrary {
    ZlibLoadStatus status = ZlibLoadStatus::library_not_found;
    void* module = nullptr;  // held only when status is loaded
    std::array<void*, ZLIB_ENTRY_POINT_COUNT> entry_points{};
};

// The library's soname (the loader's search), then Debian's two fixed install paths.
std::span<const char* const> default_zlib_library_names();

// Opens the first of `names` that loads and looks up the entry points in that one only; a later
// name is never tried once one has loaded. A library lacking an entry point is closed again.
// The caller owns a loaded module and gives it back with close_zlib_library.
ZlibLibrary open_zlib_library(std::span<const char* const> names);
void close_zlib_library(void* module);

// Opened from the default names on first use (thread-safe) and never closed. A failed load is
// remembered too: the library does not appear in the middle of a run.
const ZlibLibrary& process_zlib_library();

}  // namespace vurn
