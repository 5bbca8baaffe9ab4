// The hardening gate. The real-folder phase packs each dataset under the eight schedules side by
// side with its two baselines, then restores, explains and extracts the original-order archive;
// the corruption and format phases live in units of their own. Rows are written as each dataset
// completes, so a run that ends half-way keeps the rows it finished.
#include "studies/p10_hardening.hpp"

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "commands/command_line.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/bundle_manifest.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/manifest_values.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"
#include "studies/p10_corruption_cases.hpp"
#include "studies/p10_format_compat.hpp"
#include "studies/p4_native_selector.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// The first two datasets also serve the format rows.
constexpr std::size_t FORMAT_DATASETS = 2;
constexpr std::string_view MSG_TOO_FEW_DATASETS = "P10 hardening requires at least 2 datasets";

// One count per dataset: total goes up before a dataset runs and passed only when its row passes,
// so the two are equal just when no row failed.
struct RealFolderCounts {
    std::size_t total = 0;
    std::size_t passed = 0;
};

// Adds one matrix row and returns whether it passed. A check that answers false still gives a row
// with its false column, but an exception on the way leaves before add_row, so that dataset has no
// row.
bool run_real_folder_dataset(const CorpusEntry& entry, const fs::path& output, StudyCsv& matrix) {
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    {
        // The block drops the loaded files before the packs start; only the digest and the two
        // totals are kept.
        const DatasetFiles files = read_dataset(entry.root);
        digest = compute_dataset_sha256(files);
        input_bytes += dataset_byte_count(files);
        file_count = files.size();
    }

    // The baselines and the eight schedule packs, side by side; only the original order is
    // restored by the packer (with writing), the others report decoded without a restore.
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const BundleOptions options = make_pack_folder_options(DEFAULT_PROFILE);
    // The slots exist before the tasks start and each task writes its own, so no lock is needed.
    // Growing the vector inside a task would move results that others are writing.
    std::vector<PackResult> packs(schedules.size());
    BaselineResult zip;
    BaselineResult tar_gz;
    make_output_folder(output / P10_ARCHIVES_DIR / entry.id);
    // Tasks 0 and 1 are the baselines and the rest map to schedules[task - 2]: with eight
    // schedules there are 10 tasks, and task 9 packs schedules[7].
    run_study_tasks(2 + schedules.size(), [&](std::size_t task) {
        if (task == 0) {
            zip = run_zip_deflate_baseline(entry, output, digest);
        } else if (task == 1) {
            tar_gz = run_tar_gzip_baseline(entry, output, digest, P10_BASELINES_DIR);
        } else {
            const PackSchedule& schedule = schedules[task - 2];
            packs[task - 2] = pack_p7b_archive_scheduled(
                entry.root, p10_schedule_archive_path(output, entry.id, schedule.name), options, schedule.order_key,
                schedule.name == ORIGINAL_ORDER_SCHEDULE, nullptr);
        }
    });
    // Collects the distinct plan hashes. A plan that does not depend on the file order leaves one
    // element however many schedules ran; a second element means that some order changed the plan.
    std::set<std::string> hashes;
    bool all_packs_ok = true;
    // Points into packs, which must not be resized while this pointer is in use.
    const PackResult* original = nullptr;
    for (std::size_t s = 0; s < schedules.size(); ++s) {
        hashes.insert(packs[s].semantic_plan_hash);
        all_packs_ok = all_packs_ok && packs[s].decoded_ok;
        if (schedules[s].name == ORIGINAL_ORDER_SCHEDULE) original = &packs[s];
    }
    // Everything below dereferences original, so a schedule list without that name has to stop
    // here.
    if (original == nullptr) fail("pack schedules lack " + std::string(ORIGINAL_ORDER_SCHEDULE));

    const fs::path decoded = output / P10_DECODED_DIR / entry.id;
    // Clears what an earlier run restored here, so the folder holds only the files of this
    // archive.
    remove_work_path(decoded);
    std::string restored_digest;
    extract_archive_to_dir(original->archive_path, decoded, &restored_digest);
    // Compares with the digest taken from the source folder before packing, a check separate from
    // the decoded_ok the packer reports about itself.
    const bool extracted_sha_ok = restored_digest == digest;

    const LoadedArchive archive = read_archive_timed(original->archive_path);
    const FamilyBreakdown families = build_family_breakdown(archive.manifest);
    const FamilyChecks checks = check_family_examples(archive);

    // The size and the savings in the row are those of the original-order archive; the other
    // schedules only feed the hash count and all_packs_ok.
    const std::uint64_t archive_bytes = original->archive_bytes;
    // The baselines take no part in the verdict; their sizes are only reported. all_packs_ok has
    // no column, so a pack that reports a failed decode shows in the passed count and not in the
    // row.
    const bool passed =
        all_packs_ok && extracted_sha_ok && hashes.size() == 1 && checks.why_ok && checks.extract_file_ok;
    // The 18 values must keep the order of P10_REAL_MATRIX_HEADER, since nothing ties a value to
    // its column name. The family maps are escaped so that commas inside them do not split the
    // row.
    matrix.add_row(entry.id + "," + std::to_string(input_bytes) + "," + std::to_string(file_count) + "," +
                   std::to_string(archive_bytes) + "," + std::to_string(baseline_bytes_or_zero(zip)) + "," +
                   std::to_string(baseline_bytes_or_zero(tar_gz)) + "," +
                   csv_escape(format_total_map(families.bytes_by_family)) + "," +
                   csv_escape(format_total_map(families.files_by_family)) + "," +
                   csv_escape(format_total_map(families.payload_bytes_by_family)) + "," +
                   csv_escape(format_set_map(families.methods_by_family)) + "," + std::to_string(families.store_bytes) +
                   "," + fixed3(useful_savings_percent(input_bytes, families.store_bytes, archive_bytes)) + "," +
                   fixed3(total_savings_percent(input_bytes, archive_bytes)) + "," + std::to_string(hashes.size()) +
                   "," + std::string(bool_text(extracted_sha_ok)) + "," + std::string(bool_text(checks.why_ok)) + "," +
                   std::string(bool_text(checks.extract_file_ok)) + "," + std::string(P10_REAL_NOTES));
    return passed;
}

// Passed comes first: 5 and 6 give 5/6 between backticks.
std::string pair_text(std::size_t passed, std::size_t total) {
    return "`" + std::to_string(passed) + "/" + std::to_string(total) + "`";
}

// Only builds the text. The accepted flag chooses the status line and nothing else, so a failed
// run still shows all three counts.
std::string p10_summary_text(bool accepted, const RealFolderCounts& real, const CaseCounts& corruption,
                             const CaseCounts& format, const std::vector<fs::path>& raw_outputs) {
    std::string text = "# Native VURN P10 Real-World Archive Hardening\n\n";
    text += std::string(accepted ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P10 is a reliability and UX hardening gate. It does not add compression methods and does not claim general "
        "ZIP or tar.gz superiority.\n\n";
    text += "## Acceptance\n\n";
    text += "- P10A real/synthetic-realistic folder rows passed: " + pair_text(real.passed, real.total) + "\n";
    text +=
        "- P10B corruption and extraction-safety rows passed: " + pair_text(corruption.passed, corruption.total) + "\n";
    text +=
        "- P10C/P10D format compatibility and default policy rows passed: " + pair_text(format.passed, format.total) +
        "\n";
    // Fixed text, not a value measured here: run_p10_hardening gets this far only after the P9C
    // study has returned. A caller that starts with run_p10_hardening_phases must have run those
    // gates itself.
    text += "- CI-fast and P9C gates: `passed`\n\n";
    text += "## Format Policy\n\n";
    text += "- Container header version remains `1`.\n";
    text += "- Compact manifest version `1` remains readable.\n";
    text +=
        "- P7B bundle manifest versions `2` and `3` remain readable; version `3` is the P9 default because it stores "
        "`selected_family` and `selection_reason` for `--why`.\n";
    text += "- Unknown compact/P7B manifest versions fail cleanly.\n";
    text +=
        "- `semantic_plan_hash` names the deterministic logical plan; `container_bytes_hash` names physical archive "
        "bytes and may change with manifest encoding or audit metadata.\n";
    text += "- P10D keeps `--pack-folder` defaulted to `auto-mixed`; explicit profile overrides remain available.\n\n";
    text += "Raw outputs:\n\n";
    // generic_string writes forward slashes on every platform, so the list reads the same on
    // Windows.
    for (const fs::path& path : raw_outputs) text += "- `" + path.generic_string() + "`\n";
    return text;
}

}  // namespace

// Both flags start true and can only fall, so one bad family decides the result and an empty file
// table leaves both true.
FamilyChecks check_family_examples(const LoadedArchive& archive) {
    FamilyChecks checks;
    const ArchiveIndex index = build_archive_index(archive);
    std::set<std::string> seen;
    for (const Json& entry : json_as_array(json_at(archive.manifest, manifest_key::file_table))) {
        // The fallbacks chain: an entry without a selected family is keyed by its family, and one
        // with neither by UNKNOWN_NAME, so such entries share one example.
        const std::string family = metadata_flag_or(entry, manifest_key::family, std::string(UNKNOWN_NAME));
        const std::string key = metadata_flag_or(entry, manifest_key::selected_family, family);
        // insert reports false for a key already seen, which leaves the first file of each family
        // in table order and skips the decoding of the others.
        if (!seen.insert(key).second) continue;
        const std::string reason =
            metadata_flag_or(entry, manifest_key::selection_reason, std::string(SELECTION_REASON_MISSING));
        // The legacy reason counts as missing too: it is present as text but does not satisfy
        // why_ok.
        if (reason == SELECTION_REASON_MISSING || reason == P7B_LEGACY_REASON) checks.why_ok = false;
        // Decoded even when the reason was missing, so the two flags are found independently.
        const Bytes bytes = decode_archive_file(archive, index, entry);
        if (sha256_hex_bytes(bytes) != json_as_string_ref(json_at(entry, manifest_key::file_sha256)))
            checks.extract_file_ok = false;
    }
    return checks;
}

// Example: input 1000, store 400, archive 550 leaves 600 compressible bytes that take 150, so the
// result is 75. With an archive of 1300 they take 900 and the result is -50.
double useful_savings_percent(std::uint64_t input, std::uint64_t store, std::uint64_t archive) {
    // Keeps the unsigned subtraction below from wrapping and the division from meeting zero; it
    // also covers an empty input.
    if (store >= input) return 0.0;
    const double compressible = static_cast<double>(input - store);
    // An archive smaller than the stored bytes counts as zero bytes beyond them, which gives 100
    // and not a wrapped difference.
    const double beyond = archive > store ? static_cast<double>(archive - store) : 0.0;
    return (compressible - beyond) * 100.0 / compressible;
}

double total_savings_percent(std::uint64_t input, std::uint64_t archive) {
    if (input == 0) return 0.0;
    // Both sizes become doubles before the subtraction, so a larger archive gives a negative
    // result: 1000 to 250 is 75, 1000 to 1200 is -20.
    return (static_cast<double>(input) - static_cast<double>(archive)) * 100.0 / static_cast<double>(input);
}

// Only builds the path; the file must already be there from a P9 run into the same output folder.
fs::path p9_base_archive_path(const fs::path& output) {
    return output / "p9_auto_mixed_archives" / "p9_mixed_project_snapshot" / "auto_mixed_original_order.vurn";
}

// The schedule name is part of the file name, so packs of one dataset running side by side do not
// write to the same file.
fs::path p10_schedule_archive_path(const fs::path& output, std::string_view dataset_id,
                                   std::string_view schedule_name) {
    return output / P10_ARCHIVES_DIR / dataset_id / ("auto_mixed_" + std::string(schedule_name) + ".vurn");
}

// The order matters: the format rows take datasets from the first phase and the base from the
// second. A failed row does not stop the later phases; the verdict falls once, after all three.
void run_p10_hardening_phases(const fs::path& output, const CorpusMaker& make_corpora) {
    const fs::path real_path = output / P10_REAL_MATRIX_NAME;
    const fs::path corruption_path = output / P10_CORRUPTION_MATRIX_NAME;
    const fs::path format_path = output / P10_FORMAT_MATRIX_NAME;
    const fs::path summary_path = output / P10_SUMMARY_NAME;
    // A run that ends half-way must not leave an earlier passed summary beside its new matrices.
    remove_stale_summary(summary_path);

    // P10A: the real-folder rows.
    make_output_folder(output / P10_ARCHIVES_DIR);
    RealFolderCounts real;
    std::vector<CorpusEntry> datasets;
    {
        StudyCsv matrix(real_path, P10_REAL_MATRIX_HEADER);
        datasets = make_corpora(output);
        for (const CorpusEntry& entry : datasets) {
            ++real.total;
            if (run_real_folder_dataset(entry, output, matrix)) ++real.passed;
        }
    }
    // Must come before datasets[0] and datasets[1] are read below. The rows already written stay.
    if (datasets.size() < FORMAT_DATASETS) fail(std::string(MSG_TOO_FEW_DATASETS));

    // P10B: the damaged and hostile archives derived from the P9 base archive.
    const fs::path base_archive = p9_base_archive_path(output);
    // inputs holds a pointer to base, so base has to live until run_p10_format_compat returns.
    const CorruptionBase base = read_corruption_base(base_archive);
    const CaseCounts corruption = run_p10_corruption_cases(output, base);

    // P10C/P10D: the older encodings and the default policies.
    const FormatCompatInputs inputs{output,
                                    output / P4_NO_ORACLE_ARCHIVE,
                                    std::string(FIXTURE_DATASET_DIGEST),
                                    datasets[0],
                                    datasets[1],
                                    base_archive,
                                    &base};
    const CaseCounts format = run_p10_format_compat(inputs);

    const bool accepted =
        real.passed == real.total && corruption.passed == corruption.total && format.passed == format.total;
    // Written before the failure is raised, so a run that is not accepted still leaves a summary
    // with its counts.
    write_report_text(summary_path,
                      p10_summary_text(accepted, real, corruption, format, {real_path, corruption_path, format_path}));
    if (!accepted) fail(std::string(MSG_P10_ACCEPTANCE_FAILED));
    std::cout << "p10_hardening_ok=true\n"
              << "real_matrix=" << report_path_text(real_path) << "\n"
              << "corruption_matrix=" << report_path_text(corruption_path) << "\n"
              << "format_compat_matrix=" << report_path_text(format_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

void run_p10_hardening(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    // Removed here as well as in the phases: if P9C fails, the phases never start, and an earlier
    // passed summary would remain.
    remove_stale_summary(output / P10_SUMMARY_NAME);
    // P9C runs the fast CI gate first and fails with its message, so the gate is not run twice here.
    run_study(study_commands()[study_index(P9C_COMMAND)], StudyArguments{input, output, oracle_plan});
    run_p10_hardening_phases(output, make_p10_real_folder_corpora);
}

}  // namespace vurn
