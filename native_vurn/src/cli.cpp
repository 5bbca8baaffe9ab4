// Help and version texts of the command line.
#include "vurn/cli.hpp"

#include <cstdio>

#include "vurn/version.hpp"

namespace vurn {

void print_usage() { std::fputs("vurn-native --version\n", stdout); }
void print_help_examples() {}
void print_help_verify() {}
void print_version() { std::printf("vurn_native_version=%s\n", VERSION_TEXT); }

}  // namespace vurn
