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

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || asks_for_unnamed_file(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

template <typename Call>
Call next_definition(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenCall real = next_definition<OpenCall>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenCall real = next_definition<OpenCall>("open64");
    return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenAtCall real = next_definition<OpenAtCall>("openat");
    return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenAtCall real = next_definition<OpenAtCall>("openat64");
    return real(folder, path, flags, mode);
}

}  // extern "C"
