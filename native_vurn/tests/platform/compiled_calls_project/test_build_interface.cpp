#include <unistd.h>
// Marked as the tests' code, yet linked through $<BUILD_INTERFACE:..> by a library of the program.
int test_build_interface_link(const char* from, const char* to) { return ::link(from, to); }
