// What the refactor gates share: where the release candidate leaves its golden archives, the
// re-check a gate runs on an archive (read and validate it, restore every file in memory, take
// single files out of it through the sample extraction check), and the end of a gate's run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "format/container.hpp"
#include "harness/golden_archives.hpp"

namespace vurn {


// <output>/p14_golden_archives/<name>.
std::filesystem::path golden_archive_path(const std::filesystem::path& output, std::string_view name);

// The safe verify of an archive already read from archive_path: every file restored in memory
// with every check, nothing written. True when the restored dataset digest equals the header's;
// every failure of the restore is raised.
bool restores_to_header_digest(const LoadedArchive& archive, const std::filesystem::path& archive_path);

// The re-check of one archive: false when nothing is at archive_path; otherwise read and validate
// it, verify it safely, and when that restores the header's digest, the sample extraction check
// into sample_folder decides. Every read, restore and sample failure is raised.
bool recheck_archive(const std::filesystem::path& archive_path, const std::filesystem::path& sample_folder);

// The summary of a gate with one matrix: heading, status line, sentence and the matrix's path.
std::string gate_summary_text(std::string_view heading, bool passed, std::string_view sentence,
                              const std::filesystem::path& matrix);

// Writes the summary, then fails with the failure message when the gate did not pass, else prints
// the ok line, "matrix=" and "summary=" with their paths.
void finish_gate(const std::filesystem::path& summary, std::string_view summary_text, bool passed,
                 std::string_view failure_message, std::string_view ok_line, const std::filesystem::path& matrix);

}  // namespace vurn
