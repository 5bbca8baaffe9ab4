// What the pack studies share: the five greedy schedules, the plan-hash lookup of a plan
// document, and the pack-result cells their matrices have in common. Matrix rows are written as
// they stand (no CSV quoting): every cell is a number, a digest, a fixed word or a generic path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.hpp"
#include "harness/study_files.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {

// The first five rows of list_pack_schedules, one thread each: the schedules of the greedy packer.
std::vector<PackSchedule> list_greedy_schedules();

// "canonical_archive" / "compression_plan_hash" of a plan ("missing JSON key: " + key when absent).
const std::string& plan_compression_hash(const Json& plan);

// archive_path, decoded_sha256, semantic_plan_hash, container_bytes_hash, payload_bytes,
// manifest_bytes, total_archive_bytes, support_count, checkpoint_count of a checkpointed or a
// greedy pack result, comma-separated.
template <typename PackResult>
std::string pack_result_cells(const PackResult& result) {
    return result.archive_path.generic_string() + "," + result.decoded_sha256 + "," + result.semantic_plan_hash + "," +
           result.container_bytes_hash + "," + std::to_string(result.payload_bytes) + "," +
           std::to_string(result.manifest_bytes) + "," + std::to_string(result.total_archive_bytes) + "," +
           std::to_string(result.support_count) + "," + std::to_string(result.checkpoint_count);
}

}  // namespace vurn
