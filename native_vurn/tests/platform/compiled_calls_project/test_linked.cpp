#include <cstdio>
// Marked as the tests' code, yet linked by a library of the program.
int test_linked_remove(const char* name) { return std::remove(name); }
