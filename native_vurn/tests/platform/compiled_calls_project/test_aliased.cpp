#include <unistd.h>
// Marked as the tests' code, yet linked through an alias by a library of the program.
int test_aliased_remove(const char* name) { return ::rmdir(name); }
