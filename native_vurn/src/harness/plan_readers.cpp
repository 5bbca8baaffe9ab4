// Plan document readers of the study matrices.
#include "harness/plan_readers.hpp"

namespace vurn {

std::uint64_t count_probe_summary_entries(const Json& plan) {
    return json_as_array(json_at(plan, "probe_summary")).size();
}

std::uint64_t count_file_table_entries(const Json& plan) {
    return json_as_array(json_at(plan, "file_table")).size();
}

std::uint64_t json_get_input_bytes(const Json& plan) { return json_as_u64(json_at(plan, "input_bytes")); }

}  // namespace vurn
