// The single-file restore check the release studies run on an archive they report: the first
// file of each of up to six families restored alone, as --extract-file restores one, written
// flat into a folder, read back and compared with its recorded digest.
#pragma once

#include <cstddef>
#include <filesystem>

#include "format/container.hpp"

namespace vurn {

// Families sampled per archive.
inline constexpr std::size_t EXTRACT_FILE_SAMPLE_LIMIT = 6;

// Restores each sample entry of the read archive into memory (archive-path rules, slice or
// chunks, size cut, digest check), writes it to <folder>/<sanitize_file_name(path)> (the folder
// is created on the first write), and compares the written file's digest with the entry's
// "file_sha256" until the first mismatch. True when every compared digest matched; an empty
// file table gives true and writes nothing. `elapsed_total_ms` receives the summed restore-and-write
// time of all samples, also when the result is false. Every failure is left to the caller.
bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_total_ms = nullptr);

}  // namespace vurn
