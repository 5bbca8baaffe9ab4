// The gate list of CI-full; the run itself is the CI command runner's.
#include "studies/ci_full.hpp"

#include <array>

#include "harness/ci_gates.hpp"
#include "studies/golden_regression.hpp"
#include "studies/p5_p6_stress.hpp"
#include "studies/p6d_p7a.hpp"
#include "studies/p7b_real.hpp"
#include "studies/p7b_small_files.hpp"
#include "studies/p7b_solid.hpp"

namespace vurn {

void run_ci_full(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& oracle_plan) {
    const std::array<CiGate, 6> gates = {{
        {GATE_GOLDEN_REGRESSION, [&] { run_golden_regression(input, output, oracle_plan); }},
        {GATE_P5_P6_STRESS, [&] { run_p5_p6_stress(output); }},
        {GATE_P6D_P7A, [&] { run_p6d_p7a(output); }},
        {GATE_P7B_SMALL_FILES, [&] { run_p7b_small_files(output); }},
        {GATE_P7B_REAL, [&] { run_p7b_real(output); }},
        {GATE_P7B_SOLID, [&] { run_p7b_solid(output); }},
    }};
    run_ci_command(CI_FULL_TEXTS, input, output, oracle_plan, gates);
}

}  // namespace vurn
