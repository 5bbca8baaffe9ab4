#include <cstdio>
// The platform may open files by name.
std::FILE* platform_open(const char* name) { return std::fopen(name, "rb"); }
