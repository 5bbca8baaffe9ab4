// The single-file restore proof that the release and later studies share: one representative
// file per content family restored on its own, written flat into a folder the caller names, read
// back and compared with the digest its manifest entry records.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "format/container.hpp"

namespace vurn {

// At most this many families are sampled.
inline constexpr std::size_t EXTRACT_FILE_SAMPLE_LIMIT = 6;

// The file name a sample is written under: the archive path with "/" and the other characters a
// file name cannot hold replaced by "_" ("docs/guide/a.md" -> "docs_guide_a.md").
std::string flat_sample_name(std::string_view canonical_path);

// Puts the bytes at folder/name as one new file renamed into place: the folder (made with its
// parents when missing) is opened once and the file created inside it, so a link at the name is
// replaced, never written through, and a failed write leaves no file behind. The name holds no
// "/". Fails with "cannot write file: " + path.
void write_file_in_folder(const std::filesystem::path& folder, const std::string& name, ByteView bytes);

// Restores the first entry of each of the first six families of the archive's file table (the
// first entry alone when none has a family) with the single-file restore, writes each to
// folder/flat_sample_name(path) and reads it back. True when every sample read back has its
// recorded digest; once one differs, the rest are still restored, written and timed but not read
// back. `elapsed_ms`, when given, receives the summed restore and write time, also on false; each
// restore and write is then a timed span (harness/timing_gate.hpp), and none is when not given. An
// empty file table gives true and writes nothing. Every error of the restore or the write is
// passed on as raised.
bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_ms = nullptr);

}  // namespace vurn
