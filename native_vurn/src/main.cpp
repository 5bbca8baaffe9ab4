// Start-up of vurn-native: parse the arguments, dispatch, and map failures to exit codes.
#include <cstdio>
#include <exception>
#include <string>

#include "vurn/cli.hpp"

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--version") {
                vurn::print_version();
                return 0;
            }
        }
        vurn::print_usage();
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error=%s\n", e.what());
        return 5;
    }
}
