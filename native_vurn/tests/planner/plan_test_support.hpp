// Shared helpers of the checkpointed-plan suites: hand-made chunk rows and deterministic byte
// patterns.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "platform/bytes.hpp"
#include "format/sha256.hpp"
#include "planner/byte_probes.hpp"
#include "planner/chunk_table.hpp"

namespace vurn::testing {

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

}  // namespace vurn::testing
