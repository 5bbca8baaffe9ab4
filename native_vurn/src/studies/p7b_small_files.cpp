// The many-small-files study. The packs of one dataset do not depend on one another, so they run
// side by side; the rows are written afterwards in the study's own order, so the matrices never
// depend on the number of workers.
#include "studies/p7b_small_files.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/study_packs.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "platform/report_text.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Compares bundle packs of small-file corpora, at several thresholds and schedules, with a
// checkpointed reference, ZIP and greedy packs. Unless a cached pass matches, the corpora are
// regenerated and each dataset goes through two steps: measuring fills a DatasetRun from parallel
// tasks, then a sequential step turns it into rows and counters. The second step finds results
// purely by index, so both must agree on the threshold and schedule order held in the DatasetRun.
// Acceptance needs stable, decoded and clean results on every dataset and at least one archive
// smaller than the reference.
constexpr std::string_view P7B_SMALL_FILES_CACHED_REASON = "matched_existing_p7b_small_files_summary_and_matrices";
constexpr std::string_view P7B_SMALL_FILES_FRESH_REASON = "fresh_p7b_small_files_run_completed";

constexpr std::uint64_t THRESHOLDS[] = {1024, 4096, 16384};
// The bundle packs use the first three schedules of the full list. The list must hold at least
// that many, and the original order must be among them, because write_dataset_rows fails without
// it.
constexpr std::size_t BUNDLE_SCHEDULE_COUNT = 3;
// The largest corpus gets one threshold and fewer greedy packs.
constexpr std::string_view LARGE_CORPUS_MARK = "10000";
// Applied with resize, which would add default schedules instead of cutting if the greedy list
// held fewer than three.
constexpr std::size_t LARGE_CORPUS_GREEDY_COUNT = 3;

// Names 21 columns. The four kinds of row in write_dataset_rows fill them by position, so any
// change here has to be made in all four.
constexpr std::string_view P7B_SMALL_FILES_MATRIX_HEADER =
    "dataset_id,threshold_bytes,variant,input_bytes,file_count,avg_file_size,path_table_bytes,file_table_bytes,"
    "payload_bytes,manifest_bytes,archive_bytes,pack_ms_no_verify,decode_ms,decoded_ok,schedule_unique_hashes,"
    "ZIP_deflate_bytes,delta_vs_zip_percent,delta_vs_p7a_vurn_percent,greedy_unique_hashes,negative_clean,notes";
constexpr std::string_view P7B_SMALL_FILES_SCHEDULE_HEADER =
    "dataset_id,threshold_bytes,variant,schedule,archive_path,semantic_plan_hash,decoded_sha256,archive_bytes,"
    "decoded_ok,notes";

constexpr std::string_view VARIANT_P7A = "vurn_checkpointed_compact_p7a";
constexpr std::string_view VARIANT_BUNDLE = "vurn_p7b_small_file_bundle";
constexpr std::string_view VARIANT_ZIP = "zip_deflate";
// Used only in the schedule matrix; the rows for the same packs in the main matrix carry
// VARIANT_BUNDLE, so a join of the two files cannot go by this cell.
constexpr std::string_view SCHEDULE_VARIANT = "p7b_small_file_bundle";

// The first three must equal the number of datasets and smaller_than_p7a must reach 1 for
// acceptance. The two ZIP counts are only reported, and equal sizes or a missing ZIP raise
// neither, so they need not add up to the number of datasets.
struct P7BSmallFilesCounters {
    std::size_t stable = 0;
    std::size_t decoded = 0;
    std::size_t clean = 0;
    std::size_t smaller_than_p7a = 0;
    std::size_t smaller_than_zip = 0;
    std::size_t zip_smaller = 0;
};

BundleOptions bundle_options_for(std::uint64_t threshold) {
    BundleOptions options = init_bundle_options();
    options.small_file_threshold = threshold;
    return options;
}

// Everything measured on one dataset, filled by the parallel packs.
struct DatasetRun {
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    double avg_file_size = 0;
    CheckpointedReference reference;
    BaselineResult zip;
    // Only the plan hashes of the greedy packs are kept, since the rows report how many distinct
    // ones the schedules produced and nothing else about them.
    std::vector<std::string> greedy_hashes;
    std::vector<std::uint64_t> thresholds;
    std::vector<PackSchedule> schedules;
    std::vector<PackResult> bundles;  // threshold-major, schedule-minor
};

DatasetRun p7b_small_files_measure_dataset(const CorpusEntry& entry, const fs::path& output) {
    DatasetRun run;
    {
        // The inner block frees the file contents before the packs start, so they do not stay in
        // memory beside the parallel work. The digest, sizes and count survive it.
        const DatasetFiles files = read_dataset(entry.root);
        run.digest = compute_dataset_sha256(files);
        run.input_bytes += dataset_byte_count(files);
        run.file_count = files.size();
        run.avg_file_size =
            run.file_count == 0 ? 0.0 : static_cast<double>(run.input_bytes) / static_cast<double>(run.file_count);
    }
    // A plain substring test on the id, so an id containing 100000 would be treated as large too.
    const bool large = entry.id.find(LARGE_CORPUS_MARK) != std::string::npos;
    if (large) run.thresholds = {4096};
    else run.thresholds.assign(std::begin(THRESHOLDS), std::end(THRESHOLDS));
    const std::vector<PackSchedule> all_schedules = list_pack_schedules();
    run.schedules.assign(all_schedules.begin(), all_schedules.begin() + BUNDLE_SCHEDULE_COUNT);
    std::vector<PackSchedule> greedy_schedules = list_greedy_schedules();
    if (large) greedy_schedules.resize(LARGE_CORPUS_GREEDY_COUNT);
    const std::size_t greedy_count = greedy_schedules.size();
    run.greedy_hashes.resize(greedy_count);
    // Both result vectors get their final size before the tasks run, as the tasks assign to
    // elements concurrently. Three thresholds by three schedules give 9 bundle slots, a large
    // corpus gives 3.
    run.bundles.resize(run.thresholds.size() * run.schedules.size());

    const fs::path archives = output / P7B_ARCHIVES_DIR / entry.id;
    // Task 0 is the reference, 1 the ZIP baseline, then the greedy packs, then the bundle packs.
    const std::size_t first_bundle = 2 + greedy_count;
    // For a large corpus there are 3 greedy packs, so first_bundle is 5, and 3 bundle packs bring
    // the total to 8 tasks. Each task assigns its own member or slot, and run is read only after
    // all have finished.
    run_study_tasks(first_bundle + run.bundles.size(), [&](std::size_t task) {
        if (task == 0) {
            run.reference = run_checkpointed_reference(
                entry.root, output / P7B_PLANS_DIR / entry.id / "p7a_checkpointed_original.json",
                archives / "p7a_checkpointed_compact.vurn", output / P7B_DECODED_DIR / entry.id / "p7a_checkpointed");
        } else if (task == 1) {
            run.zip = run_zip_deflate_baseline(entry, output, run.digest);
        } else if (task < first_bundle) {
            const PackSchedule& schedule = greedy_schedules[task - 2];
            run.greedy_hashes[task - 2] =
                pack_greedy_event_local(entry.root, archives / ("greedy_" + schedule.name + ".vurn"),
                                        schedule.order_key, false)
                    .semantic_plan_hash;
        } else {
            // Division gives the threshold and the remainder the schedule. With 3 schedules, pack
            // 7 is threshold index 2, which is 16384, and schedule index 1. write_dataset_rows
            // rebuilds the same index, so the two formulas must change together.
            const std::size_t pack = task - first_bundle;
            const std::uint64_t threshold = run.thresholds[pack / run.schedules.size()];
            const PackSchedule& schedule = run.schedules[pack % run.schedules.size()];
            const fs::path archive =
                archives / ("p7b_bundle_" + std::to_string(threshold) + "_" + schedule.name + ".vurn");
            // Decides two things: the flag passed to the packer, which the schedule rows describe
            // as a full decode round trip against a plan hash and archive write only, and whether
            // the pack goes through run_timed.
            const bool original = schedule.name == ORIGINAL_ORDER_SCHEDULE;
            const auto pack_bundle = [&] {
                return pack_p7b_archive_scheduled(entry.root, archive, bundle_options_for(threshold),
                                                  schedule.order_key, original, nullptr);
            };
            // Only the original-order pack gives the timed columns.
            run.bundles[pack] = original ? run_timed(pack_bundle) : pack_bundle();
        }
    });
    return run;
}

// Gives a delta of zero when the archiver was not available, so that b is not used as a base for
// the percentage in that case.
std::string zero_or_percent(bool available, std::uint64_t a, std::uint64_t b) {
    return fixed3(available ? percent_difference(a, b) : 0.0);
}

void write_dataset_rows(const CorpusEntry& entry, const DatasetRun& run, StudyCsv& matrix, StudyCsv& schedule_matrix,
                        P7BSmallFilesCounters& counters) {
    const std::string n_input = std::to_string(run.input_bytes);
    const std::string n_files = std::to_string(run.file_count);
    const std::string average = fixed3(run.avg_file_size);
    const bool zip_available = run.zip.available;
    // A missing ZIP is written as 0 bytes. Later comparisons must therefore test zip_available as
    // well, or a size of 0 would appear to beat every bundle.
    const std::uint64_t zip_bytes = zip_available ? run.zip.archive_bytes : 0;
    const std::string z = std::to_string(zip_bytes);
    const std::uint64_t p7a_bytes = run.reference.result.total_archive_bytes;
    // Counts distinct plan hashes over the greedy schedules. The same value goes into every
    // main-matrix row of the dataset.
    const std::string greedy_unique =
        std::to_string(std::set<std::string>(run.greedy_hashes.begin(), run.greedy_hashes.end()).size());

    // The reference does not depend on a threshold, hence the 0 in that column. Its decoded cell
    // comes from comparing the restored digest with that of the dataset, and its delta against
    // itself is fixed at 0.000.
    matrix.add_row(csv_row({entry.id, "0", VARIANT_P7A, n_input, n_files, average, "0", "0",
                            std::to_string(run.reference.result.payload_bytes),
                            std::to_string(run.reference.result.manifest_bytes), std::to_string(p7a_bytes),
                            fixed3(run.reference.pack_ms()), fixed3(run.reference.restore_ms),
                            bool_text(run.reference.restored_digest == run.digest), "1", z,
                            zero_or_percent(zip_available, p7a_bytes, zip_bytes), "0.000", greedy_unique, "true",
                            "p7a_existing_checkpointed_compact_baseline"}));

    // These start true and can only turn false, so one bad threshold is enough to keep the dataset
    // out of the matching counter.
    bool stable = true;
    bool decoded = true;
    bool clean = true;
    // Points into run.bundles, as kept does below; both stay valid because run is const here and
    // its vector does not change.
    const PackResult* best = nullptr;
    const std::size_t per_threshold = run.schedules.size();
    for (std::size_t t = 0; t < run.thresholds.size(); ++t) {
        const std::string threshold = std::to_string(run.thresholds[t]);
        // Started afresh for each threshold: the schedules have to agree among themselves under
        // the same options, and packs of different thresholds are not compared.
        std::set<std::string> hashes;
        bool all_decoded = true;
        const PackResult* kept = nullptr;
        for (std::size_t s = 0; s < per_threshold; ++s) {
            // With 3 schedules, t = 2 and s = 1 give slot 7, the one that the pack task numbered 7
            // filled.
            const PackResult& result = run.bundles[t * per_threshold + s];
            const bool original = run.schedules[s].name == ORIGINAL_ORDER_SCHEDULE;
            hashes.insert(result.semantic_plan_hash);
            all_decoded = all_decoded && result.decoded_ok;
            schedule_matrix.add_row(csv_row(
                {entry.id, threshold, SCHEDULE_VARIANT, run.schedules[s].name, result.archive_path.generic_string(),
                 result.semantic_plan_hash, result.decoded_sha256, std::to_string(result.archive_bytes),
                 bool_text(result.decoded_ok),
                 original ? "full_decode_bundle_roundtrip" : "schedule_plan_hash_archive_write_only"}));
            // The original-order pack represents the threshold in the main matrix, being the only
            // timed one. The other schedules contribute their hash and decoded flag.
            if (original) kept = &result;
        }
        // The lines below dereference kept, so they rely on fail not returning.
        if (kept == nullptr) fail("bundle schedules lack " + std::string(ORIGINAL_ORDER_SCHEDULE));
        stable = stable && hashes.size() == 1;
        decoded = decoded && all_decoded;
        clean = clean && kept->negative_clean;
        // The strict comparison keeps the earlier threshold on a tie. At 5000, 4800 and 4800 bytes
        // for 1024, 4096 and 16384, best is the pack at 4096.
        if (best == nullptr || kept->archive_bytes < best->archive_bytes) best = kept;

        // The sizes and times come from the kept pack, while the number of unique hashes covers
        // every schedule at this threshold.
        matrix.add_row(csv_row(
            {entry.id, threshold, VARIANT_BUNDLE, std::to_string(kept->input_bytes), std::to_string(kept->file_count),
             average, std::to_string(kept->path_table_bytes), std::to_string(kept->file_table_bytes),
             std::to_string(kept->payload_bytes), std::to_string(kept->manifest_bytes),
             std::to_string(kept->archive_bytes), fixed3(kept->pack_ms), fixed3(kept->decode_ms),
             bool_text(kept->decoded_ok), std::to_string(hashes.size()), z,
             zero_or_percent(zip_available, kept->archive_bytes, zip_bytes),
             fixed3(percent_difference(kept->archive_bytes, p7a_bytes)), greedy_unique,
             bool_text(kept->negative_clean), format_method_counts(method_counts_of(kept->method_counts))}));
    }

    // The ZIP size appears twice, as this row's archive size and in the ZIP column that each row
    // carries. Both delta cells are fixed text, so the one against the reference is not computed
    // for ZIP.
    matrix.add_row(csv_row({entry.id, "0", VARIANT_ZIP, n_input, n_files, average, "0", "0", "0", "0", z,
                            fixed3(run.zip.pack_ms), fixed3(run.zip.decode_ms), bool_text(run.zip.decoded_ok), "1", z,
                            "0.000", "0.000", greedy_unique, "true", run.zip.notes}));
    // The greedy row reports only the number of distinct hashes, given in both hash-count columns.
    // Its zero sizes and times and its two "true" cells are fixed text, not measurements.
    matrix.add_row(csv_row({entry.id, "0", VARIANT_GREEDY, n_input, n_files, average, "0", "0", "0", "0", "0", "0", "0",
                            "true", greedy_unique, z, "0.000", "0.000", greedy_unique, "true",
                            "negative_control_plan_hash_only"}));

    if (stable) ++counters.stable;
    if (decoded) ++counters.decoded;
    if (clean) ++counters.clean;
    if (best != nullptr) {
        if (best->archive_bytes < p7a_bytes) ++counters.smaller_than_p7a;
        // With best at 900 bytes and ZIP at 1000 the first count rises, with 1100 against 1000 the
        // second, and with equal sizes neither.
        if (zip_available && best->archive_bytes < zip_bytes) ++counters.smaller_than_zip;
        if (zip_available && zip_bytes < best->archive_bytes) ++counters.zip_smaller;
    }
}

// Also used for failed runs: passed only selects the status line, and the counts against n show
// which condition was missed.
std::string p7b_small_files_summary_text(bool passed, const P7BSmallFilesCounters& c, std::size_t n, const fs::path& matrix,
                                         const fs::path& schedule_matrix) {
    std::string text = "# Native VURN P7B Many-Small-Files Specialization\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P7B adds a narrow small-file bundle experiment without adding new compression methods. Bundle payloads use "
        "existing `STORE` or `LZ_RANGE`; the new behavior is deterministic support/cut grouping, per-file offset "
        "restoration, and path/string table accounting.\n\n";
    text += "## Acceptance\n\n";
    text += "- checkpointed P7B profiles with stable semantic plan hash: " + summary_count(c.stable, n) + "\n";
    text += "- checkpointed P7B profiles decoded OK: " + summary_count(c.decoded, n) + "\n";
    text += "- negative/random small-file profiles kept STORE/pass-through-like: " + summary_count(c.clean, n) + "\n";
    text += "- P7B best threshold smaller than P7A checkpointed compact on profiles: " +
            summary_count(c.smaller_than_p7a, n) + "\n";
    text += "- P7B best threshold smaller than ZIP/deflate on profiles in this environment: " +
            summary_count(c.smaller_than_zip, n) + "\n";
    text += "- ZIP/deflate smaller than P7B on profiles in this environment: " + summary_count(c.zip_smaller, n) +
            "\n\n";
    text += "## Interpretation\n\n";
    text +=
        "This is only a many-small-files specialization experiment. It does not claim general ZIP superiority. The "
        "intended claim is limited to whether deterministic small-file bundling improves generated many-small-file "
        "corpora while keeping schedule-stable planning.\n\n";
    text += "Raw matrices:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    text += "- `" + schedule_matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

void run_p7b_small_files(const fs::path& output) { run_p7b_small_files_on(output, make_p7b_corpora); }

void run_p7b_small_files_on(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output);
    const fs::path matrix_path = output / P7B_SMALL_FILES_MATRIX_NAME;
    const fs::path schedule_path = output / P7B_SCHEDULE_MATRIX_NAME;
    const fs::path summary_path = output / P7B_SMALL_FILES_SUMMARY_NAME;
    // Taken before the corpora are regenerated: it fingerprints what the last run left.
    const CacheIdentity identity =
        make_cache_identity(P7B_SMALL_FILES_COMMAND, output / P7B_CORPORA_DIR, P7B_SMALL_FILES_PARAMETERS);
    // On a cached pass the function returns before the corpora are regenerated or the matrices
    // recreated, so the earlier outputs stay as they were.
    if (start_cached_study(output, summary_path, {matrix_path, schedule_path}, identity, P7B_SMALL_FILES_CACHED_REASON) ==
        CachedStudyStart::cached_pass) {
        print_study_ok_lines("p7b_small_files_ok", true,
                             {{"matrix", matrix_path}, {"schedule_matrix", schedule_path}, {"summary", summary_path}});
        return;
    }

    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P7B_ARCHIVES_DIR);
    make_output_folder(output / P7B_PLANS_DIR);
    StudyCsv matrix(matrix_path, P7B_SMALL_FILES_MATRIX_HEADER);
    StudyCsv schedule_matrix(schedule_path, P7B_SMALL_FILES_SCHEDULE_HEADER);

    P7BSmallFilesCounters counters;
    // Datasets run one after another and only the packs inside one are parallel, so the rows and
    // the counters are touched by this thread alone.
    for (const CorpusEntry& entry : corpora) {
        const DatasetRun run = p7b_small_files_measure_dataset(entry, output);
        write_dataset_rows(entry, run, matrix, schedule_matrix, counters);
    }

    const std::size_t n = corpora.size();
    // Unlike the other three conditions, the size condition needs just one dataset whose best
    // threshold beats the reference. It also means that an empty corpus list does not pass.
    const bool passed = counters.stable == n && counters.decoded == n && counters.clean == n &&
                        counters.smaller_than_p7a >= 1;
    // The report comes before the check, so a failed run still leaves its counts on disk; the
    // success lines are printed only after it.
    write_report_text(summary_path, p7b_small_files_summary_text(passed, counters, n, matrix_path, schedule_path) +
                                         cache_identity_section(identity, false, P7B_SMALL_FILES_FRESH_REASON));
    if (!passed) fail(std::string(MSG_P7B_ACCEPTANCE_FAILED));
    std::cout << "p7b_small_files_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "schedule_matrix=" << report_path_text(schedule_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
