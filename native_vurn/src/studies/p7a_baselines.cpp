// The P7A baselines study: per dataset the schedule-determinism plans, the checkpointed pack and
// its restore, five greedy packs with one restore, and the four outside archivers, side by side,
// every operation whose time is reported alone at the timing gate.
#include "studies/p7a_baselines.hpp"

#include <iostream>
#include <set>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/study_packs.hpp"
#include "harness/report_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// p7a_matrix_row fills these columns by position, so the two must be changed together. The same
// layout serves the VURN rows and the outside archivers alike.
constexpr std::string_view P7A_MATRIX_HEADER =
    "phase,dataset_id,baseline,available,input_bytes,archive_bytes,compression_ratio,pack_ms_no_verify,decode_ms,"
    "deterministic_schedule_ok,decoded_sha256_ok,archive_path,notes";

// decode_gate_ok follows the checkpointed restores only; a mismatch in a greedy or outside restore
// shows in its row but does not fail the study. promising is merely reported and decides nothing.
struct P7ARunState {
    bool decode_gate_ok = true;
    std::uint64_t promising = 0;
};

// Restores into a folder of this study's own, emptied first so the restore writes a whole tree.
double restore_into(const fs::path& archive, const fs::path& folder, std::string& digest) {
    remove_work_path(folder);
    return extract_archive_to_dir(archive, folder, &digest);
}

// The plan hash of one schedule's plan; the dataset is schedule-deterministic when all agree.
std::string schedule_plan_hash(const CorpusEntry& entry, const fs::path& plans, const PackSchedule& schedule) {
    // The schedule name is part of the file name, so schedule tasks running side by side in the
    // same folder do not overwrite each other's plans. The hash is taken from the file as read
    // back.
    const fs::path plan_path = plans / ("schedule_" + schedule.name + ".json");
    PlanTimings timings{};
    write_support_cut_plan(entry.root, plan_path, schedule.order_key, static_cast<std::uint32_t>(schedule.threads),
                           &timings);
    return plan_compression_hash(load_json_file(plan_path));
}

// Plans, packs and restores the dataset, taking a separate turn at the timing gate for each of the
// three steps. Its decoded_ok is the value the study's gate rests on, and its archive size decides
// whether the dataset counts as promising.
BaselineResult checkpointed_pack(const CorpusEntry& entry, const fs::path& output, const fs::path& plans,
                                 const std::string& dataset_digest) {
    // This name lacks the "schedule_" prefix, which keeps the file apart from the plans that the
    // schedule tasks write into the same folder at the same time.
    const fs::path plan_path = plans / "checkpointed_original_order.json";
    const fs::path archive = output / P7A_ARCHIVES_DIR / entry.id / "checkpointed_compact.vurn";
    PlanTimings plan_timings{};
    run_timed([&] { write_support_cut_plan(entry.root, plan_path, "original", 1, &plan_timings); });
    CheckpointedPackPerf perf{};
    const CheckpointedPackResult packed = run_timed([&] {
        return pack_checkpointed_with_oracle_plan(entry.root, archive, plan_path, std::string(MANIFEST_MODE_COMPACT),
                                                  VerifyMode::Off, false, false, &perf);
    });

    BaselineResult row;
    row.name = BASELINE_VURN_CHECKPOINTED;
    row.available = true;
    row.archive_path = archive;
    row.archive_bytes = packed.total_archive_bytes;
    // The sum uses the planner's and packer's own totals, so a wait between the two gated steps is
    // not counted. A 30 ms plan and a 12 ms pack give 42 ms.
    row.pack_ms = plan_timings.total_ms + perf.total_ms;
    std::string restored;
    const fs::path restore_folder = output / P7A_DECODED_DIR / entry.id / "checkpointed";
    row.decode_ms = run_timed([&] { return restore_into(archive, restore_folder, restored); });
    // restored is filled by restore_into, so this comparison has to come after the timed call.
    row.decoded_ok = restored == dataset_digest;
    row.notes = "native_no_oracle_checkpointed_compact_no_verify_pack";
    return row;
}

// One greedy pack; the original-order one is also restored and describes the greedy row, the
// other four only join the hash set.
struct GreedyPack {
    std::string semantic_plan_hash;
    BaselineResult row;
};

// Packs under one schedule and returns the plan hash. Only the original order goes on to a restore
// and a filled row; for the other schedules the row stays default and must not be written to the
// matrix.
GreedyPack greedy_pack(const CorpusEntry& entry, const fs::path& output, const std::string& dataset_digest,
                       const PackSchedule& schedule) {
    GreedyPack pack;
    const fs::path archive = output / P7A_ARCHIVES_DIR / entry.id / ("greedy_" + schedule.name + ".vurn");
    const bool original = schedule.name == ORIGINAL_ORDER_SCHEDULE;
    double pack_ms = 0;
    // The clock starts inside the lambda, so time spent waiting for a turn at the gate stays out
    // of pack_ms.
    const auto pack_greedy = [&] {
        const auto start = MonotonicClock::now();
        GreedyPackResult packed = pack_greedy_event_local(entry.root, archive, schedule.order_key, false);
        pack_ms = elapsed_ms(start);
        return packed;
    };
    // Only the original order's pack time is reported.
    const GreedyPackResult packed = original ? run_timed(pack_greedy) : pack_greedy();
    pack.semantic_plan_hash = packed.semantic_plan_hash;
    // Leaving here also means that only one greedy task per dataset uses the "greedy" restore
    // folder, which would otherwise be shared by tasks running at once.
    if (!original) return pack;
    BaselineResult& row = pack.row;
    row.name = BASELINE_VURN_GREEDY;
    row.available = true;
    row.notes = "negative_control_visit_order";
    row.archive_path = archive;
    row.archive_bytes = packed.total_archive_bytes;
    row.pack_ms = pack_ms;
    std::string restored;
    row.decode_ms =
        run_timed([&] { return restore_into(archive, output / P7A_DECODED_DIR / entry.id / "greedy", restored); });
    row.decoded_ok = restored == dataset_digest;
    return pack;
}

// The outside archivers of a row each, in row order.
constexpr std::size_t OUTSIDE_BASELINES = 4;

// Maps an index from 0 to 3 to one archiver. The default branch stands for 3, so raising
// OUTSIDE_BASELINES without adding a case would run the 7z baseline twice into two rows.
BaselineResult outside_baseline(const CorpusEntry& entry, const fs::path& output, const std::string& digest,
                                std::size_t which) {
    switch (which) {
        case 0: return run_zip_deflate_baseline(entry, output, digest);
        case 1: return run_tar_compressor_baseline(entry, output, digest, "zstd");
        case 2: return run_tar_compressor_baseline(entry, output, digest, "brotli");
        default: return run_7z_baseline(entry, output, digest);
    }
}

// Every plan, pack, restore and outside archiver of the dataset runs side by side as a study task
// (each writes its own files; the timed ones each alone); the rows follow in the order a serial
// run writes them, and a failure is raised where that run would have met it, after the rows
// before it.
void p7a_run_dataset(const fs::path& output, const CorpusEntry& entry, StudyCsv& matrix, P7ARunState& state) {
    const DatasetFiles files = read_dataset(entry.root);
    // Computed once before the tasks start and then only read by them. The checkpointed, greedy
    // and outside results are all given this same digest to compare with.
    const std::string digest = compute_dataset_sha256(files);
    std::uint64_t input_bytes = 0;
    input_bytes += dataset_byte_count(files);

    const fs::path plans = output / P7A_PLANS_DIR / entry.id;
    // Several tasks write into these two folders, so both are made before any task starts.
    make_output_folder(plans);
    make_output_folder(output / P7A_ARCHIVES_DIR / entry.id);
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::vector<PackSchedule> greedy_schedules = list_greedy_schedules();
    // Task order: the schedule plans, the checkpointed pack, the greedy packs, the outside archivers.
    const std::size_t checkpointed_task = schedules.size();
    // The tasks share one index range cut into four blocks. With eight schedules and five greedy
    // schedules, 0 to 7 are the plans, 8 is the checkpointed pack, 9 to 13 are the greedy packs
    // and 14 to 17 the outside archivers, 18 tasks in all.
    const std::size_t first_greedy = checkpointed_task + 1;
    const std::size_t first_outside = first_greedy + greedy_schedules.size();
    // Every result slot exists before the tasks start, and each task writes only its own, so no
    // lock is needed. Growing one of these vectors from inside a task would break that.
    std::vector<std::string> plan_hashes(schedules.size());
    BaselineResult checkpointed;
    std::vector<GreedyPack> greedy(greedy_schedules.size());
    std::vector<BaselineResult> outside(OUTSIDE_BASELINES);
    // Failures come back indexed like the tasks instead of being raised at once, which lets the
    // code below pick the moment at which each one surfaces.
    const std::vector<std::exception_ptr> failures =
        run_study_tasks_each_outcome(first_outside + OUTSIDE_BASELINES, [&](std::size_t task) {
            // The bounds are tested in ascending order, so each branch may subtract the start of
            // its block without going below zero. Task 10 in the example above becomes greedy pack
            // 1.
            if (task < checkpointed_task) {
                plan_hashes[task] = schedule_plan_hash(entry, plans, schedules[task]);
            } else if (task == checkpointed_task) {
                checkpointed = checkpointed_pack(entry, output, plans, digest);
            } else if (task < first_outside) {
                greedy[task - first_greedy] = greedy_pack(entry, output, digest, greedy_schedules[task - first_greedy]);
            } else {
                outside[task - first_outside] = outside_baseline(entry, output, digest, task - first_outside);
            }
        });

    // Covers the schedule plans and the checkpointed pack, since the first row needs both. A
    // greedy or outside failure is held back until this row has been written.
    rethrow_first_failure(failures, 0, first_greedy);
    // Equal hashes collapse to one set element, so a size of 1 means that all schedules agree. An
    // empty schedule list would give 0 and so report false.
    const bool deterministic = std::set<std::string>(plan_hashes.begin(), plan_hashes.end()).size() == 1;
    state.decode_gate_ok = state.decode_gate_ok && checkpointed.decoded_ok;
    write_p7a_matrix_row(matrix, entry, input_bytes, checkpointed, deterministic);

    // The greedy row needs the hashes of all the greedy packs, so a failure in any of them is
    // raised before the row is put together.
    rethrow_first_failure(failures, first_greedy, first_outside);
    std::set<std::string> greedy_hashes;
    BaselineResult greedy_row;
    for (std::size_t g = 0; g < greedy_schedules.size(); ++g) {
        greedy_hashes.insert(greedy[g].semantic_plan_hash);
        // The row is picked by name, not by position, so the schedule list may be reordered
        // freely. It must keep an entry with this name, or the default row would be written.
        if (greedy_schedules[g].name == ORIGINAL_ORDER_SCHEDULE) greedy_row = greedy[g].row;
    }
    // A false flag here is an accepted outcome: this packer is the negative control, and the value
    // does not touch decode_gate_ok.
    write_p7a_matrix_row(matrix, entry, input_bytes, greedy_row, greedy_hashes.size() == 1);

    // Checked one task at a time, so if the second archiver raised an error, the first one's row
    // would already be in the matrix. The deterministic flag is a constant here, as these
    // archivers are not run under the pack schedules.
    for (std::size_t b = 0; b < OUTSIDE_BASELINES; ++b) {
        rethrow_first_failure(failures, first_outside + b, first_outside + b + 1);
        write_p7a_matrix_row(matrix, entry, input_bytes, outside[b], true);
    }

    // The comparison is strict: for 1000 input bytes, an archive of 999 counts and one of 1000
    // does not. Being last, it is reached only when no task of the dataset has failed.
    if (checkpointed.archive_bytes < input_bytes && entry.id != P7A_NEGATIVE_CONTROL_ID) ++state.promising;
}

// The status line follows the decode gate alone; the promising count is printed whatever its
// value, and zero does not turn the study into a failure.
std::string p7a_summary_text(const fs::path& matrix, const P7ARunState& state) {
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

// An archive size of zero stands for no archive: its size cell stays blank and its ratio is
// 0.000000, which also avoids a division by zero. Otherwise the ratio is input over archive, so
// larger means smaller output: 1000 bytes packed into 250 give 4.000000.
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

// The parent folders and the matrix are set up before the first dataset, and the old summary is
// gone before the corpora are regenerated, so an exception on the way leaves a partial matrix
// without a summary.
void run_p7a_baselines_on(const fs::path& output, const CorpusListMaker& make_corpora) {
    make_output_folder(output);
    const fs::path matrix_path = output / P7A_MATRIX_NAME;
    const fs::path summary = output / P7A_SUMMARY_NAME;
    // Never an old passed summary beside the matrix of a run that did not finish.
    remove_stale_summary(summary);
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P7A_PLANS_DIR);
    make_output_folder(output / P7A_ARCHIVES_DIR);
    StudyCsv matrix(matrix_path, P7A_MATRIX_HEADER);

    P7ARunState state;
    // Datasets follow one another; only the tasks within one dataset overlap. The row order
    // therefore follows the corpus list, and state needs no lock.
    for (const CorpusEntry& entry : corpora) p7a_run_dataset(output, entry, matrix, state);

    write_report_text(summary, p7a_summary_text(matrix_path, state));
    // Raised only after all rows and the failed summary are on disk, so the mismatch can be looked
    // up there.
    if (!state.decode_gate_ok) fail(std::string(MSG_P7A_DECODE_GATE_FAILED));
    std::cout << "p7a_baseline_ok=true\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
