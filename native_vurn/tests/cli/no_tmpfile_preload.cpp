// A library the end-to-end tests preload into the built program: every open asking for an unnamed
// file (O_TMPFILE) fails with EOPNOTSUPP, as on a file system that has none (network and some
// other file systems), so the program takes its road of named temporary files. Every other open
// goes to the C library unchanged. Built without the sanitizers, so it loads into any process.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);

bool asks_for_unnamed_file(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// Refuses an open that asks for an unnamed file, as a file system without them does; passes any
// other to the C library's `name` (an open when `folder` is AT_FDCWD and `name` takes no folder).
int refuse_unnamed_or_open(const char* name, bool takes_folder, int folder, const char* path, int flags,
                           va_list arguments) {
    const mode_t mode =
        (flags & O_CREAT) != 0 || asks_for_unnamed_file(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    void* real = ::dlsym(RTLD_NEXT, name);
    return takes_folder ? reinterpret_cast<OpenAtCall>(real)(folder, path, flags, mode)
                        : reinterpret_cast<OpenCall>(real)(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int result = refuse_unnamed_or_open("open", false, AT_FDCWD, path, flags, arguments);
    va_end(arguments);
    return result;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int result = refuse_unnamed_or_open("open64", false, AT_FDCWD, path, flags, arguments);
    va_end(arguments);
    return result;
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int result = refuse_unnamed_or_open("openat", true, folder, path, flags, arguments);
    va_end(arguments);
    return result;
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int result = refuse_unnamed_or_open("openat64", true, folder, path, flags, arguments);
    va_end(arguments);
    return result;
}

}  // extern "C"
