// What the small-file bundle studies share: independent packs of one dataset run side by side
// with their results kept in task order, the checkpointed reference pack (plan, compact archive,
// restore) they compare against.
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
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {

// Regenerates a corpus list under the output folder and returns its rows; the studies take the
// standard list, their tests a small one.
using CorpusMaker = std::function<std::vector<CorpusEntry>(const std::filesystem::path& output)>;

// Worker threads of run_tasks_in_order: the machine's cores (at least one).
std::size_t study_worker_count();

// Runs task(0) .. task(count - 1), several at a time. Every task runs to its end; then the
// failure of the lowest-numbered failed task, if any, is raised, which is the failure a serial
// run in index order would have met first. Tasks must write only to their own result slots and
// files, so the outcome never depends on the number of workers.
void run_tasks_in_order(std::size_t count, const std::function<void(std::size_t)>& task,
                        std::size_t workers = study_worker_count());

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
