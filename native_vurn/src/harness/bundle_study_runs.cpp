// Parallel task runs and the checkpointed reference pack of the bundle studies.
#include "harness/bundle_study_runs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/file_io.hpp"

namespace vurn {
namespace fs = std::filesystem;

std::size_t study_worker_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<std::size_t>(cores);
}

void run_tasks_in_order(std::size_t count, const std::function<void(std::size_t)>& task, std::size_t workers) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++) {
            try {
                task(index);
            } catch (...) {
                failures[index] = std::current_exception();
            }
        }
    };
    const std::size_t threads = std::min(std::max<std::size_t>(workers, 1), count);
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(work);
        work();
        for (std::thread& thread : pool) thread.join();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

CheckpointedReference run_checkpointed_reference(const fs::path& root, const fs::path& plan_path,
                                                 const fs::path& archive_path, const fs::path& restore_folder) {
    CheckpointedReference reference;
    write_support_cut_plan(root, plan_path, "original", 1, &reference.plan_timings);
    reference.result = pack_checkpointed_with_oracle_plan(root, archive_path, plan_path,
                                                          std::string(MANIFEST_MODE_COMPACT), VerifyMode::Off,
                                                          false, false, &reference.perf);
    reference.restore_ms = extract_archive_to_dir(archive_path, restore_folder, &reference.restored_digest);
    return reference;
}

MethodCounts method_counts_of(const std::map<std::string, std::uint32_t>& counts) {
    MethodCounts converted;
    for (const auto& [method, streams] : counts) converted[method] = static_cast<std::int32_t>(streams);
    return converted;
}


}  // namespace vurn
