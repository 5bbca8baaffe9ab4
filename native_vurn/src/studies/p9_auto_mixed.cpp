// The auto-mixed acceptance study. The work of one dataset (plan, both baselines, the generic
// compact archive and the eight schedule packs) runs side by side as study tasks, the timed pack
// alone at the timing gate; each task keeps its result and its failure in its own slot, and the
// rows are written afterwards in the order a serial run would write them, so a failed pack still
// leaves the plan row behind.
#include "studies/p9_auto_mixed.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands/command_line.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "platform/error.hpp"
#include "harness/baselines.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/cache_identity.hpp"
#include "harness/timing_gate.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "studies/ci_fast.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Every dataset takes the same path: hash the source tree, run the tasks that plan and pack it,
// write the plan row, restore the original-order archive, judge the packs and write one schedule
// row. The datasets share two CSV files and a set of counters, and the counters alone decide
// acceptance after the last dataset. The work can be entered behind the fast CI gate or directly
// with another corpus list.
constexpr std::string_view PLAN_HEADER =
    "dataset_id,selected_profile,input_bytes,file_count,bytes_by_family,files_by_family,dataset_features_hash,"
    "family_assignment_hash,semantic_plan_hash,zip_deflate_bytes,tar_gz_bytes,generic_compact_bytes,notes";
// Values are matched to these names by position alone, so a column added here needs its value at
// the same place in the row built by p9_run_dataset.
constexpr std::string_view P9_SCHEDULE_HEADER =
    "dataset_id,schedule,archive_path,input_bytes,archive_bytes,payload_bytes,manifest_bytes,stored_bytes,"
    "compressible_family_input_bytes,compressible_family_archive_bytes,total_savings_percent,"
    "useful_savings_on_compressible_families_percent,pack_ms_no_verify,decode_ms,extracted_sha_ok,"
    "schedule_unique_hashes,negative_control_behavior,method_counts,semantic_plan_hash,notes";

// Looked up as keys in the plan's family map. A name that is not there adds nothing and raises no
// error, so a renamed family would quietly count as compressible.
constexpr std::string_view STORE_FAMILIES[] = {"already_compressed_or_media_store", "high_entropy_guarded_store"};
constexpr std::string_view GENERIC_ARCHIVE_NAME = "generic_compact.vurn";
constexpr std::string_view GENERIC_PLAN_NAME = "generic_compact_plan.json";

struct P9Counters {
    std::size_t datasets = 0;
    std::size_t decoded = 0;
    std::size_t stable = 0;
    std::size_t negatives = 0;
    std::size_t guarded = 0;
};

// What the side-by-side tasks of one dataset leave; failures[i] belongs to task i.
struct DatasetWork {
    // A failed task leaves its field at the default value, which can pass for a real result of
    // zero bytes, so the matching failure has to be checked before a field is read.
    AutoMixedPlan plan;
    BaselineResult zip;
    BaselineResult tar_gz;
    std::uint64_t generic_compact_bytes = 0;
    std::vector<PackResult> packs;  // one per pack schedule, in list order
    std::vector<std::exception_ptr> failures;
};

// Tasks before the schedule packs: plan, ZIP, tar.gz, generic compact archive.
constexpr std::size_t PLAN_SIDE_TASKS = 4;

DatasetWork run_dataset_tasks(const CorpusEntry& entry, const fs::path& output, const std::string& digest,
                              const std::vector<PackSchedule>& schedules) {
    DatasetWork work;
    // Sized before the tasks start, so each pack task assigns to an element that already exists.
    // Growing the vector inside the tasks would move elements that other tasks are writing.
    work.packs.resize(schedules.size());
    const fs::path archives = output / P9_ARCHIVES_DIR / entry.id;
    const fs::path plans = output / P9_PLANS_DIR / entry.id;
    make_output_folder(archives);
    make_output_folder(plans);
    const BundleOptions options = make_pack_folder_options(DEFAULT_PROFILE);

    // The tasks write into work by reference but touch different fields or elements, so they need
    // no lock. With eight schedules there are 4 + 8 = 12 tasks.
    work.failures = run_study_tasks_each_outcome(PLAN_SIDE_TASKS + schedules.size(), [&](std::size_t task) {
        switch (task) {
            case 0: work.plan = build_auto_mixed_plan(entry.root, "original", AUTO_MIXED_THRESHOLD); return;
            case 1: work.zip = run_zip_deflate_baseline(entry, output, digest); return;
            case 2: work.tar_gz = run_tar_gzip_baseline(entry, output, digest, P9_BASELINES_DIR); return;
            case 3: {
                // The plan must be on disk before the pack that is given its path, so both steps
                // share one task; as two tasks they would have no order between them.
                const fs::path plan_path = plans / GENERIC_PLAN_NAME;
                write_support_cut_plan(entry.root, plan_path, "original", 1);
                work.generic_compact_bytes =
                    pack_checkpointed_with_oracle_plan(entry.root, archives / GENERIC_ARCHIVE_NAME, plan_path,
                                                       std::string(MANIFEST_MODE_COMPACT), VerifyMode::Off,
                                                       false, false)
                        .total_archive_bytes;
                return;
            }
            default: {
                // Task numbers from PLAN_SIDE_TASKS up stand for schedules: task 4 packs
                // schedules[0] and task 6 packs schedules[2]. A new side task needs both its own
                // case and a higher constant, or it would take a schedule's number.
                const PackSchedule& schedule = schedules[task - PLAN_SIDE_TASKS];
                // Only the original order's pack checks its archive by decoding it, and only its
                // times are reported.
                const bool original = schedule.name == ORIGINAL_ORDER_SCHEDULE;
                const auto pack = [&] {
                    return pack_p7b_archive_scheduled(entry.root,
                                                      p9_schedule_archive_path(output, entry.id, schedule.name),
                                                      options, schedule.order_key, original, nullptr);
                };
                work.packs[task - PLAN_SIDE_TASKS] = original ? run_timed(pack) : pack();
                return;
            }
        }
    });
    return work;
}

std::string plan_row(const CorpusEntry& entry, const DatasetWork& work) {
    const AutoMixedPlan& plan = work.plan;
    return csv_row({entry.id, AUTO_MIXED_SELECTED_PROFILE, std::to_string(plan.total_bytes),
                    std::to_string(plan.file_count), format_total_map(plan.family_input_bytes),
                    format_total_map(plan.family_file_count), plan.dataset_features_hash, plan.family_assignment_hash,
                    plan.semantic_plan_hash, std::to_string(baseline_bytes_or_zero(work.zip)),
                    std::to_string(baseline_bytes_or_zero(work.tar_gz)), std::to_string(work.generic_compact_bytes),
                    "p9a_analyze_only_plan"});
}

double savings_percent(std::uint64_t before, std::uint64_t after) {
    // Without this an empty input would divide by zero. Both sizes become double before the
    // subtraction, so an archive that grew gives a negative figure instead of a wrapped one: 1000
    // bytes to 1100 gives -10.
    if (before == 0) return 0.0;
    return (static_cast<double>(before) - static_cast<double>(after)) * 100.0 / static_cast<double>(before);
}

void p9_run_dataset(const CorpusEntry& entry, const fs::path& output, StudyCsv& plan_matrix, StudyCsv& schedule_matrix,
                    P9Counters& counters) {
    const std::string digest = compute_dataset_sha256(read_dataset(entry.root));
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const DatasetWork work = run_dataset_tasks(entry, output, digest, schedules);

    // Failures are raised in two steps. Tasks 0 to 3 come first because the plan row is made of
    // their results; pack failures wait until that row has been added.
    rethrow_first_failure(work.failures, 0, PLAN_SIDE_TASKS);
    if (entry.id == P9_MIXED_DATASET)
        write_report_text(output / P9_EXAMPLE_PLAN_NAME, json_serialize(work.plan.plan));
    plan_matrix.add_row(plan_row(entry, work));
    rethrow_first_failure(work.failures, PLAN_SIDE_TASKS, work.failures.size());

    const PackResult* kept = nullptr;
    for (std::size_t s = 0; s < schedules.size(); ++s)
        if (schedules[s].name == ORIGINAL_ORDER_SCHEDULE) kept = &work.packs[s];
    if (kept == nullptr) fail("pack schedules lack " + std::string(ORIGINAL_ORDER_SCHEDULE));

    const fs::path restored = output / P9_DECODED_DIR / entry.id;
    remove_work_path(restored);
    std::string restored_digest;
    // The figure is the one extract_archive_to_dir returns; run_timed only passes it through. The
    // same call fills restored_digest, so it has to come before the comparison below.
    const double decode_ms =
        run_timed([&] { return extract_archive_to_dir(kept->archive_path, restored, &restored_digest); });
    const bool extracted_sha_ok = restored_digest == digest;

    const bool negative = is_negative_dataset(entry.id);
    const VariantVerdict verdict = judge_variant(*kept, work.packs, digest, negative);
    ++counters.datasets;
    if (verdict.unique_hashes == 1) ++counters.stable;
    // Two checks have to agree: the verdict on the kept pack and the separate extraction above. If
    // either fails, decoded stays below datasets and the study fails at the end.
    if (verdict.decoded && extracted_sha_ok) ++counters.decoded;
    if (negative) ++counters.negatives;
    if (verdict.guarded) ++counters.guarded;

    const std::uint64_t input = work.plan.total_bytes;
    const P9SizeFigures figures = p9_size_figures(work.plan.family_input_bytes, input, kept->archive_bytes);
    // One row stands for all the schedules of the dataset: path, sizes and times come from the
    // original-order pack and its restore, while the hash count and the behavior come from the
    // verdict over the whole set.
    schedule_matrix.add_row(csv_row(
        {entry.id, "all_checkpointed_schedules", kept->archive_path.generic_string(), std::to_string(input),
         std::to_string(kept->archive_bytes), std::to_string(kept->payload_bytes),
         std::to_string(kept->manifest_bytes), std::to_string(figures.stored_bytes),
         std::to_string(figures.compressible_input_bytes), std::to_string(figures.compressible_archive_bytes),
         fixed3(figures.total_savings_percent), fixed3(figures.useful_savings_percent), fixed3(kept->pack_ms),
         fixed3(decode_ms), bool_text(extracted_sha_ok), std::to_string(verdict.unique_hashes), verdict.behavior,
         format_method_counts(method_counts_of(kept->method_counts)), verdict.smallest_hash,
         "p9b_auto_mixed_pack"}));
}

std::string p9_summary_text(bool passed, const P9Counters& c, const fs::path& plan_matrix, const fs::path& schedule_matrix,
                            const fs::path& example_plan) {
    std::string text = "# Native VURN P9 Auto-Mixed Planner\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P9 adds analyze-only and pack-folder auto-mixed planning for heterogeneous directories. It does not claim "
        "general archive superiority.\n\n";
    text += "## Acceptance\n\n";
    text += "- decoded profiles: " + summary_count(c.decoded, c.datasets) + "\n";
    text += "- schedule-stable profiles: " + summary_count(c.stable, c.datasets) + "\n";
    text += "- negative heterogeneous profiles guarded: " + summary_count(c.guarded, c.negatives) + "\n\n";
    text += "Raw outputs:\n\n";
    for (const fs::path* path : {&plan_matrix, &schedule_matrix, &example_plan})
        text += "- `" + path->generic_string() + "`\n";
    return text;
}

}  // namespace

fs::path p9_schedule_archive_path(const fs::path& output, std::string_view dataset, std::string_view schedule) {
    return output / P9_ARCHIVES_DIR / dataset / (std::string(P9_ARCHIVE_PREFIX) + std::string(schedule) + ".vurn");
}

// Stored families are taken to cost as much in the archive as in the input, so the rest of the
// archive is charged to the compressible part. With 1000 bytes in, 600 of them stored, and an
// archive of 700, the compressible part goes from 400 to 100: 30 percent saved in total, 75
// percent on that part.
P9SizeFigures p9_size_figures(const TotalMap& bytes_by_family, std::uint64_t input_bytes,
                              std::uint64_t archive_bytes) {
    P9SizeFigures figures;
    for (std::string_view family : STORE_FAMILIES) {
        const auto found = bytes_by_family.find(std::string(family));
        if (found != bytes_by_family.end()) figures.stored_bytes += found->second;
    }
    const std::uint64_t stored = figures.stored_bytes;
    // The sizes are unsigned, so the comparison has to come before the subtraction. An archive of
    // 500 bytes with 600 stored gives 0 rather than a huge number.
    figures.compressible_input_bytes = stored < input_bytes ? input_bytes - stored : 0;
    figures.compressible_archive_bytes = stored < archive_bytes ? archive_bytes - stored : 0;
    figures.total_savings_percent = savings_percent(input_bytes, archive_bytes);
    figures.useful_savings_percent =
        savings_percent(figures.compressible_input_bytes, figures.compressible_archive_bytes);
    return figures;
}

void run_p9_auto_mixed(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    // run_ci_fast takes the input before the output, the other way round from this function. Both
    // are paths, so the compiler would not notice a swap.
    run_ci_fast(input, output, oracle_plan);
    run_p9_auto_mixed_on(output, make_p9_auto_mixed_corpora);
}

void run_p9_auto_mixed_on(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output);
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P9_ARCHIVES_DIR);
    make_output_folder(output / P9_PLANS_DIR);

    const fs::path plan_path = output / P9_PLAN_MATRIX_NAME;
    const fs::path schedule_path = output / P9_SCHEDULE_MATRIX_NAME;
    const fs::path summary_path = output / P9_SUMMARY_NAME;
    const fs::path example_path = output / P9_EXAMPLE_PLAN_NAME;
    StudyCsv plan_matrix(plan_path, PLAN_HEADER);
    StudyCsv schedule_matrix(schedule_path, P9_SCHEDULE_HEADER);
    P9Counters counters;
    // Datasets run one after another and only the work inside one runs side by side, so the
    // counters and the CSV files have a single writer.
    for (const CorpusEntry& entry : corpora) p9_run_dataset(entry, output, plan_matrix, schedule_matrix, counters);

    const bool passed = counters.decoded == counters.datasets && counters.stable == counters.datasets &&
                        counters.guarded == counters.negatives;
    write_report_text(summary_path, p9_summary_text(passed, counters, plan_path, schedule_path, example_path));
    // The summary is already written at this point, so a failed study still leaves its report. The
    // ok lines below are printed only on a pass.
    if (!passed) fail(std::string(MSG_P9_ACCEPTANCE_FAILED));
    std::cout << "p9_auto_mixed_ok=true\n"
              << "plan_matrix=" << report_path_text(plan_path) << "\n"
              << "schedule_matrix=" << report_path_text(schedule_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n"
              << "example_plan=" << report_path_text(example_path) << "\n";
}

}  // namespace vurn
