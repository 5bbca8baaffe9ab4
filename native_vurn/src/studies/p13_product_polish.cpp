// The product-polish study. The representative outputs are written flat into a folder per corpus,
// each file created inside that folder and renamed into place, so a link planted there is replaced
// and never written through.
#include "studies/p13_product_polish.hpp"

#include <algorithm>
#include <string>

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
#include "harness/extract_file_sample.hpp"
#include "harness/manifest_values.hpp"
#include "harness/report_files.hpp"
#include "harness/representative_files.hpp"
#include "harness/study_files.hpp"
#include "studies/p12_decode_throughput.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The policy table has nine columns, and each row below is a ready-made line with its commas in
// place. The empty second cell means that the mode is not an alias.
constexpr std::string_view VERIFY_POLICY_HEADER =
    "mode,alias_of,container_checks,decode_payloads,path_offset_sha_validation,writes_restored_tree,"
    "recommended_pack_default,regression_gate,notes";
// A statement of policy: nothing checks these rows and they do not count.
constexpr std::string_view VERIFY_POLICY_ROWS[] = {
    "off,,false,false,false,false,false,false,no_verify_for_benchmark_only",
    "checksums-only,,true,false,false,false,false,false,container_header_footer_manifest_payload_checks",
    "full-no-write,,true,true,true,false,true,false,decode_path_offset_sha_validation_no_restored_tree_writes",
    "safe,full-no-write,true,true,true,false,true,false,UX_alias_for_full_no_write",
    "full,,true,true,true,true,false,true,decode_validation_plus_restored_tree_writes_heavy_gate",
};
// The segment_seek_ms column takes timing.payload_seek_ms, the value the P12 matrix lists as
// payload_seek_ms. Cells are added by position in check_representatives, so keep both orders in
// step.
constexpr std::string_view P13_EXTRACT_FILE_HEADER =
    "dataset_id,path,family,method,input_bytes,path_lookup_ms,segment_seek_ms,inflate_ms,bundle_slice_ms,"
    "sha_verify_ms,output_write_ms,total_extract_file_ms,sha_ok,full_archive_extract_used,notes";
constexpr std::string_view FULL_EXTRACT_HEADER =
    "dataset_id,input_bytes,file_count,archive_bytes,full_extract_ms,file_write_ms,path_safety_ms,sha_ok,"
    "unsafe_write_detected,notes";
// The full_extract_deferred cell is true in each smoke row, because the full restore is no part of
// the smoke verdict. Corpora on the full-extract list get theirs afterwards, in a matrix of its
// own.
constexpr std::string_view SMOKE_HEADER =
    "dataset_id,input_bytes,file_count,archive_bytes,semantic_plan_hash,dataset_features_hash,"
    "family_assignment_hash,pack_safe_ok,verify_full_no_write_ok,inspect_families_ok,why_representative_ok,"
    "extract_file_representative_ok,full_extract_deferred,notes";

constexpr std::string_view P13_EXTRACT_FILE_NOTE = "p13_indexed_partial_extract_file_with_output_write";
constexpr std::string_view P13_FULL_EXTRACT_NOTE = "p13_full_extract_directory_precreation_buffered_write_path";
constexpr std::string_view SMOKE_NOTE = "p13_safe_pack_large_folder_smoke_full_extract_deferred";

struct P13Matrices {
    explicit P13Matrices(const fs::path& output)
        : verify_policy(output / P13_VERIFY_POLICY_MATRIX_NAME, VERIFY_POLICY_HEADER),
          extract_file(output / P13_EXTRACT_FILE_MATRIX_NAME, P13_EXTRACT_FILE_HEADER),
          full_extract(output / P13_FULL_EXTRACT_MATRIX_NAME, FULL_EXTRACT_HEADER),
          smoke(output / P13_SMOKE_MATRIX_NAME, SMOKE_HEADER) {
        // The policy rows are added as soon as the matrix is open, before any corpus is made or
        // packed, so they do not depend on how the checks turn out.
        for (const std::string_view row : VERIFY_POLICY_ROWS) verify_policy.add_row(row);
    }
    StudyCsv verify_policy;
    StudyCsv extract_file;
    StudyCsv full_extract;
    StudyCsv smoke;
};

// There is no tally for the policy matrix. The full_extract tally counts only corpora on the
// full-extract list, so its total can be smaller than that of smoke.
struct P13Tallies {
    RowTally smoke;
    RowTally extract_file;
    RowTally full_extract;
};

// The last component of an archive path: the name a representative is written under.
std::string file_name_of(const std::string& canonical_path) {
    // For "docs/a/readme.txt" the last slash is at index 6, so the name starts at 7 and is
    // "readme.txt"; a path without a slash is returned whole. Two representatives with the same
    // last component get the same name in the flat folder, and the later one takes it.
    const std::size_t slash = canonical_path.rfind('/');
    return slash == std::string::npos ? canonical_path : canonical_path.substr(slash + 1);
}

// The explanation check of one representative: its entry is found through the corpus index and
// records why its family was chosen.
bool has_selection_reason(const ArchiveIndex& index, const std::string& path) {
    // The missing marker is both the fallback and the value compared against, so an entry without
    // the key and an entry that records the marker itself both count as having no reason.
    const Json* found = lookup_indexed_file(index, path);
    return found != nullptr && metadata_flag_or(*found, manifest_key::selection_reason,
                                                std::string(SELECTION_REASON_MISSING)) != SELECTION_REASON_MISSING;
}

// Both flags start true and can only be lowered. With no representatives they stay true; the case
// of an empty file table is caught by inspect_ok in check_corpus.
struct RepresentativeChecks {
    bool why_ok = true;
    bool extract_ok = true;
};

RepresentativeChecks check_representatives(const CorpusEntry& entry, const fs::path& output,
                                           const LoadedArchive& archive, const ArchiveIndex& corpus_index,
                                           StudyCsv& matrix, RowTally& tally) {
    RepresentativeChecks checks;
    const fs::path folder = output / P13_EXTRACT_FILE_DIR / entry.id;
    for (const Json* representative : family_representatives(archive.manifest)) {
        const std::string& path = json_as_string_ref(json_at(*representative, manifest_key::canonical_path));
        // After the first miss the flag stays false and the reason check is skipped, but the loop
        // goes on, so each representative is still decoded and gets its row. The lookup uses the
        // corpus index and is not timed.
        if (checks.why_ok) checks.why_ok = has_selection_reason(corpus_index, path);

        DecodeTiming timing = init_decode_timing();
        // Each representative gets an index and a timing of its own, so its lookup and phase cells
        // belong to that file alone. The cost of building the index is not reported in this
        // matrix.
        const ArchiveIndex index = build_archive_index(archive, &timing);
        const Json* found = lookup_indexed_file(index, path, &timing);
        // The path comes from the table the index was built from, so it is always there.
        const Json& file = found != nullptr ? *found : *representative;
        // Three clock readings split the work: t1 to t2 is decoding, t2 to t3 is writing. With t1
        // at 0, t2 at 5 ms and t3 at 7 ms, output_write_ms is 2.000 and total_extract_file_ms is
        // 7.000. The index build and the lookup come before t1 and are not in the total.
        const auto t1 = MonotonicClock::now();
        const Bytes bytes = decode_archive_file(archive, index, file, &timing);
        const auto t2 = MonotonicClock::now();
        // Only the last path component is passed on, so the folders of the archive path are not
        // recreated and the output lands directly in the corpus folder.
        write_file_in_folder(folder, file_name_of(path), bytes);
        const auto t3 = MonotonicClock::now();

        // The hash is taken over the decoded bytes in memory after t3, so it adds nothing to the
        // times. It checks the decoding against the manifest entry and does not read the written
        // file back.
        const bool sha_ok = sha256_hex_bytes(bytes) == json_as_string_ref(json_at(file, manifest_key::file_sha256));
        // A mismatch does not stop the loop: it fails this row and, through extract_ok, the smoke
        // row of the corpus.
        if (!sha_ok) checks.extract_ok = false;
        tally.count(sha_ok);
        matrix.add_row(CsvRow()
                           .text(entry.id)
                           .text(csv_escape(path))
                           .text(file_entry_family(file))
                           .text(indexed_file_method(index, file))
                           .count(static_cast<std::uint64_t>(bytes.size()))
                           .fixed(timing.path_lookup_ms, 3)
                           .fixed(timing.payload_seek_ms, 3)
                           .fixed(timing.inflate_ms, 3)
                           .fixed(timing.bundle_slice_ms, 3)
                           .fixed(timing.sha_verify_ms, 3)
                           .fixed(elapsed_ms(t2, t3), 3)
                           .fixed(elapsed_ms(t1, t3), 3)
                           .flag(sha_ok)
                           .flag(false)
                           .text(P13_EXTRACT_FILE_NOTE)
                           .str());
    }
    return checks;
}

void full_extract(const CorpusEntry& entry, const fs::path& output, const fs::path& archive, const CorpusPack& pack,
                  StudyCsv& matrix, RowTally& tally) {
    const fs::path folder = output / P13_FULL_EXTRACT_DIR / entry.id;
    // Clearing the folder comes before the timed restore, so the deletion is not measured and the
    // restore starts without files from an earlier run.
    remove_work_path(folder);
    DecodeTiming timing = init_decode_timing();
    std::string restored;
    const double elapsed = extract_archive_to_dir_timed(archive, folder, &restored, &timing);
    // The digest reported by the restore is compared with the one of the source corpus. A mismatch
    // is counted and leaves a failed row, while the run continues with the next corpus.
    const bool sha_ok = restored == pack.dataset_sha256;
    tally.count(sha_ok);
    matrix.add_row(CsvRow()
                       .text(entry.id)
                       .count(pack.input_bytes)
                       .count(pack.file_count)
                       .count(pack.result.archive_bytes)
                       .fixed(elapsed, 3)
                       .fixed(timing.file_write_ms, 3)
                       .fixed(timing.path_safety_ms, 3)
                       .flag(sha_ok)
                       .flag(false)
                       .text(P13_FULL_EXTRACT_NOTE)
                       .str());
}

fs::path archive_path_of(const fs::path& output, const CorpusEntry& entry) {
    // Packing and checking both ask this function for the path, so the archive that is checked is
    // the one that was packed. Distinct corpus ids keep the archives apart.
    return output / P13_ARCHIVES_DIR / entry.id / P13_ARCHIVE_NAME;
}

void check_corpus(const CorpusEntry& entry, const fs::path& output, const CorpusPack& pack, P13Matrices& m,
                  P13Tallies& t) {
    const fs::path archive_path = archive_path_of(output, entry);
    // This compares the decoded digest in the pack result with the digest of the source corpus.
    // The verify step below tests the archive at its path, so the two flags can differ.
    const bool pack_safe_ok = pack.result.decoded_sha256 == pack.dataset_sha256;

    DecodeTiming verify_timing = init_decode_timing();
    std::string verified;
    // The returned time is dropped and verify_timing is not reported: this study needs only the
    // digest, and the P12 study measures the speed of this mode.
    time_verify_no_write_virtual(archive_path, &verified, &verify_timing);
    const bool verify_ok = verified == pack.dataset_sha256;

    // One read and one index serve the inspection and the reason checks. The index is built from
    // this archive, so keep the archive in place for as long as the index is used.
    const LoadedArchive archive = read_archive(archive_path);
    const ArchiveIndex corpus_index = build_archive_index(archive);
    // The inspection passes when the manifest lists at least one file, so an archive of an empty
    // corpus fails its smoke row.
    const bool inspect_ok = !json_as_array(json_at(archive.manifest, manifest_key::file_table)).empty();
    const RepresentativeChecks checks =
        check_representatives(entry, output, archive, corpus_index, m.extract_file, t.extract_file);

    // All five checks have already run by now, so the && chain skips no work and each flag in the
    // row shows its own result, even when an earlier one failed.
    const bool smoke_ok = pack_safe_ok && verify_ok && inspect_ok && checks.why_ok && checks.extract_ok;
    t.smoke.count(smoke_ok);
    m.smoke.add_row(CsvRow()
                        .text(entry.id)
                        .count(pack.input_bytes)
                        .count(pack.file_count)
                        .count(pack.result.archive_bytes)
                        .text(pack.result.semantic_plan_hash)
                        .text(pack.plan.dataset_features_hash)
                        .text(pack.plan.family_assignment_hash)
                        .flag(pack_safe_ok)
                        .flag(verify_ok)
                        .flag(inspect_ok)
                        .flag(checks.why_ok)
                        .flag(checks.extract_ok)
                        .flag(true)
                        .text(SMOKE_NOTE)
                        .str());

    // The full restore runs last, after the smoke row has been added, and its result goes to its
    // own tally. A failure there leaves the smoke row as it is but still fails the study.
    if (std::find(std::begin(P13_FULL_EXTRACT_CORPORA), std::end(P13_FULL_EXTRACT_CORPORA), entry.id) !=
        std::end(P13_FULL_EXTRACT_CORPORA))
        full_extract(entry, output, archive_path, pack, m.full_extract, t.full_extract);
}

std::string p13_summary_text(bool passed, const P13Tallies& t, const P13Matrices& m) {
    std::string text = "# Native VURN P13 Verify UX Defaults + Extract/Product Performance Polish\n\n";
    // The verdict is handed in and not worked out again, so the status shown here is the one the
    // study returns.
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P13 turns the P12 `full-no-write` result into user-facing verify policy and product smoke coverage. It "
        "does not add compression methods or change QDX planning, family assignment, semantic plan hashes, or P10 "
        "safety rules.\n\n";
    text += "## Acceptance\n\n";
    text += "- large-folder smoke rows passed: " + t.smoke.pair_text() + "\n";
    text += "- extract-file product rows passed: " + t.extract_file.pair_text() + "\n";
    text += "- full extract write-path rows passed: " + t.full_extract.pair_text() + "\n";
    // This is fixed text; it relies on run_p13_product_polish running the decode-throughput study
    // before the measurements.
    text += "- P12 decode throughput gate: `passed`\n\n";
    text += "## Verify Policy\n\n";
    // These lines describe the same five modes as VERIFY_POLICY_ROWS in prose. Neither is derived
    // from the other, so a change of policy has to be made in both.
    text += "- `--verify=off`: benchmark-only no verify.\n";
    text += "- `--verify=checksums-only`: container/header/footer/manifest/payload checks.\n";
    text += "- `--verify=full-no-write`: decode plus path/offset/SHA validation without restored-tree writes.\n";
    text += "- `--verify=safe`: alias for `full-no-write` and recommended product smoke default.\n";
    text +=
        "- `--verify=full`: decode plus validation plus restored-tree writes; keep as the heavy regression/integrity "
        "gate.\n\n";
    text +=
        "Full extract writes now precreate validated parent directories before buffered file writes. P13 full "
        "extract remains an explicit heavy gate, not the default smoke path.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_outputs_lines({m.verify_policy.path(), m.extract_file.path(), m.full_extract.path(), m.smoke.path()});
    return text;
}

}  // namespace

bool measure_p13_product_polish(const fs::path& output, const CorpusMaker& make_corpora) {
    make_output_folder(output / P13_ARCHIVES_DIR);
    P13Matrices matrices(output);
    P13Tallies tallies;
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    // The packs are not timed: they are made side by side, the checks one corpus at a time.
    const CorpusPacks packs(corpora, [&](const CorpusEntry& entry) { return archive_path_of(output, entry); });
    // Packs are matched to corpora by index. Each corpus is finished, with its smoke, extract-file
    // and any full-extract rows, before the next one starts.
    for (std::size_t i = 0; i < corpora.size(); ++i) check_corpus(corpora[i], output, packs.take(i), matrices, tallies);
    // A failed file fails the verdict through both the extract-file and the smoke tally. The
    // full-extract tally has to be asked separately, since its result is not part of the smoke
    // rows.
    const bool passed =
        tallies.smoke.all_passed() && tallies.extract_file.all_passed() && tallies.full_extract.all_passed();
    // The summary is written before the verdict is returned, so it exists for a failed acceptance
    // too.
    write_report_text(output / P13_SUMMARY_NAME, p13_summary_text(passed, tallies, matrices));
    return passed;
}

void run_p13_product_polish(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    // The decode-throughput study runs the performance study in turn, so this one call brings in
    // the whole chain of gates. The braces take input before output, unlike this function's own
    // parameters.
    run_listed_study("--run-p12-decode-throughput", StudyArguments{input, output, oracle_plan});
    // The failure is raised here and not inside the measurements, which lets a caller of
    // measure_p13_product_polish with other corpora decide what a false result means.
    if (!measure_p13_product_polish(output, make_p13_corpora)) fail(std::string(MSG_P13_ACCEPTANCE_FAILED));
    print_study_report("p13_product_polish_ok=true",
                       {{"verify_policy_matrix", output / P13_VERIFY_POLICY_MATRIX_NAME},
                        {"extract_file_perf_matrix", output / P13_EXTRACT_FILE_MATRIX_NAME},
                        {"full_extract_write_matrix", output / P13_FULL_EXTRACT_MATRIX_NAME},
                        {"large_folder_smoke_matrix", output / P13_SMOKE_MATRIX_NAME},
                        {"summary", output / P13_SUMMARY_NAME}});
}

}  // namespace vurn
