// The real-like small-file study. The packs and baselines of one dataset run side by side as study
// tasks, each pack whose time is reported alone at the timing gate; the rows of the three files
// are written afterwards in the study's own order.
#include "studies/p7b_real.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "corpora/real_folder_sampler.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/byte_probes.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Packs each dataset of a corpus list in many configurations and turns the results into three CSV
// matrices and one summary. A run first asks for a cached pass and stops there if one matches;
// otherwise it regenerates the corpora and takes the datasets one at a time. For one dataset the
// sizes and digest come first, then the parallel packs fill P7bRealRowContext and DatasetPacks,
// and only then are rows and counters derived from them. The summary is written before a failed
// acceptance ends the run.
constexpr std::string_view P7B_REAL_CACHED_REASON = "matched_existing_p7b_real_summary_and_matrices";
constexpr std::string_view P7B_REAL_FRESH_REASON = "fresh_p7b_real_run_completed";

// Names 25 columns that follow the leading cells in all three matrices. Both row builders below
// place their cells by position, so a column added or moved here has to be added or moved in each
// of them as well.
constexpr std::string_view COMMON_HEADER =
    "variant,input_bytes,file_count,avg_file_size,median_file_size,max_small_file_size,bundle_file_count,"
    "bundle_input_bytes,bundle_payload_bytes,path_table_bytes,offset_table_bytes,manifest_bytes,archive_bytes,"
    "pack_ms_no_verify,decode_ms,decoded_ok,schedule_unique_hashes,semantic_plan_hash,zip_deflate_bytes,"
    "tar_gz_bytes,delta_vs_p7a_percent,delta_vs_zip_percent,delta_vs_tar_gz_percent,negative_clean,notes";

// Only the ablation packs take this value. The full packs use the threshold that
// init_bundle_options sets, and the variant name below carries 4096 as plain text, so changing
// this constant alone moves neither of them.
constexpr std::uint64_t FULL_THRESHOLD = 4096;
constexpr std::string_view FULL_VARIANT = "p7b_full_4096";
constexpr std::string_view SWEEP_ABLATION_LABEL = "threshold_sweep";

// What every row of one dataset reads.
struct P7bRealRowContext {
    // The two sizes are set by summarize_dataset before any pack starts; the three results below
    // them are assigned by separate tasks and may be read only after run_study_tasks has returned.
    double avg_file_size = 0;
    double median_file_size = 0;
    BaselineResult zip;
    BaselineResult tar_gz;
    CheckpointedReference reference;
};

// One bundle row: the leading cells (dataset id, and grouping mode or ablation name), then the
// common columns from the pack result.
std::string p7b_real_matrix_row(const P7bRealRowContext& context, std::initializer_list<std::string_view> leading,
                                std::string_view variant, const PackResult& result, std::size_t unique_hashes,
                                std::string_view notes_tag) {
    // The leading cells are joined separately because their number differs: one id for the main
    // matrix, which gives 26 cells, and an id plus a grouping or ablation name for the other two,
    // which gives 27.
    std::string row = csv_row(leading) + ",";
    // The cells follow COMMON_HEADER one for one. The threshold of the pack fills
    // max_small_file_size, and the last cell joins the notes tag and the method counts with a
    // semicolon, so the tag may itself hold several parts.
    row += csv_row({variant, std::to_string(result.input_bytes), std::to_string(result.file_count),
                    fixed3(context.avg_file_size), fixed3(context.median_file_size),
                    std::to_string(result.small_file_threshold), std::to_string(result.bundle_file_count),
                    std::to_string(result.bundle_input_bytes), std::to_string(result.payload_bytes),
                    std::to_string(result.path_table_bytes), std::to_string(result.offset_table_bytes),
                    std::to_string(result.manifest_bytes), std::to_string(result.archive_bytes),
                    fixed3(result.pack_ms), fixed3(result.decode_ms), bool_text(result.decoded_ok),
                    std::to_string(unique_hashes), result.semantic_plan_hash,
                    std::to_string(baseline_bytes_or_zero(context.zip)),
                    std::to_string(baseline_bytes_or_zero(context.tar_gz)),
                    fixed3(percent_difference(result.archive_bytes,
                                              context.reference.result.total_archive_bytes)),
                    baseline_delta_text(context.zip, result.archive_bytes),
                    baseline_delta_text(context.tar_gz, result.archive_bytes), bool_text(result.negative_clean),
                    std::string(notes_tag) + ";" + format_method_counts(method_counts_of(result.method_counts))});
    return row;
}

// A row of the reference or of an outside archiver, which has no bundle columns.
std::string plain_row(const P7bRealRowContext& context, std::string_view id, std::string_view variant,
                      std::uint64_t input_bytes, std::uint64_t file_count, std::string_view manifest_bytes,
                      std::uint64_t archive_bytes, double pack_ms, double decode_ms, bool decoded_ok,
                      std::string_view plan_hash, std::string_view delta_zip, std::string_view delta_tar_gz,
                      std::string_view notes) {
    // The six zeros stand in the columns from max_small_file_size to offset_table_bytes. The later
    // "1" is the count of unique hashes for a single pack, the "0" after the tar.gz size is the
    // delta against the reference, and "true" fills negative_clean; none of these is measured for
    // such a row.
    return csv_row({id, variant, std::to_string(input_bytes), std::to_string(file_count),
                    fixed3(context.avg_file_size), fixed3(context.median_file_size), "0", "0", "0", "0", "0", "0",
                    manifest_bytes, std::to_string(archive_bytes), fixed3(pack_ms), fixed3(decode_ms),
                    bool_text(decoded_ok), "1", plan_hash, std::to_string(baseline_bytes_or_zero(context.zip)),
                    std::to_string(baseline_bytes_or_zero(context.tar_gz)), "0", delta_zip, delta_tar_gz, "true",
                    notes});
}

// The first three counts must each reach the number of datasets for the study to pass. The two
// size comparisons are only reported in the summary.
struct P7BRealCounters {
    std::size_t schedule_stable = 0;
    std::size_t decoded = 0;
    std::size_t negative_clean = 0;
    std::size_t smaller_than_zip = 0;
    std::size_t smaller_than_tar_gz = 0;
};

// One set serves the whole study and is passed by reference through every dataset, so the rows of
// a later dataset follow those of an earlier one.
struct StudyFiles {
    StudyCsv matrix;
    StudyCsv sweep;
    StudyCsv ablations;
};

// The digest, byte count and file count of one dataset, read once before its packs.
struct DatasetSummary {
    // Handed to the outside baselines, and compared with the digest of the restored reference to
    // decide that row's decoded_ok cell.
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
};

// The file bytes are dropped before the packs start: each pack reads the dataset for itself.
DatasetSummary summarize_dataset(const fs::path& root, P7bRealRowContext& context) {
    const DatasetFiles dataset = read_dataset(root);
    DatasetSummary summary;
    summary.digest = compute_dataset_sha256(dataset);
    summary.input_bytes = dataset_byte_count(dataset);
    summary.file_count = dataset.size();
    // An empty dataset gets an average of 0, since dividing zero by zero in floating point would
    // put a NaN into every row. Ten bytes in four files give 2.5.
    context.avg_file_size = summary.file_count == 0 ? 0.0
                                                    : static_cast<double>(summary.input_bytes) /
                                                          static_cast<double>(summary.file_count);
    context.median_file_size = median_file_size(dataset);
    return summary;
}

// The grouping is a view and owns no text, so the string it points to must outlive the pack list.
struct SweepPack {
    std::string_view grouping;
    std::uint64_t threshold;
};

// The threshold is the outer loop, and this order is also the row order of the sweep matrix. With
// four groupings, entries 0 to 3 are threshold 256 and entry 5 is threshold 512 with the second
// grouping.
std::vector<SweepPack> list_sweep_packs() {
    std::vector<SweepPack> sweep;
    for (std::uint64_t threshold : P7B_SWEEP_THRESHOLDS)
        for (std::string_view grouping : BUNDLE_GROUPINGS) sweep.push_back({grouping, threshold});
    return sweep;
}

// Every pack of one dataset, each in the slot of the row it fills.
struct DatasetPacks {
    // Lists and results are paired by index: scheduled[i] belongs to schedules[i], swept[i] to
    // sweep[i] and ablated[i] to P7B_ABLATIONS[i]. Reordering one side alone would label results
    // with the wrong configuration.
    std::vector<PackSchedule> schedules;
    std::vector<SweepPack> sweep;
    // The timed pack in original order. It supplies the full-profile row and the size comparisons,
    // while the scheduled packs supply only the evidence that the plan does not depend on the
    // order.
    PackResult r0;
    std::vector<PackResult> scheduled;
    std::vector<PackResult> swept;
    std::vector<PackResult> ablated;
};

// Sizes every result vector before the tasks start. The tasks assign to elements by index from
// several threads, which needs no lock as long as no vector grows or moves meanwhile.
DatasetPacks empty_dataset_packs() {
    DatasetPacks packs;
    packs.schedules = list_pack_schedules();
    packs.sweep = list_sweep_packs();
    packs.scheduled.resize(packs.schedules.size());
    packs.swept.resize(packs.sweep.size());
    packs.ablated.resize(P7B_ABLATIONS.size());
    return packs;
}

// Runs without run_timed because the time of these packs is never reported: schedule_agreement
// reads just their plan hash and decoded_ok. The options stay the same for each schedule, so a
// differing hash can only come from the order key or the original-order flag.
PackResult pack_with_schedule(const fs::path& root, const fs::path& archives, const BundleOptions& full_options,
                              const PackSchedule& schedule) {
    return pack_p7b_archive_scheduled(root, archives / ("p7b_full_4096_" + schedule.name + ".vurn"), full_options,
                                      schedule.order_key, schedule.name == ORIGINAL_ORDER_SCHEDULE, nullptr);
}

// Starts from the default options and changes only the threshold, the grouping and the ablation
// label, so sweep rows differ in nothing else. Both values go into the archive name, which keeps
// parallel sweep points from writing to the same file.
PackResult pack_sweep_point(const fs::path& root, const fs::path& archives, const SweepPack& pack) {
    BundleOptions options = init_bundle_options();
    options.small_file_threshold = pack.threshold;
    options.grouping = std::string(pack.grouping);
    options.ablation = std::string(SWEEP_ABLATION_LABEL);
    const fs::path archive =
        archives / ("threshold_" + std::string(pack.grouping) + "_" + std::to_string(pack.threshold) + ".vurn");
    // Timed because each sweep row reports its pack time. The flag after the order key is false
    // here, and the row's notes accordingly call it an archive write whose decoding is verified by
    // the full row.
    return run_timed([&] { return pack_p7b_archive_scheduled(root, archive, options, "original", false, nullptr); });
}

// Builds the options from the ablation name at the 4096-byte threshold, then packs in original
// order with the flag set that the sweep leaves off. The name also separates the archives of the
// parallel ablations.
PackResult pack_ablation(const fs::path& root, const fs::path& archives, std::string_view name) {
    const BundleOptions options = p7b_ablation_options(name, FULL_THRESHOLD);
    return run_timed([&] {
        return pack_p7b_archive_scheduled(root, archives / ("ablation_" + std::string(name) + ".vurn"), options,
                                          "original", true, nullptr);
    });
}

// The reference, five baselines, the full pack R0, the scheduled full packs, the sweep and the
// ablations: none reads what another writes, so they all run as one set of study tasks.
DatasetPacks run_dataset_packs(const CorpusEntry& entry, const fs::path& output, const std::string& digest,
                               P7bRealRowContext& context) {
    const fs::path archives = output / P7B_REAL_ARCHIVES_DIR / entry.id;
    const BundleOptions full_options = init_bundle_options();
    DatasetPacks packs = empty_dataset_packs();
    // No row reads these three: they run for the archives and logs they leave in the baselines folder.
    BaselineResult zstd;
    BaselineResult brotli;
    BaselineResult seven_zip;
    // These closures hold references to the locals of this function and to the caller's context.
    // They stay valid only because run_study_tasks has to finish every task before the function
    // returns its packs. The digest must already be computed, as the baselines receive it.
    const std::vector<std::function<void()>> fixed_tasks = {
        [&] {
            context.reference = run_checkpointed_reference(
                entry.root, output / P7B_REAL_PLANS_DIR / entry.id / "p7a_checkpointed_original.json",
                archives / "p7a_checkpointed_compact.vurn", output / P7B_REAL_DECODED_DIR / entry.id / "p7a");
        },
        [&] { context.zip = run_zip_deflate_baseline(entry, output, digest); },
        [&] { context.tar_gz = run_tar_gzip_baseline(entry, output, digest, P7B_REAL_BASELINES_DIR); },
        [&] { zstd = run_tar_compressor_baseline(entry, output, digest, "zstd"); },
        [&] { brotli = run_tar_compressor_baseline(entry, output, digest, "brotli"); },
        [&] { seven_zip = run_7z_baseline(entry, output, digest); },
        [&] {
            packs.r0 = run_timed([&] {
                return pack_p7b_archive_scheduled(entry.root, archives / "p7b_full_4096_original.vurn", full_options,
                                                  "original", true, nullptr);
            });
        },
    };
    // The task numbers form four consecutive ranges. With the 7 fixed tasks here and, say, 5
    // schedules, 36 sweep points and 8 ablations, the ranges start at 0, 7, 12 and 48, and 56
    // tasks run in all.
    const std::size_t first_scheduled = fixed_tasks.size();
    const std::size_t first_sweep = first_scheduled + packs.scheduled.size();
    const std::size_t first_ablation = first_sweep + packs.swept.size();
    // Each task writes one result slot or one member of the context, so the order in which they
    // finish does not affect the rows. Under the numbers above, task 13 is past first_sweep by 1
    // and fills swept[1].
    run_study_tasks(first_ablation + packs.ablated.size(), [&](std::size_t task) {
        // The tests must stay in ascending order of the bounds, because each branch relies on the
        // earlier ones having excluded the smaller numbers before it subtracts its own start.
        if (task < first_scheduled) {
            fixed_tasks[task]();
        } else if (task < first_sweep) {
            const std::size_t i = task - first_scheduled;
            packs.scheduled[i] = pack_with_schedule(entry.root, archives, full_options, packs.schedules[i]);
        } else if (task < first_ablation) {
            const std::size_t i = task - first_sweep;
            packs.swept[i] = pack_sweep_point(entry.root, archives, packs.sweep[i]);
        } else {
            const std::size_t i = task - first_ablation;
            packs.ablated[i] = pack_ablation(entry.root, archives, P7B_ABLATIONS[i]);
        }
    });
    return packs;
}

// How the scheduled full packs agree: one plan hash when the schedule does not matter.
struct ScheduleAgreement {
    std::size_t unique_hashes = 0;
    bool all_decoded = true;
};

// Collects the plan hashes in a set, so hashes A, A and B give a count of 2. An empty list gives 0
// hashes and all_decoded true, and therefore does not count as stable, which asks for exactly 1.
ScheduleAgreement schedule_agreement(const std::vector<PackResult>& scheduled) {
    std::set<std::string> hashes;
    ScheduleAgreement agreement;
    for (const PackResult& result : scheduled) {
        hashes.insert(result.semantic_plan_hash);
        agreement.all_decoded = agreement.all_decoded && result.decoded_ok;
    }
    agreement.unique_hashes = hashes.size();
    return agreement;
}

// Writes four rows per dataset in a fixed order: the reference, the full bundle pack, ZIP and
// tar.gz.
void add_matrix_rows(StudyCsv& matrix, const P7bRealRowContext& context, const std::string& id,
                     const DatasetSummary& summary, const PackResult& r0, std::size_t unique_hashes) {
    const CheckpointedPackResult& reference = context.reference.result;
    const std::uint64_t reference_bytes = reference.total_archive_bytes;
    // The reference has no ready decoded flag, so it is derived here: the restored digest must
    // equal the digest taken before the packs.
    matrix.add_row(plain_row(
        context, id, "p7a_checkpointed_compact", summary.input_bytes, summary.file_count,
        std::to_string(reference.manifest_bytes), reference_bytes, context.reference.pack_ms(),
        context.reference.restore_ms, context.reference.restored_digest == summary.digest,
        reference.semantic_plan_hash, baseline_delta_text(context.zip, reference_bytes),
        baseline_delta_text(context.tar_gz, reference_bytes), "p7a_baseline"));
    // Mixes two sources: the sizes and times come from r0, the number of unique hashes from the
    // separately run scheduled packs.
    matrix.add_row(p7b_real_matrix_row(context, {id}, FULL_VARIANT, r0, unique_hashes, "p7b_real_full"));
    // The address of the result tells which of the two it is, so the loop has to run over pointers
    // into the context, not over copies. These rows leave the plan hash empty and both delta cells
    // at 0.
    for (const BaselineResult* baseline : {&context.zip, &context.tar_gz}) {
        matrix.add_row(plain_row(context, id, baseline == &context.zip ? "zip_deflate" : "tar_gzip",
                                 summary.input_bytes, summary.file_count, "0", baseline_bytes_or_zero(*baseline),
                                 baseline->pack_ms, baseline->decode_ms, baseline->decoded_ok, "", "0", "0",
                                 baseline->notes));
    }
}

// Passes 1 as the number of unique hashes because each sweep point and each ablation is packed
// once, under a single order.
void add_sweep_and_ablation_rows(StudyFiles& files, const P7bRealRowContext& context, const std::string& id,
                                 const DatasetPacks& packs) {
    for (std::size_t i = 0; i < packs.sweep.size(); ++i) {
        files.sweep.add_row(p7b_real_matrix_row(context, {id, packs.sweep[i].grouping}, "p7b_threshold_sweep",
                                                packs.swept[i], 1,
                                                "threshold_grouping_sweep_archive_write;decode_verified_by_p7b_full_row"));
    }
    for (std::size_t i = 0; i < packs.ablated.size(); ++i) {
        files.ablations.add_row(p7b_real_matrix_row(context, {id, P7B_ABLATIONS[i]}, "p7b_ablation", packs.ablated[i],
                                                    1, "p7b_ablation_actual_archive"));
    }
}

// Requires r0 and all scheduled packs to be decoded before the dataset counts as such, while
// negative_clean and the sizes come from r0 alone.
void count_dataset_outcome(P7BRealCounters& counters, const P7bRealRowContext& context, const PackResult& r0,
                           const ScheduleAgreement& agreement) {
    if (agreement.unique_hashes == 1) ++counters.schedule_stable;
    if (r0.decoded_ok && agreement.all_decoded) ++counters.decoded;
    if (r0.negative_clean) ++counters.negative_clean;
    // A missing archiver never counts as beaten, and an equal size does not count as smaller: 900
    // against 1000 bytes counts, 1000 against 1000 does not.
    if (context.zip.available && r0.archive_bytes < context.zip.archive_bytes) ++counters.smaller_than_zip;
    if (context.tar_gz.available && r0.archive_bytes < context.tar_gz.archive_bytes) ++counters.smaller_than_tar_gz;
}

// The order is binding: the digest feeds the baselines, the packs complete the context, and the
// rows and counters read it only when it is complete.
void p7b_real_run_dataset(const CorpusEntry& entry, const fs::path& output, StudyFiles& files, P7BRealCounters& counters) {
    P7bRealRowContext context;
    const DatasetSummary summary = summarize_dataset(entry.root, context);
    const DatasetPacks packs = run_dataset_packs(entry, output, summary.digest, context);
    const ScheduleAgreement agreement = schedule_agreement(packs.scheduled);
    add_matrix_rows(files.matrix, context, entry.id, summary, packs.r0, agreement.unique_hashes);
    add_sweep_and_ablation_rows(files, context, entry.id, packs);
    count_dataset_outcome(counters, context, packs.r0, agreement);
}

// Called for failed runs too, where the status line changes and the counts show which condition
// fell short of n.
std::string p7b_real_summary_text(bool passed, const P7BRealCounters& c, std::size_t n, const StudyFiles& files) {
    // The folder that holds the sampler's local source folders, relative to the current folder.
    const std::string samples_root = fs::path(PLUGIN_SAMPLE_SOURCE).parent_path().generic_string();
    std::string text = "# Native VURN P7B Real-Like Small-File Sweep\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text += "P7B-real samples read-only candidates from `" + samples_root +
            "` into experiment-local corpora, with deterministic synthetic-realistic fallbacks when a source is not "
            "available.\n\n";
    text += "## Acceptance\n\n";
    text += "- P7B full schedule-stable profiles: " + summary_count(c.schedule_stable, n) + "\n";
    text += "- P7B full decoded profiles: " + summary_count(c.decoded, n) + "\n";
    text += "- negative/random profiles clean: " + summary_count(c.negative_clean, n) + "\n";
    text += "- P7B full smaller than ZIP/deflate profiles: " + summary_count(c.smaller_than_zip, n) + "\n";
    text += "- P7B full smaller than tar.gz profiles: " + summary_count(c.smaller_than_tar_gz, n) + "\n\n";
    text += "## Outputs\n\n";
    text += "- `" + files.matrix.path().generic_string() + "`\n";
    text += "- `" + files.sweep.path().generic_string() + "`\n";
    text += "- `" + files.ablations.path().generic_string() + "`\n\n";
    text +=
        "Interpretation: this remains a narrow small-file bundle experiment. It does not claim general ZIP or tar.gz "
        "superiority.\n";
    return text;
}

void print_lines(bool cached, const fs::path& matrix, const fs::path& sweep, const fs::path& ablations,
                 const fs::path& summary) {
    print_study_ok_lines("p7b_real_ok", cached,
                         {{"matrix", matrix}, {"threshold_sweep", sweep}, {"ablation_matrix", ablations}, {"summary", summary}});
}

}  // namespace

void run_p7b_real(const fs::path& output) { run_p7b_real_on(output, make_p7b_real_corpora); }

void run_p7b_real_on(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output);
    const fs::path matrix_path = output / P7B_REAL_MATRIX_NAME;
    const fs::path sweep_path = output / P7B_THRESHOLD_SWEEP_NAME;
    const fs::path ablation_path = output / P7B_ABLATION_MATRIX_NAME;
    const fs::path summary_path = output / P7B_REAL_SUMMARY_NAME;
    // Taken before the corpora are regenerated: it fingerprints what the last run left.
    const CacheIdentity identity =
        make_cache_identity(P7B_REAL_COMMAND, output / P7B_REAL_CORPORA_DIR, P7B_REAL_PARAMETERS);
    // Returning here leaves the matrices of the earlier run as they are, since the corpora and the
    // CSV objects are created only further down.
    if (start_cached_study(output, summary_path, {matrix_path, sweep_path, ablation_path}, identity, P7B_REAL_CACHED_REASON) ==
        CachedStudyStart::cached_pass) {
        print_lines(true, matrix_path, sweep_path, ablation_path, summary_path);
        return;
    }

    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P7B_REAL_ARCHIVES_DIR);
    make_output_folder(output / P7B_REAL_PLANS_DIR);
    // The names before COMMON_HEADER must match, in number and order, the leading cells that the
    // row writers pass: one for the matrix, two for the sweep and the ablations.
    StudyFiles files{StudyCsv(matrix_path, "dataset_id," + std::string(COMMON_HEADER)),
                     StudyCsv(sweep_path, "dataset_id,grouping_mode," + std::string(COMMON_HEADER)),
                     StudyCsv(ablation_path, "dataset_id,ablation," + std::string(COMMON_HEADER))};
    P7BRealCounters counters;
    for (const CorpusEntry& entry : corpora) p7b_real_run_dataset(entry, output, files, counters);

    const std::size_t n = corpora.size();
    // The size comparisons with ZIP and tar.gz do not decide the outcome. With an empty corpus
    // list all three tests compare 0 with 0 and hold.
    const bool passed = counters.schedule_stable == n && counters.decoded == n && counters.negative_clean == n;
    // Written before the check below, so that a failed run still leaves its counts and status to
    // read.
    write_report_text(summary_path,
                      p7b_real_summary_text(passed, counters, n, files) + cache_identity_section(identity, false, P7B_REAL_FRESH_REASON));
    // The success lines that follow rely on fail not returning.
    if (!passed) fail(std::string(MSG_P7B_REAL_ACCEPTANCE_FAILED));
    print_lines(false, matrix_path, sweep_path, ablation_path, summary_path);
}

}  // namespace vurn
