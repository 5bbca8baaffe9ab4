// The payload-preconditioner study. The two baselines, three variant packs and three probe packs of
// one corpus run side by side as study tasks (each timed pack alone at the timing gate); corpora
// follow one another, so a failing corpus leaves the rows of every corpus before it, and the rows
// of a corpus are written in table order.
#include "studies/p22_payload_preconditioners.hpp"

#include <functional>
#include <iostream>
#include <set>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Measures whether payload preconditioners shrink archives, comparing a candidate pack with two
// metadata baselines, ZIP and tar.gz. For each corpus, p22_run_corpus gathers all packs into one
// P22CorpusResult, which tally_p22_corpus then counts and p22_row turns into three matrix rows.
// The tally carries over from corpus to corpus, and finish_p22 derives the summary, the printed
// status and the final error from it. Size wins are counted apart from the pass conditions.
constexpr std::size_t LOCKED = 0;
// These indices address both P22_VARIANTS and P22CorpusResult::packs. Reordering the variant table
// without changing them would compare the wrong packs.
constexpr std::size_t CURRENT = 1;
constexpr std::size_t CANDIDATE = 2;

// The names are looked up as keys in a pack's method_counts. A further preconditioner has to be
// listed here too, or packs using only that one would be missing from the preconditioner_selected
// count.
constexpr std::array<std::string_view, 3> PRECONDITIONER_METHODS = {
    PAYLOAD_METHOD_BYTEPLANE2_RANGE, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE,
    PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE};

// The presence of a key decides; the number stored under it is not read.
bool selects_preconditioner(const PackResult& result) {
    for (std::string_view method : PRECONDITIONER_METHODS)
        if (result.method_counts.count(std::string(method)) != 0) return true;
    return false;
}

// An unavailable baseline never counts as beaten, and equal sizes are not a win.
bool smaller_than_baseline(std::uint64_t bytes, const BaselineResult& baseline) {
    return baseline.available && bytes < baseline.archive_bytes;
}

P22CorpusResult p22_run_corpus(const CorpusEntry& entry, const fs::path& output) {
    P22CorpusResult result;
    result.dataset_id = entry.id;
    std::string digest;
    {
        // The inner block releases the dataset before the packs start, leaving only the digest and
        // the counts. The digest must be ready by then, since both baseline tasks take it.
        const DatasetFiles dataset = read_dataset(entry.root);
        digest = compute_dataset_sha256(dataset);
        result.input_bytes += dataset_byte_count(dataset);
        result.file_count = dataset.size();
    }

    const fs::path archives = output / P22_ARCHIVES_DIR / entry.id;
    const BundleOptions candidate_options = p22_variant_options(P22_VARIANTS[CANDIDATE]);
    // Each probe task fills the slot of its own schedule, so the tasks share no string.
    std::array<std::string, P22_PROBE_SCHEDULES.size()> probe_hashes;

    // Task order is the study's own order, so the first failure is the one a serial run meets.
    std::vector<std::function<void()>> tasks = {
        [&] { result.zip = run_zip_deflate_baseline(entry, output, digest); },
        [&] { result.tar_gz = run_tar_gzip_baseline(entry, output, digest, P22_BASELINES_DIR); },
    };
    // The index v is captured by value because the tasks run after this loop has ended; a
    // reference to it would dangle. The list ends up with eight tasks: two baselines, three
    // variants and three probes.
    for (std::size_t v = 0; v < P22_VARIANTS.size(); ++v) {
        tasks.push_back([&, v] {
            const BundleOptions options = p22_variant_options(P22_VARIANTS[v]);
            // The options are built outside the timed call, so only the pack itself runs inside
            // run_timed.
            result.packs[v] = run_timed([&] {
                return pack_p7b_archive_scheduled(entry.root, archives / P22_VARIANTS[v].archive_file, options,
                                                  "original", true, nullptr);
            });
        });
    }
    for (std::size_t s = 0; s < P22_PROBE_SCHEDULES.size(); ++s) {
        tasks.push_back([&, s] {
            const std::string schedule(P22_PROBE_SCHEDULES[s]);
            // The probe for "original" writes p22_original.vurn, while the candidate pack writes
            // p22_preconditioned.vurn. Separate names matter because both tasks belong to the same
            // batch and use the same options.
            probe_hashes[s] = pack_p7b_archive_scheduled(entry.root, archives / ("p22_" + schedule + ".vurn"),
                                                         candidate_options, schedule, false, nullptr)
                                  .semantic_plan_hash;
        });
    }
    // The tasks hold references to local variables, so they must all finish before this function
    // returns, and the hash count below needs every probe slot filled.
    run_study_tasks(tasks.size(), [&](std::size_t task) { tasks[task](); });

    // The set drops repeated hashes: A, A, A gives 1 and counts as stable, while A, A, B gives 2
    // and does not.
    result.schedule_hash_unique_count = std::set<std::string>(probe_hashes.begin(), probe_hashes.end()).size();
    return result;
}

// The opening must end with a backtick, which this function closes. An opening of "- wins: `" with
// 3 and 4 becomes "- wins: `3/4`" and a line break.
std::string count_line(std::string_view opening, std::uint64_t count, std::uint64_t total) {
    return std::string(opening) + std::to_string(count) + "/" + std::to_string(total) + "`\n";
}

}  // namespace

BundleOptions p22_variant_options(const P22Variant& variant) {
    BundleOptions options = make_pack_folder_options(PROFILE_AUTO_MIXED);
    options.ablation = std::string(variant.ablation);
    options.prefix_offset_metadata = variant.prefix_offset_metadata;
    options.payload_preconditioners = variant.payload_preconditioners;
    return options;
}

void tally_p22_corpus(P22Tally& tally, const P22CorpusResult& corpus) {
    const PackResult& candidate = corpus.packs[CANDIDATE];
    const bool stable = corpus.schedule_hash_unique_count == 1;
    // A false value stays false for all later corpora. Such a corpus also misses rows_passed, so
    // the flags add the cause rather than a further condition.
    tally.all_schedules_stable = tally.all_schedules_stable && stable;
    tally.all_candidates_negative_clean = tally.all_candidates_negative_clean && candidate.negative_clean;
    // Decoding is required of all three packs, whereas stability and the negative guard are judged
    // on the candidate alone.
    bool decoded = true;
    for (const PackResult& pack : corpus.packs) decoded = decoded && pack.decoded_ok;
    if (decoded && stable && candidate.negative_clean) ++tally.rows_passed;
    ++tally.corpora;

    // Wins are counted even for a corpus that failed its gates, so a win total can exceed
    // rows_passed.
    const std::uint64_t c = candidate.archive_bytes;
    if (c < corpus.packs[CURRENT].archive_bytes) ++tally.wins_over_current;
    if (c < corpus.packs[LOCKED].archive_bytes) ++tally.wins_over_locked;
    if (smaller_than_baseline(c, corpus.zip)) ++tally.wins_over_zip;
    if (smaller_than_baseline(c, corpus.tar_gz)) ++tally.wins_over_tar_gz;
    if (selects_preconditioner(candidate)) ++tally.preconditioner_selected;
}

std::string p22_row(const P22CorpusResult& corpus, std::size_t variant, std::size_t schedule_hash_unique_count) {
    const PackResult& row = corpus.packs[variant];
    // A missing baseline shows up as 0 in the byte columns, so a zero there means no result rather
    // than an empty archive.
    const std::uint64_t zip_bytes = baseline_bytes_or_zero(corpus.zip);
    const std::uint64_t tar_gz_bytes = baseline_bytes_or_zero(corpus.tar_gz);
    CsvRow cells;
    // The 21 cells follow P22_MATRIX_HEADER, and the two must change together. The locked row is
    // also compared with itself, as is the current row in its own column.
    cells.text(csv_escape(corpus.dataset_id))
        .text(csv_escape(P22_VARIANTS[variant].name))
        .count(corpus.input_bytes)
        .count(corpus.file_count)
        .count(row.archive_bytes)
        .count(row.payload_bytes)
        .count(row.manifest_bytes)
        .fixed(percent_difference(row.archive_bytes, corpus.packs[LOCKED].archive_bytes), 3)
        .fixed(percent_difference(row.archive_bytes, corpus.packs[CURRENT].archive_bytes), 3)
        .fixed(percent_difference(row.archive_bytes, zip_bytes), 3)
        .fixed(percent_difference(row.archive_bytes, tar_gz_bytes), 3)
        .fixed(row.pack_ms, 3)
        .fixed(row.decode_ms, 3)
        .flag(row.decoded_ok)
        .count(schedule_hash_unique_count)
        .flag(row.negative_clean)
        .text(csv_escape(format_method_counts(method_counts_of(row.method_counts))))
        .text(row.semantic_plan_hash)
        .count(zip_bytes)
        .count(tar_gz_bytes)
        .text(csv_escape(P22_VARIANTS[variant].note));
    return cells.str();
}

void write_p22_row(StudyCsv& matrix, const P22CorpusResult& corpus, std::size_t variant,
                   std::size_t schedule_hash_unique_count) {
    matrix.add_row(p22_row(corpus, variant, schedule_hash_unique_count));
}

std::string p22_summary_text(const P22Tally& tally, const fs::path& matrix) {
    // Every ratio uses the number of corpora as its denominator, including the ZIP and tar.gz
    // lines when a baseline was unavailable.
    const std::uint64_t n = tally.corpora;
    std::string text = "# Native VURN P22 Payload Preconditioner Experiment\n\n";
    text += std::string(tally.passed() ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P22 is an opt-in experiment with reversible payload preconditioners, inspired by earlier work on a "
        "reversible payload syntax. It adds no default writer change and does not alter QDX planning, family "
        "assignment, P10 extraction safety, or the locked p9-v3 baseline.\n\n";
    text += "## Scope\n\n";
    text += "- locked baseline: `auto-mixed` with p9-v3 metadata and existing `STORE`/`LZ_RANGE` payloads.\n";
    text += "- current baseline: explicit p9-v5 metadata with existing payloads.\n";
    text +=
        "- P22 candidate: explicit p9-v5 metadata plus guarded reversible payload preconditioners: "
        "`BYTEPLANE2_RANGE`, `DELTA16_BYTEPLANE_RANGE`, and `ZIGZAG_DELTA16_BYTEPLANE_RANGE`.\n";
    text += "- external baselines: ZIP/deflate and tar.gz on the same corpora.\n\n";
    text += "## Result\n\n";
    text += count_line("- rows passed decode/schedule/negative gates: `", tally.rows_passed, n);
    text += count_line("- P22 smaller than current p9-v5: `", tally.wins_over_current, n);
    text += count_line("- P22 smaller than locked p9-v3: `", tally.wins_over_locked, n);
    text += count_line("- P22 smaller than ZIP/deflate: `", tally.wins_over_zip, n);
    text += count_line("- P22 smaller than tar.gz: `", tally.wins_over_tar_gz, n);
    text += count_line("- profiles selecting at least one preconditioned payload method: `",
                       tally.preconditioner_selected, n);
    text += "\n## Interpretation\n\n";
    text +=
        "P22 is a separated payload-syntax experiment. Any byte win is a candidate for a future promotion gate "
        "only after broader real-folder validation. No ZIP/tar.gz/7z superiority claim is made.\n\n";
    text += "Raw matrix: `" + matrix.generic_string() + "`\n";
    return text;
}

void finish_p22(const P22Tally& tally, const fs::path& matrix, const fs::path& summary) {
    write_report_text(summary, p22_summary_text(tally, matrix));
    const bool passed = tally.passed();
    // The lines are flushed before the error is raised, so the report paths are already out when
    // the run ends with attention.
    std::cout << "p22_payload_preconditioners_ok=" << (passed ? "true" : "attention") << "\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n"
              << std::flush;
    if (!passed) fail(std::string(MSG_P22_ATTENTION));
}

void run_p22_payload_preconditioners(const fs::path& output) {
    run_p22_payload_preconditioners_on(output, make_p7b_real_corpora);
}

void run_p22_payload_preconditioners_on(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output / P22_ARCHIVES_DIR);
    StudyCsv matrix(output / P22_MATRIX_NAME, P22_MATRIX_HEADER);
    const std::vector<CorpusEntry> corpora = make_corpora(output);

    P22Tally tally;
    // With an empty corpus list the tally passes, because 0 rows passed equals 0 corpora.
    for (const CorpusEntry& entry : corpora) {
        const P22CorpusResult corpus = p22_run_corpus(entry, output);
        tally_p22_corpus(tally, corpus);
        // Only the candidate options go through the schedule probe. The two baseline rows carry a
        // fixed 1 in that column, not a measured count.
        write_p22_row(matrix, corpus, LOCKED, 1);
        write_p22_row(matrix, corpus, CURRENT, 1);
        write_p22_row(matrix, corpus, CANDIDATE, corpus.schedule_hash_unique_count);
    }
    finish_p22(tally, matrix.path(), output / P22_SUMMARY_NAME);
}

}  // namespace vurn
