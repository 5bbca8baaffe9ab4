// Whole report texts of the studies (summaries, plans): written to a new file beside the path and
// renamed over it, so a reader never sees half a summary and a failed write leaves no file behind
// under either name. Whatever was at the path, a link included, is replaced, never written through.
#pragma once

#include <filesystem>
#include <string_view>

#include "format/bytes.hpp"

namespace vurn {

// Fails with "cannot write file: " + path; the parent folder must exist.
void write_report_text(const std::filesystem::path& path, std::string_view text);
// The same for bytes (a file restored from an archive, a damaged copy of one).
void write_report_bytes(const std::filesystem::path& path, ByteView bytes);

}  // namespace vurn
