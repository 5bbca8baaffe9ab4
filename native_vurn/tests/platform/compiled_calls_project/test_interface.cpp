#include <cstdio>
// An INTERFACE library's source, compiled into the program that links it.
int test_interface_rename(const char* from, const char* to) { return std::rename(from, to); }
