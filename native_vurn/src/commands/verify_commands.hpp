// The verify commands: prove that an archive on disk restores to exactly the dataset it was
// packed from, with a writing restore into a scratch folder beside it or without writing at all,
// plus the no-write building blocks that --pack-folder and the studies reuse.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "format/container.hpp"
#include "format/timing.hpp"

namespace vurn {

inline constexpr std::string_view VERIFY_EXTRACT_PREFIX = "verify_extract_";
inline constexpr std::string_view VERIFY_NO_WRITE_PREFIX = "verify_no_write_";
inline constexpr std::string_view VERIFY_NO_WRITE_VIRTUAL = "verify_no_write_virtual";
inline constexpr std::size_t VERIFY_SCRATCH_HASH_CHARS = 12;

// <archive's folder>/<prefix><first 12 hex of the SHA-256 of the archive path's generic text>;
// in the current folder when the path has no folder part. Two spellings of one archive path
// name two folders. The writing restore works in a folder of its own run beside it, this name
// followed by "_" and 16 fresh hex digits (PrivateFolder).
std::filesystem::path verify_scratch_folder(const std::filesystem::path& archive_path, std::string_view prefix);

// Restores with writes into a scratch folder of this run's own (removing those that killed checks
// of the same archive path left), removes it again, and prints verify_ok, decoded_sha256 and
// compression_plan_hash.
void run_verify_full(const std::filesystem::path& archive_path);

// Restores without writing and prints verify_ok, verify_mode, decoded_sha256,
// compression_plan_hash and total_verify_full_ms.
void run_verify_no_write(const std::filesystem::path& archive_path);

// The no-write restore of an archive already read; target only anchors the path checks and is
// never created. Returns the decoded dataset digest.
std::string verify_decoded_no_write(const LoadedArchive& archive, const std::filesystem::path& target,
                                    DecodeTiming* timing = nullptr);

// Reads and verifies without writing, timed as a whole; returns the elapsed milliseconds and
// sets the timing's total_verify_full_ms to them.
double time_verify_no_write_virtual(const std::filesystem::path& archive_path, std::string* decoded_sha256 = nullptr,
                                    DecodeTiming* timing = nullptr);

}  // namespace vurn
