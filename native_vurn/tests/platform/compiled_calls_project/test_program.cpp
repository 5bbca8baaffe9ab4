#include <unistd.h>
// A test's own program may remove files by name.
int main(int, char** argv) { return ::unlink(argv[1]); }
