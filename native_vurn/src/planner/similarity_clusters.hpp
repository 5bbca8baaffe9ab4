// Similarity clusters of a plan's chunk table: union-find over three bounded comparison passes
// (equal digests, family and size, family), and the medoid of each cluster, the member most
// alike on average to the others, which a selected cluster stores whole.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "planner/chunk_table.hpp"

namespace vurn {

inline constexpr std::uint64_t CLUSTER_MIN_CHUNK_SIZE = 256;
inline constexpr double CLUSTER_ENTROPY_LIMIT = 7.7;
inline constexpr double CLUSTER_SIMILARITY_MIN = 0.52;
inline constexpr std::size_t CLUSTER_GROUP_WINDOW = 32;
inline constexpr std::size_t CLUSTER_FAMILY_WINDOW = 8;

// An empty cluster fails as the runtime does for the first candidate of an empty list.
inline constexpr std::string_view MSG_MEDOID_EMPTY_CLUSTER = MSG_INVALID_VECTOR_SUBSCRIPT;

// Each cluster holds two or more ascending chunk ids; clusters ordered by their smallest id.
using ClusterList = std::vector<std::vector<std::uint64_t>>;
using UnionFindParents = std::map<std::uint64_t, std::uint64_t>;
// chunk_id -> row; the rows must outlive the index.
using PlanChunkIndex = std::map<std::uint64_t, const PlanChunk*>;

struct MedoidCandidate {
    double score = 0;  // minus the mean similarity to the other members
    std::string key;   // sha256 followed by key_hash
    std::uint64_t chunk_id = 0;
};

bool is_cluster_eligible(const PlanChunk& chunk);

ClusterList cluster_similar_chunks(const std::vector<PlanChunk>& chunks);

// The member with the highest mean similarity to the others; ties by sha256, key_hash, id.
// Missing ids fail with MSG_INVALID_MAP_KEY, an empty list with MSG_MEDOID_EMPTY_CLUSTER.
// Costs time linear in the members' bytes (see the .cpp for the one case that can cost more).
std::uint64_t choose_cluster_medoid(std::span<const std::uint64_t> cluster, const PlanChunkIndex& chunks);

PlanChunkIndex index_plan_chunks(const std::vector<PlanChunk>& chunks);

// Root by path halving; the id must be in the map.
std::uint64_t union_find_root(UnionFindParents& parents, std::uint64_t id);

void sort_cluster_members_by_digest(std::vector<const PlanChunk*>& members);
void sort_cluster_members_by_key_hash(std::vector<const PlanChunk*>& members);
void sort_medoid_candidates(std::vector<MedoidCandidate>& candidates);
bool medoid_candidate_less(const MedoidCandidate& a, const MedoidCandidate& b);

}  // namespace vurn
