// What the small-file bundle studies share: a variant's packs under every schedule, run side by
// side as study tasks (the timed ones alone at the timing gate) with their results kept in
// schedule order; the verdict of a variant row; and the checkpointed reference (plan, compact
// archive, restore) they compare against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "harness/report_helpers.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {

// Regenerates a corpus list under the output folder and returns its rows; the studies take the
// standard list, their tests a small one.
using CorpusMaker = std::function<std::vector<CorpusEntry>(const std::filesystem::path& output)>;

// One bundle variant packed under every pack schedule. The variant that uses the reference takes
// the reference pack as its "original_order" result; every other variant packs its own base
// into <variants folder>/<name>/original_order.vurn with the decode check.
struct ScheduledVariant {
    std::string name;
    BundleOptions options;
    bool uses_reference = false;
};

// Per variant, one result per row of list_pack_schedules (the "original_order" one is the base,
// decode-checked; the others are packed into <variants folder>/<name>/<schedule>.vurn without the
// check), plus the reference itself. The other tasks (baselines) run beside the packs as study
// tasks; the reference and the original-order packs are timed spans.
struct VariantSchedulePacks {
    PackResult reference;
    std::vector<std::vector<PackResult>> results;
};
VariantSchedulePacks pack_variants_under_schedules(const std::filesystem::path& root,
                                                   const std::filesystem::path& reference_archive,
                                                   const BundleOptions& reference_options,
                                                   const std::filesystem::path& variants_folder,
                                                   const std::vector<ScheduledVariant>& variants,
                                                   const std::vector<std::function<void()>>& other_tasks);

// The name of the schedule whose pack is the decode-checked base.
inline constexpr std::string_view ORIGINAL_ORDER_SCHEDULE = "original_order";

// Behaviour texts of a variant row on the negative datasets.
inline constexpr std::string_view NOT_NEGATIVE_PROFILE = "not_negative_profile";
inline constexpr std::string_view GUARDED_STORE_PASSTHROUGH = "guarded_store_passthrough";
inline constexpr std::string_view STRUCTURE_EXTRACTION_REGRESSION = "structure_extraction_regression";

// A dataset counts as negative when its id contains "negative".
bool is_negative_dataset(std::string_view id);

// What the schedule packs of one variant row show: the number of distinct semantic plan hashes;
// decoded when the base decoded, every schedule pack reports decoded and the base's digest is the
// dataset's own; the guard (negative datasets only) when the base and every schedule pack keep
// their negative files in STORE passthrough streams.
struct VariantVerdict {
    std::size_t unique_hashes = 0;
    std::string smallest_hash;  // the first of the distinct hashes in byte order; empty when none
    bool decoded = false;
    bool negative = false;
    bool guarded = false;
    std::string_view behavior;
};
VariantVerdict judge_variant(const PackResult& base, const std::vector<PackResult>& schedule_results,
                             std::string_view dataset_digest, bool negative);

// The checkpointed compact reference of a dataset: its support-cut plan written with the
// original order and one thread, the compact archive packed from it without verification, and
// that archive restored with writing.
struct CheckpointedReference {
    PlanTimings plan_timings;
    CheckpointedPackPerf perf;
    CheckpointedPackResult result;
    double restore_ms = 0;
    std::string restored_digest;

    // Planning plus packing, in milliseconds.
    double pack_ms() const { return plan_timings.total_ms + perf.total_ms; }
};

CheckpointedReference run_checkpointed_reference(const std::filesystem::path& root,
                                                 const std::filesystem::path& plan_path,
                                                 const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& restore_folder);

// The packer's stream counts as the report helpers count methods.
MethodCounts method_counts_of(const std::map<std::string, std::uint32_t>& counts);

// The value in fixed notation with three decimals, as the study rows print real values.
inline std::string fixed3(double value) { return format_fixed(value, 3); }

}  // namespace vurn
