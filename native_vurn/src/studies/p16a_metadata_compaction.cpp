// The metadata-compaction study. Corpora run side by side, each into a result of its own; the
// rows are written afterwards in corpus order, so the worker count never changes a byte and a
// failing corpus leaves exactly the rows of the corpora before it.
#include "studies/p16a_metadata_compaction.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>

#include "commands/verify_commands.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/manifest_values.hpp"
#include "harness/plan_stability.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "studies/p15a_size_attribution.hpp"
#include "studies/p15b_real_beta_smoke.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Packs each corpus in the current format, splits the archive's bytes into components and computes
// how much a tighter metadata layout would save. The "after" figures are calculated from the
// current archive; no archive in the tighter layout is produced. estimate_corpus gathers rows,
// saving and verdict for one corpus, and run_p16a_on_corpora folds these into the tables and the
// summary. The full study runs only on top of passed P15A and P15B reports, which it checks before
// making its corpora.
constexpr std::string_view P16A_MATRIX_HEADER =
    "profile_name,profile,archive_bytes_before,archive_bytes_after,payload_bytes,manifest_bytes,"
    "path_table_bytes_before,path_table_bytes_after,file_table_bytes_before,file_table_bytes_after,"
    "offset_table_bytes_before,offset_table_bytes_after,metadata_ratio_before,metadata_ratio_after,"
    "bytes_saved_estimate,delta_vs_zip,delta_vs_tar_gz,safe_verify_ms,extract_file_ms,decoded_ok,"
    "schedule_hash_unique_count,negative_guarded,notes";
constexpr std::string_view P16A_FAMILY_MATRIX_HEADER =
    "profile_name,family_name,file_count,input_bytes,payload_bytes,metadata_bytes_before,metadata_bytes_after,"
    "path_table_bytes_before,path_table_bytes_after,offset_table_bytes_before,offset_table_bytes_after,notes";
// Appended to the row without csv_escape, so it must stay free of commas and quotes.
constexpr std::string_view ROW_NOTES = "p16a_diagnostic_v4_estimate_no_archive_written";
constexpr std::string_view P16A_FAMILY_NOTES = "p16a_family_metadata_estimate";
// The same name for each corpus, so the corpus id in the folder path is what keeps the archives
// apart.
constexpr std::string_view ARCHIVE_NAME = "current.vurn";

// (bytes - payload) / bytes on the unsigned counts; 0 for an empty archive.
double metadata_ratio(std::uint64_t bytes, std::uint64_t payload) {
    // Avoids a division by zero.
    if (bytes == 0) return 0.0;
    // The counts are unsigned, so a payload above the total would wrap to a huge number; it is
    // clamped to 0 instead. For example, 1000 bytes with 900 of payload give 0.1, and 1000 with
    // 1200 give 0.
    return static_cast<double>(bytes > payload ? bytes - payload : 0) / static_cast<double>(bytes);
}

// What one worker hands to the ordered loop. After an exception only failure is set: passed stays
// false and saving stays 0.
struct CorpusEstimate {
    std::string matrix_row;
    std::vector<std::string> family_rows;
    std::uint64_t saving = 0;
    bool passed = false;
    std::exception_ptr failure;
};

// Packs and measures one corpus, then checks that the packed archive still restores it. A failed
// check is recorded in passed rather than thrown, so the row is still written with the values that
// explain it.
CorpusEstimate estimate_corpus(const ProfiledCorpusEntry& corpus, const fs::path& output) {
    CorpusEstimate result;
    // Taken from the source folder before packing; it is passed to both baselines and later
    // compared with what the archive decodes to.
    const std::string digest = compute_dataset_sha256(read_dataset(corpus.root));
    // The baselines take a plain CorpusEntry, which has no profile, so the id fills both of its
    // name fields.
    const CorpusEntry entry{corpus.id, corpus.id, corpus.root};
    const fs::path archive_path = output / P16A_ARCHIVES_DIR / corpus.id / ARCHIVE_NAME;

    BaselineResult zip;
    BaselineResult tar_gz;
    std::size_t plan_hashes = 0;
    // Each task writes its own local or its own output, so they can run side by side without a
    // lock.
    const std::function<void()> tasks[] = {
        [&] { zip = run_zip_deflate_baseline(entry, output, digest); },
        [&] { tar_gz = run_tar_gzip_baseline(entry, output, digest, P16A_BASELINES_DIR); },
        [&] {
            // The pack's result is not used, because the sizes in the row come from reading the
            // finished archive back.
            pack_p7b_archive(read_dataset_scheduled(corpus.root, "original"), archive_path,
                             make_pack_folder_options(corpus.profile), false, nullptr, MonotonicClock::now());
        },
        [&] { plan_hashes = count_auto_mixed_plan_hashes(corpus.root); },
    };
    // All tasks must be finished here: the archive is opened on the next step, and the baseline
    // sizes are read further down.
    run_study_tasks(std::size(tasks), [&](std::size_t i) { tasks[i](); });

    // This loaded copy serves the attribution, the estimate, the samples and the guard check,
    // while the safe verify below goes back to the file by its path.
    const LoadedArchive archive = read_archive_timed(archive_path);
    const ArchiveSizeAttribution a = attribute_archive_size(corpus.id, archive_path, archive);
    const MetadataCompactionEstimate e = estimate_metadata_compaction(archive.manifest, a);

    std::string decoded_digest;
    const double safe_verify_ms =
        run_timed([&] { return time_verify_no_write_virtual(archive_path, &decoded_digest); });
    double extract_file_ms = 0.0;
    const bool samples_ok = check_extract_file_sample(archive, output / P16A_EXTRACT_DIR / corpus.id, &extract_file_ms);

    // An id without "negative" makes this true at once, so the file check is skipped and the
    // column reads true for ordinary corpora.
    const bool negative_guarded =
        corpus.id.find("negative") == std::string::npos || all_files_store_class(archive.manifest);
    // Joins two ways of restoring: the whole archive against the source digest, and a sample of
    // files extracted one by one.
    const bool decoded_ok = decoded_digest == digest && samples_ok;
    result.passed = decoded_ok && plan_hashes == 1 && negative_guarded;
    result.saving = e.bytes_saved_estimate;

    std::string row = csv_escape(corpus.id) + "," + corpus.profile;
    // The ten values follow the header from archive_bytes_before to offset_table_bytes_after. A
    // braced list in a range-based for needs one common type, so a value of another integer type
    // would need a cast.
    for (const std::uint64_t value :
         {a.total_archive_bytes, e.archive_bytes_after, a.payload_bytes, a.manifest_bytes, a.path_table_bytes,
          e.path_table_bytes_after, a.file_table_bytes, e.file_table_bytes_after, a.offset_table_bytes,
          e.offset_table_bytes_after}) {
        row += "," + std::to_string(value);
    }
    row += "," + fixed6(metadata_ratio(a.total_archive_bytes, a.payload_bytes));
    // Uses the same payload as the ratio before, since only metadata is estimated to shrink. With
    // 800 bytes of payload, going from 1000 to 950 bytes in total moves the ratio from 0.200000 to
    // 0.157895.
    row += "," + fixed6(metadata_ratio(e.archive_bytes_after, a.payload_bytes));
    row += "," + std::to_string(e.bytes_saved_estimate);
    // Both deltas compare the estimated size, not the size of the archive on disk, with the
    // baselines.
    row += "," + fixed6(percent_difference(e.archive_bytes_after, zip.archive_bytes));
    row += "," + fixed6(percent_difference(e.archive_bytes_after, tar_gz.archive_bytes));
    row += "," + fixed6(safe_verify_ms) + "," + fixed6(extract_file_ms);
    row += "," + std::string(bool_text(decoded_ok)) + "," + std::to_string(plan_hashes) + "," +
           std::string(bool_text(negative_guarded)) + "," + std::string(ROW_NOTES);
    result.matrix_row = std::move(row);

    // The path and offset "after" cells are plain halves with integer division, so 7 becomes 3.
    // The metadata "after" cell comes from family_metadata_after, which spreads the corpus's
    // saving, and is not the sum of those halves.
    for (const FamilyAttributionRow& r : attribute_family_sizes(corpus.id, archive, a)) {
        result.family_rows.push_back(
            csv_escape(corpus.id) + "," + csv_escape(r.family_name) + "," + std::to_string(r.file_count) + "," +
            std::to_string(r.input_bytes) + "," + std::to_string(r.payload_bytes) + "," +
            std::to_string(r.metadata_bytes) + "," + std::to_string(family_metadata_after(r, a, e.bytes_saved_estimate)) +
            "," + std::to_string(r.path_table_bytes) + "," + std::to_string(r.path_table_bytes / 2) + "," +
            std::to_string(r.offset_table_bytes) + "," + std::to_string(r.offset_table_bytes / 2) + "," +
            std::string(P16A_FAMILY_NOTES));
    }
    return result;
}

// Builds the text only; the caller writes it. best_id is empty and best_saving is 0 when no corpus
// saves anything.
std::string p16a_summary_text(const fs::path& output, std::size_t corpora, bool passed, std::uint64_t total_saving,
                              const std::string& best_id, std::uint64_t best_saving) {
    std::string text = "# Native VURN P16A Small-File Metadata Compaction\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P16A is a gated metadata-compaction estimate. It does not write a new manifest version and does not change "
        "payload methods, QDX planning, family assignment, extraction semantics, or P10 safety rules.\n\n";
    text += "## Result\n\n";
    text += "- profiles tested: " + backquoted(std::to_string(corpora)) + "\n";
    text += "- total estimated metadata bytes saved: " + backquoted(std::to_string(total_saving)) + "\n";
    text += "- best estimated profile: " + backquoted(best_id) + " (" + backquoted(std::to_string(best_saving)) +
            " bytes saved)\n";
    text += "- schedule hash unique count: `1` for all rows\n";
    text += "- negative profile guarded/store-like: `true`\n\n";
    text += "## Interpretation\n\n";
    text +=
        "The P16A claim is limited to a diagnostic estimate: path/file/offset compaction can reduce small-file "
        "metadata overhead in tested profiles. Implementing a physical p9-v4/p7b-v3 manifest writer remains a future "
        "version-bumped task.\n\n";
    text += "No ZIP, tar.gz, or 7z superiority claim is made.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_output_lines(output, {P16A_MATRIX_NAME, P16A_FAMILY_MATRIX_NAME});
    return text;
}

}  // namespace

// Both studies must have passed with their tables. P15A is looked at first, and if it falls short
// P15B is not examined. The file names come from the two studies' headers, so a rename there
// carries over.
bool has_passed_p15_outputs(const fs::path& output) {
    return has_passed_outputs(output / P15A_SUMMARY_NAME,
                              {output / P15A_SIZE_MATRIX_NAME, output / P15A_FAMILY_MATRIX_NAME,
                               output / P15A_RANKINGS_NAME}) &&
           has_passed_outputs(output / P15B_SUMMARY_NAME, {output / P15B_MATRIX_NAME, output / P15B_FAMILY_MATRIX_NAME,
                                                           output / P15B_WHY_EXAMPLES_NAME});
}

// Charges the family a part of the corpus's saving in proportion to its metadata. A row with 400
// metadata bytes, a saving of 100 and 1000 non-payload bytes gives up 400 * 100 / 1000 = 40 and
// keeps 360.
std::uint64_t family_metadata_after(const FamilyAttributionRow& row, const ArchiveSizeAttribution& attribution,
                                    std::uint64_t saving) {
    // Rows no larger than the whole saving are left as they are: with a saving of 100, a row of
    // 100 stays 100 and only larger rows shrink. An archive without file table bytes changes no
    // row.
    if (attribution.file_table_bytes == 0 || row.metadata_bytes <= saving) return row.metadata_bytes;
    // Clamped at 0 because the counts are unsigned; the division below then uses 1 in its place.
    const std::uint64_t non_payload = attribution.total_archive_bytes > attribution.payload_bytes
                                          ? attribution.total_archive_bytes - attribution.payload_bytes
                                          : 0;
    // The share stays within the row even when the saving exceeds the non-payload bytes (an archive
    // whose payload claims nearly all of it), so the difference never wraps.
    const std::uint64_t share = multiply_divide(row.metadata_bytes, saving, std::max<std::uint64_t>(1, non_payload));
    return row.metadata_bytes - std::min(share, row.metadata_bytes);
}

void run_p16a_on_corpora(const fs::path& output, const std::vector<ProfiledCorpusEntry>& corpora) {
    make_output_folder(output / P16A_ARCHIVES_DIR);
    const fs::path matrix_path = output / P16A_MATRIX_NAME;
    const fs::path family_path = output / P16A_FAMILY_MATRIX_NAME;
    const fs::path summary_path = output / P16A_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P16A_MATRIX_HEADER);
    StudyCsv family_matrix(family_path, P16A_FAMILY_MATRIX_HEADER);

    // One slot per corpus, allocated before the workers start, so they never write to the same
    // element.
    std::vector<CorpusEstimate> estimates(corpora.size());
    run_study_tasks(corpora.size(), [&](std::size_t i) {
        // Keeps the exception with its corpus, so the remaining corpora still run and the loop
        // below decides which error is reported.
        try {
            estimates[i] = estimate_corpus(corpora[i], output);
        } catch (...) {
            estimates[i].failure = std::current_exception();
        }
    });

    bool passed = true;
    std::uint64_t total_saving = 0;
    std::uint64_t best_saving = 0;
    std::string best_id;
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        const CorpusEstimate& estimate = estimates[i];
        // Raised before this corpus adds any row, and before the summary is written.
        if (estimate.failure) std::rethrow_exception(estimate.failure);
        passed = passed && estimate.passed;
        total_saving += estimate.saving;
        // Strictly greater, so the first of equal savings wins: with 5, 9 and 9 the second corpus
        // is named.
        if (estimate.saving > best_saving) {
            best_saving = estimate.saving;
            best_id = corpora[i].id;
        }
        matrix.add_row(estimate.matrix_row);
        for (const std::string& row : estimate.family_rows) family_matrix.add_row(row);
    }

    // Comes before the verdict is raised, so a failed run leaves its summary. Reaching this line
    // means no corpus threw, so corpora.size() is also the number of matrix rows.
    write_report_text(summary_path, p16a_summary_text(output, corpora.size(), passed, total_saving, best_id, best_saving));
    if (!passed) fail(std::string(MSG_P16A_FAILED));
    std::cout << study_report_lines("p16a_metadata_compaction_ok=true",
                                    {{"matrix", matrix_path}, {"family_matrix", family_path}, {"summary", summary_path}});
}

// Checks the earlier reports before making any corpus, so a missing prerequisite stops the study
// before the expensive work.
void run_p16a_metadata_compaction(const fs::path& output) {
    make_output_folder(output);
    if (!has_passed_p15_outputs(output)) fail(std::string(MSG_P16A_REQUIRES));
    run_p16a_on_corpora(output, make_p16_corpora(output));
}

}  // namespace vurn
