// Shared helpers of the checkpointed-plan suites: hand-made chunk rows, deterministic byte
// patterns and a temporary folder per test that is removed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "format/bytes.hpp"
#include "format/sha256.hpp"
#include "planner/byte_probes.hpp"
#include "planner/chunk_table.hpp"

namespace vurn::test {

namespace fs = std::filesystem;

class PlanTempFolder {
public:
    PlanTempFolder() {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("vurn_plan_test_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(stamp) + "_" + std::to_string(counter++));
        fs::create_directories(root_);
    }
    ~PlanTempFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    PlanTempFolder(const PlanTempFolder&) = delete;
    PlanTempFolder& operator=(const PlanTempFolder&) = delete;
    const fs::path& root() const { return root_; }
    void write(const fs::path& folder, const std::string& relative, const Bytes& bytes) const {
        const fs::path path = folder / relative;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& relative, const Bytes& bytes) const { write(root_, relative, bytes); }

private:
    fs::path root_;
};

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Lower-case letters from a fixed generator: text-like, entropy well below the cluster limit.
inline Bytes letters(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>('a' + generator() % 26);
    return bytes;
}

// `base` with the bytes at the given positions replaced by a byte that differs from the old one.
inline Bytes mutated(Bytes base, const std::vector<std::size_t>& positions) {
    for (const std::size_t p : positions) base[p] = static_cast<std::uint8_t>(base[p] == 'Z' ? 'Y' : 'Z');
    return base;
}

// A chunk row as the chunk table would make it, for the parts the clusters and checkpoints read.
inline PlanChunk make_plan_chunk(std::uint64_t id, Bytes bytes, std::string family = "text",
                                 std::string path = "", std::uint64_t offset = 0) {
    PlanChunk chunk;
    chunk.chunk_id = id;
    chunk.path = path.empty() ? "f" + std::to_string(id) + ".txt" : path;
    chunk.offset = offset;
    chunk.size = bytes.size();
    chunk.sha256 = sha256_hex_bytes(bytes);
    chunk.key_hash = plan_chunk_key_hash(chunk.path, offset);
    chunk.byte_entropy = round_plan_feature(byte_entropy(bytes));
    chunk.content_family = std::move(family);
    const auto slash = chunk.path.rfind('/');
    chunk.folder_layer = slash == std::string::npos ? "." : chunk.path.substr(0, slash);
    chunk.bytes = std::move(bytes);
    return chunk;
}

}  // namespace vurn::test
