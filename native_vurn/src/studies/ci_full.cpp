// The gate list of CI-full; the run itself is the CI command runner's.
#include "studies/ci_full.hpp"

#include <array>

#include "harness/ci_gates.hpp"
#include "studies/study_table.hpp"

namespace vurn {

void run_ci_full(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& oracle_plan) {
    // Each gate starts as its own command does, through the study table.
    const StudyArguments arguments{input, output, oracle_plan};
    const auto gate = [&](std::string_view flag) { return [&arguments, flag] { run_listed_study(flag, arguments); }; };
    const std::array<CiGate, 6> gates = {{
        {GATE_GOLDEN_REGRESSION, gate("--run-golden-regression")},
        {GATE_P5_P6_STRESS, gate("--run-p5-p6-stress")},
        {GATE_P6D_P7A, gate("--run-p6d-p7a")},
        {GATE_P7B_SMALL_FILES, gate("--run-p7b-small-files")},
        {GATE_P7B_REAL, gate("--run-p7b-real")},
        {GATE_P7B_SOLID, gate("--run-p7b-solid")},
    }};
    run_ci_command(CI_FULL_TEXTS, input, output, oracle_plan, gates);
}

}  // namespace vurn
