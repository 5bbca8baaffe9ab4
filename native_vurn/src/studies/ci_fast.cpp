// The gate list of CI-fast; the run itself is the CI command runner's.
#include "studies/ci_fast.hpp"

#include <array>

#include "harness/ci_gates.hpp"
#include "studies/study_table.hpp"

namespace vurn {

void run_ci_fast(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& oracle_plan) {
    const std::array<CiGate, 2> gates = {{
        {GATE_SELF_TEST, [] { run_self_test(); }},
        {GATE_GOLDEN_REGRESSION, [&] { run_listed_study("--run-golden-regression", {input, output, oracle_plan}); }},
    }};
    run_ci_command(CI_FAST_TEXTS, input, output, oracle_plan, gates);
}

}  // namespace vurn
