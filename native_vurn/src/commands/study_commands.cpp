// The study table: one row per study flag, in the order the requested studies run.
#include "commands/study_commands.hpp"

#include <array>

#include "commands/pending_commands.hpp"

namespace vurn {
namespace {

// clang-format off
constexpr std::array<StudyCommand, STUDY_COUNT> STUDY_TABLE = {{
        {"--run-native-phases", true, [](const StudyArguments& a) { pending::run_native_phases(a.input, a.output, a.oracle_plan); }},
        {"--phase2b-schedule-qa", true, [](const StudyArguments& a) { pending::run_phase2b_schedule_qa(a.input, a.output, a.oracle_plan); }},
        {"--phase2c-greedy", true, [](const StudyArguments& a) { pending::run_phase2c_greedy(a.input, a.output); }},
        {"--phase2d-parity", true, [](const StudyArguments& a) { pending::run_phase2d_parity(a.input, a.output, a.oracle_plan); }},
        {"--phase3a-avx2-probe", true, [](const StudyArguments& a) { pending::run_phase3a_avx2_probe(a.input, a.output); }},
        {"--phase3b-binary-manifest", true, [](const StudyArguments& a) { pending::run_phase3b_binary_manifest(a.input, a.output, a.oracle_plan); }},
        {"--run-p4-native-selector", true, [](const StudyArguments& a) { pending::run_p4_native_selector(a.input, a.output, a.oracle_plan); }},
        {"--run-golden-regression", true, [](const StudyArguments& a) { pending::run_golden_regression(a.input, a.output, a.oracle_plan); }},
        {"--run-p5-p6-stress", false, [](const StudyArguments& a) { pending::run_p5_p6_stress(a.output); }},
        {"--run-p6d-perf-clean", false, [](const StudyArguments& a) { pending::run_p6d_perf_clean(a.output); }},
        {"--run-p7a-baselines", false, [](const StudyArguments& a) { pending::run_p7a_baselines(a.output); }},
        {"--run-p6d-p7a", false, [](const StudyArguments& a) { pending::run_p6d_p7a(a.output); }},
        {"--run-p7b-small-files", false, [](const StudyArguments& a) { pending::run_p7b_small_files(a.output); }},
        {"--run-p7b-real", false, [](const StudyArguments& a) { pending::run_p7b_real(a.output); }},
        {"--run-p7b-solid", false, [](const StudyArguments& a) { pending::run_p7b_solid(a.output); }},
        {"--run-p8a-solid-backend", true, [](const StudyArguments& a) { pending::run_p8a_solid_backend(a.output, a.input, a.oracle_plan); }},
        {"--run-p9-auto-mixed", true, [](const StudyArguments& a) { pending::run_p9_auto_mixed(a.output, a.input, a.oracle_plan); }},
        {"--run-p9c-inspect-extract", true, [](const StudyArguments& a) { pending::run_p9c_inspect_extract(a.output, a.input, a.oracle_plan); }},
        {"--run-p10-hardening", true, [](const StudyArguments& a) { pending::run_p10_hardening(a.output, a.input, a.oracle_plan); }},
        {"--run-p11-perf", true, [](const StudyArguments& a) { pending::run_p11_perf(a.output, a.input, a.oracle_plan); }},
        {"--run-p12-decode-throughput", true, [](const StudyArguments& a) { pending::run_p12_decode_throughput(a.output, a.input, a.oracle_plan); }},
        {"--run-p13-product-polish", true, [](const StudyArguments& a) { pending::run_p13_product_polish(a.output, a.input, a.oracle_plan); }},
        {"--run-p14-release-candidate", true, [](const StudyArguments& a) { pending::run_p14_release_candidate(a.output, a.input, a.oracle_plan); }},
        {"--run-p14-release-package", false, [](const StudyArguments& a) { pending::run_p14_release_package(a.output); }},
        {"--run-p15a-size-attribution", false, [](const StudyArguments& a) { pending::run_p15a_size_attribution(a.output); }},
        {"--run-p15b-real-beta-smoke", false, [](const StudyArguments& a) { pending::run_p15b_real_beta_smoke(a.output); }},
        {"--run-p15r-refactor", false, [](const StudyArguments& a) { pending::run_p15r_refactor(a.output); }},
        {"--run-p16a-metadata-compaction", false, [](const StudyArguments& a) { pending::run_p16a_metadata_compaction(a.output); }},
        {"--run-p16b-payload-partition", false, [](const StudyArguments& a) { pending::run_p16b_payload_partition(a.output); }},
        {"--run-p16r2-refactor", false, [](const StudyArguments& a) { pending::run_p16r2_refactor(a.output); }},
        {"--run-p17a-metadata-writer", false, [](const StudyArguments& a) { pending::run_p17a_metadata_writer(a.output); }},
        {"--run-p17b-solid-ordering-diagnostics", false, [](const StudyArguments& a) { pending::run_p17b_solid_ordering_diagnostics(a.output); }},
        {"--run-p17c-beta-experimental", false, [](const StudyArguments& a) { pending::run_p17c_beta_experimental(a.output); }},
        {"--run-p17r-path-safety-refactor", false, [](const StudyArguments& a) { pending::run_p17r_path_safety_refactor(a.output); }},
        {"--run-p18r-container-refactor", false, [](const StudyArguments& a) { pending::run_p18r_container_refactor(a.output); }},
        {"--run-p19r-index-inspect-refactor", false, [](const StudyArguments& a) { pending::run_p19r_index_inspect_refactor(a.output); }},
        {"--run-p20a-deep-metadata-attribution", false, [](const StudyArguments& a) { pending::run_p20a_deep_metadata_attribution(a.output); }},
        {"--run-p20b-metadata-layout-simulator", false, [](const StudyArguments& a) { pending::run_p20b_metadata_layout_simulator(a.output); }},
        {"--run-p20c-physical-writer-candidate", false, [](const StudyArguments& a) { pending::run_p20c_physical_writer_candidate(a.output); }},
        {"--run-p20d-experimental-beta", false, [](const StudyArguments& a) { pending::run_p20d_experimental_beta(a.output); }},
        {"--run-p20r-refactor", false, [](const StudyArguments& a) { pending::run_p20r_refactor(a.output); pending::write_post_p20_next_steps(a.output); }},
        {"--run-p22-payload-preconditioners", false, [](const StudyArguments& a) { pending::run_p22_payload_preconditioners(a.output); }},
        {"--run-ci-fast", true, [](const StudyArguments& a) { pending::run_ci_fast(a.input, a.output, a.oracle_plan); }},
        {"--run-ci-full", true, [](const StudyArguments& a) { pending::run_ci_full(a.input, a.output, a.oracle_plan); }},
}};
// clang-format on

}  // namespace

std::span<const StudyCommand> study_commands() { return STUDY_TABLE; }

std::size_t study_index(std::string_view flag) {
    for (std::size_t i = 0; i < STUDY_TABLE.size(); ++i)
        if (STUDY_TABLE[i].flag == flag) return i;
    return STUDY_COUNT;
}

}  // namespace vurn
