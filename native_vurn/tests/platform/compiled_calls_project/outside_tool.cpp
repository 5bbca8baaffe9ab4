#include <unistd.h>
// A tool marked outside the rule, with the reason.
int main(int, char** argv) { return ::unlink(argv[1]); }
