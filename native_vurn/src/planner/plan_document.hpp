// The support-cut plan document: its fixed texts, the shapes of its file, probe, support and
// chunk_plan rows, and the compression plan hash that names a plan (it covers methods, streams,
// supports, checkpoints and chunk and file identities, not probe features or folder names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.hpp"
#include "planner/chunk_table.hpp"

namespace vurn {

inline constexpr std::string_view PLAN_DATASET_ID = "vurn_qdx_p0_p1_fixture_native";
inline constexpr std::string_view SUPPORT_FAMILY_DELTA_SIMILAR = "delta_similar_chunks";
inline constexpr std::string_view SUPPORT_METHOD_DELTA = "DELTA_BASE_RESIDUAL";
inline constexpr std::string_view SUPPORT_METHOD_INDIVIDUAL = "individual_best";
inline constexpr std::string_view PRESSURE_CLUSTER_MEDOID = "cluster_medoid_base";
inline constexpr std::string_view PRESSURE_CLUSTER_MEMBER = "similarity_cluster_checkpoint";
inline constexpr std::string_view PRESSURE_FILE_INDIVIDUAL = "file_checkpoint_individual_best";

// The figures of one support row (Part of the support cut's arithmetic, all signed 64-bit).
struct SupportRowFigures {
    std::uint64_t support_id = 0;
    std::uint64_t medoid_chunk_id = 0;
    std::string content_family;
    std::string folder_layer;
    std::vector<std::uint64_t> member_chunk_ids;
    std::int64_t decode_complexity_cost = 0;
    std::int64_t estimated_gain = 0;
    std::int64_t metadata_cost = 0;
    std::int64_t pressure_score = 0;
    bool selected = false;
};

Json make_plan_file_row(const PlanFile& file);
Json make_plan_probe_row(const PlanChunk& chunk);
Json make_support_row(const SupportRowFigures& figures);
Json make_chunk_plan_row(std::uint64_t chunk_id, std::string_view method, std::uint64_t payload_stream_id,
                         std::uint64_t checkpoint_id, std::string_view pressure_source,
                         std::optional<std::uint64_t> support_id, std::optional<std::uint64_t> base_chunk_id);
Json make_canonical_archive(const std::string& compression_plan_hash);

// The compression plan hash, 64 lower-case hex. The hashed text is json_serialize of the object
// {checkpoints, chunk_plan (by numeric chunk id), chunks (by id), files, supports, variant},
// streamed into the digest rather than built as a second document.
std::string hash_checkpointed_plan(const std::vector<PlanFile>& files, const std::vector<PlanChunk>& chunks,
                                   const JsonArray& support_rows, const JsonArray& checkpoint_rows,
                                   const JsonArray& chunk_plan_rows);

bool chunk_rows_by_chunk_id_less(const Json& a, const Json& b);
void sort_chunk_rows_by_chunk_id(std::vector<Json>& rows);
void sort_plan_chunks_by_id(std::vector<PlanChunk>& chunks);
void swap_plan_chunks(PlanChunk& a, PlanChunk& b) noexcept;

}  // namespace vurn
