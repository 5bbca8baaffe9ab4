// Failing stand-ins for study runners still to come; see pending_commands.hpp.
#include "commands/pending_commands.hpp"

#include "format/error.hpp"

namespace vurn::pending {
namespace {

[[noreturn]] void study_not_built(std::string_view flag) { fail(study_not_built_message(flag)); }

}  // namespace

// Kept apart from the failing itself, so the exact text can be had without raising the failure.
// The function of the same name in the enclosing vurn namespace builds its message the same way.
std::string study_not_built_message(std::string_view flag) {
    // The prefix already ends in a space, so the flag is appended as it stands: "--run-ci-fast"
    // gives "study not built yet: --run-ci-fast". Both parts are views and string has no plus for
    // two views on every standard, hence the explicit copies.
    return std::string(MSG_STUDY_NOT_BUILT) + std::string(flag);
}

void run_native_phases(const Path&, const Path&, const Path&) { study_not_built("--run-native-phases"); }
// The flag is spelled out by hand because it does not follow from the function name by one rule:
// this one drops the "run" of its function, while run_p5_p6_stress keeps it in
// "--run-p5-p6-stress".
void run_phase2b_schedule_qa(const Path&, const Path&, const Path&) { study_not_built("--phase2b-schedule-qa"); }
void run_phase2c_greedy(const Path&, const Path&) { study_not_built("--phase2c-greedy"); }
void run_phase2d_parity(const Path&, const Path&, const Path&) { study_not_built("--phase2d-parity"); }
void run_phase3a_avx2_probe(const Path&, const Path&) { study_not_built("--phase3a-avx2-probe"); }
void run_phase3b_binary_manifest(const Path&, const Path&, const Path&) { study_not_built("--phase3b-binary-manifest"); }
void run_p4_native_selector(const Path&, const Path&, const Path&) { study_not_built("--run-p4-native-selector"); }
void run_golden_regression(const Path&, const Path&, const Path&) { study_not_built("--run-golden-regression"); }
void run_p5_p6_stress(const Path&) { study_not_built("--run-p5-p6-stress"); }
void run_p6d_perf_clean(const Path&) { study_not_built("--run-p6d-perf-clean"); }
void run_p7a_baselines(const Path&) { study_not_built("--run-p7a-baselines"); }
void run_p6d_p7a(const Path&) { study_not_built("--run-p6d-p7a"); }
void run_p7b_small_files(const Path&) { study_not_built("--run-p7b-small-files"); }
void run_p7b_real(const Path&) { study_not_built("--run-p7b-real"); }
void run_p7b_solid(const Path&) { study_not_built("--run-p7b-solid"); }
// The definitions show only types, and all three are paths, so the change of argument order that
// begins with this study is visible only in the header.
void run_p8a_solid_backend(const Path&, const Path&, const Path&) { study_not_built("--run-p8a-solid-backend"); }
void run_p9_auto_mixed(const Path&, const Path&, const Path&) { study_not_built("--run-p9-auto-mixed"); }
void run_p9c_inspect_extract(const Path&, const Path&, const Path&) { study_not_built("--run-p9c-inspect-extract"); }
void run_p10_hardening(const Path&, const Path&, const Path&) { study_not_built("--run-p10-hardening"); }
void run_p11_perf(const Path&, const Path&, const Path&) { study_not_built("--run-p11-perf"); }
void run_p12_decode_throughput(const Path&, const Path&, const Path&) { study_not_built("--run-p12-decode-throughput"); }
void run_p13_product_polish(const Path&, const Path&, const Path&) { study_not_built("--run-p13-product-polish"); }
void run_p14_release_candidate(const Path&, const Path&, const Path&) { study_not_built("--run-p14-release-candidate"); }
void run_p14_release_package(const Path&) { study_not_built("--run-p14-release-package"); }
void run_p15a_size_attribution(const Path&) { study_not_built("--run-p15a-size-attribution"); }
void run_p15b_real_beta_smoke(const Path&) { study_not_built("--run-p15b-real-beta-smoke"); }
void run_p15r_refactor(const Path&) { study_not_built("--run-p15r-refactor"); }
void run_p16a_metadata_compaction(const Path&) { study_not_built("--run-p16a-metadata-compaction"); }
void run_p16b_payload_partition(const Path&) { study_not_built("--run-p16b-payload-partition"); }
void run_p16r2_refactor(const Path&) { study_not_built("--run-p16r2-refactor"); }
void run_p17a_metadata_writer(const Path&) { study_not_built("--run-p17a-metadata-writer"); }
void run_p17b_solid_ordering_diagnostics(const Path&) { study_not_built("--run-p17b-solid-ordering-diagnostics"); }
void run_p17c_beta_experimental(const Path&) { study_not_built("--run-p17c-beta-experimental"); }
void run_p17r_path_safety_refactor(const Path&) { study_not_built("--run-p17r-path-safety-refactor"); }
void run_p18r_container_refactor(const Path&) { study_not_built("--run-p18r-container-refactor"); }
void run_p19r_index_inspect_refactor(const Path&) { study_not_built("--run-p19r-index-inspect-refactor"); }
void run_p20a_deep_metadata_attribution(const Path&) { study_not_built("--run-p20a-deep-metadata-attribution"); }
void run_p20b_metadata_layout_simulator(const Path&) { study_not_built("--run-p20b-metadata-layout-simulator"); }
void run_p20c_physical_writer_candidate(const Path&) { study_not_built("--run-p20c-physical-writer-candidate"); }
void run_p20d_experimental_beta(const Path&) { study_not_built("--run-p20d-experimental-beta"); }
void run_p20r_refactor(const Path&) { study_not_built("--run-p20r-refactor"); }
void run_p22_payload_preconditioners(const Path&) { study_not_built("--run-p22-payload-preconditioners"); }
// The two CI studies return to the input-first order of the early studies.
void run_ci_fast(const Path&, const Path&, const Path&) { study_not_built("--run-ci-fast"); }
void run_ci_full(const Path&, const Path&, const Path&) { study_not_built("--run-ci-full"); }
// Fails with the same flag as run_p20r_refactor, so the message alone does not tell which of the
// two was called.
void write_post_p20_next_steps(const Path&) { study_not_built("--run-p20r-refactor"); }

}  // namespace vurn::pending
