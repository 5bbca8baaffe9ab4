// Reports written after a command's result is in place; see report_output.hpp.
#include "platform/report_output.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace vurn {

void print_report_in_place(std::string_view report, std::string_view in_place) {
    std::cout << report;
    std::cout.flush();
    // Both layers: the stream's state, then the C stream under it, which keeps an earlier error.
    if (std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(MSG_CANNOT_WRITE_FILE, "-" + std::string(in_place));
}

}  // namespace vurn
