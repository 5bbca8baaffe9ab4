#include <cstdio>
// A program's own source, which opens a file itself.
int main(int, char** argv) { return std::fopen(argv[0], "rb") == nullptr; }
