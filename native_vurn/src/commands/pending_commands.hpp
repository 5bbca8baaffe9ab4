// Stand-ins for the study runners whose units are not in the tree yet. Each has the signature the
// study table expects of the real runner and fails naming its flag; re-pointing a study is
// dropping its `pending::` in the table once the runner lands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vurn::pending {

using Path = std::filesystem::path;

// Has the same text as the constant of this name in the vurn namespace, which run_study uses for a
// study with no runner. Inside pending this one hides the other, so a change to one wording does
// not reach the other.
inline constexpr std::string_view MSG_STUDY_NOT_BUILT = "study not built yet: ";  // + flag

// Returns the message without failing; the flag is copied into the result, so the view need only
// live through the call.
std::string study_not_built_message(std::string_view flag);

// ---- studies, in the order of the study table
void run_native_phases(const Path& input, const Path& output, const Path& oracle_plan);
void run_phase2b_schedule_qa(const Path& input, const Path& output, const Path& oracle_plan);
// Takes no oracle plan, unlike the studies around it.
void run_phase2c_greedy(const Path& input, const Path& output);
void run_phase2d_parity(const Path& input, const Path& output, const Path& oracle_plan);
void run_phase3a_avx2_probe(const Path& input, const Path& output);
void run_phase3b_binary_manifest(const Path& input, const Path& output, const Path& oracle_plan);
void run_p4_native_selector(const Path& input, const Path& output, const Path& oracle_plan);
void run_golden_regression(const Path& input, const Path& output, const Path& oracle_plan);
// A study with a single path gets the output folder, never the input dataset.
void run_p5_p6_stress(const Path& output);
void run_p6d_perf_clean(const Path& output);
void run_p7a_baselines(const Path& output);
void run_p6d_p7a(const Path& output);
void run_p7b_small_files(const Path& output);
void run_p7b_real(const Path& output);
void run_p7b_solid(const Path& output);
// From here to run_p14_release_candidate the three-path studies take the output first and the
// input second, the reverse of the earlier ones. All three are the same type, so swapped arguments
// compile without a warning; check the order here before wiring a call.
void run_p8a_solid_backend(const Path& output, const Path& input, const Path& oracle_plan);
void run_p9_auto_mixed(const Path& output, const Path& input, const Path& oracle_plan);
void run_p9c_inspect_extract(const Path& output, const Path& input, const Path& oracle_plan);
void run_p10_hardening(const Path& output, const Path& input, const Path& oracle_plan);
void run_p11_perf(const Path& output, const Path& input, const Path& oracle_plan);
void run_p12_decode_throughput(const Path& output, const Path& input, const Path& oracle_plan);
void run_p13_product_polish(const Path& output, const Path& input, const Path& oracle_plan);
void run_p14_release_candidate(const Path& output, const Path& input, const Path& oracle_plan);
// Needs the output folder alone, although run_p14_release_candidate takes all three paths.
void run_p14_release_package(const Path& output);
void run_p15a_size_attribution(const Path& output);
void run_p15b_real_beta_smoke(const Path& output);
void run_p15r_refactor(const Path& output);
void run_p16a_metadata_compaction(const Path& output);
void run_p16b_payload_partition(const Path& output);
void run_p16r2_refactor(const Path& output);
void run_p17a_metadata_writer(const Path& output);
void run_p17b_solid_ordering_diagnostics(const Path& output);
void run_p17c_beta_experimental(const Path& output);
void run_p17r_path_safety_refactor(const Path& output);
void run_p18r_container_refactor(const Path& output);
void run_p19r_index_inspect_refactor(const Path& output);
void run_p20a_deep_metadata_attribution(const Path& output);
void run_p20b_metadata_layout_simulator(const Path& output);
void run_p20c_physical_writer_candidate(const Path& output);
void run_p20d_experimental_beta(const Path& output);
void run_p20r_refactor(const Path& output);
void run_p22_payload_preconditioners(const Path& output);
// Input comes first again here and in run_ci_full, unlike the p8a to p14 group.
void run_ci_fast(const Path& input, const Path& output, const Path& oracle_plan);
void run_ci_full(const Path& input, const Path& output, const Path& oracle_plan);
// The one entry whose name does not start with run_; it fails naming the flag of
// run_p20r_refactor.
void write_post_p20_next_steps(const Path& output);

}  // namespace vurn::pending
