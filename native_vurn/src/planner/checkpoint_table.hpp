// The checkpoint table of a checkpointed plan: file, folder, epoch and similarity-cluster
// checkpoints with ids counted from 0, and the lookup that names the checkpoint a planned
// chunk is stored under (its cluster's when it is stored through the cluster, else its file's).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/json.hpp"
#include "planner/chunk_table.hpp"
#include "planner/similarity_clusters.hpp"

namespace vurn {

inline constexpr std::string_view CHECKPOINT_SCOPE_FILE = "file";
inline constexpr std::string_view CHECKPOINT_SCOPE_FOLDER = "folder";
inline constexpr std::string_view CHECKPOINT_SCOPE_EPOCH = "epoch";
inline constexpr std::string_view CHECKPOINT_SCOPE_CLUSTER = "similarity_cluster";

// A Json array of CheckpointEntry objects (checkpoint_id, member_chunk_ids, scope_key, scope_type).
Json build_checkpoint_table(const std::vector<PlanFile>& files, const std::vector<PlanChunk>& chunks,
                            const ClusterList& clusters, std::uint64_t epoch_byte_budget);

// "epoch_0000", "cluster_0011": at least four digits, longer numbers whole.
std::string checkpoint_scope_number(std::string_view prefix, std::uint64_t number);

// The running state of the epoch scope inside build_checkpoint_table.
struct EpochState {
    std::uint64_t next_checkpoint_id = 0;
    std::vector<std::uint64_t> open_ids;
    std::uint64_t byte_sum = 0;
    std::uint64_t next_epoch = 0;
};
void close_epoch_checkpoint(EpochState& state, JsonArray& table);

// Scans the table; see CheckpointIndex for the planner's per-chunk use.
std::uint64_t find_checkpoint_for_chunk(const Json& table, std::uint64_t chunk_id, bool prefer_cluster);

// Built once per table: the first file entry and the first similarity_cluster entry holding each
// chunk, so a lookup answers exactly as find_checkpoint_for_chunk without scanning.
struct CheckpointIndex {
    std::unordered_map<std::uint64_t, std::uint64_t> file_checkpoint;
    std::unordered_map<std::uint64_t, std::uint64_t> cluster_checkpoint;
};
CheckpointIndex build_checkpoint_index(const Json& table);
std::uint64_t find_checkpoint_in_index(const CheckpointIndex& index, std::uint64_t chunk_id, bool prefer_cluster);

void sort_plan_files_by_path_hash(std::vector<PlanFile>& files);
void sort_folders_by_sha256(std::vector<std::string>& folders);
void sort_plan_chunks_by_key_hash(std::vector<PlanChunk>& chunks);

}  // namespace vurn
