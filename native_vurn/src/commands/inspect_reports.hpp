// The list, inspect and families reports: read-only views of one archive for --list, --inspect and
// --inspect --families. Each validates the whole container before its first line, then prints as it
// reads the manifest document, so a malformed entry ends the report after the lines already printed.
#pragma once

#include <filesystem>
#include <ostream>

namespace vurn {

// One CSV row per file in manifest order: path,size,sha256,family,method.
void run_list(const std::filesystem::path& archive, std::ostream& out);

// Header digests, manifest encoding and table counts as key=value lines.
void run_inspect(const std::filesystem::path& archive, std::ostream& out);

// Per-family totals: key=value lines, then a CSV table family,method,file_count,input_bytes,payload_bytes.
void run_inspect_families(const std::filesystem::path& archive, std::ostream& out);

}  // namespace vurn
