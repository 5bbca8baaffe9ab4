// The real beta smoke. Corpora are smoked side by side, each into a result of its own; the report
// rows are written afterwards in corpus order, so the worker count never changes a byte and a
// failing corpus leaves exactly the rows of the corpora before it.
#include "studies/p15b_real_beta_smoke.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "corpora/generators_documents.hpp"
#include "commands/verify_commands.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/bundle_manifest.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/family_size_attribution.hpp"
#include "harness/manifest_values.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/plan_stability.hpp"
#include "harness/release_evidence.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/size_attribution.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Digests each corpus folder, packs it, reads the auto-mixed archive back and turns the findings
// into CSV and Markdown rows with a verdict. Data moves from CorpusSummary through CorpusPacks and
// ArchiveReading into one CorpusSmoke per corpus, and workers touch no report table. The digest
// has to come first, because the baselines take it and the verified archive is compared with it.
// The auto-mixed archive must be on disk before it is verified or read. A failed check is raised
// after the summary is written, while an exception from a corpus stops the run before that.
constexpr std::string_view P15B_MATRIX_HEADER =
    "profile_name,source_type,input_bytes,file_count,archive_bytes,zip_bytes,tar_gz_bytes,generic_compact_bytes,"
    "pack_ms,safe_verify_ms,full_verify_ms_optional,inspect_ms,list_ms,extract_file_ms,family_breakdown,"
    "selected_families,negative_guard_count,why_examples_count,extract_file_sha_ok,schedule_hash_unique_count,notes";
constexpr std::string_view P15B_FAMILY_MATRIX_HEADER =
    "profile_name,family_name,method,file_count,input_bytes,payload_bytes,metadata_bytes,negative_guard,notes";
constexpr std::string_view P15B_WHY_TITLE = "# Native VURN P15B Why Examples";

// Goes into the matrix without csv_escape, so it must stay free of commas and quotes. The summary
// text spells the same word out, so the two have to change together.
constexpr std::string_view SOURCE_TYPE = "synthetic_fallback";
constexpr std::string_view NOTES_OK = "rc1_beta_smoke_ok;original_srcroot_dirs_unmodified";
constexpr std::string_view NOTES_ATTENTION = "rc1_beta_smoke_attention";
constexpr std::string_view P15B_FAMILY_NOTES = "p15b_family_breakdown";
constexpr std::string_view GENERIC_ARCHIVE = "generic_compact.vurn";
constexpr std::string_view AUTO_MIXED_ARCHIVE = "auto_mixed_rc1.vurn";

// Everything one corpus gives to the reports.
struct CorpusSmoke {
    std::string matrix_row;
    std::vector<std::string> family_rows;
    std::vector<std::string> why_lines;
    // Starts false so that a result that was never filled in cannot count as a pass.
    bool row_ok = false;
    // Starts true because the check applies only to corpora whose id contains "negative"; the
    // others leave it untouched.
    bool negative_ok = true;
    // Set when smoke_corpus threw. The assignment of the result then never took place, so the
    // other fields still hold their defaults.
    std::exception_ptr failure;
};

// Adapts a body without a result to run_timed, which takes a callable that returns milliseconds.
// The clock starts inside that callable, so anything run_timed does before calling it is not
// measured.
template <typename Body>
double timed_ms(const Body& body) {
    return run_timed([&] {
        const auto start = MonotonicClock::now();
        body();
        return elapsed_ms(start);
    });
}

// One why line per example, and the example count, families and digest verdict of them all.
struct Examples {
    std::vector<std::string> lines;
    // A set, so a family shared by several examples appears once and the joined cell in the matrix
    // comes out in sorted order.
    std::set<std::string> families;
    std::uint64_t count = 0;
    // Stays true when there are no examples at all, which is why smoke_corpus also asks for a
    // count above zero.
    bool sha_ok_all = true;
    double extract_file_ms = 0.0;
};

// Restores each picked file on its own through the archive index and hashes the result. A digest
// mismatch does not stop the loop: it is shown in that file's line and clears the common verdict.
Examples explain_examples(const LoadedArchive& archive) {
    Examples examples;
    // Built once and outside the timed body, so extract_file_ms covers the decoding of the files
    // and not the cost of the index.
    const ArchiveIndex index = build_archive_index(archive);
    StreamMethodLookup methods(archive.manifest);
    for (const Json* entry : pick_family_examples(archive.manifest, WHY_EXAMPLE_LIMIT)) {
        const std::string& path = json_as_string_ref(json_at(*entry, "canonical_path"));
        const std::string family = file_entry_family(*entry);
        const std::string reason = metadata_flag_or(*entry, "selection_reason", std::string(P7B_LEGACY_REASON));
        const std::string method = methods.method_of(*entry);
        examples.families.insert(family);

        // Declared outside the lambda so the bytes outlive the timed body and the hashing below
        // happens after the clock has stopped.
        Bytes restored;
        // Adds up over the examples: three files of 2 ms each are reported as 6.000, not as an
        // average.
        examples.extract_file_ms += timed_ms([&] { restored = decode_archive_file(archive, index, *entry); });
        // The expected digest comes from the archive's own manifest, so this proves the archive
        // agrees with itself. Agreement with the source folder is checked separately in
        // smoke_corpus through the decoded digest.
        const bool sha_ok = sha256_hex_bytes(restored) == json_as_string(json_at(*entry, "file_sha256"));
        examples.sha_ok_all = examples.sha_ok_all && sha_ok;
        ++examples.count;
        // A label for the report, chosen by whether the entry has a stream id; the decoding above
        // does not depend on it.
        const std::string mode = json_contains(*entry, "bundle_payload_stream_id") ? "bundle_stream_slice" : "chunk_sequence";
        examples.lines.push_back("- " + backquoted(path) + ": family=" + backquoted(family) + ", method=" + backquoted(method) +
                                 ", reason=" + backquoted(reason) + ", restore_mode=" + backquoted(mode) + ", size=" +
                                 backquoted(std::to_string(manifest_u64(*entry, "original_file_size"))) +
                                 ", sha_ok=" + backquoted(bool_text(sha_ok)));
    }
    return examples;
}

// The digest, byte count and file count of one corpus, read once before its packs.
struct CorpusSummary {
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
};

// The dataset is local and released on return, before any pack begins. The braces fill
// CorpusSummary in field order, so swapping its two counts there would swap the values here
// without a compile error.
CorpusSummary summarize_corpus(const fs::path& root) {
    const DatasetFiles files = read_dataset(root);
    return {compute_dataset_sha256(files), dataset_byte_count(files), files.size()};
}

// The corpus's packs and baselines, with the times the matrix reports.
struct CorpusPacks {
    BaselineResult zip;
    BaselineResult tar_gz;
    PackResult generic;
    PackResult auto_mixed;
    fs::path auto_mixed_path;
    // Number of distinct plan hashes seen; a stable plan gives exactly 1, and smoke_corpus rejects
    // every other value.
    std::size_t plan_hashes = 0;
    double pack_ms = 0.0;
    double safe_verify_ms = 0.0;
    // Filled by the safe verify through a pointer, not by the pack.
    std::string decoded_digest;
};

// The baselines, the generic pack and the plan check do not touch the auto-mixed archive, so they
// run side by side; the auto-mixed pack and its safe verify are timed on their own.
CorpusPacks pack_corpus(const CorpusEntry& corpus, const fs::path& output, const std::string& digest) {
    const fs::path archives = output / P15B_ARCHIVES_DIR / corpus.id;
    CorpusPacks packs;
    // Each task writes a different field of packs, so they need no lock. They capture locals by
    // reference and must not outlive this call.
    const std::function<void()> side_tasks[] = {
        [&] { packs.zip = run_zip_deflate_baseline(corpus, output, digest); },
        [&] { packs.tar_gz = run_tar_gzip_baseline(corpus, output, digest, P15B_BASELINES_DIR); },
        [&] {
            packs.generic = pack_p7b_archive_scheduled(corpus.root, archives / GENERIC_ARCHIVE,
                                                       make_pack_folder_options(PROFILE_GENERIC), "original", false,
                                                       nullptr);
        },
        [&] { packs.plan_hashes = count_auto_mixed_plan_hashes(corpus.root); },
    };
    run_study_tasks(std::size(side_tasks), [&](std::size_t i) { side_tasks[i](); });
    // Set before the timed pack because both the pack and the verify take the path from this
    // field.
    packs.auto_mixed_path = archives / AUTO_MIXED_ARCHIVE;
    packs.pack_ms = timed_ms([&] {
        packs.auto_mixed = pack_p7b_archive_scheduled(corpus.root, packs.auto_mixed_path,
                                                      make_pack_folder_options(PROFILE_AUTO_MIXED), "original", false,
                                                      nullptr);
    });
    // The verify returns its own milliseconds, so it goes to run_timed directly instead of through
    // timed_ms, which would put a second clock around it.
    packs.safe_verify_ms =
        run_timed([&] { return time_verify_no_write_virtual(packs.auto_mixed_path, &packs.decoded_digest); });
    return packs;
}

// Moves the lines out of examples, which is why that parameter is not const. The count, families
// and verdict stay intact, and matrix_row_of still reads them afterwards.
void add_why_lines(CorpusSmoke& smoke, const std::string& corpus_id, Examples& examples) {
    smoke.why_lines.push_back("## " + corpus_id);
    smoke.why_lines.emplace_back();
    for (std::string& line : examples.lines) smoke.why_lines.push_back(std::move(line));
    smoke.why_lines.emplace_back();
}

// Counts files, not families: two store-class families with 3 and 5 files give 8, and files of
// other families add nothing.
std::uint64_t count_store_class_files(const FamilyBreakdown& breakdown) {
    std::uint64_t count = 0;
    for (const auto& [family, files] : breakdown.files_by_family)
        if (is_store_class_name(family)) count += files;
    return count;
}

// The cells must follow the order of P15B_FAMILY_MATRIX_HEADER. The negative_guard cell is decided
// by the family name alone, with the same test as count_store_class_files.
void add_family_rows(CorpusSmoke& smoke, const std::string& corpus_id, const std::vector<FamilyAttributionRow>& rows) {
    for (const FamilyAttributionRow& row : rows) {
        smoke.family_rows.push_back(csv_escape(corpus_id) + "," + csv_escape(row.family_name) + "," +
                                    csv_escape(row.method) + "," + std::to_string(row.file_count) + "," +
                                    std::to_string(row.input_bytes) + "," + std::to_string(row.payload_bytes) + "," +
                                    std::to_string(row.metadata_bytes) + "," +
                                    std::string(bool_text(is_store_class_name(row.family_name))) + "," +
                                    std::string(P15B_FAMILY_NOTES));
    }
}

// What the auto-mixed archive shows when read back: its families, how inspect and list take, and
// its explained examples.
struct ArchiveReading {
    FamilyBreakdown breakdown;
    std::vector<FamilyAttributionRow> family_rows;
    double inspect_ms = 0.0;
    double list_ms = 0.0;
    Examples examples;
};

// Loads the archive once and uses that one copy for the breakdown, the attribution and the
// examples. The size attribution has to come before the family sizes, which take it as input.
ArchiveReading read_auto_mixed_archive(const std::string& corpus_id, const fs::path& path) {
    ArchiveReading reading;
    const LoadedArchive archive = read_archive(path);
    reading.breakdown = build_family_breakdown(archive.manifest);
    const ArchiveSizeAttribution attribution = attribute_archive_size(corpus_id, path, archive);
    reading.family_rows = attribute_family_sizes(corpus_id, archive, attribution);
    // Builds the breakdown a second time only to time it and drops the result; the one reported
    // was built above. Loading the archive is not part of this figure.
    reading.inspect_ms = timed_ms([&] { (void)build_family_breakdown(archive.manifest); });
    // Works on the manifest already in memory, so the figure leaves out reading the archive from
    // disk.
    reading.list_ms = timed_ms([&] { (void)json_as_array(json_at(archive.manifest, "file_table")); });
    reading.examples = explain_examples(archive);
    return reading;
}

// Writes the 21 cells in the order of P15B_MATRIX_HEADER, so a column added to one needs its place
// in the other. The optional full-verify column is a constant 0.000 because no full verify runs
// here.
std::string matrix_row_of(const std::string& corpus_id, const CorpusSummary& summary, const CorpusPacks& packs,
                          const ArchiveReading& reading, std::uint64_t negative_guard_count, bool row_ok) {
    // Joined with semicolons so the list stays in one CSV cell: families a and b become "a;b".
    std::string selected_families;
    for (const std::string& family : reading.examples.families)
        selected_families += (selected_families.empty() ? "" : ";") + family;
    const Examples& examples = reading.examples;
    return csv_escape(corpus_id) + "," + std::string(SOURCE_TYPE) + "," + std::to_string(summary.input_bytes) + "," +
           std::to_string(summary.file_count) + "," + std::to_string(packs.auto_mixed.archive_bytes) + "," +
           std::to_string(packs.zip.archive_bytes) + "," + std::to_string(packs.tar_gz.archive_bytes) + "," +
           std::to_string(packs.generic.archive_bytes) + "," + format_fixed(packs.pack_ms, 3) + "," +
           format_fixed(packs.safe_verify_ms, 3) + ",0.000," + format_fixed(reading.inspect_ms, 3) + "," +
           format_fixed(reading.list_ms, 3) + "," + format_fixed(examples.extract_file_ms, 3) + "," +
           csv_escape(format_total_map(reading.breakdown.bytes_by_family)) + "," + csv_escape(selected_families) +
           "," + std::to_string(negative_guard_count) + "," + std::to_string(examples.count) + "," +
           std::string(bool_text(examples.sha_ok_all)) + "," + std::to_string(packs.plan_hashes) + "," +
           csv_escape(row_ok ? NOTES_OK : NOTES_ATTENTION);
}

// Runs the steps for one corpus in dependency order: digest, packs, reading, then rows. An
// exception from a step leaves through the return path, and the worker in run_p15b_on_corpora
// stores it.
CorpusSmoke smoke_corpus(const CorpusEntry& corpus, const fs::path& output) {
    const CorpusSummary summary = summarize_corpus(corpus.root);
    const CorpusPacks packs = pack_corpus(corpus, output, summary.digest);
    ArchiveReading reading = read_auto_mixed_archive(corpus.id, packs.auto_mixed_path);

    CorpusSmoke smoke;
    add_why_lines(smoke, corpus.id, reading.examples);
    const std::uint64_t negative_guard_count = count_store_class_files(reading.breakdown);
    // A negative corpus passes only if every file ended in a store-class family: 11 of 12 files is
    // a failure. The result is kept apart from row_ok, so the notes cell of the row does not
    // reflect it.
    if (corpus.id.find("negative") != std::string::npos) smoke.negative_ok = negative_guard_count == summary.file_count;
    add_family_rows(smoke, corpus.id, reading.family_rows);
    // Needs all four: the whole archive decodes to the corpus digest, each example matches its own
    // digest, at least one example was restored, and the plan hashes agree.
    smoke.row_ok = packs.decoded_digest == summary.digest && reading.examples.sha_ok_all &&
                   reading.examples.count > 0 && packs.plan_hashes == 1;
    smoke.matrix_row = matrix_row_of(corpus.id, summary, packs, reading, negative_guard_count, smoke.row_ok);
    return smoke;
}

// Builds the text without touching disk. The status line needs both verdicts, while the acceptance
// list shows them separately, so a reader can tell which one failed.
std::string p15b_summary_text(const fs::path& output, std::size_t done, bool all_rows_ok, bool negative_ok) {
    std::string text = "# Native VURN P15B Real Beta Corpus Smoke\n\n";
    text += std::string(all_rows_ok && negative_ok ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P15B runs RC1 as a user-facing beta smoke: analyze/pack with default safe verification, safe verify, "
        "inspect/list/why, and representative extract-file. Source type for this run is `synthetic_fallback`; the "
        "corpora are generated under the output folder, so no original local source directory is modified.\n\n";
    text += "## Acceptance\n\n";
    text += "- profiles: " + backquoted(std::to_string(done)) + "\n";
    text += "- extract-file SHA ok: " + backquoted(bool_text(all_rows_ok)) + "\n";
    text += "- negative profile guarded/store-like: " + backquoted(bool_text(negative_ok)) + "\n";
    text += "- package smoke evidence: `valid cached pass`\n";
    text += "- ZIP/tar.gz/7z superiority claim: `false`\n\n";
    text += "## Interpretation\n\n";
    text +=
        "The beta smoke checks usability, explainability, and safe restore behavior. Larger or random/precompressed "
        "negative rows may be larger than ZIP or tar.gz; that is recorded as expected guarded behavior, not a "
        "failure.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_output_lines(output, {P15B_MATRIX_NAME, P15B_FAMILY_MATRIX_NAME, P15B_WHY_EXAMPLES_NAME});
    return text;
}

}  // namespace

// The id contains "negative", the word smoke_corpus looks for, so renaming it without that word
// would switch the guard check off for this corpus.
CorpusEntry p15b_negative_corpus(const fs::path& output) {
    return {std::string(P15B_NEGATIVE_ID), "P15B_" + std::string(P15B_NEGATIVE_ID),
            output / P15B_CORPORA_DIR / P15B_NEGATIVE_ID};
}

void run_p15b_on_corpora(const fs::path& output, const std::vector<CorpusEntry>& corpora) {
    make_output_folder(output / P15B_ARCHIVES_DIR);
    const fs::path matrix_path = output / P15B_MATRIX_NAME;
    const fs::path family_path = output / P15B_FAMILY_MATRIX_NAME;
    const fs::path why_path = output / P15B_WHY_EXAMPLES_NAME;
    const fs::path summary_path = output / P15B_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P15B_MATRIX_HEADER);
    StudyCsv family_matrix(family_path, P15B_FAMILY_MATRIX_HEADER);
    // The CSV writer serves for Markdown too: the title takes the place of the header line, and
    // the empty row after it gives the blank line below the heading.
    StudyCsv why(why_path, P15B_WHY_TITLE);
    why.add_row("");

    // Sized before the workers start, so the vector never reallocates and each worker writes only
    // its own slot without a lock.
    std::vector<CorpusSmoke> smokes(corpora.size());
    run_study_tasks(corpora.size(), [&](std::size_t i) {
        // Caught inside the task so that one corpus's exception is kept for the ordered loop below
        // instead of leaving through run_study_tasks.
        try {
            smokes[i] = smoke_corpus(corpora[i], output);
        } catch (...) {
            smokes[i].failure = std::current_exception();
        }
    });

    bool all_rows_ok = true;
    bool negative_ok = true;
    std::size_t done = 0;
    for (const CorpusSmoke& smoke : smokes) {
        // The first failure in corpus order wins, whichever happened first in time: if corpora 1
        // and 3 fail, the rows of corpus 0 are added, the error of corpus 1 is raised, and no
        // summary is written.
        if (smoke.failure) std::rethrow_exception(smoke.failure);
        for (const std::string& line : smoke.why_lines) why.add_row(line);
        for (const std::string& row : smoke.family_rows) family_matrix.add_row(row);
        matrix.add_row(smoke.matrix_row);
        all_rows_ok = all_rows_ok && smoke.row_ok;
        negative_ok = negative_ok && smoke.negative_ok;
        ++done;
    }

    // Written before the verdict is raised, so a run with a failed check still leaves its summary
    // and rows to look at.
    write_report_text(summary_path, p15b_summary_text(output, done, all_rows_ok, negative_ok));
    if (!all_rows_ok || !negative_ok) fail(std::string(MSG_P15B_FAILED));
    std::cout << study_report_lines("p15b_real_beta_smoke_ok=true", {{"matrix", matrix_path},
                                                                     {"family_matrix", family_path},
                                                                     {"why_examples", why_path},
                                                                     {"summary", summary_path}});
}

// Checks the release evidence before generating anything, so a missing prerequisite costs no
// corpus or pack work.
void run_p15b_real_beta_smoke(const fs::path& output) {
    make_output_folder(output);
    if (!check_p14_release_evidence(output)) fail(std::string(MSG_P15B_REQUIRES_EVIDENCE));
    std::vector<CorpusEntry> corpora = make_p14_beta_corpora(output);
    const CorpusEntry negative = p15b_negative_corpus(output);
    // The entry above only names the folder; its files must exist before the smoke reads the
    // corpus.
    write_negative_heterogeneous_corpus(negative.root);
    // Added last, so its rows come after those of the beta corpora in each report.
    corpora.push_back(negative);
    run_p15b_on_corpora(output, corpora);
}

}  // namespace vurn
