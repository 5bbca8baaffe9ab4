// The plan-hash lookup of the pack studies.
#include "harness/study_packs.hpp"

namespace vurn {

const std::string& plan_compression_hash(const Json& plan) {
    return json_as_string_ref(json_at(json_at(plan, "canonical_archive"), "compression_plan_hash"));
}

}  // namespace vurn
