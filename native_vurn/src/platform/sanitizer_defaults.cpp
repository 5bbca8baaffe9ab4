// Linked into every program of the sanitizer build only: the address sanitizer's defaults, read at
// start before ASAN_OPTIONS, which may add to them or override them. A failed undefined-behaviour
// check stops the program with an illegal instruction where the check stands, and the sanitizer's
// handler for that signal reports it with the stack of the check, file and line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }

// Linux 5.14's name; older headers lack it, older kernels refuse it (EINVAL) and nothing changes.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// The program's zero-initialised data, as the linker bounds it.
extern "C" char __bss_start;
extern "C" char _end;

namespace {

// The leak check at exit reads all of the program's zero-initialised data, most of it the
// sanitizer runtime's own tables (10 MB), which a short run never touches: one page fault for each
// of some 2,500 pages, about a third of the CPU time of a short run of the program. Mapped in one
// call just before the check, the same pages cost a small part of that. What the pages hold, and
// what the check finds, stays the same.
void map_zero_data_in_one_call() {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(&__bss_start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(&_end) + page - 1) & ~(page - 1);
    if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ));
}

// The sanitizer registered its leak check when it started, before any constructor: a handler
// registered after it runs before it.
__attribute__((constructor)) void map_zero_data_before_the_leak_check() {
    static_cast<void>(std::atexit(map_zero_data_in_one_call));
}

}  // namespace
