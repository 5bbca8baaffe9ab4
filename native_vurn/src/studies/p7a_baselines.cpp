// The P7A baselines study: per dataset the schedule-determinism plans, the checkpointed pack and
// its restore, five greedy packs with one restore, and the four outside archivers.
#include "studies/p7a_baselines.hpp"

#include <iostream>
#include <set>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/error.hpp"
#include "format/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/study_packs.hpp"
#include "harness/report_files.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view MATRIX_HEADER =
    "phase,dataset_id,baseline,available,input_bytes,archive_bytes,compression_ratio,pack_ms_no_verify,decode_ms,"
    "deterministic_schedule_ok,decoded_sha256_ok,archive_path,notes";
constexpr std::string_view ORIGINAL_ORDER = "original_order";

struct RunState {
    bool decode_gate_ok = true;
    std::uint64_t promising = 0;
};

// Restores into a folder of this study's own, emptied first so the restore writes a whole tree.
double restore_into(const fs::path& archive, const fs::path& folder, std::string& digest) {
    fs::remove_all(folder);
    return extract_archive_to_dir(archive, folder, &digest);
}

// True when every schedule's plan carries one and the same plan hash.
bool schedules_agree(const CorpusEntry& entry, const fs::path& plans) {
    std::set<std::string> hashes;
    for (const PackSchedule& schedule : list_pack_schedules()) {
        const fs::path plan_path = plans / ("schedule_" + schedule.name + ".json");
        PlanTimings timings{};
        write_support_cut_plan(entry.root, plan_path, schedule.order_key, static_cast<std::uint32_t>(schedule.threads),
                               &timings);
        const Json plan = load_json_file(plan_path);
        hashes.insert(plan_compression_hash(plan));
    }
    return hashes.size() == 1;
}

BaselineResult checkpointed_pack(const CorpusEntry& entry, const fs::path& output, const fs::path& plans,
                                 const std::string& dataset_digest) {
    const fs::path plan_path = plans / "checkpointed_original_order.json";
    const fs::path archive = output / P7A_ARCHIVES_DIR / entry.id / "checkpointed_compact.vurn";
    PlanTimings plan_timings{};
    write_support_cut_plan(entry.root, plan_path, "original", 1, &plan_timings);
    CheckpointedPackPerf perf{};
    const CheckpointedPackResult packed = pack_checkpointed_with_oracle_plan(
        entry.root, archive, plan_path, std::string(MANIFEST_MODE_COMPACT), VerifyMode::Off, false, false, &perf);

    BaselineResult row;
    row.name = BASELINE_VURN_CHECKPOINTED;
    row.available = true;
    row.archive_path = archive;
    row.archive_bytes = packed.total_archive_bytes;
    row.pack_ms = plan_timings.total_ms + perf.total_ms;
    std::string restored;
    row.decode_ms = restore_into(archive, output / P7A_DECODED_DIR / entry.id / "checkpointed", restored);
    row.decoded_ok = restored == dataset_digest;
    row.notes = "native_no_oracle_checkpointed_compact_no_verify_pack";
    return row;
}

// The greedy row describes the original-order pack; the other four only join the hash set.
BaselineResult greedy_packs(const CorpusEntry& entry, const fs::path& output, const std::string& dataset_digest,
                            bool& deterministic) {
    BaselineResult row;
    row.name = BASELINE_VURN_GREEDY;
    row.available = true;
    row.notes = "negative_control_visit_order";
    std::set<std::string> hashes;
    for (const PackSchedule& schedule : list_greedy_schedules()) {
        const fs::path archive = output / P7A_ARCHIVES_DIR / entry.id / ("greedy_" + schedule.name + ".vurn");
        const auto start = MonotonicClock::now();
        const GreedyPackResult packed = pack_greedy_event_local(entry.root, archive, schedule.order_key, false);
        const double pack_ms = elapsed_ms(start);
        hashes.insert(packed.semantic_plan_hash);
        if (schedule.name != ORIGINAL_ORDER) continue;
        row.archive_path = archive;
        row.archive_bytes = packed.total_archive_bytes;
        row.pack_ms = pack_ms;
        std::string restored;
        row.decode_ms = restore_into(archive, output / P7A_DECODED_DIR / entry.id / "greedy", restored);
        row.decoded_ok = restored == dataset_digest;
    }
    deterministic = hashes.size() == 1;
    return row;
}

void run_dataset(const fs::path& output, const CorpusEntry& entry, StudyCsv& matrix, RunState& state) {
    const DatasetFiles files = read_dataset(entry.root);
    const std::string digest = compute_dataset_sha256(files);
    std::uint64_t input_bytes = 0;
    for (const auto& [path, bytes] : files) input_bytes += bytes.size();

    const fs::path plans = output / P7A_PLANS_DIR / entry.id;
    const bool deterministic = schedules_agree(entry, plans);
    const BaselineResult checkpointed = checkpointed_pack(entry, output, plans, digest);
    state.decode_gate_ok = state.decode_gate_ok && checkpointed.decoded_ok;
    write_p7a_matrix_row(matrix, entry, input_bytes, checkpointed, deterministic);

    bool greedy_deterministic = false;
    const BaselineResult greedy = greedy_packs(entry, output, digest, greedy_deterministic);
    write_p7a_matrix_row(matrix, entry, input_bytes, greedy, greedy_deterministic);

    write_p7a_matrix_row(matrix, entry, input_bytes, run_zip_deflate_baseline(entry, output, digest), true);
    write_p7a_matrix_row(matrix, entry, input_bytes, run_tar_compressor_baseline(entry, output, digest, "zstd"), true);
    write_p7a_matrix_row(matrix, entry, input_bytes, run_tar_compressor_baseline(entry, output, digest, "brotli"),
                         true);
    write_p7a_matrix_row(matrix, entry, input_bytes, run_7z_baseline(entry, output, digest), true);

    if (checkpointed.archive_bytes < input_bytes && entry.id != P7A_NEGATIVE_CONTROL_ID) ++state.promising;
}

std::string summary_text(const fs::path& matrix, const RunState& state) {
    std::string text = "# Native VURN P7A Fair Baseline Harness\n\n";
    text += std::string(state.decode_gate_ok ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += "P7A compares existing methods only. It does not add VURN payload methods and does not claim ZIP "
            "superiority.\n\n";
    text += "- VURN checkpointed compact: measured with `VerifyMode::Off` for pack time and separate decode timing.\n";
    text += "- VURN greedy event-local: retained as schedule-sensitive negative control.\n";
    text += "- ZIP/deflate: PowerShell `Compress-Archive` baseline.\n";
    text += "- zstd/brotli/7z: reported only when available on the system without installation.\n";
    text += "- promising non-negative profiles with VURN archive smaller than input: `" +
            std::to_string(state.promising) + "`\n\n";
    text += "Output matrix: `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

std::string p7a_matrix_row(const CorpusEntry& entry, std::uint64_t input_bytes, const BaselineResult& result,
                           bool deterministic) {
    const double ratio =
        result.archive_bytes == 0 ? 0.0 : static_cast<double>(input_bytes) / static_cast<double>(result.archive_bytes);
    return CsvRow()
        .text("P7A")
        .text(entry.id)
        .text(result.name)
        .flag(result.available)
        .count(input_bytes)
        .text(result.archive_bytes == 0 ? std::string() : std::to_string(result.archive_bytes))
        .fixed(ratio, 6)
        .fixed(result.pack_ms, 6)
        .fixed(result.decode_ms, 6)
        .flag(deterministic)
        .flag(result.decoded_ok)
        .text(result.archive_path.generic_string())
        .text(csv_escape(result.notes))
        .str();
}

void write_p7a_matrix_row(StudyCsv& matrix, const CorpusEntry& entry, std::uint64_t input_bytes,
                          const BaselineResult& result, bool deterministic) {
    matrix.add_row(p7a_matrix_row(entry, input_bytes, result, deterministic));
}

void run_p7a_baselines(const fs::path& output) { run_p7a_baselines_on(output, make_p5_corpora); }

void run_p7a_baselines_on(const fs::path& output, const CorpusListMaker& make_corpora) {
    fs::create_directories(output);
    const fs::path matrix_path = output / P7A_MATRIX_NAME;
    const fs::path summary = output / P7A_SUMMARY_NAME;
    // Never an old passed summary beside the matrix of a run that did not finish.
    remove_stale_summary(summary);
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    fs::create_directories(output / P7A_PLANS_DIR);
    fs::create_directories(output / P7A_ARCHIVES_DIR);
    StudyCsv matrix(matrix_path, MATRIX_HEADER);

    RunState state;
    for (const CorpusEntry& entry : corpora) run_dataset(output, entry, matrix, state);

    write_report_text(summary, summary_text(matrix_path, state));
    if (!state.decode_gate_ok) fail(std::string(MSG_P7A_DECODE_GATE_FAILED));
    std::cout << "p7a_baseline_ok=true\n"
              << "matrix=" << matrix_path.generic_string() << "\n"
              << "summary=" << summary.generic_string() << "\n";
}

}  // namespace vurn
