// Loads zlib with dlopen/dlsym. The process keeps one copy loaded for its whole life, so the
// decoders, which bind once per stream, pay for the library search only once.
#include "platform/zlib_loader.hpp"

#include <dlfcn.h>

namespace vurn {

std::span<const char* const> default_zlib_library_names() {
    static constexpr const char* names[] = {
        "libz.so.1",
        "/lib/x86_64-linux-gnu/libz.so.1",
        "/usr/lib/x86_64-linux-gnu/libz.so.1",
    };
    return names;
}

ZlibLibrary open_zlib_library(std::span<const char* const> names) {
    ZlibLibrary library;
    for (const char* name : names) {
        library.module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library.module != nullptr) break;
    }
    if (library.module == nullptr) {
        library.status = ZlibLoadStatus::library_not_found;
        return library;
    }
    for (std::size_t i = 0; i < ZLIB_ENTRY_POINT_COUNT; ++i) {
        library.entry_points[i] = dlsym(library.module, ZLIB_ENTRY_POINT_NAMES[i]);
        if (library.entry_points[i] == nullptr) {
            close_zlib_library(library.module);
            return ZlibLibrary{ZlibLoadStatus::entry_point_missing, nullptr, {}};
        }
    }
    library.status = ZlibLoadStatus::loaded;
    return library;
}

void close_zlib_library(void* module) {
    if (module != nullptr) dlclose(module);
}

const ZlibLibrary& process_zlib_library() {
    static const ZlibLibrary library = open_zlib_library(default_zlib_library_names());
    return library;
}

}  // namespace vurn
