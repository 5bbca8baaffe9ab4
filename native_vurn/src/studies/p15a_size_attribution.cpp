// The size-attribution study. The corpora are packed side by side and the archives read and
// attributed side by side; every report row is written afterwards in case order, so the worker
// count never changes a byte, and a failing case leaves exactly the rows of the cases before it.
#include "studies/p15a_size_attribution.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "commands/command_line.hpp"
#include "corpora/corpus_lists.hpp"
#include "corpora/generators_p7b.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/cache_identity.hpp"
#include "harness/release_evidence.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/folder_walk.hpp"
#include "platform/path_status.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Twenty-two columns, filled by p15a_attribution_row in the same order. The names are not tied to
// the values by code, so both have to change together.
constexpr std::string_view SIZE_MATRIX_HEADER =
    "profile_name,archive_path,manifest_version,selected_profile,total_input_bytes,total_archive_bytes,"
    "payload_bytes,manifest_bytes,path_table_bytes,file_table_bytes,family_table_bytes,offset_table_bytes,"
    "bundle_header_bytes,method_metadata_bytes,checksum_footer_bytes,alignment_padding_bytes,"
    "unknown_or_unattributed_bytes,attributed_bytes_total,attribution_error_bytes,payload_ratio,metadata_ratio,"
    "unattributed_ratio";
// Fourteen columns, filled by p15a_family_row: three texts, eight numbers, two ratios and the
// notes.
constexpr std::string_view P15A_FAMILY_MATRIX_HEADER =
    "profile_name,family_name,method,file_count,input_bytes,payload_bytes,metadata_bytes,path_table_bytes,"
    "offset_table_bytes,bundle_header_bytes,archive_bytes_estimated,compression_ratio,metadata_ratio,notes";
// Shared by four kinds of row, told apart by rank_type. The overall_component rows fill the ratio,
// and the other three kinds leave that column empty but keep its comma.
constexpr std::string_view RANKINGS_HEADER = "rank_type,profile_name,component_or_family,bytes,ratio,notes";

// Sets the labels of golden archives apart from those of packed corpora, which start with P9_,
// P10_, P11_ or P7B_.
constexpr std::string_view GOLDEN_PREFIX = "golden_";
constexpr std::string_view REPRESENTATIVE_ID = "p7b_many_small_1000";
constexpr std::string_view REPRESENTATIVE_FOLDER = "many_small_1000";
// Handed to the generator as the number of files. The id, folder and labels carry the same 1000 as
// plain text and would not follow a change here.
constexpr std::int32_t REPRESENTATIVE_FILES = 1000;
// Picks which P11 corpora become cases. The rest are still generated but not packed, and an id
// that matches no corpus adds no case and raises no error.
constexpr std::string_view P11_CASE_IDS[] = {"p11_media_store_heavy", "p11_many_small_files", "p11_large_text_logs"};

// One corpus to pack and the label and profile of its case.
struct PackJob {
    CorpusEntry corpus;
    // Names the folder of the archive and the case in the reports, so two jobs with one label
    // would write to the same archive path while running side by side.
    std::string label;
    std::string profile;
};

// Generates the corpora, then lists the jobs in a fixed order: P9, P10, the chosen P11 ones, and
// last the representative corpus under two profiles. This order becomes the row order of the
// reports, however the generators were scheduled.
std::vector<PackJob> list_pack_jobs(const fs::path& output) {
    // The P11 list regenerates the P9 corpora too, so those two lists run one after the other; the
    // others write to folders of their own and run beside them.
    std::vector<CorpusEntry> p9, p10, p11;
    // Built before the generators start, because one of them writes to its root and both P7B jobs
    // below use the same entry.
    const CorpusEntry representative{std::string(REPRESENTATIVE_ID), "P7B_many_small_1000",
                                     output / P15A_REPRESENTATIVE_DIR / REPRESENTATIVE_FOLDER};
    // The makers capture the lists by reference and each list is filled by one maker alone, so no
    // lock is needed. The lists are read after parallel_for has returned.
    const std::function<void()> makers[] = {
        [&] {
            p9 = make_p9_auto_mixed_corpora(output);
            p11 = make_p11_perf_corpora(output);
        },
        [&] { p10 = make_p10_real_folder_corpora(output); },
        [&] {
            write_many_small_shards_corpus(representative.root, REPRESENTATIVE_FILES);
        },
    };
    parallel_for(std::size(makers), [&](std::size_t i) { makers[i](); });

    std::vector<PackJob> jobs;
    for (const CorpusEntry& entry : p9) jobs.push_back({entry, "P9_" + entry.id, std::string(DEFAULT_PROFILE)});
    for (const CorpusEntry& entry : p10) jobs.push_back({entry, "P10_" + entry.id, std::string(DEFAULT_PROFILE)});
    for (const CorpusEntry& entry : p11) {
        // The outer loop runs over the corpora, so the cases keep the order of the generated list
        // and not that of P11_CASE_IDS.
        for (std::string_view id : P11_CASE_IDS)
            if (entry.id == id) jobs.push_back({entry, "P11_" + entry.id, std::string(DEFAULT_PROFILE)});
    }
    jobs.push_back({representative, "P7B_many_small_1000", std::string(PROFILE_SMALL_FILES)});
    // Packs the same files as the job above under another profile, so a size difference between
    // the two cases comes from the profile and not from the data.
    jobs.push_back({representative, "P7B_solid_many_small_1000", std::string(PROFILE_P7B_SOLID)});
    return jobs;
}

// What one case gives; filled side by side, written in case order.
struct CaseResult {
    ArchiveSizeAttribution attribution;
    std::vector<FamilyAttributionRow> families;
    // Holds what the case threw, and is null when it succeeded. When it is set, the other two
    // fields may be empty or half filled and are not to be used.
    std::exception_ptr failure;
};

// The name found by largest_size_component is used again to look up its bytes, so both calls have
// to know the same component names. The two commas in a row are the empty ratio column.
std::string top_component_row(const ArchiveSizeAttribution& attribution) {
    const std::string top = largest_size_component(attribution);
    return "top_component_per_profile," + csv_escape(attribution.profile_name) + "," + top + "," +
           std::to_string(size_component_bytes(attribution, top)) + ",,diagnostic ranking";
}

// Adds up each component over all archives: two archives with 100 and 250 payload bytes give one
// payload entry of 350. Both the rankings and the summary use it, so their totals agree.
std::vector<std::pair<std::string, std::uint64_t>> component_totals(
    const std::vector<ArchiveSizeAttribution>& attributions) {
    std::vector<std::pair<std::string, std::uint64_t>> totals;
    // No archives give an empty list instead of a list of zeros, and the summary turns that into
    // "none" with 0 bytes.
    if (attributions.empty()) return totals;
    for (std::string_view name : SIZE_COMPONENT_NAMES) {
        std::uint64_t total = 0;
        for (const ArchiveSizeAttribution& a : attributions) total += size_component_bytes(a, name);
        totals.emplace_back(std::string(name), total);
    }
    // The summary takes the front entry as the top component, so the order set here is part of the
    // result.
    sort_components_by_bytes(totals);
    return totals;
}

// The stream's default notation: up to six significant digits, no fixed decimals.
std::string default_notation(double value) {
    // For example 0.25 prints as 0.25, 0.123456789 as 0.123457 and 0.00001234 as 1.234e-05. A
    // fixed number of decimals would change the ratio column of the rankings.
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string p15a_summary_text(const fs::path& output, std::size_t case_count, bool all_zero,
                              const std::vector<std::pair<std::string, std::uint64_t>>& totals) {
    std::uint64_t sum = 0;
    std::uint64_t payload = 0;
    for (const auto& [name, total] : totals) {
        sum += total;
        // Found by name, since the list is sorted by size and payload can stand anywhere in it. If
        // the name were changed in SIZE_COMPONENT_NAMES alone, the payload ratio would drop to 0.
        if (name == "payload") payload = total;
    }
    const std::string top_name = totals.empty() ? "none" : totals.front().first;
    const std::uint64_t top_total = totals.empty() ? 0 : totals.front().second;

    std::string text = "# Native VURN P15A Archive Size Attribution\n\n";
    // A single archive with a nonzero attribution error is enough for the attention status.
    text += std::string(all_zero ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P15A is read-only archive-size diagnostics. It does not change archive format, compression methods, QDX "
        "planning, family assignment, or existing archive bytes.\n\n";
    text += "## Findings\n\n";
    text += "- profiles inspected: " + backquoted(std::to_string(case_count)) + "\n";
    text += "- top overhead component overall: " + backquoted(top_name) + " (" + backquoted(std::to_string(top_total)) +
            " bytes across inspected rows)\n";
    text += "- aggregate payload ratio: " + backquoted(format_fixed(ratio_or_zero(payload, sum), 4)) + "\n";
    // The comparison keeps the unsigned subtraction from wrapping round. With 900 payload bytes in
    // a sum of 1000 this line shows 0.1000 and the one above it 0.9000.
    text += "- aggregate metadata/non-payload ratio: " +
            backquoted(format_fixed(ratio_or_zero(payload < sum ? sum - payload : 0, sum), 4)) + "\n";
    text += "- attribution_error_bytes: `0` for all rows: " + backquoted(bool_text(all_zero)) + "\n\n";
    text += "## Interpretation\n\n";
    text +=
        "The attribution separates payload from manifest/path/file/offset/bundle/method/checksum components. Any "
        "manifest bytes not safely assigned to a subcomponent are explicitly reported as "
        "`unknown_or_unattributed_bytes`, so totals stay auditable. P16 candidates should focus only on profiles "
        "where metadata dominates; STORE/guarded media and high-entropy rows should remain conservative.\n\n";
    text += "This is not a ZIP, tar.gz, or 7z superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_output_lines(output, {P15A_SIZE_MATRIX_NAME, P15A_FAMILY_MATRIX_NAME, P15A_RANKINGS_NAME});
    return text;
}

}  // namespace

// Converts before dividing, so 1 and 4 give 0.25 and not the integer 0. A zero divisor gives 0,
// which keeps infinities and NaN out of the reports for empty archives and families.
double ratio_or_zero(std::uint64_t a, std::uint64_t b) {
    return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}

// Runs on several workers at once, which works because each label has an archive folder of its
// own. The returned case carries no image, so write_p15a_reports reads this archive back from its
// path.
AttributionCase pack_p15a_case(const fs::path& archives, const CorpusEntry& corpus, const std::string& label,
                               std::string_view profile) {
    const fs::path archive_path = archives / label / "archive.vurn";
    const BundleOptions options = make_pack_folder_options(profile);
    const PackResult result = pack_p7b_archive(read_dataset_scheduled(corpus.root, "original"), archive_path, options,
                                               false, nullptr, MonotonicClock::now());
    return {label, result.archive_path};
}

std::vector<AttributionCase> list_golden_cases(const fs::path& golden_folder) {
    std::vector<AttributionCase> cases;
    // A missing folder is not an error and simply adds no golden cases.
    if (!folder_at(golden_folder)) return cases;
    std::map<std::string, Bytes> by_name;  // the listing's order is the file system's: sort by name
    FolderWalk walk;
    // Archives in subfolders are left out, so a bare file name is enough to tell the entries apart
    // in the map.
    walk.recurse = false;
    // Takes names that end in exactly .vurn and do not contain "future": a.vurn is read, while
    // future_a.vurn and a.vurn.tmp are skipped.
    walk.select_file = [](std::string_view name) {
        return fs::path(name).extension() == ".vurn" && name.find("future") == std::string_view::npos;
    };
    // Each archive is read by the walk, through the descriptor it judged: what stands at the name
    // later is not what is inspected.
    walk.visit = [&](std::string&& name, const struct stat&, Bytes&& bytes) {
        by_name.emplace(std::move(name), std::move(bytes));
        return true;
    };
    walk_folder(golden_folder, walk);
    // The map gives the names in byte order, so v10.vurn comes before v2.vurn. The loop is not
    // const because the bytes are moved into the cases.
    for (auto& [name, bytes] : by_name) {
        const fs::path path = golden_folder / name;
        // The path serves as the label source and the report column, while the bytes are what gets
        // inspected. A file v1.vurn becomes the case golden_v1.
        cases.push_back({std::string(GOLDEN_PREFIX) + path.stem().string(), path, std::move(bytes)});
    }
    return cases;
}

// Has to follow SIZE_MATRIX_HEADER column by column: four leading values, fourteen sizes from the
// loop, the attribution error and three ratios.
std::string p15a_attribution_row(const ArchiveSizeAttribution& a) {
    std::string row = csv_escape(a.profile_name) + "," + a.archive_path.generic_string() + "," +
                      std::to_string(a.manifest_version) + "," + csv_escape(a.selected_profile);
    for (const std::uint64_t value :
         {a.total_input_bytes, a.total_archive_bytes, a.payload_bytes, a.manifest_bytes, a.path_table_bytes,
          a.file_table_bytes, a.family_table_bytes, a.offset_table_bytes, a.bundle_header_bytes,
          a.method_metadata_bytes, a.checksum_footer_bytes, a.alignment_padding_bytes,
          a.unknown_or_unattributed_bytes, a.attributed_bytes_total}) {
        row += "," + std::to_string(value);
    }
    // Stops at 0 when the payload is not smaller than the archive, since the unsigned difference
    // would otherwise wrap to a huge number.
    const std::uint64_t non_payload = a.total_archive_bytes > a.payload_bytes ? a.total_archive_bytes - a.payload_bytes : 0;
    row += "," + std::to_string(a.attribution_error_bytes);
    // All three ratios divide by the archive size. For 1000 bytes with 900 payload and 10
    // unattributed they are 0.9, 0.1 and 0.01; the last is a share of the whole archive, not of
    // the metadata.
    row += "," + fixed6(ratio_or_zero(a.payload_bytes, a.total_archive_bytes));
    row += "," + fixed6(ratio_or_zero(non_payload, a.total_archive_bytes));
    row += "," + fixed6(ratio_or_zero(a.unknown_or_unattributed_bytes, a.total_archive_bytes));
    return row;
}

std::string p15a_family_row(const FamilyAttributionRow& r) {
    std::string row = csv_escape(r.profile_name) + "," + csv_escape(r.family_name) + "," + csv_escape(r.method);
    for (const std::uint64_t value : {r.file_count, r.input_bytes, r.payload_bytes, r.metadata_bytes,
                                      r.path_table_bytes, r.offset_table_bytes, r.bundle_header_bytes,
                                      r.archive_bytes_estimated}) {
        row += "," + std::to_string(value);
    }
    // Estimated archive bytes over input bytes, so smaller is better: 250 from 1000 gives 0.25.
    // The next ratio divides by the archive estimate instead.
    row += "," + fixed6(ratio_or_zero(r.archive_bytes_estimated, r.input_bytes));
    row += "," + fixed6(ratio_or_zero(r.metadata_bytes, r.archive_bytes_estimated));
    row += "," + csv_escape(r.notes);
    return row;
}

// Gives the component totals first, then the families heaviest in metadata, then those heaviest in
// payload. It sorts the caller's family_rows in place, so afterwards they are no longer in case
// order and the family matrix has to be written before this call.
std::vector<std::string> p15a_total_rankings(const std::vector<ArchiveSizeAttribution>& attributions,
                                             std::vector<FamilyAttributionRow>& family_rows) {
    std::vector<std::string> rows;
    const auto totals = component_totals(attributions);
    std::uint64_t sum = 0;
    for (const auto& pair : totals) sum += pair.second;
    // The ratio is the share of one component in the sum of all components over all archives, not
    // in a single archive.
    for (const auto& [name, total] : totals) {
        rows.push_back("overall_component,all," + name + "," + std::to_string(total) + "," +
                       default_notation(ratio_or_zero(total, sum)) + ",p15a_component_total");
    }
    // Caps both family lists at FAMILY_RANKING_ROWS and keeps the loops inside the list when there
    // are fewer rows. Sorting does not change the size, so one value serves both loops.
    const std::size_t shown = std::min(FAMILY_RANKING_ROWS, family_rows.size());
    sort_family_rows_by_metadata_bytes(family_rows);
    for (std::size_t i = 0; i < shown; ++i) {
        const FamilyAttributionRow& r = family_rows[i];
        rows.push_back("metadata_heavy_family," + csv_escape(r.profile_name) + "," + csv_escape(r.family_name) + "," +
                       std::to_string(r.metadata_bytes) + ",,top_metadata_family");
    }
    // Sorts the same list again, which is possible because the metadata rows above have already
    // been turned into text.
    sort_family_rows_by_payload_bytes(family_rows);
    for (std::size_t i = 0; i < shown; ++i) {
        const FamilyAttributionRow& r = family_rows[i];
        rows.push_back("payload_heavy_family," + csv_escape(r.profile_name) + "," + csv_escape(r.family_name) + "," +
                       std::to_string(r.payload_bytes) + ",,top_payload_family");
    }
    return rows;
}

// Works in two steps: the cases are read and attributed side by side into slots, then one loop
// writes the rows in case order. The totals and the summary need all cases, so they come after
// that loop.
void write_p15a_reports(const fs::path& output, const std::vector<AttributionCase>& cases) {
    const fs::path size_path = output / P15A_SIZE_MATRIX_NAME;
    const fs::path family_path = output / P15A_FAMILY_MATRIX_NAME;
    const fs::path rankings_path = output / P15A_RANKINGS_NAME;
    const fs::path summary_path = output / P15A_SUMMARY_NAME;
    StudyCsv size_matrix(size_path, SIZE_MATRIX_HEADER);
    StudyCsv family_matrix(family_path, P15A_FAMILY_MATRIX_HEADER);
    StudyCsv rankings(rankings_path, RANKINGS_HEADER);

    // Sized in full before the workers start, so each one writes to its own slot and the vector is
    // not moved while they run.
    std::vector<CaseResult> results(cases.size());
    parallel_for(cases.size(), [&](std::size_t i) {
        try {
            const AttributionCase& c = cases[i];
            // Golden archives come with the bytes read by the folder walk and are not opened
            // again, while packed ones are read from their path.
            const LoadedArchive archive = c.image ? read_archive_image(*c.image) : read_archive(c.archive_path);
            // With an image the size is passed in from the bytes held in memory, so the
            // attribution and the content describe the same data.
            results[i].attribution = c.image ? attribute_archive_size(c.label, c.archive_path, archive, c.image->size())
                                             : attribute_archive_size(c.label, c.archive_path, archive);
            // Needs the finished attribution of the same case, so the two calls cannot be swapped.
            results[i].families = attribute_family_sizes(cases[i].label, archive, results[i].attribution);
        } catch (...) {
            // Kept instead of thrown, so the failure reported is the first in case order and not
            // the one some worker happened to hit first.
            results[i].failure = std::current_exception();
        }
    });

    bool all_zero = true;
    std::vector<ArchiveSizeAttribution> attributions;
    std::vector<FamilyAttributionRow> family_rows;
    for (CaseResult& result : results) {
        // If the third of five cases failed, the files keep the rows of the first two, and neither
        // the overall rankings nor the summary of this run is written.
        if (result.failure) std::rethrow_exception(result.failure);
        size_matrix.add_row(p15a_attribution_row(result.attribution));
        // Noted and not acted on yet, so the remaining cases still get their rows and the failure
        // comes after the summary.
        if (result.attribution.attribution_error_bytes != 0) all_zero = false;
        rankings.add_row(top_component_row(result.attribution));
        for (FamilyAttributionRow& row : result.families) {
            // The row is turned into text before the next statement moves it into the list used
            // for the rankings.
            family_matrix.add_row(p15a_family_row(row));
            family_rows.push_back(std::move(row));
        }
        // Moved last, because the size row, the error test and the ranking row above still read
        // it.
        attributions.push_back(std::move(result.attribution));
    }
    // Follows the loop, so in the rankings file the top component rows of the single cases stand
    // before the overall ones.
    for (const std::string& row : p15a_total_rankings(attributions, family_rows)) rankings.add_row(row);

    write_report_text(summary_path, p15a_summary_text(output, cases.size(), all_zero, component_totals(attributions)));
    // Comes after all reports are written, so the rows that show the attribution error are there
    // to look at. The success lines below are printed when every error is 0.
    if (!all_zero) fail(std::string(MSG_P15A_FAILED));
    std::cout << study_report_lines("p15a_size_attribution_ok=true", {{"matrix", size_path},
                                                                      {"family_matrix", family_path},
                                                                      {"rankings", rankings_path},
                                                                      {"summary", summary_path}});
}

void run_p15a_size_attribution(const fs::path& output) {
    make_output_folder(output);
    // Checked before corpora are generated and archives packed, so a run without the evidence
    // stops early.
    if (!check_p14_release_evidence(output)) fail(std::string(MSG_P15A_REQUIRES_EVIDENCE));
    const fs::path archives = output / P15A_ARCHIVES_DIR;
    make_output_folder(archives);

    const std::vector<PackJob> jobs = list_pack_jobs(output);
    // One slot per job, filled by index, so the cases keep the order of the jobs whichever pack
    // finishes first.
    std::vector<AttributionCase> cases(jobs.size());
    parallel_for(jobs.size(), [&](std::size_t i) {
        cases[i] = pack_p15a_case(archives, jobs[i].corpus, jobs[i].label, jobs[i].profile);
    });
    // Golden cases follow the packed ones in every report. They are moved because each carries the
    // whole archive in memory.
    for (AttributionCase& golden : list_golden_cases(output / P14_GOLDEN_ARCHIVES_DIR)) cases.push_back(std::move(golden));
    write_p15a_reports(output, cases);
}

}  // namespace vurn
