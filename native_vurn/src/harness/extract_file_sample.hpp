// The sample single-file extraction check: a handful of representative files (the first file of
// each family, at most six) restored one at a time through the single-file restore, written flat
// into a folder the caller names and read back against their recorded digests.
#pragma once

#include <cstdint>
#include <filesystem>

#include "format/container.hpp"

namespace vurn {

inline constexpr std::uint64_t EXTRACT_SAMPLE_LIMIT = 6;

// True when every sample read back from disk has the digest its entry records. elapsed, when
// given, receives the summed restore-and-write time of all samples, also when the result is false.
// Once one sample differs the rest are still restored, written and timed, but not read back.
// Restore errors (digest mismatch, unsafe path, slice outside the payload) are raised unchanged;
// the folder is created only when the first sample is written.
bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed = nullptr);

}  // namespace vurn
