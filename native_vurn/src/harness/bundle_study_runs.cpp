// The packs the bundle studies share: variants under every schedule, the checkpointed reference,
// and the verdict of a variant row.
#include "harness/bundle_study_runs.hpp"

#include <set>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "harness/timing_gate.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace fs = std::filesystem;

// Works in three dependent stages: the plan is written to plan_path, the pack reads it to build
// archive_path, and the restore reads that archive, so the order is fixed. Each stage is its own
// timed span, and the plan and pack times come back through the pointers passed in, which is what
// pack_ms() later adds up.
CheckpointedReference run_checkpointed_reference(const fs::path& root, const fs::path& plan_path,
                                                 const fs::path& archive_path, const fs::path& restore_folder) {
    CheckpointedReference reference;
    run_timed([&] { write_support_cut_plan(root, plan_path, "original", 1, &reference.plan_timings); });
    reference.result = run_timed([&] {
        return pack_checkpointed_with_oracle_plan(root, archive_path, plan_path, std::string(MANIFEST_MODE_COMPACT),
                                                  VerifyMode::Off, false, false, &reference.perf);
    });
    reference.restore_ms =
        run_timed([&] { return extract_archive_to_dir(archive_path, restore_folder, &reference.restored_digest); });
    return reference;
}

// Flattens all the work into one task index, so that the reference, the other tasks and every
// variant and schedule pair share a single run_study_tasks call. Each pack writes only its own
// slot in results, which keeps the outcome in schedule order whatever order the tasks finish in.
VariantSchedulePacks pack_variants_under_schedules(const fs::path& root, const fs::path& reference_archive,
                                                   const BundleOptions& reference_options,
                                                   const fs::path& variants_folder,
                                                   const std::vector<ScheduledVariant>& variants,
                                                   const std::vector<std::function<void()>>& other_tasks) {
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::size_t per_variant = schedules.size();
    VariantSchedulePacks packs;
    // Sized in full before the tasks start: they run side by side, so growing these vectors from
    // inside a task would move slots that others are writing.
    packs.results.assign(variants.size(), std::vector<PackResult>(per_variant));
    for (const ScheduledVariant& variant : variants) make_output_folder(variants_folder / variant.name);

    // Task 0 is the reference, then the other tasks, then every variant's schedule packs; the
    // reference is copied into the variants that use it once all have run. The original-order
    // packs give the timed columns, so each runs alone at the timing gate.
    const std::size_t first_pack = 1 + other_tasks.size();
    run_study_tasks(first_pack + variants.size() * per_variant, [&](std::size_t task) {
        if (task == 0) {
            packs.reference = run_timed([&] {
                return pack_p7b_archive_scheduled(root, reference_archive, reference_options, "original", true,
                                                  nullptr);
            });
            return;
        }
        if (task < first_pack) {
            other_tasks[task - 1]();
            return;
        }
        // The earlier returns guarantee task >= first_pack, so the unsigned subtraction cannot
        // wrap. With 2 other tasks and 4 schedules, first_pack is 3, and task 9 gives 6 / 4 =
        // variant 1 and 6 % 4 = schedule 2.
        const std::size_t v = (task - first_pack) / per_variant;
        const std::size_t s = (task - first_pack) % per_variant;
        const ScheduledVariant& variant = variants[v];
        const bool original = schedules[s].name == ORIGINAL_ORDER_SCHEDULE;
        // The slot stays default-constructed here and is filled by the loop after the tasks.
        if (original && variant.uses_reference) return;
        const auto pack = [&] {
            return pack_p7b_archive_scheduled(root, variants_folder / variant.name / (schedules[s].name + ".vurn"),
                                              variant.options, schedules[s].order_key, original, nullptr);
        };
        packs.results[v][s] = original ? run_timed(pack) : pack();
    });
    // Must follow run_study_tasks: inside a task, packs.reference might not be written yet.
    for (std::size_t v = 0; v < variants.size(); ++v) {
        if (!variants[v].uses_reference) continue;
        for (std::size_t s = 0; s < per_variant; ++s)
            if (schedules[s].name == ORIGINAL_ORDER_SCHEDULE) packs.results[v][s] = packs.reference;
    }
    return packs;
}

// A case-sensitive match anywhere in the id, so "non_negative" counts too.
bool is_negative_dataset(std::string_view id) { return id.find("negative") != std::string_view::npos; }

// With no schedule results both flags stay true, so the verdict rests on base alone, with zero
// hashes and an empty smallest_hash.
VariantVerdict judge_variant(const PackResult& base, const std::vector<PackResult>& schedule_results,
                             std::string_view dataset_digest, bool negative) {
    std::set<std::string> hashes;
    bool all_decoded = true;
    bool all_clean = true;
    for (const PackResult& result : schedule_results) {
        // The set drops duplicates and sorts: hashes "b", "a", "b" give a count of 2 and "a" as
        // the smallest.
        hashes.insert(result.semantic_plan_hash);
        all_decoded = all_decoded && result.decoded_ok;
        all_clean = all_clean && result.negative_clean;
    }
    VariantVerdict verdict;
    verdict.unique_hashes = hashes.size();
    if (!hashes.empty()) verdict.smallest_hash = *hashes.begin();
    // Only the base's digest is compared with the dataset's; the other packs count through
    // decoded_ok.
    verdict.decoded = base.decoded_ok && all_decoded && base.decoded_sha256 == dataset_digest;
    verdict.negative = negative;
    verdict.guarded = negative && base.negative_clean && all_clean;
    // Negative is tested first because guarded is also false for every ordinary dataset, which
    // would otherwise be labelled a regression.
    verdict.behavior = !negative ? NOT_NEGATIVE_PROFILE
                       : verdict.guarded ? GUARDED_STORE_PASSTHROUGH
                                         : STRUCTURE_EXTRACTION_REGRESSION;
    return verdict;
}

// The cast keeps counts up to 2147483647 unchanged.
MethodCounts method_counts_of(const std::map<std::string, std::uint32_t>& counts) {
    MethodCounts converted;
    for (const auto& [method, streams] : counts) converted[method] = static_cast<std::int32_t>(streams);
    return converted;
}


}  // namespace vurn
