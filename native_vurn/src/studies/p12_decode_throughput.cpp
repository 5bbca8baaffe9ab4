// The decode-throughput study. Each corpus is walked once: the walk gives the dataset digest and
// feeds the pack, whose routing gives the auto-mixed plan. The packs are not measured, so they are
// all made side by side first; the restore folders belong to the study and are replaced on every run.
#include "studies/p12_decode_throughput.hpp"

#include <sstream>
#include <string>

#include "commands/timing_reports.hpp"
#include "commands/verify_commands.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/cache_identity.hpp"
#include "harness/corpus_pack.hpp"
#include "harness/csv_row.hpp"
#include "harness/report_files.hpp"
#include "harness/representative_files.hpp"
#include "harness/study_files.hpp"
#include "studies/p11_perf.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Both headers hold the 14 decode timing columns between their own leading columns and "notes".
std::string breakdown_header() {
    // A breakdown row has 23 cells: the eight named here, the 14 timing cells and the note. The
    // row built in measure_decode_and_verify adds them by position, so a column moved or added
    // here has to move there too.
    return "dataset_id,input_bytes,file_count,archive_bytes,semantic_plan_hash,dataset_features_hash,"
           "family_assignment_hash,decoded_ok," +
           std::string(DECODE_TIMING_CSV_HEADER) + ",notes";
}
// These are seven leading columns, with verify_mode second and elapsed_ms last, ahead of the same
// timing block. write_p12_matrix_row fills them for each mode, so the three modes share one layout
// and can be compared column by column.
std::string verify_modes_header() {
    return "dataset_id,verify_mode,input_bytes,file_count,archive_bytes,decoded_sha_ok,elapsed_ms," +
           std::string(DECODE_TIMING_CSV_HEADER) + ",notes";
}
// Here input_bytes is the size of the one decoded file, not of the corpus as in the two matrices
// above. The order of the 14 columns has to match the row built in
// measure_index_reuse_and_representatives.
constexpr std::string_view P12_EXTRACT_FILE_HEADER =
    "dataset_id,path,family,method,input_bytes,elapsed_ms,path_lookup_ms,payload_seek_ms,inflate_ms,"
    "bundle_slice_ms,sha_verify_ms,path_safety_ms,sha_ok,notes";
// The sha_ok column is filled from all_found, so in this matrix it tells whether each
// representative path was found through the shared index; no file content is hashed for it.
constexpr std::string_view INDEX_CACHE_HEADER =
    "dataset_id,file_count,archive_bytes,read_ms,index_build_ms,path_lookup_ms,representative_lookup_count,"
    "manifest_reused,sha_ok,notes";

// The notes fill the last column of their rows. They are added without csv_escape, so keep them
// free of commas and quotes.
constexpr std::string_view BREAKDOWN_NOTE = "p12_full_decode_breakdown";
constexpr std::string_view FULL_NOTE = "full_decode_with_disk_write";
constexpr std::string_view NO_WRITE_NOTE = "full_decode_path_offset_sha_validation_without_disk_write";
constexpr std::string_view CHECKSUMS_NOTE = "header_footer_manifest_payload_checksums_only";
constexpr std::string_view INDEX_CACHE_NOTE = "manifest_index_reused_within_process_for_representative_lookups";
constexpr std::string_view P12_EXTRACT_FILE_NOTE = "p12_partial_extract_file_decode";

// All four matrices are opened together, before the corpora are made, and stay open across the
// corpus loop; each corpus appends its rows through the same object.
struct P12Matrices {
    explicit P12Matrices(const fs::path& output)
        : breakdown(output / P12_BREAKDOWN_MATRIX_NAME, breakdown_header()),
          verify_modes(output / P12_VERIFY_MODES_MATRIX_NAME, verify_modes_header()),
          extract_file(output / P12_EXTRACT_FILE_MATRIX_NAME, P12_EXTRACT_FILE_HEADER),
          index_cache(output / P12_INDEX_CACHE_MATRIX_NAME, INDEX_CACHE_HEADER) {}
    StudyCsv breakdown;
    StudyCsv verify_modes;
    StudyCsv extract_file;
    StudyCsv index_cache;
};

// Rows are counted over all corpora. One corpus adds one breakdown row, three verify-mode rows,
// one index-cache row and one extract-file row per representative, so two corpora give 2, 6 and 2
// rows plus their representatives. The three sums are in milliseconds and appear only in the
// summary; they do not affect the verdict.
struct P12Tallies {
    RowTally breakdown;
    RowTally verify_modes;
    RowTally extract_file;
    RowTally index_cache;
    double aggregate_full_ms = 0;
    double aggregate_full_no_write_ms = 0;
    double aggregate_checksums_only_ms = 0;

    // This decides both the status line of the main summary and the return value of the study, so
    // a single failed row in one of the four matrices is enough to fail the run.
    bool all_passed() const {
        return breakdown.all_passed() && verify_modes.all_passed() && extract_file.all_passed() &&
               index_cache.all_passed();
    }
};

// The 14 reported decode timings, comma-separated, three decimals.
std::string timing_cells(const DecodeTiming& timing) {
    // The result is one string that spans 14 columns. The order in which
    // write_decode_timing_fields writes has to agree with DECODE_TIMING_CSV_HEADER, which both
    // headers embed.
    std::ostringstream out;
    write_decode_timing_fields(out, timing);
    return out.str();
}

// One verify-mode row of the corpus.
void write_p12_matrix_row(StudyCsv& matrix, RowTally& tally, const CorpusEntry& entry, const CorpusPack& pack,
                          std::string_view mode, bool passed, double elapsed, const DecodeTiming& timing,
                          std::string_view notes) {
    // The same flag goes into the tally and into the row, so the pass counts in the summary agree
    // with the matrix.
    tally.count(passed);
    matrix.add_row(CsvRow()
                       .text(entry.id)
                       .text(mode)
                       .count(pack.input_bytes)
                       .count(pack.file_count)
                       .count(pack.result.archive_bytes)
                       .flag(passed)
                       .fixed(elapsed, 3)
                       .text(timing_cells(timing))
                       .text(notes)
                       .str());
}

// The full restore with its phase breakdown and the three verify-mode rows.
void measure_decode_and_verify(const CorpusEntry& entry, const fs::path& output, const fs::path& archive,
                               const CorpusPack& pack, P12Matrices& m, P12Tallies& t) {
    // The old tree is removed before the timed call, so clearing it is not part of full_ms, and no
    // file left by an earlier run can sit among the restored ones.
    const fs::path full = output / P12_DECODED_DIR / entry.id / "full";
    remove_work_path(full);
    DecodeTiming full_timing = init_decode_timing();
    std::string restored;
    const double full_ms = extract_archive_to_dir_timed(archive, full, &restored, &full_timing);
    // The restore reports a digest of what it produced, and it is compared with the digest taken
    // from the source corpus when it was packed. That ties the check to the original input and not
    // just to values stored in the archive.
    const bool decoded_ok = restored == pack.dataset_sha256;
    // One restore feeds two matrices: decoded_ok is counted here and again in the "full"
    // verify-mode row below. A corpus that restores wrongly therefore shows up as two failed rows.
    t.breakdown.count(decoded_ok);
    t.aggregate_full_ms += full_ms;
    m.breakdown.add_row(CsvRow()
                            .text(entry.id)
                            .count(pack.input_bytes)
                            .count(pack.file_count)
                            .count(pack.result.archive_bytes)
                            .text(pack.result.semantic_plan_hash)
                            .text(pack.plan.dataset_features_hash)
                            .text(pack.plan.family_assignment_hash)
                            .flag(decoded_ok)
                            .text(timing_cells(full_timing))
                            .text(BREAKDOWN_NOTE)
                            .str());

    write_p12_matrix_row(m.verify_modes, t.verify_modes, entry, pack, "full", decoded_ok, full_ms, full_timing,
                         FULL_NOTE);

    // Each mode starts from a fresh DecodeTiming, so the phases of the full restore above do not
    // leak into the cells of this row.
    DecodeTiming no_write_timing = init_decode_timing();
    std::string verified;
    const double no_write_ms = time_verify_no_write_virtual(archive, &verified, &no_write_timing);
    t.aggregate_full_no_write_ms += no_write_ms;
    // The row passes on the same condition as the full restore, a digest equal to that of the
    // source corpus, though no tree is written.
    write_p12_matrix_row(m.verify_modes, t.verify_modes, entry, pack, "full-no-write",
                         verified == pack.dataset_sha256, no_write_ms, no_write_timing, NO_WRITE_NOTE);

    DecodeTiming checksums_timing = init_decode_timing();
    // Reading the archive has no elapsed result of its own, so this mode is timed here around the
    // single call, while the other two return their time.
    const auto start = MonotonicClock::now();
    const LoadedArchive checked = read_archive_timed(archive, &checksums_timing);
    const double checksums_ms = elapsed_ms(start);
    t.aggregate_checksums_only_ms += checksums_ms;
    // The digest compared in this mode is the sha256_original value carried by the loaded archive.
    // A match says the archive names the right corpus; it says nothing about payloads having been
    // decoded.
    write_p12_matrix_row(m.verify_modes, t.verify_modes, entry, pack, "checksums-only",
                         checked.sha256_original == pack.dataset_sha256, checksums_ms, checksums_timing,
                         CHECKSUMS_NOTE);
}

// One read and one index serve every representative lookup; then each representative is restored
// alone through an index of its own.
void measure_index_reuse_and_representatives(const CorpusEntry& entry, const fs::path& archive_path,
                                             const CorpusPack& pack, P12Matrices& m, P12Tallies& t) {
    // The same timing object is passed to the read, the index build and each shared lookup, so the
    // index and lookup cells of the index-cache row come from this one reuse sequence.
    DecodeTiming reuse_timing = init_decode_timing();
    const auto read_start = MonotonicClock::now();
    const LoadedArchive archive = read_archive_timed(archive_path, &reuse_timing);
    // The read is timed with its own clock and stopped before the index is built, which keeps
    // read_ms and index_build_ms apart in the row.
    const double read_ms = elapsed_ms(read_start);
    const ArchiveIndex shared_index = build_archive_index(archive, &reuse_timing);
    // The entries are held as pointers taken from the manifest, so the archive has to stay alive
    // and unchanged until both loops are done with them.
    const std::vector<const Json*> representatives = family_representatives(archive.manifest);
    bool all_found = true;
    for (const Json* file : representatives) {
        const std::string& path = json_as_string_ref(json_at(*file, manifest_key::canonical_path));
        // A miss only clears the flag here, so the remaining lookups still run and the time covers
        // the full set of representatives.
        if (lookup_indexed_file(shared_index, path, &reuse_timing) == nullptr) all_found = false;
    }
    // The row is added before the single-file loop on purpose of order: that loop ends the study
    // on a missing path, and by then the failed index-cache row is already recorded.
    t.index_cache.count(all_found);
    m.index_cache.add_row(CsvRow()
                              .text(entry.id)
                              .count(pack.file_count)
                              .count(pack.result.archive_bytes)
                              .fixed(read_ms, 3)
                              .fixed(reuse_timing.index_build_ms, 3)
                              .fixed(reuse_timing.path_lookup_ms, 3)
                              .count(static_cast<std::uint64_t>(representatives.size()))
                              .flag(true)
                              .flag(all_found)
                              .text(INDEX_CACHE_NOTE)
                              .str());

    // Building the index again for each file models a separate single-file restore, without help
    // from the shared index. The archive itself is not read again.
    for (const Json* representative : representatives) {
        const std::string& path = json_as_string_ref(json_at(*representative, manifest_key::canonical_path));
        DecodeTiming timing = init_decode_timing();
        const ArchiveIndex index = build_archive_index(archive, &timing);
        const Json* file = lookup_indexed_file(index, path, &timing);
        // The pointer is dereferenced just below, so this branch must not fall through; the
        // failure carries the path that was not found.
        if (file == nullptr) fail(MSG_P12_LOOKUP_FAILED, path);
        // The clock starts after the index build and the lookup, so elapsed_ms covers decoding
        // alone. The path_lookup_ms cell lies outside it, and the phase cells should not be
        // expected to add up to elapsed_ms.
        const auto start = MonotonicClock::now();
        const Bytes bytes = decode_archive_file(archive, index, *file, &timing);
        const double elapsed = elapsed_ms(start);
        // The returned bytes are hashed once more after the clock has stopped, so this check costs
        // nothing in elapsed_ms. The sha_verify_ms cell comes from the timing filled by the
        // decoder, not from this line.
        const bool sha_ok = sha256_hex_bytes(bytes) == json_as_string_ref(json_at(*file, manifest_key::file_sha256));
        t.extract_file.count(sha_ok);
        // The path is escaped because file names may contain commas or quotes, which would
        // otherwise shift the columns after it.
        m.extract_file.add_row(CsvRow()
                                   .text(entry.id)
                                   .text(csv_escape(path))
                                   .text(file_entry_family(*file))
                                   .text(indexed_file_method(index, *file))
                                   .count(static_cast<std::uint64_t>(bytes.size()))
                                   .fixed(elapsed, 3)
                                   .fixed(timing.path_lookup_ms, 3)
                                   .fixed(timing.payload_seek_ms, 3)
                                   .fixed(timing.inflate_ms, 3)
                                   .fixed(timing.bundle_slice_ms, 3)
                                   .fixed(timing.sha_verify_ms, 3)
                                   .fixed(timing.path_safety_ms, 3)
                                   .flag(sha_ok)
                                   .text(P12_EXTRACT_FILE_NOTE)
                                   .str());
    }
}

fs::path archive_path(const fs::path& output, const CorpusEntry& entry) {
    // The packs write to this path and the measurements read from it, so both go through this
    // function. The corpus id is the folder name, so ids have to be distinct: two equal ids would
    // share one archive.
    return output / P12_ARCHIVES_DIR / entry.id / P12_ARCHIVE_NAME;
}

std::string status_line(bool passed) { return std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n"; }

std::string breakdown_summary_text(const P12Tallies& t, const P12Matrices& m) {
    std::string text = "# Native VURN P12 Decode Breakdown\n\n";
    // Only the breakdown tally decides this status, so this report can say passed while the main
    // summary does not, for example after a failed extract-file row.
    text += status_line(t.breakdown.all_passed());
    text += "- full decode rows: " + t.breakdown.pair_text() + "\n";
    text += "- output: `" + m.breakdown.path().generic_string() + "`\n";
    return text;
}

std::string p12_summary_text(const P12Tallies& t, const P12Matrices& m, const fs::path& breakdown_summary) {
    std::string text = "# Native VURN P12 Decode / Verify / Extract Throughput\n\n";
    text += status_line(t.all_passed());
    text +=
        "P12 adds decode, verify, and extract timing detail without adding compression methods or changing QDX "
        "planning, family assignment, semantic plan hashes, or P10 extract-safety rules.\n\n";
    text += "## Acceptance\n\n";
    text += "- decode breakdown rows passed: " + t.breakdown.pair_text() + "\n";
    text += "- verify mode rows passed: " + t.verify_modes.pair_text() + "\n";
    text += "- extract-file rows passed: " + t.extract_file.pair_text() + "\n";
    text += "- index-cache rows passed: " + t.index_cache.pair_text() + "\n";
    // This line is fixed text and not derived from the tallies. It rests on
    // run_p12_decode_throughput running the performance study, with its own gates, before the
    // measurements.
    text += "- CI-fast, P9 auto-mixed, P9C inspect/extract, P10 hardening, and P11 perf gates: `passed`\n\n";
    text += "## Verify Mode Totals\n\n";
    text += "```text\n";
    text += "aggregate_full_ms=" + format_fixed(t.aggregate_full_ms, 3) + "\n";
    text += "aggregate_full_no_write_ms=" + format_fixed(t.aggregate_full_no_write_ms, 3) + "\n";
    text += "aggregate_checksums_only_ms=" + format_fixed(t.aggregate_checksums_only_ms, 3) + "\n";
    text += "```\n\n";
    text +=
        "`full-no-write` decodes payload streams and validates paths, offsets, and SHA without writing the restored "
        "tree to disk. Checksums-only remains limited to container/header/footer/manifest/payload checksums.\n\n";
    text +=
        "P12C uses indexed partial extraction for representative files from each auto-mixed family. P12D reuses "
        "archive manifest/index structures within the process for representative lookups and reports "
        "`index_build_ms` plus `path_lookup_ms`.\n\n";
    text +=
        "P12E parallel decode is not enabled in this milestone; the current output keeps the deterministic "
        "safety-first path and records where independent segment decode could be evaluated next.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_outputs_lines({m.breakdown.path(), m.verify_modes.path(), m.extract_file.path(),
                               m.index_cache.path(), breakdown_summary});
    return text;
}

}  // namespace

bool measure_p12_decode_throughput(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output / P12_ARCHIVES_DIR);
    P12Matrices matrices(output);
    P12Tallies tallies;
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    // Each corpus is given its own archive path, so packs made at the same time do not write to
    // the same file. Results are taken by the index of the corpus, so the corpora list must keep
    // its order.
    const CorpusPacks packs(corpora, [&](const CorpusEntry& entry) { return archive_path(output, entry); });
    // Measured one corpus at a time, so no measurement shares the machine with another.
    for (std::size_t i = 0; i < corpora.size(); ++i) {
        const fs::path archive = archive_path(output, corpora[i]);
        measure_decode_and_verify(corpora[i], output, archive, packs.take(i), matrices, tallies);
        // The pack of this corpus is taken a second time here, so take has to give the same result
        // on repeated calls.
        measure_index_reuse_and_representatives(corpora[i], archive, packs.take(i), matrices, tallies);
    }
    const fs::path breakdown_summary = output / P12_BREAKDOWN_SUMMARY_NAME;
    // Both summaries are written after the last corpus, whether or not rows failed, so a failed
    // acceptance still leaves a full report to read.
    write_report_text(breakdown_summary, breakdown_summary_text(tallies, matrices));
    write_report_text(output / P12_SUMMARY_NAME, p12_summary_text(tallies, matrices, breakdown_summary));
    return tallies.all_passed();
}

void run_p12_decode_throughput(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    // StudyArguments takes input before output, the reverse of this function's parameters. All are
    // paths, so a swapped pair would still compile.
    run_listed_study("--run-p11-perf", StudyArguments{input, output, oracle_plan});
    // The verdict is checked only once the measurements have returned, and the report lines below
    // are printed on success alone.
    if (!measure_p12_decode_throughput(output, make_p12_corpora)) fail(std::string(MSG_P12_ACCEPTANCE_FAILED));
    print_study_report("p12_decode_throughput_ok=true",
                       {{"decode_breakdown_matrix", output / P12_BREAKDOWN_MATRIX_NAME},
                        {"verify_modes_matrix", output / P12_VERIFY_MODES_MATRIX_NAME},
                        {"extract_file_matrix", output / P12_EXTRACT_FILE_MATRIX_NAME},
                        {"index_cache_matrix", output / P12_INDEX_CACHE_MATRIX_NAME},
                        {"summary", output / P12_SUMMARY_NAME}});
}

}  // namespace vurn
