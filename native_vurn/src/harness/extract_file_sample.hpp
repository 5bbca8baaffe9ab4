// The sample single-file extraction check: a handful of files, one per family, restored on their
// own through the same single-file restore as --extract-file, written flat into a folder and read
// back, proving that an archive can hand out single files.
#pragma once

#include <cstdint>
#include <filesystem>

#include "format/container.hpp"

namespace vurn {

// How many families the check samples.
inline constexpr std::uint64_t EXTRACT_FILE_SAMPLE_FAMILIES = 6;

// Restores the first file of each of the first six families (manifest order) alone, puts each at
// <folder>/<sanitised canonical path> and reads it back: true when every file read back carries
// the digest its entry records. Once one differs, later samples are still restored and written
// but no longer read back. The summed restore-and-write time goes to elapsed_ms when given, also
// when the answer is false. Errors of the restore, the write or the read are raised as they come.
bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_ms = nullptr);

}  // namespace vurn
