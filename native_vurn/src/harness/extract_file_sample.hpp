// The single-file restore check of the studies: a few representative files of an archive (the
// first of each family) restored one at a time through the same road as --extract-file, written
// flat into a folder the caller names, read back and compared with their recorded digests.
#pragma once

#include <cstdint>
#include <filesystem>

#include "format/container.hpp"

namespace vurn {

// At most this many samples, one per family, in manifest order.
inline constexpr std::uint64_t EXTRACT_FILE_SAMPLE_LIMIT = 6;

// True when every sample read back from disk has the digest its entry records. The folder is
// created on the first write. elapsed_ms, when given, receives the summed restore-and-write time
// of all samples, also when the result is false. Restore failures (path rules, digests, slices)
// and write failures are raised as they are.
bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_ms = nullptr);

}  // namespace vurn
