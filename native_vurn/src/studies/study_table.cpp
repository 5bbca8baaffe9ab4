// The study table. Adding a study: its runner in a unit of its own under studies/, then its row
// here gains a call of that runner in place of nullptr (and its header an include), and the
// summaries that carry its status, for example
//     {"--run-p20a-deep-metadata-attribution", OUTPUT_ONLY,
//      [](const StudyArguments& a) { run_p20a_deep_metadata_attribution(a.output); }, {P20A_SUMMARY_NAME}},
// A study that answers from a cached pass also says so (CHECKED_BY_STUDY). A row whose runner is
// nullptr fails with "study not built yet: <flag>".
#include "studies/study_table.hpp"

#include <array>
#include <string>

#include "platform/error.hpp"
#include "harness/ci_gates.hpp"
#include "harness/release_evidence.hpp"
#include "studies/ci_fast.hpp"
#include "studies/golden_regression.hpp"
#include "studies/native_phases.hpp"
#include "studies/p4_native_selector.hpp"
#include "studies/p5_p6_stress.hpp"
#include "studies/p10_hardening.hpp"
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
#include "studies/p14_release_candidate.hpp"
#include "studies/p14_release_package.hpp"
#include "studies/p11_perf.hpp"
#include "studies/p12_decode_throughput.hpp"
#include "studies/p13_product_polish.hpp"
#include "studies/p17b_solid_ordering.hpp"
#include "studies/p17c_beta_experimental.hpp"
#include "studies/p20a_deep_metadata.hpp"
#include "studies/p20b_layout_simulator.hpp"
#include "studies/p20c_physical_writer.hpp"
#include "studies/p20d_experimental_beta.hpp"
#include "studies/p16b_payload_partition.hpp"
#include "studies/p17a_metadata_writer.hpp"
#include "studies/p22_payload_preconditioners.hpp"
#include "studies/p15a_size_attribution.hpp"
#include "studies/p15b_real_beta_smoke.hpp"
#include "studies/p16a_metadata_compaction.hpp"
#include "studies/p17r_path_safety.hpp"
#include "studies/p18r_container.hpp"
#include "studies/p19r_index_inspect.hpp"
#include "studies/post_p20_note.hpp"
#include "studies/refactor_gates.hpp"
#include "studies/ci_full.hpp"
#include "studies/p9_auto_mixed.hpp"
#include "studies/p9c_inspect_extract.hpp"

namespace vurn {
namespace {

// The flag in a row must agree with what its runner reads. Rows marked INPUT hand a.input to the
// runner, and asking for one without --input ends as a user error before the study starts.
// Parameter order differs between runners: the phase, p4, golden and ci runners take input before
// output, while those from p8a to the p14 release candidate take output first. Check the runner's
// header when adding or editing a row, since two swapped paths may still compile.
constexpr bool INPUT = true;         // works on the --input dataset
// Runners in these rows get a.output and nothing else, so a dataset or oracle plan given on the
// command line has no effect on them. If such a runner starts to read the dataset, its row has to
// change to INPUT as well, or it could be started with no input folder. The choice is independent
// of the cached-pass setting: --run-p8a-solid-backend is INPUT and checks its own cache, while
// --run-p5-p6-stress is OUTPUT_ONLY and does so too.
constexpr bool OUTPUT_ONLY = false;  // works on the output folder alone
// Looks for its own cached pass, so its summary must outlive the start of the run.
constexpr CachedPass CHECKED_BY_STUDY = CachedPass::checked_by_study;

// clang-format off
constexpr std::array<StudyCommand, STUDY_COUNT> STUDY_TABLE = {{
    {"--run-native-phases", INPUT, [](const StudyArguments& a) { run_native_phases(a.input, a.output, a.oracle_plan); }, {NATIVE_PHASES_SUMMARY_FILE}},
    {"--phase2b-schedule-qa", INPUT, [](const StudyArguments& a) { run_phase2b_schedule_qa(a.input, a.output, a.oracle_plan); }, {PHASE2B_SUMMARY_FILE}},
    {"--phase2c-greedy", INPUT, [](const StudyArguments& a) { run_phase2c_greedy(a.input, a.output); }, {PHASE2C_SUMMARY_FILE}},
    {"--phase2d-parity", INPUT, [](const StudyArguments& a) { run_phase2d_parity(a.input, a.output, a.oracle_plan); }, {PHASE2D_SUMMARY_FILE}},
    {"--phase3a-avx2-probe", INPUT, [](const StudyArguments& a) { run_phase3a_avx2_probe(a.input, a.output); }, {PHASE3A_SUMMARY_FILE}},
    {"--phase3b-binary-manifest", INPUT, [](const StudyArguments& a) { run_phase3b_binary_manifest(a.input, a.output, a.oracle_plan); }, {PHASE3B_SUMMARY_FILE}},
    {"--run-p4-native-selector", INPUT, [](const StudyArguments& a) { run_p4_native_selector(a.input, a.output, a.oracle_plan); }, {P4_SUMMARY_FILE}},
    {"--run-golden-regression", INPUT, [](const StudyArguments& a) { run_golden_regression(a.input, a.output, a.oracle_plan); }, {GOLDEN_SUMMARY_FILE}},
    {"--run-p5-p6-stress", OUTPUT_ONLY, [](const StudyArguments& a) { run_p5_p6_stress(a.output); }, {P5_P6_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p6d-perf-clean", OUTPUT_ONLY, [](const StudyArguments& a) { run_p6d_perf_clean(a.output); }, {P6D_SUMMARY_NAME}},
    {"--run-p7a-baselines", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7a_baselines(a.output); }, {P7A_SUMMARY_NAME}},
    {"--run-p6d-p7a", OUTPUT_ONLY, [](const StudyArguments& a) { run_p6d_p7a(a.output); }, {P6D_P7A_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p7b-small-files", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_small_files(a.output); }, {P7B_SMALL_FILES_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p7b-real", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_real(a.output); }, {P7B_REAL_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p7b-solid", OUTPUT_ONLY, [](const StudyArguments& a) { run_p7b_solid(a.output); }, {P7B_SOLID_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p8a-solid-backend", INPUT,
     [](const StudyArguments& a) { run_p8a_solid_backend(a.output, a.input, a.oracle_plan); }, {P8A_SUMMARY_NAME}, CHECKED_BY_STUDY},
    {"--run-p9-auto-mixed", INPUT, [](const StudyArguments& a) { run_p9_auto_mixed(a.output, a.input, a.oracle_plan); }, {P9_SUMMARY_NAME}},
    {"--run-p9c-inspect-extract", INPUT,
     [](const StudyArguments& a) { run_p9c_inspect_extract(a.output, a.input, a.oracle_plan); }, {P9C_SUMMARY_NAME}},
    {"--run-p10-hardening", INPUT,
     [](const StudyArguments& a) { run_p10_hardening(a.output, a.input, a.oracle_plan); }, {P10_SUMMARY_NAME}},
    {"--run-p11-perf", INPUT, [](const StudyArguments& a) { run_p11_perf(a.output, a.input, a.oracle_plan); }, {P11_SUMMARY_NAME}},
    {"--run-p12-decode-throughput", INPUT,
     [](const StudyArguments& a) { run_p12_decode_throughput(a.output, a.input, a.oracle_plan); }, {P12_SUMMARY_NAME, P12_BREAKDOWN_SUMMARY_NAME}},
    {"--run-p13-product-polish", INPUT,
     [](const StudyArguments& a) { run_p13_product_polish(a.output, a.input, a.oracle_plan); }, {P13_SUMMARY_NAME}},
    {"--run-p14-release-candidate", INPUT,
     [](const StudyArguments& a) { run_p14_release_candidate(a.output, a.input, a.oracle_plan); }, {P14_SUMMARY_NAME}},
    {"--run-p14-release-package", OUTPUT_ONLY, [](const StudyArguments& a) { run_p14_release_package(a.output); }, {P145_SUMMARY_NAME}},
    {"--run-p15a-size-attribution", OUTPUT_ONLY, [](const StudyArguments& a) { run_p15a_size_attribution(a.output); }, {P15A_SUMMARY_NAME}},
    {"--run-p15b-real-beta-smoke", OUTPUT_ONLY, [](const StudyArguments& a) { run_p15b_real_beta_smoke(a.output); }, {P15B_SUMMARY_NAME}},
    {"--run-p15r-refactor", OUTPUT_ONLY, [](const StudyArguments& a) { run_p15r_refactor(a.output); }, {P15R_SUMMARY_NAME}},
    {"--run-p16a-metadata-compaction", OUTPUT_ONLY, [](const StudyArguments& a) { run_p16a_metadata_compaction(a.output); }, {P16A_SUMMARY_NAME}},
    {"--run-p16b-payload-partition", OUTPUT_ONLY, [](const StudyArguments& a) { run_p16b_payload_partition(a.output); }, {P16B_SUMMARY_NAME}},
    {"--run-p16r2-refactor", OUTPUT_ONLY, [](const StudyArguments& a) { run_p16r2_refactor(a.output); }, {P16R2_SUMMARY_NAME}},
    {"--run-p17a-metadata-writer", OUTPUT_ONLY, [](const StudyArguments& a) { run_p17a_metadata_writer(a.output); }, {P17A_SUMMARY_NAME}},
    {"--run-p17b-solid-ordering-diagnostics", OUTPUT_ONLY, [](const StudyArguments& a) { run_p17b_solid_ordering_diagnostics(a.output); }, {P17B_SUMMARY_NAME}},
    {"--run-p17c-beta-experimental", OUTPUT_ONLY, [](const StudyArguments& a) { run_p17c_beta_experimental(a.output); }, {P17C_SUMMARY_NAME}},
    {"--run-p17r-path-safety-refactor", OUTPUT_ONLY,
     [](const StudyArguments& a) { run_p17r_path_safety_refactor(a.output); }, {P17R_SUMMARY_NAME}},
    {"--run-p18r-container-refactor", OUTPUT_ONLY,
     [](const StudyArguments& a) { run_p18r_container_refactor(a.output); }, {P18R_SUMMARY_NAME}},
    {"--run-p19r-index-inspect-refactor", OUTPUT_ONLY,
     [](const StudyArguments& a) { run_p19r_index_inspect_refactor(a.output); }, {P19R_SUMMARY_NAME}},
    {"--run-p20a-deep-metadata-attribution", OUTPUT_ONLY, [](const StudyArguments& a) { run_p20a_deep_metadata_attribution(a.output); }, {P20A_SUMMARY_NAME}},
    {"--run-p20b-metadata-layout-simulator", OUTPUT_ONLY, [](const StudyArguments& a) { run_p20b_metadata_layout_simulator(a.output); }, {P20B_SUMMARY_NAME}},
    {"--run-p20c-physical-writer-candidate", OUTPUT_ONLY, [](const StudyArguments& a) { run_p20c_physical_writer_candidate(a.output); }, {P20C_SUMMARY_NAME}},
    {"--run-p20d-experimental-beta", OUTPUT_ONLY, [](const StudyArguments& a) { run_p20d_experimental_beta(a.output); }, {P20D_SUMMARY_NAME}},
    // The next-steps note follows only a passing gate: a failing one raises before it.
    {"--run-p20r-refactor", OUTPUT_ONLY,
     [](const StudyArguments& a) {
         // The runner returns nothing, so an exception is the one way this step can report
         // failure. Catching it here would let the note be written after a failed gate.
         run_p20r_refactor(a.output);
         // Uses the same output folder as the gate. The row lists P20R_SUMMARY_NAME alone, so the
         // note carries no status of its own, but an exception thrown while writing it still
         // leaves the runner, even though the gate has passed.
         write_post_p20_next_steps(a.output);
     }, {P20R_SUMMARY_NAME}},
    {"--run-p22-payload-preconditioners", OUTPUT_ONLY,
     [](const StudyArguments& a) { run_p22_payload_preconditioners(a.output); }, {P22_SUMMARY_NAME}},
    {"--run-ci-fast", INPUT, [](const StudyArguments& a) { run_ci_fast(a.input, a.output, a.oracle_plan); }, {CI_FAST_TEXTS.summary_name}},
    {"--run-ci-full", INPUT, [](const StudyArguments& a) { run_ci_full(a.input, a.output, a.oracle_plan); }, {CI_FULL_TEXTS.summary_name}},
}};
// clang-format on

}  // namespace

// Row order is run order, so moving a row changes when its study runs: --run-p6d-p7a, for
// instance, stands after --run-p6d-perf-clean and --run-p7a-baselines. A new row also needs
// STUDY_COUNT raised with it. One row too many does not compile, while one too few can compile and
// leave a last row filled with defaults. The table is constant, so positions found by study_index
// stay valid for the whole run.
StudyTable study_commands() { return STUDY_TABLE; }

// Not a recursion: the two arguments select the overload that searches a given table, and this one
// binds it to STUDY_TABLE. With 44 rows, "--run-native-phases" gives 0, "--run-golden-regression"
// gives 7 and "--run-ci-full" gives 43, while an unknown flag gives 44, one past the last row.
// Callers must compare the result with the table size before using it as an index.
std::size_t study_index(std::string_view flag) { return study_index(STUDY_TABLE, flag); }

// Finds the row by flag and not by position, so rows can move without changes in the studies that
// call this. The arguments pass through unchanged: a predecessor writes to whatever output folder
// the calling study put in them. Calls may nest, because the function keeps no state between them,
// but nothing here detects a cycle, so a study must not call one that leads back to itself.
void run_listed_study(std::string_view flag, const StudyArguments& arguments) {
    // Kept in a local because the value is used twice, first for the range check and then to pick
    // the row.
    const std::size_t index = study_index(flag);
    // This check must come before the row is read, because operator[] on the array does no range
    // check of its own. An unknown flag gives 44, and 44 >= 44 ends the call here. The flag is
    // copied into a std::string so that it can be joined to the message.
    if (index >= STUDY_TABLE.size()) fail("study not in the table: " + std::string(flag));
    // Passes the whole row and not just its runner, because the start of a study also depends on
    // the row's summary names and cached-pass setting. Calling the runner directly would skip the
    // removal of old summaries, and one left by an earlier run could then be taken for the result
    // of this one.
    run_study(STUDY_TABLE[index], arguments);
}

}  // namespace vurn
