// The beta smoke with the experimental switches: each corpus (packs, baselines, the checks of the
// combined archive) runs on the worker pool; rows and why examples follow in corpus order.
#include "studies/p17c_beta_experimental.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/experimental_smoke.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/ordered_rows.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "studies/p17a_metadata_writer.hpp"
#include "studies/p17b_solid_ordering.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The output of the metadata-writer study that this study requires.

constexpr std::string_view P17C_MATRIX_HEADER =
    "profile_name,archive_bytes_default,archive_bytes_metadata_exp,archive_bytes_ordering_exp,"
    "archive_bytes_combined_exp,zip_bytes,tar_gz_bytes,safe_verify_ms,extract_file_ms,decoded_ok,"
    "schedule_hash_unique_count,negative_guard_count,why_examples_count,notes";
// This line opens the why file. The corpus sections are appended below it as Markdown.
constexpr std::string_view P17C_WHY_TITLE = "# Native VURN P17C Experimental Why Examples";
// This caps the examples asked for per corpus. A corpus that yields none fails its row.
constexpr std::uint64_t P17C_WHY_EXAMPLE_LIMIT = 5;

// The four ways of packing a corpus, in pack order.
constexpr std::size_t WAYS = 4;
// The position in this table is shared with way_options, with P17CCorpusRun::archive_bytes and
// with the first four size columns of the matrix. Moving one entry without the others would file a
// size under the wrong heading.
constexpr std::string_view ARCHIVE_NAMES[WAYS] = {"default_rc1.vurn", "metadata_exp.vurn", "ordering_exp.vurn",
                                                   "combined_exp.vurn"};
// This slot must stay the one that has both switches on, because it selects the options for the
// schedule packs and also the archive that is read back and explained.
constexpr std::size_t COMBINED = 3;

// Builds the options so that each switch can be judged alone: slot 1 is the default plus metadata
// compaction, slot 2 is the ordering variant, and slot 3 is slot 2 plus metadata compaction.
std::array<BundleOptions, WAYS> way_options() {
    const BundleOptions defaults = make_pack_folder_options(PROFILE_AUTO_MIXED);
    BundleOptions metadata = defaults;
    metadata.metadata_compaction = true;
    const BundleOptions ordering = p17b_variant_options("per_extension_solid", GROUPING_EXTENSION_GLOBAL, PROFILE_AUTO_MIXED);
    // Starting from the ordering options, not the defaults, keeps the combined way exactly one
    // switch away from the ordering way.
    BundleOptions combined = ordering;
    combined.metadata_compaction = true;
    return {defaults, metadata, ordering, combined};
}

// One corpus as packed, baselined and checked.
struct P17CCorpusRun {
    // Pool tasks fill these slots, each task writing only the slot of its own number, so the array
    // needs no lock.
    std::array<std::uint64_t, WAYS> archive_bytes{};
    std::uint64_t zip_bytes = 0;
    std::uint64_t tar_gz_bytes = 0;
    BetaArchiveChecks combined;  // the combined archive
    // These lines are ready-made Markdown, so nothing here refers back to the manifest they came
    // from.
    std::vector<std::string> why_lines;
};

// Formats one manifest entry as a Markdown bullet. The manifest is needed beside the entry because
// get_file_method takes both.
std::string why_line(const Json& manifest, const Json& entry) {
    // The mere presence of the stream id key decides the mode, and its value is not read. An entry
    // without the key is reported as a chunk sequence.
    const std::string restore_mode(json_contains(entry, manifest_key::bundle_payload_stream_id)
                                       ? "bundle_stream_slice"
                                       : "chunk_sequence");
    return "- `" + json_as_string(json_at(entry, manifest_key::canonical_path)) + "` family=`" +
           metadata_flag_or(entry, manifest_key::selected_family, "unknown") + "` method=`" +
           get_file_method(manifest, entry) + "` reason=`" +
           metadata_flag_or(entry, manifest_key::selection_reason, "unknown") + "` restore_mode=`" + restore_mode +
           "`";
}

// Packs and baselines one corpus in parallel, then checks the combined archive in sequence. It
// writes no report rows itself, so several corpora can be in progress at once.
P17CCorpusRun p17c_run_corpus(const CorpusEntry& corpus, const fs::path& output, const std::array<BundleOptions, WAYS>& options) {
    P17CCorpusRun run;
    const DatasetFiles dataset = read_dataset(corpus.root);
    // One digest of the source files is taken before any task starts. Both baselines and the check
    // of the combined archive receive it, so all of them are measured against the same input.
    const std::string digest = compute_dataset_sha256(dataset);
    const fs::path folder = output / P17C_ARCHIVES_DIR / corpus.id;

    // The two baselines, the four packs and the schedule packs are independent of each other.
    BaselineResult zip;
    BaselineResult tar_gz;
    // With WAYS at 4 there are seven tasks: 0 to 3 are the packs, 4 is ZIP, 5 is tar.gz and 6 is
    // the schedule packs. Each writes a different variable or slot, which is what allows capture
    // by reference without a lock. A new task needs both a higher count and its own branch, since
    // the last branch takes every remaining number.
    run_study_tasks(WAYS + 3, [&](std::size_t task) {
        if (task < WAYS) {
            // The task number picks the file name, the options and the result slot together, so
            // task 2 packs ordering_exp.vurn with options[2] and stores its size in
            // archive_bytes[2].
            run.archive_bytes[task] = pack_p7b_archive_scheduled(corpus.root, folder / ARCHIVE_NAMES[task],
                                                                 options[task], "original", false, nullptr)
                                          .archive_bytes;
        } else if (task == WAYS) {
            zip = run_zip_deflate_baseline(corpus, output, digest);
        } else if (task == WAYS + 1) {
            tar_gz = run_tar_gzip_baseline(corpus, output, digest, P17C_BASELINES_DIR);
        } else {
            // This sets one field of the combined checks early. The same structure is handed to
            // record_beta_archive later, once the pool work is over.
            run.combined.schedule_hashes = schedule_plan_hash_count(corpus.root, folder, "combined_", options[COMBINED]);
        }
    });
    // The baseline results can be read only after run_study_tasks has returned, because the tasks
    // fill them through references.
    run.zip_bytes = baseline_bytes_or_zero(zip);
    run.tar_gz_bytes = baseline_bytes_or_zero(tar_gz);

    // The combined archive is written by task 3, so this check cannot be moved into the task list
    // beside it.
    const WrittenArchiveCheck check =
        check_written_archive(folder / ARCHIVE_NAMES[COMBINED], output / P17C_EXTRACT_DIR / corpus.id, true);
    record_beta_archive(run.combined, check, digest, dataset.size());
    // The manifest belongs to check, which has to stay alive while the picked entries are
    // formatted.
    const Json& manifest = check.loaded.manifest;
    for (const Json* entry : pick_family_examples(manifest, P17C_WHY_EXAMPLE_LIMIT)) {
        run.why_lines.push_back(why_line(manifest, *entry));
    }
    return run;
}

// Builds the summary text for passing and failing runs alike. The caller decides the verdict, and
// nothing is recomputed here.
std::string p17c_summary_text(bool passed, std::size_t corpora, bool rows_ok, bool negative_ok, const fs::path& matrix,
                              const fs::path& why) {
    std::string text = "# Native VURN P17C RC1 Beta Re-check With Experimental Flags\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P17C runs RC-style beta smoke with explicit experimental metadata and ordering flags. Default RC1 "
        "auto-mixed remains unchanged.\n\n";
    text += "## Acceptance\n\n";
    text += "- profiles: `" + std::to_string(corpora) + "`\n";
    // The guard result is already part of every row's verdict, so a broken guard turns this line
    // to failed as well as the next one.
    text += "- decoded/extract-file/schedule rows: `" + std::string(rows_ok ? "passed" : "failed") + "`\n";
    text += "- negative profile guarded/store-like: `" + std::string(bool_text(negative_ok)) + "`\n\n";
    text += "Experimental modes are candidates only; no ZIP/tar.gz/7z superiority claim is made.\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    text += "- `" + why.generic_string() + "`\n";
    return text;
}

}  // namespace

// Checks the prerequisites, prepares the corpora, runs them on the pool, and writes the summary
// last, once every row has been emitted.
void run_p17c_beta_experimental(const fs::path& output) {
    make_output_folder(output);
    // P17B is asked only once P17A has passed.
    const bool ready = has_passed_outputs(output / P17A_SUMMARY_NAME, {output / P17A_WRITER_MATRIX_NAME}) &&
                       has_passed_outputs(output / P17B_SUMMARY_NAME,
                                          {output / P17B_ORDERING_MATRIX_NAME, output / P17B_PARTITIONING_MATRIX_NAME});
    // The refusal comes before the corpora are made and before any report is opened, so a missing
    // prerequisite costs no packing work.
    if (!ready) fail(std::string(MSG_P17C_REQUIRES));
    const std::vector<CorpusEntry> corpora = make_beta_corpora_with_negative(output, "P17C", P17C_BETA_CORPORA_DIR);

    make_output_folder(output / P17C_ARCHIVES_DIR);
    const fs::path matrix_path = output / P17C_MATRIX_NAME;
    const fs::path why_path = output / P17C_WHY_EXAMPLES_NAME;
    const fs::path summary_path = output / P17C_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P17C_MATRIX_HEADER);
    // The why file grows section by section like the matrix, so a run that stops keeps what it wrote.
    StudyCsv why(why_path, P17C_WHY_TITLE);
    why.add_row("");

    const std::array<BundleOptions, WAYS> options = way_options();
    bool rows_ok = true;
    bool negative_ok = true;
    // The vector gets its full size up front. Workers then assign to separate elements, and no
    // growth can move an element while another worker writes to it.
    std::vector<P17CCorpusRun> runs(corpora.size());
    // The first callback touches only runs[i]. The second changes both verdict flags and both
    // report files without a lock, so it depends on being called for one corpus at a time.
    run_then_emit_in_order(
        corpora.size(), [&](std::size_t i) { runs[i] = p17c_run_corpus(corpora[i], output, options); },
        [&](std::size_t i) {
            const CorpusEntry& corpus = corpora[i];
            const P17CCorpusRun& run = runs[i];
            why.add_row("## " + corpus.id);
            why.add_row("");
            for (const std::string& line : run.why_lines) why.add_row(line);
            why.add_row("");

            const BetaArchiveChecks& c = run.combined;
            // The guard is evaluated for each corpus, with the corpus id passed in, and its result
            // counts both in the row and in the separate negative verdict.
            const bool guard_ok = negative_guard_holds(corpus.id, c.store_class_files, c.files);
            negative_ok = negative_ok && guard_ok;
            // A row needs all five conditions. The hash count must be exactly 1, meaning the
            // schedules agreed on one plan: 2 would show a plan that depends on the schedule, and
            // 0 would show that no plan was counted.
            const bool row_ok =
                c.decoded_equal && c.extract_ok && c.schedule_hashes == 1 && !run.why_lines.empty() && guard_ok;
            // A failed row stays recorded in the flag, but the remaining corpora are still run and
            // written.
            rows_ok = rows_ok && row_ok;
            // The fourteen values must keep the order of P17C_MATRIX_HEADER. The decoded_ok column
            // carries the whole row verdict, including schedules, examples and guard.
            matrix.add_row(csv_row({corpus.id, std::to_string(run.archive_bytes[0]), std::to_string(run.archive_bytes[1]),
                                    std::to_string(run.archive_bytes[2]), std::to_string(run.archive_bytes[3]),
                                    std::to_string(run.zip_bytes), std::to_string(run.tar_gz_bytes),
                                    fixed3(c.safe_verify_ms), fixed3(c.extract_file_ms), bool_text(row_ok),
                                    std::to_string(c.schedule_hashes), std::to_string(c.store_class_files),
                                    std::to_string(run.why_lines.size()),
                                    "explicit_experimental_beta_smoke_default_unchanged"}));
        });

    const bool passed = rows_ok && negative_ok;
    // The summary is written before the failure is raised, so a failed run still leaves its
    // verdict on disk beside the rows.
    write_report_text(summary_path, p17c_summary_text(passed, corpora.size(), rows_ok, negative_ok, matrix_path, why_path));
    if (!passed) fail(std::string(MSG_P17C_FAILED));
    std::cout << "p17c_beta_experimental_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "why_examples=" << report_path_text(why_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
