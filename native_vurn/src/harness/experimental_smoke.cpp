// Beta-smoke corpora, the schedule plan check and the negative guard verdict.
#include "harness/experimental_smoke.hpp"

#include <set>
#include <string>

#include "commands/verify_commands.hpp"
#include "corpora/corpus_lists.hpp"
#include "corpora/generators_documents.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_packer.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {

// The negative corpus goes last, so the corpora from make_p14_beta_corpora keep their positions. A
// label prefix of "x" gives it the label "x_negative_mixed_precompressed_random".
std::vector<CorpusEntry> make_beta_corpora_with_negative(const std::filesystem::path& output,
                                                         std::string_view label_prefix, std::string_view corpora_dir) {
    std::vector<CorpusEntry> corpora = make_p14_beta_corpora(output);
    CorpusEntry negative{std::string(NEGATIVE_BETA_CORPUS_ID),
                         std::string(label_prefix) + "_" + std::string(NEGATIVE_BETA_CORPUS_ID),
                         output / corpora_dir / NEGATIVE_BETA_CORPUS_ID};
    // Filled before the move below, while negative.root still holds the path.
    write_negative_heterogeneous_corpus(negative.root);
    corpora.push_back(std::move(negative));
    return corpora;
}

std::size_t schedule_plan_hash_count(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::string_view prefix, const BundleOptions& options) {
    // One slot per schedule: each parallel task writes its own element, so no lock is needed.
    std::array<std::string, PLAN_CHECK_SCHEDULES.size()> hashes;
    parallel_for(PLAN_CHECK_SCHEDULES.size(), [&](std::size_t s) {
        const std::string_view schedule = PLAN_CHECK_SCHEDULES[s];
        const std::filesystem::path archive = folder / (std::string(prefix) + std::string(schedule) + ".vurn");
        // The schedule is part of the archive name, so packs running side by side do not write to
        // the same file.
        hashes[s] = pack_p7b_archive_scheduled(root, archive, options, schedule, false, nullptr).semantic_plan_hash;
    });
    // The set merges equal hashes: three equal ones give 1, one that differs gives 2, three
    // different ones give 3.
    return std::set<std::string>(hashes.begin(), hashes.end()).size();
}

WrittenArchiveCheck check_written_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& sample_folder, bool times_reported) {
    WrittenArchiveCheck check;
    check.loaded = read_archive_timed(archive);
    DecodeTiming timing = init_decode_timing();
    // Besides returning the time, the call fills check.decoded_digest, so it has to run on both
    // branches below; times_reported only decides whether it runs as a timed span.
    const auto verify = [&] { return time_verify_no_write_virtual(archive, &check.decoded_digest, &timing); };
    check.safe_verify_ms = times_reported ? run_timed(verify) : verify();
    // Without reported times the null pointer leaves extract_file_ms at 0, while safe_verify_ms is
    // set either way.
    check.extract_ok = check_extract_file_sample(check.loaded, sample_folder,
                                                 times_reported ? &check.extract_file_ms : nullptr);
    return check;
}

// Leaves schedule_hashes as it was; that number comes from schedule_plan_hash_count.
void record_beta_archive(BetaArchiveChecks& checks, const WrittenArchiveCheck& check, std::string_view dataset_digest,
                         std::uint64_t files) {
    checks.files = files;
    checks.decoded_equal = check.decoded_digest == dataset_digest;
    checks.safe_verify_ms = check.safe_verify_ms;
    checks.extract_file_ms = check.extract_file_ms;
    checks.extract_ok = check.extract_ok;
    checks.store_class_files = count_store_class_files(check.loaded.manifest);
}

// For a negative corpus of 40 files, 40 store-class files pass and 39 fail; with no files at all,
// 0 == 0 passes.
bool negative_guard_holds(std::string_view corpus_id, std::uint64_t store_class_files, std::uint64_t files) {
    return !is_negative_dataset(corpus_id) || store_class_files == files;
}

}  // namespace vurn
