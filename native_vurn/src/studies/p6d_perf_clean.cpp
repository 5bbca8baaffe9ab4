// The P6D perf-clean study: one plan per dataset, three packs of it, one timed restore, one row.
#include "studies/p6d_perf_clean.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/plan_readers.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/study_packs.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/process_info.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// These columns stand in the order in which p6d_run_dataset chains its CsvRow calls. Nothing but
// position ties a value to its name, so a column added, dropped or moved here needs the same
// change in that chain.
constexpr std::string_view P6D_MATRIX_HEADER =
    "phase,dataset_id,input_bytes,file_count,chunk_count,archive_path,semantic_plan_hash,decoded_sha256_ok,scan_ms,"
    "probe_ms,selector_ms,payload_encode_ms,manifest_write_ms,archive_write_ms,checksum_ms,decode_ms,"
    "total_pack_ms_no_verify,total_pack_ms_checksums_only,total_pack_ms_full_verify,peak_memory_mb,notes";

// Each pack has its own file name, so the three archives of a dataset lie side by side in one
// folder and the later packs leave the first one in place for the restore.
struct PackOfPlan {
    std::string_view archive_name;
    VerifyMode mode;
};
// This pack does double duty: its archive is the one restored for decode_ms, and its perf record
// fills the per-stage columns of the row. The other two packs supply only their totals.
constexpr PackOfPlan VERIFY_OFF{"checkpointed_compact_verify_off.vurn", VerifyMode::Off};
constexpr PackOfPlan CHECKSUMS_ONLY{"checkpointed_compact_checksums_only.vurn", VerifyMode::ChecksumsOnly};
constexpr PackOfPlan FULL_VERIFY{"checkpointed_compact_full_verify.vurn", VerifyMode::Full};

// Carried across the datasets of one run. decode_ok starts true and is only ever and-ed, so a
// single mismatched restore holds to the end, while an empty corpus list leaves it true.
struct P6DRunState {
    bool decode_ok = true;
    double peak_mib = 0;
};

// Packs the dataset from the plan file on disk and hands back only the timing record. The calls
// differ in archive name and verify mode alone, which is what makes their total_ms values
// comparable.
CheckpointedPackPerf pack_with(const CorpusEntry& entry, const fs::path& archives, const fs::path& plan_path,
                               const PackOfPlan& pack) {
    CheckpointedPackPerf perf{};
    pack_checkpointed_with_oracle_plan(entry.root, archives / pack.archive_name, plan_path,
                                       std::string(MANIFEST_MODE_COMPACT), pack.mode, false, false, &perf);
    return perf;
}

// Builds one plan, packs it three times, restores one archive and adds one row. A digest mismatch
// does not stop the dataset: its row is still written with a false flag, and the caller raises the
// failure once the whole matrix exists.
void p6d_run_dataset(const fs::path& output, const CorpusEntry& entry, StudyCsv& matrix, P6DRunState& state) {
    const fs::path plans = output / P6D_PLANS_DIR / entry.id;
    const fs::path archives = output / P6D_ARCHIVES_DIR / entry.id;
    const fs::path plan_path = plans / "checkpointed_original_order.json";

    // The plan is timed once, and its total_ms is added to each of the three pack totals below, so
    // those totals differ only by what the packs themselves took.
    PlanTimings plan_timings{};
    const Json built = build_support_cut_plan(entry.root, "original", 1, EPOCH_BYTE_BUDGET, &plan_timings);
    make_output_folder(plans);
    // The packs take the plan by path, so the file has to be complete before the first pack_with
    // call.
    write_report_text(plan_path, json_serialize(built));

    // The rows describe the plan as it was written and read back, not the one in memory.
    const Bytes plan_bytes = read_file_bytes(plan_path);
    const Json plan = parse_json_bytes(plan_bytes);
    // The restore is judged against the digest recorded in the plan, so decoded_ok compares it
    // with the dataset as the planner saw it.
    const std::string expected_digest = json_as_string(json_at(plan, "original_sha256"));
    const std::string plan_hash = plan_compression_hash(plan);

    // The packs run one after another, never overlapping, so they do not compete with each other
    // for time.
    const CheckpointedPackPerf off = pack_with(entry, archives, plan_path, VERIFY_OFF);
    const CheckpointedPackPerf checksums = pack_with(entry, archives, plan_path, CHECKSUMS_ONLY);
    const CheckpointedPackPerf full = pack_with(entry, archives, plan_path, FULL_VERIFY);

    // The restore folder is this study's own: emptied so the benchmark writes a whole tree.
    const fs::path decoded = output / P6D_DECODED_DIR / entry.id;
    remove_work_path(decoded);
    std::string restored_digest;
    const fs::path archive = archives / VERIFY_OFF.archive_name;
    // The digest of the restored data comes back through the pointer and the elapsed time as the
    // result. That time goes into its own column and is part of no pack total.
    const double decode_ms = extract_archive_to_dir(archive, decoded, &restored_digest);
    const bool decoded_ok = restored_digest == expected_digest;
    state.decode_ok = state.decode_ok && decoded_ok;
    // The reading belongs to the whole process, so a dataset's figure also reflects work done for
    // the datasets before it. The maximum is what the closing console line prints.
    state.peak_mib = std::max(state.peak_mib, peak_working_set_mib());

    // Planner and packer times are joined here. With a plan total of 40 ms and pack totals of 10,
    // 12 and 25 ms, the three total columns read 50.000, 52.000 and 65.000. The scan column
    // likewise adds the verify-off pack's setup time to the planner's scan.
    matrix.add_row(CsvRow()
                          .text("P6D")
                          .text(entry.id)
                          .count(json_get_input_bytes(plan))
                          .count(count_file_table_entries(plan))
                          .count(count_probe_summary_entries(plan))
                          .text(archive.generic_string())
                          .text(plan_hash)
                          .flag(decoded_ok)
                          .fixed(plan_timings.scan_ms + off.setup_ms, 3)
                          .fixed(plan_timings.probe_ms, 3)
                          .fixed(plan_timings.selector_ms, 3)
                          .fixed(off.payload_encode_ms, 3)
                          .fixed(off.manifest_write_ms, 3)
                          .fixed(off.archive_write_ms, 3)
                          .fixed(off.checksum_ms, 3)
                          .fixed(decode_ms, 3)
                          .fixed(plan_timings.total_ms + off.total_ms, 3)
                          .fixed(plan_timings.total_ms + checksums.total_ms, 3)
                          .fixed(plan_timings.total_ms + full.total_ms, 3)
                          .fixed(peak_working_set_mib(), 3)
                          .text("pack_time_excludes_full_decode_verify")
                          .str());
}

// Only the status line and the matrix path vary; the rest is fixed wording. Change the bullets
// together with the verify modes they describe.
std::string p6d_summary_text(const fs::path& matrix, bool passed) {
    std::string text = "# Native VURN P6D Performance Measurement Cleanup\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += "P6D separates practical pack timing from full decode verification.\n\n";
    text += "- `--verify=off`: writes the archive and computes container hash, without decode verify.\n";
    text += "- `--verify=checksums-only`: reads the archive and checks header/footer/manifest/payload checksums, "
            "without payload decode.\n";
    text += "- `--verify=full`: performs full archive decode verification.\n";
    text += "- decode benchmark is reported separately as `decode_ms`.\n";
    text += "- peak memory MB is best-effort process peak working set on Windows.\n\n";
    text += "Output matrix: `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

void run_p6d_perf_clean(const fs::path& output) { run_p6d_perf_clean_on(output, make_p5_corpora); }

// The order matters: the output folder first, then the old summary's removal, and only then the
// corpora and the packs. An exception on the way therefore leaves no summary at all, whereas a
// digest mismatch leaves one marked failed.
void run_p6d_perf_clean_on(const fs::path& output, const CorpusListMaker& make_corpora) {
    make_output_folder(output);
    const fs::path matrix_path = output / P6D_MATRIX_NAME;
    const fs::path summary = output / P6D_SUMMARY_NAME;
    // Never an old passed summary beside the matrix of a run that did not finish.
    remove_stale_summary(summary);
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P6D_ARCHIVES_DIR);
    make_output_folder(output / P6D_PLANS_DIR);
    StudyCsv matrix(matrix_path, P6D_MATRIX_HEADER);

    P6DRunState state;
    // Datasets go strictly in turn, which keeps one dataset's packs out of another's timings.
    for (const CorpusEntry& entry : corpora) p6d_run_dataset(output, entry, matrix, state);

    // Written before the gate below, so that a run with a mismatched restore still leaves its
    // failed status on disk.
    write_report_text(summary, p6d_summary_text(matrix_path, state.decode_ok));
    if (!state.decode_ok) fail(std::string(MSG_P6D_DECODE_FAILED));
    std::cout << "p6d_perf_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "summary=" << report_path_text(summary) << "\n"
              << "peak_memory_mb=" << format_fixed(state.peak_mib, 3) << "\n";
}

}  // namespace vurn
