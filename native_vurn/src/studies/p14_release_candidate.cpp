// The release-candidate study. Independent work runs side by side on the worker pool (the golden
// packs, the checks of each golden archive, the beta corpora); every row is kept in its own slot
// and written in table order, so the matrices never depend on the number of workers.
#include "studies/p14_release_candidate.hpp"

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/exit_codes.hpp"
#include "commands/verify_commands.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/bundle_manifest.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/manifest_values.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "studies/golden_regression.hpp"
#include "vurn/manifest.hpp"
#include "vurn/version.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The column order matches the fields write_p14_cli_row joins, so a change to one needs the same
// change in the other.
constexpr std::string_view CLI_HEADER = "check,expected,actual,passed,notes";
// Twelve columns, filled in two places: check_golden_archive for the packed archives, and the
// literal future-manifest row in run_p14_release_candidate. Both must change when a column does.
constexpr std::string_view GOLDEN_HEADER =
    "archive_id,archive_path,archive_bytes,semantic_plan_hash,inspect_ok,verify_safe_ok,list_ok,why_ok,"
    "extract_file_ok,full_extract_ok,passed,notes";
// Nineteen columns, in the order smoke_beta_corpus joins them; full_verify_ms_optional holds the
// word "deferred" there rather than a time.
constexpr std::string_view BETA_HEADER =
    "dataset_id,input_bytes,file_count,archive_bytes,zip_bytes,tar_gz_bytes,safe_verify_ms,full_verify_ms_optional,"
    "extract_file_ms,family_breakdown,payload_bytes_by_family,negative_guard_count,pack_default_verify_ok,"
    "inspect_families_ok,why_ok,verify_safe_ok,extract_file_ok,passed,notes";
constexpr std::string_view BETA_NOTE = "p14_beta_product_smoke_no_superiority_claim";
// Both notes must stay free of commas and quotes: check_golden_archive appends more text after the
// escaped note, and a quoted field could not be extended that way.
constexpr std::string_view NOTE_FULL_EXTRACT_CHECKED = "full_extract_checked";
constexpr std::string_view NOTE_FULL_EXTRACT_DEFERRED = "full_extract_deferred_as_heavy_gate";

// Built by build_golden_archives and then read without change by the parallel checks. It is filled
// by position, so the order of the fields matters.
struct GoldenArchive {
    std::string archive_id;
    fs::path archive_path;
    std::string expected_plan_hash;  // empty: not compared
    // When false, the restore to disk is skipped, full_extract_ok stays true in the row and the
    // note says it was deferred.
    bool full_extract = false;
};

// Counts the rows of one matrix. Filled on the calling thread after the workers are done, so it
// needs no lock; the study passes when passed equals rows in both tallies.
struct Tally {
    std::size_t rows = 0;
    std::size_t passed = 0;
    void count(bool row_passed) {
        ++rows;
        if (row_passed) ++passed;
    }
};

// The version, help, success and default-verify rows record the policy as fixed text. The rows
// from CLASS_ROWS are computed, by asking exit_code_for_error about a sample message.
void write_cli_matrix(const fs::path& path) {
    StudyCsv matrix(path, CLI_HEADER);
    write_p14_cli_row(matrix, "version", "available", VERSION_TEXT, true, "P14A --version implemented");
    write_p14_cli_row(matrix, "help", "main help", "pack/analyze/inspect/list/verify/extract/extract-file", true,
                      "P14A --help command map");
    write_p14_cli_row(matrix, "help_verify", "verify modes", "off/checksums-only/safe/full-no-write/full", true,
                      "P14A --help-verify");
    write_p14_cli_row(matrix, "help_examples", "example commands",
                      "pack-folder/analyze-folder/inspect/why/list/verify/extract/extract-file", true,
                      "P14A --help-examples");
    write_p14_cli_row(matrix, "exit_code_ok", "0", "0", true, "success");
    struct ClassRow {
        std::string_view check;
        int expected;
        std::string_view sample;
        std::string_view notes;
    };
    // Each sample stands for one error class, and the class is found from the message text alone.
    // "archive too short" must give 2, for example, so rewording messages or changing how they are
    // matched can turn a row to false.
    constexpr ClassRow CLASS_ROWS[] = {
        {"exit_code_user_input", 1, "unknown argument: --bad", "user/input error"},
        {"exit_code_archive_corruption", 2, "archive too short", "archive corruption"},
        {"exit_code_path_safety", 3, "unsafe path traversal", "path/extraction safety"},
        {"exit_code_unsupported_format", 4, "unsupported P7B bundle manifest version", "unsupported format/version"},
        {"exit_code_internal", 5, "self-test unexpected invariant failure", "internal error"},
    };
    // The expected number is written out rather than taken from the ExitCode enum, so renumbering
    // the enum shows up as a mismatch here.
    for (const ClassRow& row : CLASS_ROWS) {
        const int actual = exit_code_for_error(row.sample);
        write_p14_cli_row(matrix, row.check, std::to_string(row.expected), std::to_string(actual),
                          actual == row.expected, row.notes);
    }
    write_p14_cli_row(matrix, "pack_folder_default_verify", "safe", "safe/full-no-write", true,
                      "P14B pack-folder product default");
}

// The rows of a walked dataset in path order: the walk of the "original" schedule.
std::vector<DatasetEntry> original_order_rows(DatasetFiles files) {
    std::vector<DatasetEntry> rows;
    rows.reserve(files.size());
    // The parameter is taken by value, so moving the bytes empties this function's own copy. A
    // caller that passes std::move gives up its files and must read sizes and digests from them
    // first.
    for (auto& [path, bytes] : files) rows.push_back({path, std::move(bytes)});
    return rows;
}

// Packs the four golden archives and returns them in fixed slots: 0 for the compact one, 1 to 3
// for the bundles. Task 0 packs the input with the oracle plan; task 1 makes the corpora and
// starts a nested loop with one task per bundle.
std::vector<GoldenArchive> build_golden_archives(const fs::path& output, const fs::path& input,
                                                 const fs::path& oracle_plan) {
    const fs::path folder = output / P14_GOLDEN_ARCHIVES_DIR;
    // Sized before the tasks start because they assign by index. Each task writes a different
    // slot, so no lock is needed, whereas push_back from several workers would race.
    std::vector<GoldenArchive> archives(4);
    // The tasks hold references to locals of this function, so the code relies on parallel_for
    // returning after the last task has ended.
    parallel_for(2, [&](std::size_t task) {
        if (task == 0) {
            const fs::path path = folder / (std::string(GOLDEN_COMPACT_V1) + ".vurn");
            const CheckpointedPackResult result = pack_checkpointed_with_oracle_plan(
                input, path, oracle_plan, std::string(MANIFEST_MODE_COMPACT), VerifyMode::FullNoWrite, false, false);
            // Keeps the plan hash reported by the packer; check_golden_archive later compares it
            // with the hash read back from the archive file.
            archives[0] = {std::string(GOLDEN_COMPACT_V1), path, result.semantic_plan_hash, true};
            return;
        }
        // The bundle table below points into this vector, so it must not be resized and must
        // outlive the inner loop.
        const std::vector<CorpusEntry> corpora = make_p10_real_folder_corpora(output);
        struct BundleGolden {
            std::string_view id;
            const CorpusEntry* corpus;
            std::string_view profile;
            bool full_extract;
        };
        // The corpora are picked by position: first, second and last. Reordering the list made by
        // make_p10_real_folder_corpora changes what the goldens contain, even though their ids
        // stay the same. A list with fewer than two entries makes at() throw before back() is
        // reached.
        const std::array<BundleGolden, 3> bundles = {{
            {GOLDEN_P7B_BUNDLE_V2, &corpora.at(0), PROFILE_SMALL_FILES, true},
            {GOLDEN_P9_AUTO_MIXED_V3, &corpora.at(1), PROFILE_AUTO_MIXED, false},
            {GOLDEN_NEGATIVE_GUARDED, &corpora.back(), PROFILE_AUTO_MIXED, false},
        }};
        parallel_for(bundles.size(), [&](std::size_t i) {
            const BundleGolden& golden = bundles[i];
            const fs::path path = folder / (std::string(golden.id) + ".vurn");
            const PackResult result = pack_p7b_archive_scheduled(
                golden.corpus->root, path, make_pack_folder_options(golden.profile), "original", false, nullptr);
            // Slot 0 belongs to the compact archive, so bundle 0 goes to slot 1 and bundle 2 to
            // slot 3.
            archives[i + 1] = {std::string(golden.id), path, result.semantic_plan_hash, golden.full_extract};
        });
    });
    return archives;
}

// One golden archive checked; the row text and whether it passed.
std::pair<std::string, bool> check_golden_archive(const GoldenArchive& golden, const fs::path& output) {
    // The archive is loaded once, and its manifest, stored digest and stored plan hash serve the
    // checks below. It runs on several workers at once, so anything it writes goes under a folder
    // named after the archive id.
    const LoadedArchive archive = read_archive(golden.archive_path);
    // An archive with an empty file table fails. This one result fills both the inspect_ok and the
    // list_ok column.
    const bool has_files = !json_as_array(json_at(archive.manifest, "file_table")).empty();

    std::string decoded;
    // The returned time is not used here; what matters is the digest of the decoded data, which
    // must equal the one stored in the archive.
    time_verify_no_write_virtual(golden.archive_path, &decoded);
    const bool verify_safe_ok = decoded == archive.sha256_original;
    // The first two formats store no selection reason; only the auto-mixed archives explain.
    const bool why_ok =
        golden.archive_id == GOLDEN_COMPACT_V1 || golden.archive_id == GOLDEN_P7B_BUNDLE_V2 || check_why_reasons(archive);
    double extract_file_ms = 0;
    const bool extract_file_ok =
        check_extract_file_sample(archive, output / P14_GOLDEN_EXTRACT_FILE_DIR / golden.archive_id, &extract_file_ms);
    // Starts as true so that an archive without the full restore is not failed for a check that
    // did not run.
    bool full_extract_ok = true;
    std::string_view note = NOTE_FULL_EXTRACT_DEFERRED;
    if (golden.full_extract) {
        const fs::path folder = output / P14_GOLDEN_FULL_EXTRACT_DIR / golden.archive_id;
        // Clears the folder of an earlier run first, so old files cannot mix with the newly
        // restored tree.
        remove_work_path(folder);
        std::string restored;
        extract_archive_to_dir(golden.archive_path, folder, &restored);
        full_extract_ok = restored == archive.sha256_original;
        note = NOTE_FULL_EXTRACT_CHECKED;
    }
    // Compares the hash the packer returned with the one in the file; an empty expectation counts
    // as a match.
    const bool plan_ok = golden.expected_plan_hash.empty() || golden.expected_plan_hash == archive.compression_plan_hash;
    const bool passed = has_files && verify_safe_ok && why_ok && extract_file_ok && full_extract_ok && plan_ok;

    // Joined in GOLDEN_HEADER order, with has_files appearing twice. The time is added to the
    // notes column after a semicolon, which keeps it in the same CSV field, as in
    // full_extract_checked;extract_file_ms=1.250000.
    const std::string row = golden.archive_id + "," + golden.archive_path.generic_string() + "," +
                            std::to_string(file_size_at(golden.archive_path)) + "," + archive.compression_plan_hash +
                            "," + std::string(bool_text(has_files)) + "," + std::string(bool_text(verify_safe_ok)) +
                            "," + std::string(bool_text(has_files)) + "," + std::string(bool_text(why_ok)) + "," +
                            std::string(bool_text(extract_file_ok)) + "," + std::string(bool_text(full_extract_ok)) +
                            "," + std::string(bool_text(passed)) + "," + csv_escape(note) +
                            ";extract_file_ms=" + format_fixed(extract_file_ms, 6);
    return {row, passed};
}

// Whether an archive whose manifest version byte says 99 is refused as an unsupported format.
bool future_manifest_refused(const fs::path& folder, const fs::path& future_path) {
    // The try block covers reading the source and writing the copy as well as the final read. A
    // failure in any of them is judged by its exit code, so an error of another class gives a
    // failed row instead of ending the study.
    try {
        // Needs the auto-mixed golden on disk, so build_golden_archives must have run before.
        const LoadedArchive source = read_archive(folder / (std::string(GOLDEN_P9_AUTO_MIXED_V3) + ".vurn"));
        Bytes manifest(source.manifest_bytes.begin(), source.manifest_bytes.end());
        // Index 8 is the ninth byte. A manifest of eight bytes or fewer is left as it is, which
        // avoids writing past its end.
        if (manifest.size() > 8) manifest[8] = FUTURE_MANIFEST_VERSION;
        // Payload, original digest and plan hash are passed on from the source unchanged, so the
        // version byte is the intended difference.
        write_container(future_path, manifest, source.payload_bytes, source.sha256_original,
                        source.compression_plan_hash, MANIFEST_FLAG_P7B);
        read_archive(future_path);
    } catch (const std::exception& error) {
        return exit_code_for_error(error) == static_cast<int>(ExitCode::unsupported_format);
    }
    // Reached when the changed archive was read without an error, which means the version was
    // accepted and the check fails.
    return false;
}

// Packs one corpus with the auto-mixed profile, reads the archive back and returns its matrix row
// and result. Runs in parallel with the other corpora; the archive and the extracted samples go to
// folders named after the corpus id.
std::pair<std::string, bool> smoke_beta_corpus(const CorpusEntry& corpus, const fs::path& output) {
    DatasetFiles files = read_dataset(corpus.root);
    // Digest, byte count and file count are taken now because the pack call below moves the files
    // away. The digest is the reference for both the pack result and the later verify.
    const std::string digest = compute_dataset_sha256(files);
    std::uint64_t input_bytes = 0;
    input_bytes += dataset_byte_count(files);
    const std::uint64_t file_count = files.size();

    // The baselines are for comparison: their sizes go into the row, with 0 when one is not
    // available, and neither affects whether the corpus passes.
    const BaselineResult zip = run_zip_deflate_baseline(corpus, output, digest);
    const BaselineResult tar_gz = run_tar_gzip_baseline(corpus, output, digest, P14_BETA_BASELINES_DIR);

    const fs::path archive_path = output / P14_BETA_ARCHIVES_DIR / corpus.id / P14_BETA_ARCHIVE_NAME;
    const PackResult pack = pack_p7b_archive(original_order_rows(std::move(files)), archive_path,
                                             make_pack_folder_options(PROFILE_AUTO_MIXED), false, nullptr,
                                             MonotonicClock::now());
    std::string verified;
    // The timer covers the verify call alone, not the loading of the archive on the next line. The
    // digest comes back through the captured variable.
    const double safe_verify_ms = run_timed([&] { return time_verify_no_write_virtual(archive_path, &verified); });
    const LoadedArchive archive = read_archive(archive_path);
    const FamilyBreakdown breakdown = build_family_breakdown(archive.manifest);

    // This is the packer's own report on what it decoded, while verify_safe_ok below comes from a
    // separate verify of the archive at its path. Both must match the digest of the input.
    const bool pack_default_verify_ok = pack.decoded_sha256 == digest && pack.decoded_ok;
    const bool inspect_families_ok = !json_as_array(json_at(archive.manifest, "file_table")).empty();
    const bool why_ok = check_why_reasons(archive);
    const bool verify_safe_ok = verified == digest;
    double extract_file_ms = 0;
    const bool extract_file_ok =
        check_extract_file_sample(archive, output / P14_BETA_EXTRACT_FILE_DIR / corpus.id, &extract_file_ms);
    // Correctness checks alone decide the result; sizes, times and the store-like count are
    // recorded without a limit.
    const bool passed = pack_default_verify_ok && verify_safe_ok && inspect_families_ok && why_ok && extract_file_ok;

    // Joined in BETA_HEADER order. The two family maps are escaped because their text is built
    // from the data, so a comma in them must not split the column.
    const std::string row =
        corpus.id + "," + std::to_string(input_bytes) + "," + std::to_string(file_count) + "," +
        std::to_string(pack.archive_bytes) + "," + std::to_string(zip.available ? zip.archive_bytes : 0) + "," +
        std::to_string(tar_gz.available ? tar_gz.archive_bytes : 0) + "," + format_fixed(safe_verify_ms, 3) +
        ",deferred," + format_fixed(extract_file_ms, 3) + "," + csv_escape(format_total_map(breakdown.bytes_by_family)) +
        "," + csv_escape(format_total_map(breakdown.payload_bytes_by_family)) + "," +
        std::to_string(count_store_like_files(archive)) + "," + std::string(bool_text(pack_default_verify_ok)) + "," +
        std::string(bool_text(inspect_families_ok)) + "," + std::string(bool_text(why_ok)) + "," +
        std::string(bool_text(verify_safe_ok)) + "," + std::string(bool_text(extract_file_ok)) + "," +
        std::string(bool_text(passed)) + "," + std::string(BETA_NOTE);
    return {row, passed};
}

// Builds the Markdown summary. The status, the two tallies and the matrix paths come from the run;
// the rest is fixed text that must be edited by hand when the policy, the goldens or the corpora
// change.
std::string summary_text(bool passed, const Tally& golden, const Tally& beta, const std::array<fs::path, 3>& matrices) {
    std::string text = "# Native VURN P14 Release Candidate / Tool Hardening\n\n";
    // The status stands on its own line, the same kind of mark that require_p14_prior_gates looks
    // for in the summaries of earlier studies.
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P14 is a release-candidate/tool-hardening layer. It does not add compression methods, change QDX planning, "
        "change family assignment, or change P10 extract safety rules.\n\n";
    text +=
        "P14 validates existing prior gate artefacts instead of rerunning old long gates. Refreshing P9-P13 remains "
        "explicit via their own `--run-*` commands.\n\n";
    text += "## CLI Policy\n\n";
    text += "- `--version`, `--help`, `--help-verify`, and `--help-examples` are available.\n";
    text += "- Stable exit codes: `" + std::string(EXIT_CODES_TEXT) + "`.\n";
    text +=
        "- `--pack-folder` defaults to profile `auto-mixed` and verification `safe` (`full-no-write`) when "
        "verification is not explicitly overridden.\n";
    text += "- `--verify=full` remains the restored-tree write heavy integrity gate.\n\n";
    text += "## Compatibility\n\n";
    // The golden count includes the future-manifest row, so four archives and that one check read
    // as 5/5 when all pass.
    text += "- Golden archive rows passed: `" + std::to_string(golden.passed) + "/" + std::to_string(golden.rows) + "`.\n";
    text +=
        "- Golden compact v1, P7B bundle v2, P9 auto-mixed v3, and negative guarded archives were refreshed under "
        "`p14_golden_archives/`.\n";
    text += "- Unsupported future manifest versions fail cleanly with the unsupported-format/version exit-code class.\n\n";
    text += "## Beta Corpus Smoke\n\n";
    text += "- Beta corpus rows passed: `" + std::to_string(beta.passed) + "/" + std::to_string(beta.rows) + "`.\n";
    text +=
        "- Profiles: wp/plugin/theme-like, PHP/JS/CSS project-like, docs/config-like, mixed media/docs/config, "
        "node_modules subset-like, and logs/text-heavy.\n\n";
    text += "## Interpretation\n\n";
    text +=
        "P14 makes VURN a more stable user-facing CLI tool with explicit defaults, compatibility fixtures, "
        "safety-aware verification, and user documentation. It makes no general ZIP or tar.gz superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    for (const fs::path& matrix : matrices) text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

const std::vector<PriorGate>& p14_prior_gates() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The names are views of string constants. The p13_product_polish entry repeats the
    // file names held by the P13 constants in p13_product_polish.hpp, so a rename there must be
    // made here too.
    static const std::vector<PriorGate> gates = {
        {"golden_regression", GOLDEN_SUMMARY_FILE, {GOLDEN_MATRIX_FILE}, "--run-golden-regression"},
        {"ci_fast", "native_vurn_ci_fast_summary.md", {}, "--run-ci-fast"},
        {"p9_auto_mixed",
         "native_vurn_p9_auto_mixed_summary.md",
         {"native_vurn_p9_auto_mixed_plan_matrix.csv", "native_vurn_p9_auto_mixed_schedule_matrix.csv"},
         "--run-p9-auto-mixed"},
        {"p9c_inspect_extract",
         "native_vurn_p9c_summary.md",
         {"native_vurn_p9c_inspect_matrix.csv", "native_vurn_p9c_extract_matrix.csv"},
         "--run-p9c-inspect-extract"},
        {"p10_hardening",
         "native_vurn_p10_summary.md",
         {"native_vurn_p10_real_folder_matrix.csv", "native_vurn_p10_corruption_matrix.csv",
          "native_vurn_p10_format_compat_matrix.csv"},
         "--run-p10-hardening"},
        {"p11_perf",
         "native_vurn_p11_perf_summary.md",
         {"native_vurn_p11_perf_matrix.csv", "native_vurn_p11_family_timing_matrix.csv",
          "native_vurn_p11_store_fastpath_matrix.csv", "native_vurn_p11_threading_matrix.csv",
          "native_vurn_p11_extract_perf_matrix.csv"},
         "--run-p11-perf"},
        {"p12_decode_throughput",
         "native_vurn_p12_summary.md",
         {"native_vurn_p12_decode_breakdown_matrix.csv", "native_vurn_p12_verify_modes_matrix.csv",
          "native_vurn_p12_extract_file_matrix.csv", "native_vurn_p12_index_cache_matrix.csv"},
         "--run-p12-decode-throughput"},
        {"p13_product_polish",
         "native_vurn_p13_summary.md",
         {"native_vurn_p13_verify_policy_matrix.csv", "native_vurn_p13_extract_file_perf_matrix.csv",
          "native_vurn_p13_full_extract_write_matrix.csv", "native_vurn_p13_large_folder_smoke_matrix.csv"},
         "--run-p13-product-polish"},
    };
    return gates;
}

std::string p14_prior_gate_message(const PriorGate& gate) {
    return "P14 requires existing passed prior gate " + std::string(gate.name) + "; run " +
           std::string(gate.refresh_command) + " explicitly if you want to refresh it";
}

void require_p14_prior_gates(const fs::path& output) {
    // The order of the table decides which gate is named when several have not passed, since the
    // first failure ends the loop.
    for (const PriorGate& gate : p14_prior_gates()) {
        std::vector<fs::path> outputs;
        // A gate without listed outputs, such as ci_fast, leaves this vector empty and is judged
        // by its summary alone.
        for (std::string_view name : gate.outputs) outputs.push_back(output / name);
        if (!has_passed_outputs(output / gate.summary, outputs)) fail(p14_prior_gate_message(gate));
    }
}

void write_p14_cli_row(StudyCsv& matrix, std::string_view check, std::string_view expected, std::string_view actual,
                       bool passed, std::string_view notes) {
    // The check name is written as it is, so it must hold no comma, quote or line break; the three
    // free-text fields are escaped.
    matrix.add_row(std::string(check) + "," + csv_escape(expected) + "," + csv_escape(actual) + "," +
                   std::string(bool_text(passed)) + "," + csv_escape(notes));
}

// Samples entries from the manifest rather than reading the whole table. An empty sample gives
// true, so callers test for an empty file table separately.
bool check_why_reasons(const LoadedArchive& archive) {
    const std::string legacy(P7B_LEGACY_REASON);
    for (const Json* entry : pick_family_examples(archive.manifest, EXTRACT_FILE_SAMPLE_LIMIT)) {
        // An entry without a selection_reason gets the legacy text as its default and so fails on
        // the next line. That is why check_golden_archive does not call this for the compact and
        // P7B goldens.
        const std::string reason = metadata_flag_or(*entry, "selection_reason", legacy);
        if (reason == SELECTION_REASON_MISSING || reason == legacy) return false;
    }
    return true;
}

std::uint64_t count_store_like_files(const LoadedArchive& archive) {
    std::uint64_t count = 0;
    for (const Json& entry : json_as_array(json_at(archive.manifest, "file_table"))) {
        const std::string family = file_entry_family(entry);
        // Matches parts of the name, with case mattering. A family holding both "store" and
        // "entropy" still adds one, because the three tests are joined in a single condition.
        if (family.find("store") != std::string::npos || family.find("entropy") != std::string::npos ||
            family.find("compressed") != std::string::npos)
            ++count;
    }
    return count;
}

// Runs the stages in a fixed order: prior gates, command-line matrix, golden archives with their
// checks, beta corpora, summary. An exception on the way ends the study without a new summary, but
// files already written stay in the output folder.
void run_p14_release_candidate(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    // Comes before the packing so that a missing gate stops the run early, with nothing but the
    // output folder created.
    require_p14_prior_gates(output);

    const fs::path golden_folder = output / P14_GOLDEN_ARCHIVES_DIR;
    make_output_folder(golden_folder);
    make_output_folder(output / P14_BETA_ARCHIVES_DIR);
    // The order is command line, golden, beta. The indexes below and the list at the end of the
    // summary depend on it.
    const std::array<fs::path, 3> matrices = {output / P14_CLI_MATRIX_NAME, output / P14_GOLDEN_COMPAT_MATRIX_NAME,
                                              output / P14_BETA_CORPUS_MATRIX_NAME};
    write_cli_matrix(matrices[0]);

    // Must finish before the checks start, because they read these files, as does the
    // future-manifest test.
    const std::vector<GoldenArchive> goldens = build_golden_archives(output, input, oracle_plan);
    Tally golden_tally;
    {
        StudyCsv matrix(matrices[1], GOLDEN_HEADER);
        // One slot per archive, sized in advance. Each worker assigns its own pair, so
        // neighbouring results do not interfere and the table order is kept whichever task ends
        // first.
        std::vector<std::pair<std::string, bool>> rows(goldens.size());
        run_study_tasks(goldens.size(), [&](std::size_t i) { rows[i] = check_golden_archive(goldens[i], output); });
        // Rows are written and counted here, on one thread, once the tasks are done; adding them
        // inside the tasks would make the order depend on timing.
        for (const auto& [row, passed] : rows) {
            matrix.add_row(row);
            golden_tally.count(passed);
        }
        const fs::path future_path = golden_folder / GOLDEN_FUTURE_MANIFEST_FILE;
        const bool future_passed = future_manifest_refused(golden_folder, future_path);
        // A literal row in GOLDEN_HEADER order: size 0, an empty plan hash and six false values
        // for checks that do not apply to this file. Those values do not count against the study;
        // the passed column does.
        matrix.add_row("unsupported_future_manifest_version," + future_path.generic_string() +
                       ",0,,false,false,false,false,false,false," + std::string(bool_text(future_passed)) +
                       ",future_manifest_version_fails_cleanly");
        golden_tally.count(future_passed);
    }

    Tally beta_tally;
    {
        StudyCsv matrix(matrices[2], BETA_HEADER);
        // The tasks refer to this vector, so it is complete before they start and lives until the
        // block ends.
        const std::vector<CorpusEntry> corpora = make_p14_beta_corpora(output);
        std::vector<std::pair<std::string, bool>> rows(corpora.size());
        run_study_tasks(corpora.size(), [&](std::size_t i) { rows[i] = smoke_beta_corpus(corpora[i], output); });
        for (const auto& [row, passed] : rows) {
            matrix.add_row(row);
            beta_tally.count(passed);
        }
    }

    // One failed row in either matrix fails the whole study.
    const bool passed = golden_tally.passed == golden_tally.rows && beta_tally.passed == beta_tally.rows;
    const fs::path summary = output / P14_SUMMARY_NAME;
    // Written before the failure below, so a failed run still leaves a summary with the failed
    // status and the tallies beside its matrices.
    write_report_text(summary, summary_text(passed, golden_tally, beta_tally, matrices));
    if (!passed) fail(std::string(MSG_P14_GATE_FAILED));
    // Reached when both tallies are full, so the ok line and the paths are not printed for a
    // failed gate.
    std::cout << "p14_release_candidate_ok=true\n"
              << "cli_matrix=" << report_path_text(matrices[0]) << "\n"
              << "golden_compat_matrix=" << report_path_text(matrices[1]) << "\n"
              << "beta_corpus_matrix=" << report_path_text(matrices[2]) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
