// Linked into the test programs of the sanitizer build only. The program runs a suite starts skip
// the leak checker's pass at exit: it reads through the sanitizer runtime's own data, about half
// the CPU time of a short run, and the suites start the program some ten thousand times, most of
// them in sweeps that repeat one command with a fault, a kill, a damaged byte or a memory limit.
// The test programs keep the pass (the sanitizer read their own options before this runs), and
// the suites that run each command as a user would (the command line's, the golden cases') ask
// for it again with testing::leak_checked_run().
#include <cstdlib>
#include <string>

namespace {

const bool children_skip_the_leak_check = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string value = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    return ::setenv("ASAN_OPTIONS", value.c_str(), 1) == 0;
}();

}  // namespace
