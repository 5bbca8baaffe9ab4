// The solid small-file bundling study. Every pack of a dataset (the reference, each variant's
// base and schedule packs) and both baselines run side by side; the rows are written afterwards
// in variant and schedule order.
#include "studies/p7b_solid.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Handed to start_cached_study as the reason for a cached pass. Its fresh counterpart goes into
// the summary's identity section after a full run.
constexpr std::string_view P7B_SOLID_CACHED_REASON = "matched_existing_p7b_solid_summary_and_matrices";
constexpr std::string_view P7B_SOLID_FRESH_REASON = "fresh_p7b_solid_run_completed";
// Does two jobs: it selects the options and file name of the reference pack, and it marks the
// matching entry of P7B_SOLID_VARIANTS as the one that uses the reference. The spelling must match
// that list, or no variant is marked.
constexpr std::string_view REFERENCE_VARIANT = "P7B_current_full";

// The 24 names stand in the order in which p7b_solid_run_dataset lists its row fields. A column
// added or moved here needs the same change there, because nothing ties a value to its name.
constexpr std::string_view P7B_SOLID_MATRIX_HEADER =
    "dataset_id,variant,input_bytes,file_count,bundle_count,bundle_input_bytes,bundle_payload_bytes,"
    "offset_table_bytes,path_table_bytes,manifest_bytes,archive_bytes,delta_vs_p7b_current_percent,"
    "delta_vs_zip_percent,delta_vs_tar_gz_percent,pack_ms_no_verify,decode_ms,decoded_ok,schedule_unique_hashes,"
    "method_counts,negative_control_behavior,semantic_plan_hash,zip_deflate_bytes,tar_gz_bytes,notes";
// Twelve columns, filled by position in the schedule loop, one row per variant and schedule.
constexpr std::string_view P7B_SOLID_SCHEDULE_HEADER =
    "dataset_id,variant,schedule,threshold_bytes,grouping_mode,archive_path,semantic_plan_hash,decoded_sha256,"
    "archive_bytes,decoded_ok,negative_clean,notes";

// Totals over all datasets, where a row is one variant of one dataset, whatever the number of
// schedules. The first five decide acceptance; the three size counts are only reported.
struct P7BSolidCounters {
    std::size_t rows = 0;
    std::size_t stable = 0;
    std::size_t decoded = 0;
    std::size_t negatives = 0;
    std::size_t guarded = 0;
    std::size_t solid_smaller = 0;
    std::size_t smaller_than_zip = 0;
    std::size_t smaller_than_tar_gz = 0;
};

// Packs one dataset, then turns the results into rows and counts. With five variants and eight
// schedules a dataset adds 40 schedule rows and 5 matrix rows. Matrices and counters are touched
// only after the parallel work has returned, so they need no locking.
void p7b_solid_run_dataset(const CorpusEntry& entry, const fs::path& output, StudyCsv& matrix, StudyCsv& schedule_matrix,
                           P7BSolidCounters& counters) {
    // Hash of the source files, taken once before any packing. Both baselines and judge_variant
    // get this same value to check against.
    const std::string digest = compute_dataset_sha256(read_dataset(entry.root));
    // Decided by the dataset's id, not by its contents, so renaming a corpus can change how its
    // rows are judged.
    const bool negative = is_negative_dataset(entry.id);

    // The order of this list is also the index into packs.results and the order of the rows.
    std::vector<ScheduledVariant> variants;
    for (std::string_view name : P7B_SOLID_VARIANTS)
        variants.push_back({std::string(name), p7b_solid_variant_options(entry.id, name), name == REFERENCE_VARIANT});

    // The two baseline tasks below fill these by reference, so they must be declared before the
    // call and read only after it returns. Each task writes its own object.
    BaselineResult zip;
    BaselineResult tar_gz;
    const fs::path archives = output / P7B_SOLID_ARCHIVES_DIR / entry.id;
    const VariantSchedulePacks packs = pack_variants_under_schedules(
        entry.root, archives / (std::string(REFERENCE_VARIANT) + "_original.vurn"),
        p7b_solid_variant_options(entry.id, REFERENCE_VARIANT), archives, variants,
        {[&] { zip = run_zip_deflate_baseline(entry, output, digest); },
         [&] { tar_gz = run_tar_gzip_baseline(entry, output, digest, P7B_SOLID_BASELINES_DIR); }});

    // Used to label results by position: results[s] is taken to be the pack made under
    // schedules[s], so both must follow the order of list_pack_schedules.
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::uint64_t reference_bytes = packs.reference.archive_bytes;
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const ScheduledVariant& variant = variants[v];
        const std::vector<PackResult>& results = packs.results[v];
        // Will point into packs, which stays alive and unchanged for the whole loop. The
        // original-order pack stands for the variant in the matrix; the other schedules serve to
        // test stability.
        const PackResult* base = nullptr;
        for (std::size_t s = 0; s < schedules.size(); ++s) {
            const PackResult& result = results[s];
            const bool original = schedules[s].name == ORIGINAL_ORDER_SCHEDULE;
            if (original) base = &result;
            // The notes column separates the original-order pack, labelled as a full decode
            // roundtrip, from the others, labelled as plan hash and archive write only. Read
            // decoded_ok in the light of that note.
            schedule_matrix.add_row(csv_row(
                {entry.id, variant.name, schedules[s].name, std::to_string(variant.options.small_file_threshold),
                 variant.options.grouping, result.archive_path.generic_string(), result.semantic_plan_hash,
                 result.decoded_sha256, std::to_string(result.archive_bytes), bool_text(result.decoded_ok),
                 bool_text(result.negative_clean),
                 original ? "full_decode_bundle_roundtrip" : "schedule_plan_hash_archive_write_only"}));
        }
        // Everything below dereferences base, so a schedule list without the original order has to
        // stop the run here.
        if (base == nullptr) fail("pack schedules lack " + std::string(ORIGINAL_ORDER_SCHEDULE));
        const VariantVerdict verdict = judge_variant(*base, results, digest, negative);

        ++counters.rows;
        // One distinct hash across the schedules means that the packing order did not change the
        // plan; two or more make the row unstable and fail the study.
        if (verdict.unique_hashes == 1) ++counters.stable;
        if (verdict.decoded) ++counters.decoded;
        if (negative) ++counters.negatives;
        // Counted without testing negative, so acceptance relies on judge_variant setting guarded
        // for negative datasets alone.
        if (verdict.guarded) ++counters.guarded;
        // The reference variant is left out, since it would be compared with its own options. The
        // test is strict: against a reference of 1000 bytes, 999 counts and 1000 does not.
        if (!variant.uses_reference && base->archive_bytes < reference_bytes) ++counters.solid_smaller;
        // A baseline that was not available cannot be beaten, yet its row still belongs to the
        // total shown in the summary.
        if (zip.available && base->archive_bytes < zip.archive_bytes) ++counters.smaller_than_zip;
        if (tar_gz.available && base->archive_bytes < tar_gz.archive_bytes) ++counters.smaller_than_tar_gz;

        // Sizes, timings and plan hash come from the original-order pack alone, while
        // schedule_unique_hashes comes from the verdict over all schedules.
        matrix.add_row(csv_row(
            {entry.id, variant.name, std::to_string(base->input_bytes), std::to_string(base->file_count),
             std::to_string(base->bundle_count), std::to_string(base->bundle_input_bytes),
             std::to_string(base->payload_bytes), std::to_string(base->offset_table_bytes),
             std::to_string(base->path_table_bytes), std::to_string(base->manifest_bytes),
             std::to_string(base->archive_bytes), fixed3(percent_difference(base->archive_bytes, reference_bytes)),
             baseline_delta_text(zip, base->archive_bytes), baseline_delta_text(tar_gz, base->archive_bytes),
             fixed3(base->pack_ms), fixed3(base->decode_ms), bool_text(verdict.decoded),
             std::to_string(verdict.unique_hashes), format_method_counts(method_counts_of(base->method_counts)),
             verdict.behavior, base->semantic_plan_hash,
             std::to_string(baseline_bytes_or_zero(zip)), std::to_string(baseline_bytes_or_zero(tar_gz)),
             "solid_bundle_existing_store_lz_range_only"}));
    }
}

// The flag passed only picks the status line. Counts and file paths are written either way, so a
// failed run can be read from its summary.
std::string p7b_solid_summary_text(bool passed, const P7BSolidCounters& c, const fs::path& matrix, const fs::path& schedule_matrix) {
    std::string text = "# Native VURN P7B-Solid Small-File Bundling\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P7B-solid keeps the existing `STORE` and `LZ_RANGE` payload paths and changes only deterministic small-file "
        "bundle grouping. It tests whether solid-style concatenated bundle streams close part of the gap to tar.gz "
        "while preserving QDX schedule-stable planning.\n\n";
    text += "## Acceptance\n\n";
    text += "- decoded P7B-solid rows: " + summary_count(c.decoded, c.rows) + "\n";
    text += "- schedule-stable P7B-solid rows: " + summary_count(c.stable, c.rows) + "\n";
    text += "- negative/random rows guarded: " + summary_count(c.guarded, c.negatives) + "\n";
    // Shown without a total, because the rows of the reference variant are excluded from this
    // count and c.rows would overstate the base.
    text += "- solid variant rows smaller than P7B current: `" + std::to_string(c.solid_smaller) + "`\n";
    text += "- P7B/P7B-solid rows smaller than ZIP/deflate: " + summary_count(c.smaller_than_zip, c.rows) + "\n";
    text += "- P7B/P7B-solid rows smaller than tar.gz: " + summary_count(c.smaller_than_tar_gz, c.rows) + "\n\n";
    text += "## Interpretation\n\n";
    text +=
        "Supported claim only: P7B-solid tests deterministic QDX small-file bundling against ZIP and tar.gz style "
        "baselines. If tar.gz remains smaller, that is an expected and recorded baseline result, not a failure of "
        "the stability claim.\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    text += "- `" + schedule_matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

void run_p7b_solid(const fs::path& output) { run_p7b_solid_on(output, make_p7b_real_corpora); }

void run_p7b_solid_on(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output);
    const fs::path matrix_path = output / P7B_SOLID_MATRIX_NAME;
    const fs::path schedule_path = output / P7B_SOLID_SCHEDULE_MATRIX_NAME;
    const fs::path summary_path = output / P7B_SOLID_SUMMARY_NAME;
    // Taken before the corpora are regenerated: it fingerprints what the last run left.
    const CacheIdentity identity =
        make_cache_identity(P7B_SOLID_COMMAND, output / P7B_REAL_CORPORA_DIR, P7B_SOLID_PARAMETERS);
    // On a cached pass the function returns before the corpora are regenerated or either matrix is
    // opened.
    if (start_cached_study(output, summary_path, {matrix_path, schedule_path}, identity, P7B_SOLID_CACHED_REASON) ==
        CachedStudyStart::cached_pass) {
        print_study_ok_lines("p7b_solid_ok", true,
                             {{"matrix", matrix_path}, {"schedule_matrix", schedule_path}, {"summary", summary_path}});
        return;
    }

    // The maker must write below the same corpora folder that the identity was taken from, or the
    // next run's identity would describe other files.
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P7B_SOLID_ARCHIVES_DIR);
    StudyCsv matrix(matrix_path, P7B_SOLID_MATRIX_HEADER);
    StudyCsv schedule_matrix(schedule_path, P7B_SOLID_SCHEDULE_HEADER);
    P7BSolidCounters counters;
    // Datasets run one after another; only the work inside one dataset is parallel.
    for (const CorpusEntry& entry : corpora) p7b_solid_run_dataset(entry, output, matrix, schedule_matrix, counters);

    // Archive size plays no part in acceptance, so losing to ZIP or tar.gz does not fail the
    // study. With no corpora all counts are zero and the three equalities hold.
    const bool passed =
        counters.decoded == counters.rows && counters.stable == counters.rows && counters.guarded == counters.negatives;
    // Written before the failure check, so that a rejected run still leaves its status and counts
    // behind.
    write_report_text(summary_path, p7b_solid_summary_text(passed, counters, matrix_path, schedule_path) +
                                        cache_identity_section(identity, false, P7B_SOLID_FRESH_REASON));
    // Must come before the output below, which reports success unconditionally.
    if (!passed) fail(std::string(MSG_P7B_SOLID_ACCEPTANCE_FAILED));
    std::cout << "p7b_solid_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "schedule_matrix=" << report_path_text(schedule_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
