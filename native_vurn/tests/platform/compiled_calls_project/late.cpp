#include <cstdlib>
// Defined after the build asked for its list of libraries; runs another program.
int late_run(const char* command) { return std::system(command); }
