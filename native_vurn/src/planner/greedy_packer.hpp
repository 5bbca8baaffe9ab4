// The greedy event-local packer ("greedy_event_local"), the second variant of --pack: one pass in
// the visit order of a named schedule, 4096-byte chunks, each stored as a delta against the most
// similar of the 64 chunks visited just before it, or alone (raw deflate or stored). Its plan hash
// covers the schedule, so the same folder under two schedules gives two plan hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "format/container.hpp"
#include "vurn/manifest.hpp"

namespace vurn {

inline constexpr std::uint64_t GREEDY_CHUNK_SIZE = 4096;
inline constexpr std::size_t GREEDY_LOOKBACK = 64;
inline constexpr double GREEDY_DELTA_SIMILARITY_MIN = 0.74;
// A deflated chunk is kept only when it saves more than this many bytes.
inline constexpr std::uint64_t GREEDY_DEFLATE_MARGIN = 8;
// The base id the plan hash writes for a stream without a delta base.
inline constexpr std::uint64_t GREEDY_NO_BASE_ID = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::string_view GREEDY_VERIFY_FOLDER_PREFIX = "greedy_verify_";  // + order key
inline constexpr std::string_view GREEDY_SUPPORT_FAMILY = "greedy_event_local_delta";
inline constexpr std::string_view GREEDY_CONTENT_FAMILY = "greedy_visit_order";
inline constexpr std::string_view GREEDY_FOLDER_LAYER = "visit_order";
inline constexpr std::string_view MSG_GREEDY_SELF_DECODE_FAILED = "greedy self-decode verification failed";

// The same fields in the same order as CheckpointedPackResult, so callers treat the two alike.
struct GreedyPackResult {
    std::filesystem::path archive_path;  // as given
    std::string decoded_sha256;          // dataset digest of the packed folder
    std::string semantic_plan_hash;      // greedy plan hash (depends on the schedule)
    std::string container_bytes_hash;    // SHA-256 of the archive file as written
    std::uint64_t payload_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t total_archive_bytes = 0;  // the archive file's size on disk
    std::uint64_t support_count = 0;        // delta chunks
    std::uint64_t checkpoint_count = 0;     // files, empty ones included
};

// Walks the folder in the order of the schedule's order key and packs it. With restore_verify the
// archive is read back and restored with writing into a folder of the run's own beside it, which
// takes the name "greedy_verify_" + order key once it passed (in place of an earlier copy). The
// archive is written through a temporary file (or into the file the destination holds, which
// the caller puts in place); nothing is printed.
GreedyPackResult pack_greedy_event_local(const std::filesystem::path& dataset_dir, const ArchiveDestination& archive,
                                         std::string_view order_key, bool restore_verify);

// The most similar chunk among the GREEDY_LOOKBACK chunks before chunks[position] (the earliest
// wins a tie; a similarity of 0 never makes a candidate). Chunk ids equal positions.
struct GreedyBaseChoice {
    bool found = false;
    std::uint64_t chunk_id = 0;
    double similarity = 0;
};
GreedyBaseChoice find_greedy_delta_base(std::span<const GreedyChunk> chunks, std::size_t position);

// SHA-256 hex over the variant name (VARIANT_GREEDY) and LF, the order key, then per record
// "<chunk id>:<method>:<base id or 2^64-1>:<decoded sha256>\n".
std::string greedy_plan_hash(std::string_view order_key, std::span<const PayloadStreamRecord> records);

}  // namespace vurn
