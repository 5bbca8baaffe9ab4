// Shared helpers of the oracle-plan and greedy packer suites: a temporary folder per test that is
// removed afterwards, deterministic file contents, and byte-for-byte comparison of folder trees.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "format/dataset.hpp"
#include "platform/error.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn::test {

namespace fs = std::filesystem;

class PackTempFolder {
public:
    explicit PackTempFolder(const std::string& tag) {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("vurn_" + tag + "_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(stamp) + "_" + std::to_string(counter++));
        fs::create_directories(root_);
    }
    ~PackTempFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    PackTempFolder(const PackTempFolder&) = delete;
    PackTempFolder& operator=(const PackTempFolder&) = delete;
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Lower-case letters: text-like, compressible, entropy well below the clustering limit.
inline Bytes letters(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>('a' + generator() % 26);
    return bytes;
}

// `base` with every `stride`-th byte (from `start`) changed to another value.
inline Bytes drifted(Bytes base, std::size_t start, std::size_t stride) {
    for (std::size_t i = start; i < base.size(); i += stride) base[i] = static_cast<std::uint8_t>(base[i] ^ 0x5A);
    return base;
}

// The message of the VurnError the action raises, or "" when it raises none.
template <typename Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const VurnError& error) {
        return error.what();
    }
    return "";
}

// Entries directly inside a folder, by name, sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vurn::test
