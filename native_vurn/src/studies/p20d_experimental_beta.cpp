// The p9-v5 experimental beta smoke: each corpus runs on the worker pool; rows follow in corpus order.
#include "studies/p20d_experimental_beta.hpp"
#include "platform/file_io.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "format/sha256.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/experimental_smoke.hpp"
#include "harness/manifest_values.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/ordered_rows.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "studies/p20c_physical_writer.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Packs each corpus twice, once with the default options and once with the same options plus
// prefix_offset_metadata, and checks the second archive. The entry function requires passed
// outputs of the preceding study, builds the corpora and gives run_then_emit_in_order two
// callbacks: one fills the result slot of a corpus, the other reads that slot, updates the shared
// totals and adds the matrix row. Archive sizes are reported but do not affect the verdict. The
// summary is written before a failed verdict is raised.
constexpr std::string_view P20D_MATRIX_HEADER =
    "profile_name,default_archive_bytes,experimental_archive_bytes,delta_bytes,delta_percent,safe_verify_ms,"
    "extract_file_ms,decoded_ok,schedule_hash_unique_count,negative_guard_count,why_examples_ok,notes";
constexpr std::uint64_t P20D_WHY_EXAMPLE_LIMIT = 5;

// One corpus as packed and checked.
struct P20DCorpusRun {
    PackResult default_pack;
    PackResult v5_pack;
    BetaArchiveChecks v5;  // the p9-v5 archive
    bool why_ok = false;

    // Needs both results: the decoded content must equal the dataset, and the sample extraction
    // must have worked.
    bool decoded_ok() const { return v5.decoded_equal && v5.extract_ok; }
};

// Packing comes first and checking second, because the checks open the p9-v5 archive that one of
// the parallel tasks writes. The digest and file count come from a separate read of the corpus, so
// the archive is compared with the source files and not with what the packer saw.
P20DCorpusRun p20d_run_corpus(const CorpusEntry& corpus, const fs::path& output, const BundleOptions& defaults,
                              const BundleOptions& v5) {
    P20DCorpusRun run;
    const DatasetFiles dataset = read_dataset(corpus.root);
    const std::string digest = compute_dataset_sha256(dataset);
    const fs::path folder = output / P20D_ARCHIVES_DIR / corpus.id;
    const fs::path v5_archive = folder / P20C_V5_ARCHIVE_NAME;

    // Each task writes a different member of run and its own archives, so the tasks need no lock.
    parallel_for(3, [&](std::size_t task) {
        if (task == 0) {
            run.default_pack =
                pack_p7b_archive_scheduled(corpus.root, folder / "default_rc1.vurn", defaults, "original", false, nullptr);
        } else if (task == 1) {
            run.v5_pack = pack_p7b_archive(read_dataset_scheduled(corpus.root, "original"), v5_archive, v5, false,
                                           nullptr, MonotonicClock::now());
        } else {
            // This counts the distinct plan hashes over the schedules. The row passes only when
            // the count is 1, meaning that the visit order did not change the plan.
            run.v5.schedule_hashes = schedule_plan_hash_count(corpus.root, folder, "p9_v5_", v5);
        }
    });

    const WrittenArchiveCheck check = check_written_archive(v5_archive, output / P20D_EXTRACT_DIR / corpus.id, true);
    record_beta_archive(run.v5, check, digest, dataset.size());
    // The limit is passed to the picker, but the check only asks for a non-empty result, so a
    // corpus yielding a single example still passes.
    run.why_ok = !pick_family_examples(check.loaded.manifest, P20D_WHY_EXAMPLE_LIMIT).empty();
    return run;
}

std::string p20d_summary_text(bool passed, std::size_t corpora, std::size_t smaller_rows, std::uint64_t saved_bytes,
                              bool negative_ok, const fs::path& matrix) {
    std::string text = "# Native VURN P20D Experimental Beta Smoke\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P20D runs the explicit p9-v5 experimental metadata writer through the RC-style beta workflow. The default "
        "RC1 writer remains unchanged.\n\n";
    text += "## Result\n\n";
    text += "- profiles: `" + std::to_string(corpora) + "`\n";
    text += "- rows with smaller p9-v5 archive than default: `" + std::to_string(smaller_rows) + "/" +
            std::to_string(corpora) + "`\n";
    text += "- total positive bytes saved: `" + std::to_string(saved_bytes) + "`\n";
    text += "- negative/random guarded: `" + std::string(bool_text(negative_ok)) + "`\n\n";
    text +=
        "P20D is an explicit experimental smoke only. It is not a default promotion and makes no ZIP/tar.gz/7z "
        "superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

void run_p20d_experimental_beta(const fs::path& output) {
    make_output_folder(output);
    // This check precedes corpus generation and packing, so a missing prerequisite stops the run
    // before that work starts.
    if (!has_passed_outputs(output / P20C_SUMMARY_NAME,
                            {output / P20C_PHYSICAL_WRITER_MATRIX_NAME, output / P20C_FORMAT_COMPAT_MATRIX_NAME})) {
        fail(std::string(MSG_P20D_REQUIRES));
    }
    const std::vector<CorpusEntry> corpora = make_beta_corpora_with_negative(output, "P20D", P20D_BETA_CORPORA_DIR);

    make_output_folder(output / P20D_ARCHIVES_DIR);
    const fs::path matrix_path = output / P20D_MATRIX_NAME;
    const fs::path summary_path = output / P20D_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P20D_MATRIX_HEADER);

    const BundleOptions defaults = make_pack_folder_options(PROFILE_AUTO_MIXED);
    // Only one switch differs from the defaults. That lets the row check demand equal semantic
    // plan hashes from both packs and attribute a size difference to the metadata.
    BundleOptions v5 = defaults;
    v5.prefix_offset_metadata = true;

    bool rows_ok = true;
    bool negative_ok = true;
    std::size_t smaller_rows = 0;
    std::uint64_t saved_bytes = 0;
    // The vector gets its full size up front, so each worker assigns its own slot and nothing
    // reallocates while others run.
    std::vector<P20DCorpusRun> runs(corpora.size());
    run_then_emit_in_order(
        corpora.size(), [&](std::size_t i) { runs[i] = p20d_run_corpus(corpora[i], output, defaults, v5); },
        [&](std::size_t i) {
            const CorpusEntry& corpus = corpora[i];
            const P20DCorpusRun& run = runs[i];
            const BetaArchiveChecks& c = run.v5;
            // The guard result feeds both negative_ok and the row verdict. The separate flag lets
            // the summary name the guard's state even when rows fail for another reason.
            const bool guard_ok = negative_guard_holds(corpus.id, c.store_class_files, c.files);
            negative_ok = negative_ok && guard_ok;
            // The plan equality of the two writers is part of the verdict without a column of its own.
            const bool row_ok = run.decoded_ok() && c.schedule_hashes == 1 && run.why_ok && guard_ok &&
                                run.v5_pack.semantic_plan_hash == run.default_pack.semantic_plan_hash;
            rows_ok = rows_ok && row_ok;
            const std::uint64_t default_bytes = run.default_pack.archive_bytes;
            const std::uint64_t v5_bytes = run.v5_pack.archive_bytes;
            // The test keeps the unsigned subtraction from wrapping and leaves growth out of the
            // total. With sizes 1000 to 940 and 500 to 510, saved_bytes is 60, not 50, and
            // smaller_rows is 1.
            if (v5_bytes < default_bytes) {
                saved_bytes += default_bytes - v5_bytes;
                ++smaller_rows;
            }
            // The twelve cells must stay in the order of P20D_MATRIX_HEADER. A new column needs a
            // change in both places.
            matrix.add_row(csv_row({corpus.id, std::to_string(default_bytes), std::to_string(v5_bytes),
                                    std::to_string(signed_size_difference(v5_bytes, default_bytes)),
                                    fixed3(percent_difference(v5_bytes, default_bytes)), fixed3(c.safe_verify_ms),
                                    fixed3(c.extract_file_ms), bool_text(run.decoded_ok()),
                                    std::to_string(c.schedule_hashes), std::to_string(c.store_class_files),
                                    bool_text(run.why_ok), "p20d_explicit_p9_v5_beta_smoke_default_unchanged"}));
        });

    const bool passed = rows_ok && negative_ok;
    write_report_text(summary_path,
                      p20d_summary_text(passed, corpora.size(), smaller_rows, saved_bytes, negative_ok, matrix_path));
    if (!passed) fail(std::string(MSG_P20D_FAILED));
    std::cout << "p20d_experimental_beta_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace vurn
