// The study table. Adding a study: its runner in a unit of its own under studies/, then its row
// here gains a call of that runner in place of nullptr (and its header an include), for example
//     {"--run-p5-p6-stress", OUTPUT_ONLY, [](const StudyArguments& a) { run_p5_p6_stress(a.output); }},
// A row whose runner is nullptr fails with "study not built yet: <flag>".
#include "studies/study_table.hpp"

#include <array>

#include "studies/ci_fast.hpp"
#include "studies/golden_regression.hpp"
#include "studies/native_phases.hpp"
#include "studies/p4_native_selector.hpp"
#include "studies/p5_p6_stress.hpp"
#include "studies/p6d_p7a.hpp"
#include "studies/p6d_perf_clean.hpp"
#include "studies/p7a_baselines.hpp"
#include "studies/phase2b_schedule_qa.hpp"
#include "studies/phase2c_greedy.hpp"
#include "studies/phase2d_parity.hpp"
#include "studies/phase3a_avx2_probe.hpp"
#include "studies/phase3b_binary_manifest.hpp"
#include "studies/p7b_real.hpp"
#include "studies/p8a_solid_backend.hpp"
#include "studies/p7b_small_files.hpp"
#include "studies/p7b_solid.hpp"
#include "studies/ci_full.hpp"
#include "studies/p9_auto_mixed.hpp"
#include "studies/p9c_inspect_extract.hpp"

namespace vurn {
namespace {

constexpr bool INPUT = true;         // works on the --input dataset
constexpr bool OUTPUT_ONLY = false;  // works on the output folder alone

// clang-format off
constexpr std::array<StudyCommand, STUDY_COUNT> STUDY_TABLE = {{
    {"--run-native-phases", INPUT, [](const StudyArguments& a) { run_native_phases(a.input, a.output, a.oracle_plan); }},
    {"--phase2b-schedule-qa", INPUT, [](const StudyArguments& a) { run_phase2b_schedule_qa(a.input, a.output, a.oracle_plan); }},
    {"--phase2c-greedy", INPUT, [](const StudyArguments& a) { run_phase2c_greedy(a.input, a.output); }},
    {"--phase2d-parity", INPUT, [](const StudyArguments& a) { run_phase2d_parity(a.input, a.output, a.oracle_plan); }},
    {"--phase3a-avx2-probe", INPUT, [](const StudyArguments& a) { run_phase3a_avx2_probe(a.input, a.output); }},
    {"--phase3b-binary-manifest", INPUT, [](const StudyArguments& a) { run_phase3b_binary_manifest(a.input, a.output, a.oracle_plan); }},
    {"--run-p4-native-selector", INPUT, [](const StudyArguments& a) { run_p4_native_selector(a.input, a.output, a.oracle_plan); }},
    {"--run-golden-regression", INPUT, [](const StudyArguments& a) { run_golden_regression(a.input, a.output, a.oracle_plan); }},
    {"--run-p5-p6-stress", OUTPUT_ONLY, [](const StudyArguments& a) { run_p5_p6_stress(a.output); }},
    {"--run-p6d-perf-clean", OUTPUT_ONLY, [](const StudyArguments& a) { run_p6d_perf_clean(a.output); }},
    {"--run-p7a-baselines", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7a_baselines(a.output); }},
    {"--run-p6d-p7a", OUTPUT_ONLY, [](const StudyArguments& a) { run_p6d_p7a(a.output); }},
    {"--run-p7b-small-files", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_small_files(a.output); }},
    {"--run-p7b-real", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_real(a.output); }},
    {"--run-p7b-solid", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_solid(a.output); }},
    {"--run-p8a-solid-backend", INPUT,
     [](const StudyArguments& a) { run_p8a_solid_backend(a.output, a.input, a.oracle_plan); }},
    {"--run-p9-auto-mixed", INPUT, [](const StudyArguments& a) { run_p9_auto_mixed(a.output, a.input, a.oracle_plan); }},
    {"--run-p9c-inspect-extract", INPUT,
     [](const StudyArguments& a) { run_p9c_inspect_extract(a.output, a.input, a.oracle_plan); }},
    {"--run-p10-hardening", INPUT, nullptr},
    {"--run-p11-perf", INPUT, nullptr},
    {"--run-p12-decode-throughput", INPUT, nullptr},
    {"--run-p13-product-polish", INPUT, nullptr},
    {"--run-p14-release-candidate", INPUT, nullptr},
    {"--run-p14-release-package", OUTPUT_ONLY, nullptr},
    {"--run-p15a-size-attribution", OUTPUT_ONLY, nullptr},
    {"--run-p15b-real-beta-smoke", OUTPUT_ONLY, nullptr},
    {"--run-p15r-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p16a-metadata-compaction", OUTPUT_ONLY, nullptr},
    {"--run-p16b-payload-partition", OUTPUT_ONLY, nullptr},
    {"--run-p16r2-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p17a-metadata-writer", OUTPUT_ONLY, nullptr},
    {"--run-p17b-solid-ordering-diagnostics", OUTPUT_ONLY, nullptr},
    {"--run-p17c-beta-experimental", OUTPUT_ONLY, nullptr},
    {"--run-p17r-path-safety-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p18r-container-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p19r-index-inspect-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p20a-deep-metadata-attribution", OUTPUT_ONLY, nullptr},
    {"--run-p20b-metadata-layout-simulator", OUTPUT_ONLY, nullptr},
    {"--run-p20c-physical-writer-candidate", OUTPUT_ONLY, nullptr},
    {"--run-p20d-experimental-beta", OUTPUT_ONLY, nullptr},
    // Built, this row runs run_p20r_refactor and then write_post_p20_next_steps, both on the output.
    {"--run-p20r-refactor", OUTPUT_ONLY, nullptr},
    {"--run-p22-payload-preconditioners", OUTPUT_ONLY, nullptr},
    {"--run-ci-fast", INPUT, [](const StudyArguments& a) { run_ci_fast(a.input, a.output, a.oracle_plan); }},
    {"--run-ci-full", INPUT, [](const StudyArguments& a) { run_ci_full(a.input, a.output, a.oracle_plan); }},
}};
// clang-format on

}  // namespace

StudyTable study_commands() { return STUDY_TABLE; }

std::size_t study_index(std::string_view flag) { return study_index(STUDY_TABLE, flag); }

}  // namespace vurn
