// Sizing the run's memory budget from /proc, the cgroup file system and the resource limits, and
// counting what the run's holdings draw from it.
#include "platform/memory_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/memory_tracker.hpp"
#include "platform/thread_costs.hpp"
#include "platform/written_pages.hpp"

namespace vurn {
namespace {

// The first number of a file (a cgroup file holds one, or "max"); NO_MEMORY_LIMIT otherwise.
std::uint64_t number_in_file(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return NO_MEMORY_LIMIT;
    return static_cast<std::uint64_t>(std::strtoull(word.c_str(), nullptr, 10));
}

// A "Key:   <n> kB" line of a /proc file, in bytes; NO_MEMORY_LIMIT when it is not there.
std::uint64_t kib_line(const char* path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            unsigned long long kib = 0;
            if (std::sscanf(line.c_str() + key.size() + 1, "%llu", &kib) == 1)
                return static_cast<std::uint64_t>(kib) * 1024;
        }
    }
    return NO_MEMORY_LIMIT;
}

std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) {
    if (limit == NO_MEMORY_LIMIT) return NO_MEMORY_LIMIT;
    // A limit the kernel reports as "none" is a number near 2^63 in v1.
    if (limit >= (std::uint64_t{1} << 62)) return NO_MEMORY_LIMIT;
    if (used == NO_MEMORY_LIMIT) used = 0;
    return limit > used ? limit - used : 0;
}

// The room of the cgroup at `path` below `root` and of every one above it that the mount shows
// (inside a cgroup namespace the process's own path may lie above the mount's root).
std::uint64_t room_along(const std::string& root, std::string path, const char* limit_file, const char* usage_file) {
    std::uint64_t least = NO_MEMORY_LIMIT;
    for (;;) {
        const std::string folder = root + path;
        least = std::min(least, room_under(number_in_file(folder + "/" + limit_file),
                                           number_in_file(folder + "/" + usage_file)));
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.find_last_of('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return least;
}

std::uint64_t resource_room(int resource, std::uint64_t used) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NO_MEMORY_LIMIT;
    const auto bytes = static_cast<std::uint64_t>(limit.rlim_cur);
    if (used == NO_MEMORY_LIMIT) return bytes;
    return bytes > used ? bytes - used : 0;
}

}  // namespace

std::uint64_t MemoryLimits::least() const {
    return std::min({available, cgroup_room, address_room, data_room});
}

std::uint64_t cgroup_memory_room(const std::string& proc_cgroup, const std::string& v2_root,
                                 const std::string& v1_root) {
    std::uint64_t least = NO_MEMORY_LIMIT;
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (controllers.empty()) {
            least = std::min(least, room_along(v2_root, path, "memory.max", "memory.current"));
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "memory")
                least = std::min(least, room_along(v1_root, path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
        }
    }
    return least;
}

std::uint64_t parse_memory_figure(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) fail(MSG_MEMORY_AVAILABLE_NOT_A_SIZE, text);
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    struct Unit {
        std::string_view name;
        unsigned shift;
    };
    static constexpr Unit UNITS[] = {{"", 0},    {"B", 0},   {"K", 10},  {"KiB", 10}, {"M", 20},
                                     {"MiB", 20}, {"G", 30}, {"GiB", 30}, {"T", 40},  {"TiB", 40}};
    const Unit* found = nullptr;
    for (const Unit& candidate : UNITS)
        if (unit == candidate.name) found = &candidate;
    if (found == nullptr) fail(MSG_MEMORY_AVAILABLE_NOT_A_SIZE, text);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (NO_MEMORY_LIMIT - digit) / 10) fail(MSG_MEMORY_AVAILABLE_NOT_A_SIZE, text);
        value = value * 10 + digit;
    }
    if (value > (NO_MEMORY_LIMIT >> found->shift)) fail(MSG_MEMORY_AVAILABLE_NOT_A_SIZE, text);
    return value << found->shift;
}

MemoryLimits read_memory_limits() {
    MemoryLimits limits;
    if (const char* text = std::getenv("VURN_MEMORY_AVAILABLE")) {
        limits.available = parse_memory_figure(text);
    } else {
        limits.available = kib_line("/proc/meminfo", "MemAvailable");
    }

    std::ifstream cgroup("/proc/self/cgroup");
    const std::string proc_cgroup((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
    limits.cgroup_room = std::min(cgroup_memory_room(proc_cgroup, "/sys/fs/cgroup", "/sys/fs/cgroup/memory"),
                                  cgroup_memory_room(proc_cgroup, "/sys/fs/cgroup/unified", "/sys/fs/cgroup/memory"));

    limits.address_room = resource_room(RLIMIT_AS, kib_line("/proc/self/status", "VmSize"));
    limits.data_room = resource_room(RLIMIT_DATA, kib_line("/proc/self/status", "VmData"));
    // Under an address-space limit the threads then take small stacks, each charged as it starts.
    fit_threads_to_limits(limits);
    return limits;
}

std::uint64_t memory_limit_for(std::uint64_t available) {
    if (available == NO_MEMORY_LIMIT) return NO_MEMORY_LIMIT;
    return available - available / MEMORY_MARGIN_SHARE;
}

MemoryBudget& MemoryBudget::run() {
    static MemoryBudget budget;
    return budget;
}

void MemoryBudget::size_if_changed() {
    const char* text = std::getenv("VURN_MEMORY_AVAILABLE");
    const bool set = text != nullptr;
    if (sized_ && set == override_set_ && (!set || override_text_ == text)) return;
    override_set_ = set;
    override_text_ = set ? text : "";
    // A setting that is not a size is named once, and again by each run that meets it.
    sized_ = false;
    const MemoryLimits limits = read_memory_limits();
    // Under a cgroup limit, the pages the run's writes leave in the cache are the cgroup's to
    // hold: a bounded allowance of them is counted as held from the start.
    const std::uint64_t written_pages = written_pages_allowance_for(limits.cgroup_room);
    bound_written_pages(written_pages);
    available_ = limits.least();
    if (written_pages != 0) available_ = std::min(available_, limits.cgroup_room - std::min(limits.cgroup_room, written_pages));
    limit_ = memory_limit_for(available_);
    set_memory_charge_limit(limit_, available_);
    sized_ = true;
}

std::uint64_t MemoryBudget::available() {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_if_changed();
    return available_;
}

std::uint64_t MemoryBudget::limit() {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_if_changed();
    return limit_;
}

bool MemoryBudget::fits(std::uint64_t bytes) {
    const std::uint64_t most = limit();
    const std::uint64_t held = memory_charged();
    return bytes <= most && held <= most - bytes;
}

MemoryDraw& MemoryDraw::operator=(MemoryDraw&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool MemoryDraw::try_grow(std::uint64_t more) {
    if (more == 0) return true;
    if (!MemoryBudget::run().fits(more)) return false;
    bytes_ += more;
    return true;
}

void MemoryDraw::shrink(std::uint64_t less) { bytes_ -= std::min(less, bytes_); }

void MemoryDraw::release() { bytes_ = 0; }

}  // namespace vurn
