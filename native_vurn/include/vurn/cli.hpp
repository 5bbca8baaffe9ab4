// Fixed texts of the command line: usage, examples, verify help and version.
#pragma once

namespace vurn {

void print_usage();
void print_help_examples();
void print_help_verify();
void print_version();

}  // namespace vurn
