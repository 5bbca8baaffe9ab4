// Process facts read from /proc, with getrusage as the fallback for peak memory.
#include "platform/process_info.hpp"

#include "platform/memory_budget.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vurn {

// Where /proc cannot be opened the loop ends at once and getrusage answers. The number is read
// after the six characters of the label, so "VmHWM: 204800 kB" gives 200.0.
double peak_working_set_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            unsigned long long kib = 0;
            if (std::sscanf(line.c_str() + 6, "%llu", &kib) == 1) return static_cast<double>(kib) / 1024.0;
        }
    }
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > 0) {
        return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
    }
    return 0.0;
}

std::uint64_t available_memory_bytes() { return MemoryBudget::run().available(); }

void release_free_memory(std::uint64_t freed_bytes) {
    // The count is the caller's word, not measured here; exactly 67108864 bytes already trims.
    if (freed_bytes < RELEASE_FREE_MEMORY_BYTES) return;
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer glibc's allocator holds nothing, and trimming its arenas from a
    // worker thread reads one that was never set up.
#else
    static_cast<void>(::malloc_trim(0));
#endif
}

std::string running_program_path() {
    std::string buffer(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path silently and adds no terminator, so a result filling all 4096
    // bytes may be incomplete and is given up.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

mode_t mode_of_new_files() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned mask = 0;
            // The mask is printed in octal, hence %o: "0022" leaves 0666 & ~022 = 0644.
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(status);
                return static_cast<mode_t>(0666 & ~mask);
            }
        }
        std::fclose(status);
    }
    // umask can be read only by setting it. Until the next call puts the old mask back, files made
    // by other threads get 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::string current(PATH_MAX, '\0');
    if (::getcwd(current.data(), current.size()) == nullptr) return path;
    // Cuts the buffer at the terminator getcwd wrote; otherwise the zero bytes after it would
    // become part of the path.
    current.resize(std::char_traits<char>::length(current.c_str()));
    // Nothing is normalised: "../a" under "/data" gives "/data/../a".
    return std::filesystem::path(current) / path;
}

}  // namespace vurn
