// Counts and sizes the study matrices read from a support-cut plan document. Each looks its key
// up with json_at ("missing JSON key: " + key) and fails with "bad variant access" when the value
// is of the wrong kind.
#pragma once

#include <cstdint>

#include "format/json.hpp"

namespace vurn {

// Elements of the plan's "probe_summary" array: the chunk count.
std::uint64_t count_probe_summary_entries(const Json& plan);
// Elements of the plan's "file_table" array: the file count.
std::uint64_t count_file_table_entries(const Json& plan);
// The plan's "input_bytes" number as an unsigned 64-bit integer.
std::uint64_t json_get_input_bytes(const Json& plan);

}  // namespace vurn
