// Facts about the running process: its peak resident memory and the path of its program file.
#pragma once

#include <string>

namespace vurn {

// Peak resident set size of this process in MiB (VmHWM); 0 when it cannot be read.
double peak_working_set_mib();

// Absolute path of the running program file; empty when it cannot be read.
std::string running_program_path();

}  // namespace vurn
