#include <cstdio>
// A library above the platform that opens a file itself.
std::FILE* added_open(const char* name) { return std::fopen(name, "rb"); }
