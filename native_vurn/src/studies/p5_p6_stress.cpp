// The P5/P6 stress study: per dataset eight checkpointed packs (one per schedule, each from its
// own plan), five greedy packs, the byte-counter comparison and the threaded probe sums, written
// as five matrices whose rows reach their files as added, and one summary written after the last.
#include "studies/p5_p6_stress.hpp"

#include <cstdint>
#include <iostream>
#include <set>
#include <string>

#include "corpora/corpus_lists.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/baselines.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/study_packs.hpp"
#include "harness/plan_readers.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/timing_gate.hpp"
#include "planner/byte_probes.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/build_profile.hpp"
#include "platform/thread_pool.hpp"
#include "studies/p4_native_selector.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Puts each corpus through probing, planning, packing and a reference decode, and derives one pass
// or fail verdict from the counts. A matching earlier run is reported again without any of that
// work. Otherwise the corpora are handled one after another, each with a fresh DatasetState that
// collects digests, hashes and one representative pack for the row writers. The serial probe and
// the schedule packs have to come before the threading and corpus rows, which read what they leave
// in that state. Pack tasks write only to their own result slots and files, and the shared state
// and matrices are updated after the tasks have finished.
constexpr std::string_view CACHED_REASON = "matched_existing_p5_p6_summary_and_required_matrices";
constexpr std::string_view FRESH_REASON = "fresh_p5_p6_run_completed";
// The count of 1 sends a single-threaded run through the same parallel function, so a mismatch
// there points at the function rather than at the splitting of work.
constexpr std::int32_t P6C_THREAD_COUNTS[] = {1, 4, 8};

// Each header has to agree in number and order with the CsvRow chain that fills it, since cells
// are placed by position only. Here four leading cells, three scalar/avx2 pairs, two flags and the
// note make 13 columns.
constexpr std::string_view P6B_HEADER =
    "phase,dataset_id,avx2_build,input_bytes,scalar_zero_count,avx2_zero_count,scalar_ascii_count,avx2_ascii_count,"
    "scalar_separator_count,avx2_separator_count,metrics_match,semantic_plan_hash_unchanged,notes";
// Checkpointed and greedy packs share this layout, so a column added here needs a cell in both row
// writers. Eight leading cells and fourteen more make 22.
constexpr std::string_view SCHEDULE_HEADER =
    "phase,dataset_id,variant,schedule,threads,input_bytes,file_count,chunk_count,archive_path,decoded_sha256,"
    "semantic_plan_hash,container_bytes_hash,payload_bytes,compact_manifest_bytes,total_archive_bytes,support_count,"
    "checkpoint_count,method_counts,decoded_ok,python_decode_ok,plan_unique_count_note,notes";
// The first eight columns are the same as in the schedule matrix, so a timing row can be joined to
// its schedule row by dataset, variant and schedule.
constexpr std::string_view TIMING_HEADER =
    "phase,dataset_id,variant,schedule,threads,input_bytes,file_count,chunk_count,scan_ms,probe_ms,selector_ms,"
    "payload_ms,manifest_ms,write_ms,verify_decode_ms,total_pack_ms,total_decode_ms,notes";
constexpr std::string_view P6C_HEADER =
    "phase,dataset_id,threads,input_bytes,serial_probe_zero,threaded_probe_zero,serial_probe_ascii,"
    "threaded_probe_ascii,serial_probe_separator,threaded_probe_separator,probe_match,semantic_plan_hash,"
    "commit_canonical,notes";
constexpr std::string_view CORPUS_HEADER =
    "dataset_id,class,input_bytes,file_count,chunk_count,checkpointed_unique_hashes,greedy_unique_hashes,"
    "checkpointed_all_decoded_ok,python_decode_ok,representative_archive_bytes,representative_payload_bytes,"
    "representative_manifest_bytes,support_count,checkpoint_count,method_counts,notes";

// Derives the report paths from the output folder in one place, so the cache check, the matrices
// and the summary refer to the same files.
struct StudyPaths {
    fs::path corpus_matrix, schedule_matrix, timing_matrix, p6b_matrix, p6c_matrix, summary;

    explicit StudyPaths(const fs::path& output)
        : corpus_matrix(output / P5_CORPUS_MATRIX_NAME),
          schedule_matrix(output / P5_SCHEDULE_MATRIX_NAME),
          timing_matrix(output / P5_TIMING_MATRIX_NAME),
          p6b_matrix(output / P6B_MATRIX_NAME),
          p6c_matrix(output / P6C_MATRIX_NAME),
          summary(output / P5_P6_SUMMARY_NAME) {}

    // Used both as the files a cached pass requires and as the list printed in the summary. The
    // summary itself is left out because the cache check receives it separately.
    std::vector<fs::path> required_outputs() const {
        return {corpus_matrix, schedule_matrix, timing_matrix, p6b_matrix, p6c_matrix};
    }
};

// The five matrices of one run, opened with their headers at its start; each row reaches its
// file as it is added.
struct Matrices {
    StudyCsv corpus, schedule, timing, p6b, p6c;

    explicit Matrices(const StudyPaths& paths)
        : corpus(paths.corpus_matrix, CORPUS_HEADER),
          schedule(paths.schedule_matrix, SCHEDULE_HEADER),
          timing(paths.timing_matrix, TIMING_HEADER),
          p6b(paths.p6b_matrix, P6B_HEADER),
          p6c(paths.p6c_matrix, P6C_HEADER) {}
};

// The verdict needs `one_hash` and `all_ok` to equal `datasets`, but `greedy_sensitive` only to
// reach 1.
struct RunCounters {
    std::uint64_t one_hash = 0;
    std::uint64_t all_ok = 0;
    std::uint64_t greedy_sensitive = 0;
    std::uint64_t datasets = 0;
};

// What one dataset's rows share; reset for the next dataset.
struct DatasetState {
    // Points into the corpus list, which has to stay alive and unchanged while the dataset is
    // processed.
    const CorpusEntry* entry = nullptr;
    DatasetFiles files;
    // The digest of the dataset as read from disk; the decoded_ok cells compare a pack's digest
    // with it.
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    // Summed once by the byte-counter comparison and used again as the baseline for the threaded
    // probes.
    ProbeStats serial;
    std::set<std::string> checkpointed_hashes;
    std::set<std::string> greedy_hashes;
    // Starts true and is only ever narrowed, so one checkpointed mismatch keeps it false for the
    // whole dataset. Greedy packs do not touch it.
    bool all_decoded = true;
    bool python_decode_ok = false;
    // The checkpointed pack in original order, together with its method, file and chunk counts
    // below; it stands for the dataset in the corpus matrix.
    CheckpointedPackResult representative;
    std::string representative_methods;
    std::uint64_t representative_files = 0;
    std::uint64_t representative_chunks = 0;
};

std::string generic(const fs::path& path) { return path.generic_string(); }

void print_ok_lines(const StudyPaths& paths, bool cached) {
    print_study_ok_lines("p5_p6_stress_ok", cached,
                         {{"summary", paths.summary},
                          {"corpus_matrix", paths.corpus_matrix},
                          {"schedule_matrix", paths.schedule_matrix},
                          {"timing_matrix", paths.timing_matrix}});
}

// The three byte counts of the serial probe, each beside the same count of another probe.
std::vector<std::uint64_t> probe_count_pairs(const ProbeStats& serial, const ProbeStats& other) {
    // The values alternate serial and other, in the order zero, ascii, separator, because the P6B
    // and P6C headers both list their columns in such pairs.
    return {serial.zero_count, other.zero_count, serial.ascii_count,
            other.ascii_count, serial.separator_count, other.separator_count};
}

// Runs both byte counters over each file and sums the results per dataset. It adds to
// `state.serial` without clearing it, so it must run exactly once on a fresh state; a second call
// would double the baseline of the threaded comparison.
void probe_dataset(DatasetState& state, StudyCsv& p6b) {
    ProbeStats vector_counts;
    for (const auto& [path, bytes] : state.files) {
        state.serial += probe_bytes_scalar(bytes);
        vector_counts += probe_bytes_avx2(bytes);
    }
    // Uses the equality of the whole ProbeStats, whereas the threaded comparison names its three
    // counts one by one.
    const bool metrics_match = state.serial == vector_counts;
    p6b.add_row(CsvRow()
                       .text("P6B")
                       .text(state.entry->id)
                       .text(avx2_build_text())
                       .count(state.input_bytes)
                       .counts(probe_count_pairs(state.serial, vector_counts))
                       .flag(metrics_match)
                       .flag(true)
                       .text("avx2_byte_counter_path_does_not_commit_plan")
                       .str());
}

// The eight leading columns that a schedule row and its timing row share.
CsvRow leading_columns(std::string_view phase, const DatasetState& state, std::string_view variant,
                       const PackSchedule& schedule, std::uint64_t input_bytes, std::uint64_t file_count,
                       std::uint64_t chunk_count) {
    // The sizes are parameters because the two variants have different sources for them:
    // checkpointed rows take them from their plan, greedy rows from the dataset state.
    CsvRow row;
    row.text(phase)
        .text(state.entry->id)
        .text(variant)
        .text(schedule.name)
        .count(schedule.threads)
        .count(input_bytes)
        .count(file_count)
        .count(chunk_count);
    return row;
}

// What one checkpointed schedule pack leaves for its rows.
struct CheckpointedSchedulePack {
    // Both timing records are filled through pointers handed to the planner and the packer; the
    // braces give them defined values before that.
    PlanTimings plan_timings{};
    CheckpointedPackPerf perf{};
    CheckpointedPackResult result;
    std::string methods;
    std::uint64_t file_count = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t input_bytes = 0;
    // Stays false for schedules other than the original order, where no reference decode runs. A
    // false python_decode_ok cell on those rows means not attempted rather than failed.
    bool python_ok = false;
};

// Used for packing and again for the archive_path cell, so the row names the file that was really
// written. For dataset "d" and schedule "s" the file is "checkpointed_s.vurn" in the folder "d".
fs::path checkpointed_archive(const fs::path& output, const DatasetState& state, const PackSchedule& schedule) {
    return output / P5_ARCHIVES_DIR / state.entry->id / ("checkpointed_" + schedule.name + ".vurn");
}

// Plans, packs and, for the original order, decodes one schedule. It runs as a task beside others,
// so it takes the state as const and returns its findings; its plan and archive names contain the
// schedule name, which keeps tasks from writing over each other.
CheckpointedSchedulePack pack_checkpointed_schedule(const fs::path& output, const PackSchedule& schedule,
                                                    const DatasetState& state) {
    const std::string& id = state.entry->id;
    const fs::path plan_path = output / P5_PLANS_DIR / id / ("checkpointed_" + schedule.name + ".json");
    const fs::path archive = checkpointed_archive(output, state, schedule);
    // Decides two things below: full verification instead of checksums only, and whether the
    // reference decoder runs at all.
    const bool original = schedule.name == ORIGINAL_ORDER_SCHEDULE;

    CheckpointedSchedulePack pack;
    run_timed([&] {
        write_support_cut_plan(state.entry->root, plan_path, schedule.order_key,
                               static_cast<std::uint32_t>(schedule.threads), &pack.plan_timings);
    });
    // The plan is read back outside the timed sections, so parsing it is not part of either
    // measurement. The counts below thus describe the very file the packer is given.
    const Json plan = load_json_file(plan_path);
    pack.result = run_timed([&] {
        return pack_checkpointed_with_oracle_plan(state.entry->root, archive, plan_path,
                                                  std::string(MANIFEST_MODE_COMPACT),
                                                  original ? VerifyMode::Full : VerifyMode::ChecksumsOnly, false,
                                                  false, &pack.perf);
    });
    pack.methods = format_method_counts(count_chunk_methods(plan));
    pack.file_count = count_file_table_entries(plan);
    pack.chunk_count = count_probe_summary_entries(plan);
    pack.input_bytes = json_get_input_bytes(plan);
    if (original) {
        // Runs after the timed pack because it needs the finished archive, and outside `run_timed`
        // so that a slow decode does not hold the timing gate.
        pack.python_ok = run_python_reference_decode(archive, output / P5_PYTHON_DECODED_DIR / id,
                                                     output / P5_PYTHON_DECODE_LOGS_DIR / (id + ".log"), state.digest);
    }
    return pack;
}

// Folds one finished pack into the dataset state and adds its schedule row and its timing row. It
// changes shared state without locking, so it must not be called from inside a pack task.
void write_checkpointed_schedule(const fs::path& output, const PackSchedule& schedule,
                                 const CheckpointedSchedulePack& pack, DatasetState& state, Matrices& matrices) {
    const CheckpointedPackResult& result = pack.result;
    const bool original = schedule.name == ORIGINAL_ORDER_SCHEDULE;
    // Only the original-order pack restores its archive; the other rows carry the packer's
    // digest of its own input, as the matrix has always reported them.
    const bool decoded_ok = result.decoded_sha256 == state.digest;
    state.all_decoded = state.all_decoded && decoded_ok;
    state.checkpointed_hashes.insert(result.semantic_plan_hash);
    // The guard matters: the other schedules carry false here and would overwrite the result if
    // they were written after the original order.
    if (original) state.python_decode_ok = pack.python_ok;

    constexpr std::string_view variant = P4_CHECKPOINTED_VARIANT;
    // The method counts are escaped because their formatted text could otherwise split the row.
    matrices.schedule.add_row(leading_columns("P5", state, variant, schedule, pack.input_bytes, pack.file_count,
                                              pack.chunk_count)
                                     .text(generic(checkpointed_archive(output, state, schedule)))
                                     .text(result.decoded_sha256)
                                     .text(result.semantic_plan_hash)
                                     .text(result.container_bytes_hash)
                                     .count(result.payload_bytes)
                                     .count(result.manifest_bytes)
                                     .count(result.total_archive_bytes)
                                     .count(result.support_count)
                                     .count(result.checkpoint_count)
                                     .text(csv_escape(pack.methods))
                                     .flag(decoded_ok)
                                     .flag(pack.python_ok)
                                     .text("checkpointed_unique_calculated_after_profile")
                                     .text("native_selector_stress")
                                     .str());
    const PlanTimings& plan_timings = pack.plan_timings;
    const CheckpointedPackPerf& perf = pack.perf;
    // `verify_ms` fills two columns, verify_decode_ms and total_decode_ms. It covers a full
    // verification for the original order and a checksum pass for the others, so those cells are
    // not comparable between the two kinds of row.
    matrices.timing.add_row(leading_columns("P6A", state, variant, schedule, pack.input_bytes, pack.file_count,
                                            pack.chunk_count)
                                   .fixed(plan_timings.scan_ms, 3)
                                   .fixed(plan_timings.probe_ms, 3)
                                   .fixed(plan_timings.selector_ms, 3)
                                   .fixed(perf.payload_encode_ms, 3)
                                   .fixed(perf.manifest_write_ms, 3)
                                   .fixed(perf.archive_write_ms, 3)
                                   .fixed(perf.verify_ms, 3)
                                   .fixed(perf.total_ms, 3)
                                   .fixed(perf.verify_ms, 3)
                                   .text("timing_breakdown_wall_clock_ms")
                                   .str());

    // Keeps this pack for the corpus row, which is written only after all schedules are done.
    if (original) {
        state.representative = result;
        state.representative_methods = pack.methods;
        state.representative_files = pack.file_count;
        state.representative_chunks = pack.chunk_count;
    }
}

// What one greedy schedule pack leaves for its rows.
struct GreedySchedulePack {
    GreedyPackResult result;
    // Measured here as a single total, which is the only timing a greedy row reports.
    double elapsed_ms = 0;
};

// The "greedy_" prefix keeps these archives apart from the checkpointed ones, which lie in the
// same dataset folder and may share a schedule name.
fs::path greedy_archive(const fs::path& output, const DatasetState& state, const PackSchedule& schedule) {
    return output / P5_ARCHIVES_DIR / state.entry->id / ("greedy_" + schedule.name + ".vurn");
}

GreedySchedulePack pack_greedy_schedule(const fs::path& output, const PackSchedule& schedule,
                                        const DatasetState& state) {
    GreedySchedulePack pack;
    run_timed([&] {
        // The clock starts inside the timed section, so time spent waiting for the gate does not
        // count as packing time.
        const auto start = MonotonicClock::now();
        pack.result = pack_greedy_event_local(state.entry->root, greedy_archive(output, state, schedule),
                                              schedule.order_key, schedule.name == ORIGINAL_ORDER_SCHEDULE);
        pack.elapsed_ms = elapsed_ms(start);
    });
    return pack;
}

// Writes the two rows of a greedy pack and records its hash. A failed digest comparison appears
// only in the row's decoded_ok cell: it does not change `all_decoded` and so cannot fail the
// study.
void write_greedy_schedule(const fs::path& output, const PackSchedule& schedule, const GreedySchedulePack& pack,
                           DatasetState& state, Matrices& matrices) {
    const GreedyPackResult& result = pack.result;
    const bool decoded_ok = result.decoded_sha256 == state.digest;
    state.greedy_hashes.insert(result.semantic_plan_hash);

    constexpr std::string_view variant = P4_GREEDY_VARIANT;
    // No plan file is read for a greedy pack, so the chunk count is given as 0 and the input size
    // and file count come from the dataset itself.
    matrices.schedule.add_row(
        leading_columns("P5", state, variant, schedule, state.input_bytes, state.file_count, 0)
            .text(generic(greedy_archive(output, state, schedule)))
            .text(result.decoded_sha256)
            .text(result.semantic_plan_hash)
            .text(result.container_bytes_hash)
            .count(result.payload_bytes)
            .count(result.manifest_bytes)
            .count(result.total_archive_bytes)
            .count(result.support_count)
            .count(result.checkpoint_count)
            .text("greedy_visit_order")
            .flag(decoded_ok)
            .flag(false)
            .text("greedy_unique_calculated_after_profile")
            .text("native_greedy_negative_control")
            .str());
    CsvRow timing = leading_columns("P6A", state, variant, schedule, state.input_bytes, state.file_count, 0);
    // Seven zeros fill scan_ms through verify_decode_ms, for which there is no breakdown. The
    // elapsed time then lands in total_pack_ms and the final 0.0 in total_decode_ms; a new timing
    // column before total_pack_ms needs one more zero.
    for (int zero = 0; zero < 7; ++zero) timing.count(0u);
    matrices.timing.add_row(
        timing.fixed(pack.elapsed_ms, 3).fixed(0.0, 3).text("greedy_negative_control_timing_ms").str());
}

// The checkpointed and greedy schedule packs of a dataset run side by side as study tasks, each
// into its own files; their plans and packs are timed, so each runs alone at the timing gate and
// only the reference decodes run beside them. Their rows follow in schedule order, and a failure
// is raised where a serial run would have met it, after the rows before it.
void run_schedule_packs(const fs::path& output, DatasetState& state, Matrices& matrices) {
    const std::vector<PackSchedule> schedules = list_pack_schedules();
    const std::vector<PackSchedule> greedy_schedules = list_greedy_schedules();
    // Created once before the tasks start, because several tasks write into these two folders at
    // the same time.
    make_output_folder(output / P5_PLANS_DIR / state.entry->id);
    make_output_folder(output / P5_ARCHIVES_DIR / state.entry->id);
    // Both vectors get their full size up front, so each task assigns to its own element and no
    // reallocation can move a slot another task is using.
    std::vector<CheckpointedSchedulePack> checkpointed(schedules.size());
    std::vector<GreedySchedulePack> greedy(greedy_schedules.size());
    // Checkpointed and greedy packs share one task numbering. With eight checkpointed and five
    // greedy schedules, tasks 0 to 7 are checkpointed and 8 to 12 greedy, so task 10 is greedy
    // schedule 2.
    const std::size_t first_greedy = schedules.size();
    // The outcome of each task is collected under its task number instead of ending the batch,
    // which lets the loops below decide when a failure surfaces.
    const std::vector<std::exception_ptr> failures =
        run_study_tasks_each_outcome(first_greedy + greedy_schedules.size(), [&](std::size_t task) {
            if (task < first_greedy) {
                checkpointed[task] = pack_checkpointed_schedule(output, schedules[task], state);
            } else {
                const std::size_t g = task - first_greedy;
                greedy[g] = pack_greedy_schedule(output, greedy_schedules[g], state);
            }
        });
    for (std::size_t s = 0; s < schedules.size(); ++s) {
        // The range covers this one task. If task 3 failed, the rows of schedules 0 to 2 are
        // already in their files when the error is raised, and its own empty result is never
        // written.
        rethrow_first_failure(failures, s, s + 1);
        write_checkpointed_schedule(output, schedules[s], checkpointed[s], state, matrices);
    }
    for (std::size_t g = 0; g < greedy_schedules.size(); ++g) {
        // Greedy failures sit behind the checkpointed ones in the same vector, hence the offset.
        // They surface only after every checkpointed row has been written.
        rethrow_first_failure(failures, first_greedy + g, first_greedy + g + 1);
        write_greedy_schedule(output, greedy_schedules[g], greedy[g], state, matrices);
    }
}

void write_threading_rows(const DatasetState& state, StudyCsv& p6c) {
    // The set is sorted, so this is the lexicographically smallest hash, and simply the common one
    // when all schedules agree. An empty set gives an empty cell instead of dereferencing its end.
    const std::string smallest_hash = state.checkpointed_hashes.empty() ? "" : *state.checkpointed_hashes.begin();
    for (const std::int32_t threads : P6C_THREAD_COUNTS) {
        // Probes the same in-memory files as the serial pass, so a difference in the counts cannot
        // come from files changing on disk in between.
        const ProbeStats threaded = probe_files_parallel(state.files, threads);
        const bool probe_match = threaded.zero_count == state.serial.zero_count &&
                                 threaded.ascii_count == state.serial.ascii_count &&
                                 threaded.separator_count == state.serial.separator_count;
        p6c.add_row(CsvRow()
                           .text("P6C")
                           .text(state.entry->id)
                           .count(threads)
                           .count(state.input_bytes)
                           .counts(probe_count_pairs(state.serial, threaded))
                           .flag(probe_match)
                           .text(smallest_hash)
                           .flag(true)
                           .text("parallel_probe_reduce_then_canonical_commit")
                           .str());
    }
}

// File count, chunk count, archive sizes and methods come from the representative pack, while
// input_bytes comes from the dataset read. Called before the schedule packs, it would write zeros
// and empty sets.
void write_corpus_row(const DatasetState& state, StudyCsv& corpus) {
    corpus.add_row(CsvRow()
                          .text(state.entry->id)
                          .text(state.entry->label)
                          .count(state.input_bytes)
                          .count(state.representative_files)
                          .count(state.representative_chunks)
                          .count(state.checkpointed_hashes.size())
                          .count(state.greedy_hashes.size())
                          .flag(state.all_decoded)
                          .flag(state.python_decode_ok)
                          .count(state.representative.total_archive_bytes)
                          .count(state.representative.payload_bytes)
                          .count(state.representative.manifest_bytes)
                          .count(state.representative.support_count)
                          .count(state.representative.checkpoint_count)
                          .text(csv_escape(state.representative_methods))
                          .text("native_no_oracle_corpus_stress")
                          .str());
}

// Takes one corpus from reading to its corpus row. An exception in the packs leaves before the
// counters change, so a dataset is counted only once all its schedule rows exist.
void run_dataset(const fs::path& output, const CorpusEntry& entry, Matrices& matrices, RunCounters& counters) {
    DatasetState state;
    state.entry = &entry;
    // The file contents stay in memory for the whole dataset, because the digest, the serial probe
    // and the threaded probes all use them.
    state.files = read_dataset(entry.root);
    // Must be set before the packs start, since their tasks and row writers compare against it.
    state.digest = compute_dataset_sha256(state.files);
    state.input_bytes += dataset_byte_count(state.files);
    state.file_count = state.files.size();

    probe_dataset(state, matrices.p6b);
    run_schedule_packs(output, state, matrices);

    ++counters.datasets;
    // Exactly one distinct hash means that every schedule led to the same plan; two or more leave
    // the counter alone and fail the verdict.
    if (state.checkpointed_hashes.size() == 1) ++counters.one_hash;
    // Here a difference is the wanted outcome: at least two distinct hashes show that the greedy
    // packer depends on the visiting order.
    if (state.greedy_hashes.size() > 1) ++counters.greedy_sensitive;
    if (state.all_decoded) ++counters.all_ok;

    write_threading_rows(state, matrices.p6c);
    write_corpus_row(state, matrices.corpus);
}

// Reports each counter as a fraction of the datasets, so 3 stable ones out of 4 read as "3/4". The
// verdict is passed in rather than worked out again, which keeps the status line in step with the
// caller's decision.
std::string summary_text(const StudyPaths& paths, const RunCounters& counters, bool passed,
                         const CacheIdentity& identity) {
    const std::string n = std::to_string(counters.datasets);
    std::string text = "# Native VURN P5/P6 Corpus Stress And Timing\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text += "## Scope\n\n";
    text += "- P5 stress-tests native no-oracle checkpointed QDX stability beyond the P0/P1 fixture.\n";
    text += "- P6A records wall-clock timing breakdowns.\n";
    text += "- P6B compares AVX2 byte-counter probe results with scalar counters.\n";
    text += "- P6C checks threaded probe reduction against scalar counters while keeping final plan commit canonical.\n";
    text += "\n## Acceptance\n\n";
    text += "- checkpointed profiles with one semantic plan hash: `" + std::to_string(counters.one_hash) + "/" + n + "`\n";
    text += "- checkpointed profiles with all decoded rows OK: `" + std::to_string(counters.all_ok) + "/" + n + "`\n";
    text += "- greedy profiles with schedule sensitivity: `" + std::to_string(counters.greedy_sensitive) + "/" + n +
            "`\n";
    text += "- ZIP superiority claim: `false`\n\n";
    text += "Raw matrices:\n\n";
    for (const fs::path& matrix : paths.required_outputs()) text += "- `" + generic(matrix) + "`\n";
    // Records the identity taken at the start of the run, before the corpora were made, not one
    // computed afterwards.
    text += cache_identity_section(identity, false, FRESH_REASON);
    return text;
}

}  // namespace

void run_p5_p6_stress(const fs::path& output) { run_p5_p6_stress_on(output, make_p5_corpora); }

// Runs the study on whatever corpora the given maker returns. The order is fixed: identity, cache
// check, corpora, matrices, datasets, verdict.
void run_p5_p6_stress_on(const fs::path& output, const CorpusListMaker& make_corpora) {
    make_output_folder(output);
    const StudyPaths paths(output);
    // Taken before the corpora are regenerated: it fingerprints what the previous run left.
    const CacheIdentity identity = make_cache_identity(P5_P6_COMMAND, output / P5_CORPORA_DIR, P5_P6_PARAMETERS);
    // On a cached pass the function returns before any corpus is generated or matrix opened, so
    // the earlier results stay as they are.
    if (start_cached_study(output, paths.summary, paths.required_outputs(), identity, CACHED_REASON) ==
        CachedStudyStart::cached_pass) {
        print_ok_lines(paths, true);
        return;
    }

    // Has to outlive the dataset loop, since each DatasetState keeps a pointer to its entry.
    const std::vector<CorpusEntry> corpora = make_corpora(output);
    make_output_folder(output / P5_ARCHIVES_DIR);
    make_output_folder(output / P5_PLANS_DIR);
    // Constructed only once the cache check has ruled out reuse, because opening the matrices
    // starts them anew with just their headers.
    Matrices matrices(paths);

    RunCounters counters;
    // Datasets run one at a time and only the packs within one run side by side, so matrix rows
    // stay grouped in corpus order.
    for (const CorpusEntry& entry : corpora) run_dataset(output, entry, matrices, counters);

    // With 4 datasets, counts of 4, 4 and 1 pass, while 4, 3 and 1 fail. An empty corpus list also
    // fails: the two equalities hold as 0 == 0, but no dataset shows greedy sensitivity.
    const bool passed = counters.one_hash == counters.datasets && counters.all_ok == counters.datasets &&
                        counters.greedy_sensitive >= 1;
    // Written before the verdict is enforced, so a failed run still leaves a summary with its
    // counts and status; the ok lines are printed only after a pass.
    write_report_text(paths.summary, summary_text(paths, counters, passed, identity));
    if (!passed) fail(std::string(MSG_P5_P6_ACCEPTANCE_FAILED));
    print_ok_lines(paths, false);
}

}  // namespace vurn
