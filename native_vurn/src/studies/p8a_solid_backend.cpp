// The solid-backend gap study. Unlike the other cached studies it runs the fast CI gate and
// regenerates its corpora before it takes its identity, so even a cached answer repeats that work.
// The packs and baselines of one dataset run side by side; rows follow in variant order.
#include "studies/p8a_solid_backend.hpp"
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
#include "studies/ci_fast.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view P8A_CACHED_REASON = "matched_existing_p8a_backend_gap_summary_and_matrix";
// Used twice after a full run, in the summary's identity section and in the cache hygiene summary,
// so that both give the same reason.
constexpr std::string_view P8A_FRESH_REASON = "fresh_p8a_backend_gap_run_completed";

// The 26 names match the row fields of p8a_run_dataset by position. The order differs from the
// P7B-solid matrix: here the negative-control column comes before method_counts, for example, so
// rows cannot be copied between the two.
constexpr std::string_view P8A_MATRIX_HEADER =
    "dataset_id,variant,backend_mode,input_bytes,file_count,archive_bytes,payload_bytes,manifest_bytes,"
    "path_table_bytes,offset_table_bytes,bundle_count,bundle_input_bytes,bundle_payload_bytes,"
    "delta_vs_p7b_solid_percent,delta_vs_zip_percent,delta_vs_tar_gz_percent,pack_ms_no_verify,decode_ms,"
    "decoded_ok,schedule_unique_hashes,negative_control_behavior,method_counts,semantic_plan_hash,"
    "zip_deflate_bytes,tar_gz_bytes,notes";

// These names label the rows, go into the ablation option and select the counters in
// p8a_run_dataset, so rows and counts follow a rename made here.
constexpr std::string_view VARIANT_CURRENT = "P7B_current";
constexpr std::string_view VARIANT_SOLID = "P7B_solid_current_LZ_RANGE";
constexpr std::string_view VARIANT_ZLIB = "P8A_solid_zlib_deflate_bundle";
constexpr std::string_view VARIANT_STORE = "P8A_solid_store_bundle";
constexpr std::string_view ADAPTIVE_BACKEND = "adaptive_store_or_lz_range";

// Report text only. What a pack really does is set in variant_options, so a changed backend_mode
// alters the matrix column and not the archive.
struct Variant {
    std::string_view name;
    std::string_view backend_mode;
};
// Paired by index with the list that variant_options returns. Reordering one without the other
// would put the wrong name and backend on a row and feed the wrong counters.
constexpr Variant VARIANTS[] = {{VARIANT_CURRENT, ADAPTIVE_BACKEND},
                                {VARIANT_SOLID, ADAPTIVE_BACKEND},
                                {VARIANT_ZLIB, "forced_zlib_raw_deflate_on_bundle_path"},
                                {VARIANT_STORE, "forced_store_on_bundle_path"}};

// The options of each variant, in VARIANTS order.
std::vector<ScheduledVariant> variant_options(const CorpusEntry& entry) {
    // Starts from the general defaults and ignores the dataset, unlike the three solid variants,
    // whose options depend on entry.id.
    BundleOptions current = init_bundle_options();
    current.ablation = std::string(VARIANT_CURRENT);
    current.show_backend_mode = true;

    // Borrows the by-extension grouping variant of the P7B-solid study and replaces its label.
    // This is the baseline that the two forced variants are measured against.
    BundleOptions solid = p7b_solid_variant_options(entry.id, "P7B_solid_by_extension");
    solid.ablation = std::string(VARIANT_SOLID);
    solid.show_backend_mode = true;

    // Copied after the label and show_backend_mode are set, so it differs from solid only in its
    // label and the forced backend. A size difference between them therefore comes from the
    // backend choice, not from the grouping.
    BundleOptions zlib = solid;
    zlib.ablation = std::string(VARIANT_ZLIB);
    zlib.lz_range_forced = true;

    // Copied from solid rather than from zlib, so that lz_range_forced does not carry over and
    // only one backend is forced.
    BundleOptions store = solid;
    store.ablation = std::string(VARIANT_STORE);
    store.store_forced = true;

    // Only the solid entry is flagged as using the reference, because its options are the ones
    // p8a_run_dataset passes for the reference pack.
    return {{std::string(VARIANT_CURRENT), current, false},
            {std::string(VARIANT_SOLID), solid, true},
            {std::string(VARIANT_ZLIB), zlib, false},
            {std::string(VARIANT_STORE), store, false}};
}

// The first five cover every variant row and decide acceptance. The last four grow by at most one
// per dataset, since each looks at a single variant, so their total is the number of datasets.
struct P8ACounters {
    std::size_t rows = 0;
    std::size_t decoded = 0;
    std::size_t stable = 0;
    std::size_t negatives = 0;
    std::size_t guarded = 0;
    std::size_t zlib_smaller_than_solid = 0;
    std::size_t zlib_smaller_than_zip = 0;
    std::size_t zlib_smaller_than_tar_gz = 0;
    std::size_t store_smaller_than_solid = 0;
};

// Packs one dataset under all variants and schedules together with both baselines, then adds one
// matrix row per variant. There is no per-schedule matrix here; the other schedules show up only
// through the verdict.
void p8a_run_dataset(const CorpusEntry& entry, const fs::path& output, StudyCsv& matrix, P8ACounters& counters) {
    const std::string digest = compute_dataset_sha256(read_dataset(entry.root));
    const bool negative = is_negative_dataset(entry.id);
    const std::vector<ScheduledVariant> variants = variant_options(entry);

    // Filled by reference from the two tasks below and valid to read only once the pack call has
    // returned.
    BaselineResult zip;
    BaselineResult tar_gz;
    const fs::path archives = output / P8A_ARCHIVES_DIR / entry.id;
    // Index 1 must remain the solid variant: its options make the reference pack that every
    // delta_vs_p7b_solid_percent and both smaller-than-solid counts are measured against.
    const VariantSchedulePacks packs = pack_variants_under_schedules(
        entry.root, archives / "solid_reference_original.vurn", variants[1].options, archives, variants,
        {[&] { zip = run_zip_deflate_baseline(entry, output, digest); },
         [&] { tar_gz = run_tar_gzip_baseline(entry, output, digest, P8A_BASELINES_DIR); }});

    // Matched with each variant's results by position, so results[s] has to belong to
    // schedules[s].
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::uint64_t reference_bytes = packs.reference.archive_bytes;
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const std::vector<PackResult>& results = packs.results[v];
        const PackResult* base = nullptr;
        // Finds the original-order pack, which supplies the sizes, timings and plan hash of the
        // row.
        for (std::size_t s = 0; s < schedules.size(); ++s)
            if (schedules[s].name == ORIGINAL_ORDER_SCHEDULE) base = &results[s];
        // Stops before base is dereferenced if the original order is not among the schedules.
        if (base == nullptr) fail("pack schedules lack " + std::string(ORIGINAL_ORDER_SCHEDULE));
        const VariantVerdict verdict = judge_variant(*base, results, digest, negative);
        // Taken from VARIANTS and not from the local list, so this is where the two orders have to
        // agree.
        const std::string_view name = VARIANTS[v].name;

        ++counters.rows;
        if (verdict.decoded) ++counters.decoded;
        // Stable means that the verdict found exactly one distinct hash over all schedules.
        if (verdict.unique_hashes == 1) ++counters.stable;
        if (negative) ++counters.negatives;
        if (verdict.guarded) ++counters.guarded;
        // Only the forced zlib row is compared with all three rivals. Each test is strict, so an
        // equal size is not a gain, and a baseline that was not available adds nothing.
        if (name == VARIANT_ZLIB) {
            if (base->archive_bytes < reference_bytes) ++counters.zlib_smaller_than_solid;
            if (zip.available && base->archive_bytes < zip.archive_bytes) ++counters.zlib_smaller_than_zip;
            if (tar_gz.available && base->archive_bytes < tar_gz.archive_bytes) ++counters.zlib_smaller_than_tar_gz;
        }
        if (name == VARIANT_STORE && base->archive_bytes < reference_bytes) ++counters.store_smaller_than_solid;

        // One row per variant: four for each dataset, so three datasets would give twelve rows.
        matrix.add_row(csv_row(
            {entry.id, name, VARIANTS[v].backend_mode, std::to_string(base->input_bytes),
             std::to_string(base->file_count), std::to_string(base->archive_bytes), std::to_string(base->payload_bytes),
             std::to_string(base->manifest_bytes), std::to_string(base->path_table_bytes),
             std::to_string(base->offset_table_bytes), std::to_string(base->bundle_count),
             std::to_string(base->bundle_input_bytes), std::to_string(base->payload_bytes),
             fixed3(percent_difference(base->archive_bytes, reference_bytes)),
             baseline_delta_text(zip, base->archive_bytes),
             baseline_delta_text(tar_gz, base->archive_bytes), fixed3(base->pack_ms), fixed3(base->decode_ms),
             bool_text(verdict.decoded), std::to_string(verdict.unique_hashes), verdict.behavior,
             format_method_counts(method_counts_of(base->method_counts)), base->semantic_plan_hash,
             std::to_string(baseline_bytes_or_zero(zip)), std::to_string(baseline_bytes_or_zero(tar_gz)),
             "diagnostic_backend_gap_no_new_qdx_planning"}));
    }
}

// Two totals are in play: c.rows counts variant rows, while n is the number of datasets. With
// three datasets, decoded rows are shown out of 12 and the forced zlib counts out of 3.
std::string p8a_summary_text(bool passed, const P8ACounters& c, std::size_t n, const fs::path& matrix) {
    std::string text = "# Native VURN P8A Solid Backend Gap Analysis\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P8A is a diagnostic experiment. It does not introduce new QDX planning and it uses the existing `STORE` and "
        "`LZ_RANGE`/raw-zlib-deflate decode paths to isolate the gap to tar.gz.\n\n";
    text += "## Acceptance\n\n";
    text += "- decoded rows: " + summary_count(c.decoded, c.rows) + "\n";
    text += "- schedule-stable rows: " + summary_count(c.stable, c.rows) + "\n";
    text += "- negative/random rows guarded: " + summary_count(c.guarded, c.negatives) + "\n";
    text +=
        "- forced zlib bundle rows smaller than current solid: " + summary_count(c.zlib_smaller_than_solid, n) + "\n";
    text += "- forced zlib bundle rows smaller than ZIP/deflate: " + summary_count(c.zlib_smaller_than_zip, n) + "\n";
    text += "- forced zlib bundle rows smaller than tar.gz: " + summary_count(c.zlib_smaller_than_tar_gz, n) + "\n";
    // Compared with the solid reference only; the forced STORE rows have no ZIP or tar.gz count,
    // though their deltas are in the matrix.
    text += "- forced STORE bundle rows smaller than current solid: " + summary_count(c.store_smaller_than_solid, n) +
            "\n\n";
    text += "## Interpretation\n\n";
    text +=
        "If forced zlib bundle rows do not close the tar.gz gap, the likely remaining causes are metadata overhead, "
        "bundle partitioning/order, or not having a single sufficiently global solid stream. No ZIP or tar.gz "
        "superiority claim is made.\n\n";
    text += "Raw output: `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

// Runs the gate, regenerates the corpora, and only then asks whether an earlier result can stand.
// The order matters because the identity has to describe freshly made corpora.
void run_p8a_solid_backend(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    run_ci_fast(input, output, oracle_plan);
    const std::vector<CorpusEntry> corpora = make_p7b_real_corpora(output);
    // Made ahead of the cache check, so this step runs for a cached answer too.
    make_output_folder(output / P8A_ARCHIVES_DIR);

    const fs::path matrix_path = output / P8A_MATRIX_NAME;
    const fs::path summary_path = output / P8A_SUMMARY_NAME;
    // Taken after the regeneration: it describes the corpora this run packs.
    const CacheIdentity identity = make_cache_identity(P8A_COMMAND, output / P7B_REAL_CORPORA_DIR, P8A_PARAMETERS);
    // A cached pass saves the packing, the baselines and the rewriting of matrix and summary, but
    // not the gate and regeneration above.
    if (start_cached_study(output, summary_path, {matrix_path}, identity, P8A_CACHED_REASON) ==
        CachedStudyStart::cached_pass) {
        print_study_ok_lines("p8a_solid_backend_ok", true, {{"matrix", matrix_path}, {"summary", summary_path}});
        return;
    }

    StudyCsv matrix(matrix_path, P8A_MATRIX_HEADER);
    P8ACounters counters;
    // One dataset at a time, sharing one matrix and one set of counters.
    for (const CorpusEntry& entry : corpora) p8a_run_dataset(entry, output, matrix, counters);

    // Every row must decode and be stable, and the guarded count must equal the negative count.
    // The size counts are left out, as the study measures a gap and does not require closing it.
    const bool passed =
        counters.decoded == counters.rows && counters.stable == counters.rows && counters.guarded == counters.negatives;
    // The summary and the hygiene record are both written before the failure check, so a rejected
    // run still leaves its figures and identity.
    write_report_text(summary_path, p8a_summary_text(passed, counters, corpora.size(), matrix_path) +
                                        cache_identity_section(identity, false, P8A_FRESH_REASON));
    write_cache_hygiene_summary(output, identity, false, P8A_FRESH_REASON);
    // Keeps the success lines below from being printed for a run that missed acceptance.
    if (!passed) fail(std::string(MSG_P8A_ACCEPTANCE_FAILED));
    std::cout << "p8a_solid_backend_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
