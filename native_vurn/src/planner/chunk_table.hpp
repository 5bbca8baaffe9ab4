// The chunk table of a checkpointed plan: every file cut into fixed-size chunks in path-hash
// order, with file and chunk identifiers, digests and the seven probe features that the
// clusters, the checkpoint table, the support cut and the plan document read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {

// Similarity windows of the probe pass: earlier chunks of the same family, and earlier chunks of
// every family (chunks of the current file occupy places there but are skipped).
inline constexpr std::size_t PLAN_FAMILY_WINDOW = 32;
inline constexpr std::size_t PLAN_CROSS_WINDOW = 64;

struct PlanFile {
    std::uint64_t file_id = 0;  // position in path-hash order
    std::string path;
    std::string path_hash;  // sha256 hex of the path
    std::uint64_t size = 0;
    std::string sha256;  // of the whole content
    std::vector<std::uint64_t> chunk_ids;  // consecutive, in offset order
    std::string family;
    std::string folder_layer;  // text before the last "/", "." without one
};

struct PlanChunk {
    std::uint64_t chunk_id = 0;
    std::uint64_t file_id = 0;
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string sha256;
    std::string key_hash;  // sha256 hex of path, one zero byte, decimal offset
    double byte_entropy = 0;
    double repetition_score = 0;
    double zero_run_score = 0;
    double ascii_utf8_score = 0;
    double numeric_csv_like_score = 0;
    double similarity_to_previous_chunks = 0;
    double cross_file_similarity = 0;
    std::uint64_t metadata_cost_estimate = 0;
    std::string content_family;
    std::string folder_layer;
    Bytes bytes;
};

struct PlanTable {
    std::vector<PlanFile> files;    // in file_id order
    std::vector<PlanChunk> chunks;  // in chunk_id order
};

// Cuts and probes the files; the caller's rows are left as they are (ordered through views).
// chunk_size must be positive; the planner passes PLAN_CHUNK_SIZE.
PlanTable chunk_and_probe_files(const std::vector<DatasetEntry>& entries, std::uint64_t chunk_size);

// The same table from rows the caller gives up: each file's bytes are released as soon as its
// chunks hold their copies, so the dataset is not held twice.
PlanTable chunk_and_probe_owned_files(std::vector<DatasetEntry>&& entries, std::uint64_t chunk_size);

// ---- the per-chunk rules, each already rounded to six decimals where the value is a double
// Multiply by 10^6, round to nearest with ties to even, divide by 10^6.
double round_plan_feature(double value);
std::string plan_chunk_key_hash(std::string_view path, std::uint64_t offset);
double chunk_repetition_score(ByteView bytes);
double chunk_zero_run_score(ByteView bytes);
double chunk_numeric_csv_like_score(ByteView bytes);
std::uint64_t chunk_metadata_cost_estimate(std::string_view path, std::uint64_t chunk_size);

}  // namespace vurn
