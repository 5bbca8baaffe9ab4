// Whole report texts of the studies (summaries, plans): written to a new file beside the path and
// renamed over it, so a reader never sees half a summary and a failed write leaves no file behind
// under either name. Whatever was at the path, a link included, is replaced, never written through.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.hpp"

namespace vurn {

// Fails with "cannot write file: " + path; the parent folder must exist.
void write_report_text(const std::filesystem::path& path, std::string_view text);
// The same for bytes (a file restored from an archive, a damaged copy of one).
void write_report_bytes(const std::filesystem::path& path, ByteView bytes);

// The file list of a summary's "Raw outputs:" section: one line "- `<path>`" per file, in the
// order given, each path in generic form.
std::string raw_outputs_lines(std::initializer_list<std::filesystem::path> files);

// A study's closing report on standard output: the ok line, then "<key>=<path>" per file, each
// path in generic form.
using ReportedFile = std::pair<std::string_view, std::filesystem::path>;
void print_study_report(std::string_view ok_line, std::initializer_list<ReportedFile> files);

}  // namespace vurn
