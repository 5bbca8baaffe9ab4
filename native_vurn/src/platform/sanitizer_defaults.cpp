// Linked into every program of the sanitizer build only: the address sanitizer's defaults, read at
// start before ASAN_OPTIONS, which may add to them or override them. A failed undefined-behaviour
// check stops the program with an illegal instruction where the check stands, and the sanitizer's
// handler for that signal reports it with the stack of the check, file and line.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
