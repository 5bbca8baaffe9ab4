#include <unistd.h>
// A test's own helper may remove files by name.
int test_helper_remove(const char* name) { return ::unlink(name); }
