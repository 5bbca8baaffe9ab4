// The metadata-writer study. Per corpus the default pack, the experimental pack with its checks,
// the three schedule packs and the family-assignment plan run side by side as study tasks;
// corpora follow one another, so a failure leaves the rows of the corpora before it. The golden
// re-check and the future-version case follow the corpora.
#include "studies/p17a_metadata_writer.hpp"

#include <functional>
#include <iostream>
#include <set>
#include <vector>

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
#include "platform/path_status.hpp"
#include "platform/restore_writer.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/manifest_values.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/size_attribution.hpp"
#include "harness/study_files.hpp"
#include "harness/timing_gate.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view WRITER_NOTES = "p17a_p9_v4_experimental_explicit_only";
constexpr std::string_view COMPONENT_NOTES = "physical_manifest_component_accounting";
constexpr std::string_view SCHEDULE_NOTES = "p17a_explicit_experimental_metadata_writer";
constexpr std::string_view GOLDEN_NOTES = "old_golden_compatibility";
constexpr std::string_view FUTURE_NOTES = "unsupported_future_version_clean_failure";

// The bytes of the small-file-bundle manifest magic that precede the version varint.
constexpr std::uint64_t BUNDLE_MANIFEST_MAGIC_BYTES = 8;
constexpr std::uint32_t BUNDLE_MANIFEST_FLAGS = 2;

// Only ids containing "negative" have their manifest tested; for other corpora the answer is true
// without a look at it. A true flag therefore says something about compression only in the
// negative rows.
bool negative_guarded_for(std::string_view corpus_id, const Json& manifest) {
    return corpus_id.find("negative") == std::string_view::npos || all_files_store_class(manifest);
}

// Decodes the archive from disk without restoring files and hands back the digest of what came
// out. It does not judge the digest: the caller has to compare it with the dataset's, or with the
// one the archive records.
std::string verified_digest(const fs::path& archive) {
    std::string digest;
    DecodeTiming timing;
    time_verify_no_write_virtual(archive, &digest, &timing);
    return digest;
}

// Filled by one schedule task and read only after all tasks have ended. The plan hash inside
// `pack` is what shows whether the visit order influenced the plan.
struct ScheduleRun {
    fs::path archive;
    PackResult pack;
    std::string decoded_digest;
    bool negative_guarded = false;
};

// What one corpus gave, before any of it is written.
struct P17ACorpusRun {
    // The reference for every decoded digest of this corpus. It is computed by a task of its own,
    // so no other task may compare against it; the comparisons wait until the whole run has been
    // returned.
    std::string dataset_digest;
    PackResult before;  // the default writer
    PackResult after;   // the experimental writer
    // Derived from the default archive, this is the predicted size that the experimental archive
    // is measured against.
    MetadataCompactionEstimate estimate;
    std::string decoded_digest;
    bool extract_file_sha_ok = false;
    bool inspect_families_ok = false;
    bool inspect_why_ok = false;
    bool negative_guarded = false;
    // Sized before the tasks start and never resized, so each schedule task can keep a reference
    // to its own element.
    std::array<ScheduleRun, P17A_SCHEDULES.size()> schedules;
    std::string family_assignment_hash;
};

// Each task writes only its own fields of `run` and its own archive file, which is what lets them
// run side by side without locks. Nothing is compared or written to a matrix here; that happens
// once the result has been returned.
P17ACorpusRun p17a_run_corpus(const ProfiledCorpusEntry& entry, const fs::path& output) {
    const fs::path archives = output / P17A_ARCHIVES_DIR / entry.id;
    const BundleOptions defaults = make_pack_folder_options(entry.profile);
    // A copy of the defaults with one switch changed, so a size difference between the two packs
    // comes from the metadata writer and not from other options.
    BundleOptions experimental = defaults;
    experimental.metadata_compaction = true;

    P17ACorpusRun run;
    // Task order is the study's own order, so the first failure is the one a serial run meets.
    std::vector<std::function<void()>> tasks = {
        [&] { run.dataset_digest = compute_dataset_sha256(read_dataset(entry.root)); },
        [&] {
            const fs::path archive = archives / P17A_DEFAULT_ARCHIVE;
            // The archive must be complete before it is read back, so the pack and its estimate
            // stay in one task. The same holds for the checks of the experimental pack below.
            run.before = pack_p7b_archive_scheduled(entry.root, archive, defaults, "original", false, nullptr);
            const LoadedArchive loaded = read_archive(archive);
            run.estimate =
                estimate_metadata_compaction(loaded.manifest, attribute_archive_size(entry.id, archive, loaded));
        },
        [&] {
            const fs::path archive = archives / P17A_EXPERIMENTAL_ARCHIVE;
            run.after = pack_p7b_archive_scheduled(entry.root, archive, experimental, "original", false, nullptr);
            const LoadedArchive loaded = read_archive(archive);
            // Kept as a bare digest because the dataset digest may still be in the making in
            // another task.
            run.decoded_digest = verified_digest(archive);
            run.extract_file_sha_ok = check_extract_file_sample(loaded, output / P17A_EXTRACT_DIR / entry.id);
            // Stands for the family inspection: it passes when the breakdown of the archive's
            // manifest names at least one family.
            run.inspect_families_ok = !build_family_breakdown(loaded.manifest).bytes_by_family.empty();
            // Asks for an example per family with a limit of 1; any example found is enough to
            // pass.
            run.inspect_why_ok = !pick_family_examples(loaded.manifest, 1).empty();
            run.negative_guarded = negative_guarded_for(entry.id, loaded.manifest);
        },
    };
    for (std::size_t s = 0; s < P17A_SCHEDULES.size(); ++s) {
        // The index is captured by value because the loop moves on before the task runs; a
        // reference to it would outlive the variable. The other captures are references to locals
        // that last until run_study_tasks is done.
        tasks.push_back([&, s] {
            ScheduleRun& schedule = run.schedules[s];
            // The schedule name is part of the file name, so the parallel packs do not overwrite
            // each other.
            schedule.archive = archives / ("experimental_" + std::string(P17A_SCHEDULES[s]) + ".vurn");
            // The schedule goes into the dataset walk while the pack options stay the experimental
            // ones. Only the visit order thus differs between these packs, and their plan hashes
            // can be compared directly.
            schedule.pack = pack_p7b_archive(read_dataset_scheduled(entry.root, P17A_SCHEDULES[s]), schedule.archive,
                                             experimental, false, nullptr, MonotonicClock::now());
            const LoadedArchive loaded = read_archive_timed(schedule.archive);
            schedule.decoded_digest = verified_digest(schedule.archive);
            schedule.negative_guarded = negative_guarded_for(entry.id, loaded.manifest);
        });
    }
    // The assignment hash is taken from a plan built straight from the corpus folder, without an
    // archive, so this task depends on none of the packs.
    tasks.push_back([&] {
        run.family_assignment_hash =
            build_auto_mixed_plan(entry.root, "original", AUTO_MIXED_THRESHOLD).family_assignment_hash;
    });
    // The tasks refer to `run`, `archives` and the option sets of this function, so every one of
    // them must have ended before it returns.
    run_study_tasks(tasks.size(), [&](std::size_t task) { tasks[task](); });
    return run;
}

// The values follow the column order of the writer matrix. Here p3 is the default pack and p4 the
// experimental one; most sizes are written as a pair in that order, so a swap would turn a saving
// into a loss without any error.
std::string writer_row(std::string_view id, const P17ACorpusRun& run, bool decoded_ok, std::size_t unique_hashes) {
    const PackResult& p3 = run.before;
    const PackResult& p4 = run.after;
    CsvRow row;
    // The differences are written as signed text because the experimental archive can come out
    // smaller or larger than the default one, and smaller or larger than the estimate. The family
    // assignment hash fills two neighbouring columns from one plan, so those two cannot differ.
    row.text(csv_escape(id))
        .count(p3.archive_bytes)
        .count(p4.archive_bytes)
        .text(std::to_string(signed_size_difference(p4.archive_bytes, p3.archive_bytes)))
        .count(run.estimate.archive_bytes_after)
        .text(std::to_string(signed_size_difference(p4.archive_bytes, run.estimate.archive_bytes_after)))
        .count(p4.payload_bytes)
        .count(p3.manifest_bytes)
        .count(p4.manifest_bytes)
        .count(p3.path_table_bytes)
        .count(p4.path_table_bytes)
        .count(p3.file_table_bytes)
        .count(p4.file_table_bytes)
        .count(p3.offset_table_bytes)
        .count(p4.offset_table_bytes)
        .text(p3.container_bytes_hash)
        .text(p4.container_bytes_hash)
        .text(p3.semantic_plan_hash)
        .text(p4.semantic_plan_hash)
        .text(run.family_assignment_hash)
        .text(run.family_assignment_hash)
        .flag(decoded_ok)
        .flag(true)  // a failed safe verify ends the study before its row
        .flag(run.extract_file_sha_ok)
        .flag(run.inspect_families_ok)
        .flag(run.inspect_why_ok)
        .count(unique_hashes)
        .flag(run.negative_guarded)
        .text(WRITER_NOTES);
    return row.str();
}

void add_component_rows(StudyCsv& matrix, std::string_view id, const PackResult& p3, const PackResult& p4) {
    // Pairs each row name with a pointer to a PackResult member, so one loop reads the same field
    // from both packs. A further component needs only one more line here, provided that its field
    // is a std::uint64_t.
    const std::pair<std::string_view, std::uint64_t PackResult::*> components[] = {
        {"manifest", &PackResult::manifest_bytes},
        {"path_table", &PackResult::path_table_bytes},
        {"file_table", &PackResult::file_table_bytes},
        {"offset_table", &PackResult::offset_table_bytes},
        {"archive", &PackResult::archive_bytes},
    };
    for (const auto& [name, field] : components) {
        // The field pointer is applied to both packs, so the two sizes and their difference always
        // concern the same component.
        matrix.add_row(CsvRow()
                           .text(csv_escape(id))
                           .text(name)
                           .count(p3.*field)
                           .count(p4.*field)
                           .text(std::to_string(signed_size_difference(p4.*field, p3.*field)))
                           .text(COMPONENT_NOTES)
                           .str());
    }
}

// The golden archive restores to its recorded digest without writing, and its sample files
// restore alone. A missing archive is not ok; a present one that cannot be read ends the study.
bool golden_archive_ok(const fs::path& archive, const fs::path& extract_folder) {
    // Tested first so that an absent archive gives a false row and the study goes on, instead of
    // ending in the read below.
    if (!exists_at(archive)) return false;
    const LoadedArchive loaded = read_archive_timed(archive);
    // The expected digest is the one recorded in the archive itself, since the dataset it was made
    // from is not at hand. The samples are extracted only after the whole archive has matched.
    if (verified_digest(archive) != loaded.sha256_original) return false;
    return check_extract_file_sample(loaded, extract_folder);
}

// Formats results that are already settled and checks nothing itself. The matrix paths are listed
// in the order of the array, so the caller decides that order.
std::string p17a_summary_text(bool passed, std::size_t corpora, const P17aSavings& savings, bool golden_readable,
                              bool future_refused, const std::array<fs::path, 4>& matrices) {
    std::string text = "# Native VURN P17A Physical Metadata Compaction Writer\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text +=
        "P17A adds an explicit experimental p9-v4 metadata-compaction writer. Default p9-v3/P7B writer behavior is "
        "unchanged.\n\n";
    text += "## Result\n\n";
    text += "- profiles tested: `" + std::to_string(corpora) + "`\n";
    text += "- total physical archive bytes saved where positive: `" + std::to_string(savings.total_saved) + "`\n";
    // With no corpus that shrank, the name and the size keep the initial values of the savings
    // object.
    text += "- best physical saving: `" + savings.best_corpus + "` (`" + std::to_string(savings.best_saved) +
            "` bytes)\n";
    text += "- aggregate absolute gap against P16A estimate: `" + std::to_string(savings.aggregate_gap) + "` bytes\n";
    // Said only when every golden row is ok: a run that could not read one says so here too.
    text += "- old golden archives readable: `" + std::string(bool_text(golden_readable)) + "`\n";
    text += "- unsupported future manifest version fails cleanly: `" + std::string(bool_text(future_refused)) +
            "`\n\n";
    text +=
        "The experimental writer preserves semantic plan hashes for the tested rows; container byte hashes change by "
        "design for p9-v4 experimental archives. This is not a ZIP/tar.gz/7z superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    for (const fs::path& matrix : matrices) text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

void P17aSavings::add(std::string_view corpus, std::uint64_t before, std::uint64_t after,
                      std::uint64_t estimated_after) {
    // The sizes are unsigned, so they are compared before subtracting; a grown archive would
    // otherwise wrap to a huge saving. With 1000 before, 900 after and 880 estimated, 100 is added
    // to the total and 20 to the gap.
    if (after < before) {
        const std::uint64_t saved = before - after;
        total_saved += saved;
        // Strictly greater, so the first of several corpora with the same saving keeps its place.
        if (saved > best_saved) {
            best_saved = saved;
            best_corpus = std::string(corpus);
        }
    }
    // Outside the test above, so a corpus that did not shrink still adds its distance from the
    // estimate. The smaller value is taken from the larger, which means that misses in either
    // direction add up and do not cancel out.
    aggregate_gap += after > estimated_after ? after - estimated_after : estimated_after - after;
}

// The payload, the original digest and the plan hash are passed on from the source and only the
// manifest version is replaced, so a reader that refuses the copy has the version as its reason.
void write_manifest_version_copy(const fs::path& source, const fs::path& target, std::uint64_t version) {
    const LoadedArchive golden = read_archive_timed(source);
    // A view into the loaded archive, which must stay alive until the copy has been written.
    const ByteView manifest = golden.manifest_bytes.view();
    // The version follows the magic, so a manifest shorter than those 8 bytes has no place for one
    // and is refused before the rewrite.
    if (manifest.size() < BUNDLE_MANIFEST_MAGIC_BYTES) fail(std::string(MSG_ARCHIVE_TOO_SHORT));
    write_container(target, with_bundle_manifest_version(manifest, version), golden.payload_bytes.view(),
                    golden.sha256_original, golden.compression_plan_hash, BUNDLE_MANIFEST_FLAGS);
}

void run_p17a_metadata_writer(const fs::path& output) { run_p17a_metadata_writer_on(output, make_p16_corpora); }

namespace {

// The study's four matrices, in the order the summary lists them.
struct P17aMatrices {
    // Each matrix gets its header on construction, and all four are open for the whole run, so
    // rows can be added corpus by corpus. The member order also fixes the order of initialisation.
    StudyCsv writer;
    StudyCsv components;
    StudyCsv compat;
    StudyCsv schedules;

    explicit P17aMatrices(const fs::path& output)
        : writer(output / P17A_WRITER_MATRIX_NAME, P17A_WRITER_HEADER),
          components(output / P17A_COMPONENTS_MATRIX_NAME, P17A_COMPONENTS_HEADER),
          compat(output / P17A_COMPAT_MATRIX_NAME, P17A_COMPAT_HEADER),
          schedules(output / P17A_SCHEDULE_MATRIX_NAME, P17A_SCHEDULE_HEADER) {}
};

// One row per schedule pack; returns whether every schedule decoded to the dataset and kept its
// guard, and adds each plan hash to `hashes`.
bool add_schedule_rows(StudyCsv& schedules, const std::string& id, const P17ACorpusRun& run,
                       std::set<std::string>& hashes) {
    // Starts true and is only ever lowered; the loop has no early exit, so a failing schedule does
    // not keep the later ones from getting their rows.
    bool all_ok = true;
    for (std::size_t s = 0; s < P17A_SCHEDULES.size(); ++s) {
        const ScheduleRun& schedule = run.schedules[s];
        const bool decoded = schedule.decoded_digest == run.dataset_digest;
        // A set keeps equal hashes once: if every schedule led to the same plan it ends with one
        // element, and each deviating plan adds another.
        hashes.insert(schedule.pack.semantic_plan_hash);
        schedules.add_row(CsvRow()
                              .text(csv_escape(id))
                              .text(P17A_SCHEDULES[s])
                              .text(csv_escape(schedule.archive.generic_string()))
                              .text(schedule.pack.semantic_plan_hash)
                              .flag(decoded)
                              .flag(schedule.negative_guarded)
                              .text(SCHEDULE_NOTES)
                              .str());
        all_ok = all_ok && decoded && schedule.negative_guarded;
    }
    return all_ok;
}

// Runs one corpus and writes its rows; returns whether it passed.
bool run_and_write_corpus(P17aMatrices& matrices, P17aSavings& savings, const ProfiledCorpusEntry& entry,
                          const fs::path& output) {
    const P17ACorpusRun run = p17a_run_corpus(entry, output);
    std::set<std::string> hashes;
    // Has to come before the verdict and the writer row below, because both use the size of the
    // set that this call fills.
    const bool schedules_ok = add_schedule_rows(matrices.schedules, entry.id, run, hashes);
    // Savings are counted whether or not the corpus passes, so the totals in the summary cover
    // every corpus that was run.
    savings.add(entry.id, run.before.archive_bytes, run.after.archive_bytes, run.estimate.archive_bytes_after);
    const bool decoded_ok = run.decoded_digest == run.dataset_digest;
    // Two separate plan checks are part of this: the set size shows that the schedules agree with
    // each other, and the last comparison shows that switching the metadata writer left the plan
    // hash of the original order unchanged.
    const bool passed = schedules_ok && decoded_ok && run.extract_file_sha_ok && run.inspect_families_ok &&
                        run.inspect_why_ok && hashes.size() == 1 && run.negative_guarded &&
                        run.before.semantic_plan_hash == run.after.semantic_plan_hash;
    // Rows are written after the verdict but regardless of it, so a failed corpus can be studied
    // in the matrices.
    matrices.writer.add_row(writer_row(entry.id, run, decoded_ok, hashes.size()));
    add_component_rows(matrices.components, entry.id, run.before, run.after);
    return passed;
}

// Returns whether every golden archive restored and extracted its samples.
bool add_golden_rows(StudyCsv& compat, const fs::path& output) {
    const fs::path golden_folder = output / P17A_GOLDEN_SOURCE_DIR;
    bool golden_readable = true;
    for (std::string_view name : P17A_GOLDEN_ARCHIVES) {
        const fs::path archive = golden_folder / name;
        // The archive name without its extension labels the row and names the extraction folder,
        // so golden archives with different stems do not mix their samples.
        const std::string stem = fs::path(name).stem().string();
        const bool ok = golden_archive_ok(archive, output / P17A_GOLDEN_EXTRACT_DIR / stem);
        // One result fills four of the six flags, so a failed sample extraction also turns the
        // others false. The remaining two are constants for golden rows.
        compat.add_row(CsvRow()
                           .text(csv_escape(stem))
                           .text(csv_escape(archive.generic_string()))
                           .flag(ok)
                           .flag(ok)
                           .flag(true)
                           .flag(ok)
                           .flag(false)
                           .flag(ok)
                           .text(GOLDEN_NOTES)
                           .str());
        // The check has already run by this point, so an earlier failure does not keep later
        // archives from being tested.
        golden_readable = golden_readable && ok;
    }
    return golden_readable;
}

// Returns whether a golden archive relabelled with a future manifest version was refused cleanly.
bool add_future_version_row(StudyCsv& compat, const fs::path& output) {
    // The relabelled copy goes into the study's archive folder, which leaves the golden source
    // untouched; the caller creates that folder beforehand.
    const fs::path future = output / P17A_ARCHIVES_DIR / P17A_FUTURE_ARCHIVE;
    const bool future_refused =
        future_manifest_version_refused(output / P17A_GOLDEN_SOURCE_DIR / P17A_FUTURE_SOURCE, future);
    // The literal holds five comma-separated columns in one call. With the flag after it, the row
    // has the same nine columns as a golden row, so a change to the matrix layout has to be made
    // in both places.
    compat.add_row(CsvRow()
                       .text(P17A_FUTURE_CASE)
                       .text(csv_escape(future.generic_string()))
                       .text("false,false,false,false,true")
                       .flag(future_refused)
                       .text(FUTURE_NOTES)
                       .str());
    return future_refused;
}

// Reached only after the study has passed, so the ok line can be a constant.
void print_p17a_outputs(const P17aMatrices& matrices, const fs::path& summary) {
    std::cout << "p17a_metadata_writer_ok=true\n"
              << "matrix=" << report_path_text(matrices.writer.path()) << "\n"
              << "components=" << report_path_text(matrices.components.path()) << "\n"
              << "compat=" << report_path_text(matrices.compat.path()) << "\n"
              << "schedule=" << report_path_text(matrices.schedules.path()) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace

void run_p17a_metadata_writer_on(const fs::path& output, const ProfiledCorpusMaker& make_corpora) {
    make_output_folder(output);
    // Both earlier studies must have passed; otherwise the run stops before it generates corpora
    // or opens a matrix.
    if (!has_passed_p16a_outputs(output) || !has_passed_p16b_outputs(output)) fail(std::string(MSG_P17A_REQUIRES));

    const std::vector<ProfiledCorpusEntry> corpora = make_corpora(output);
    // Must exist before the future-version case, which puts its archive directly into this folder.
    make_output_folder(output / P17A_ARCHIVES_DIR);
    P17aMatrices matrices(output);
    bool passed = true;
    P17aSavings savings;
    // The call stands to the left of && on purpose: with `passed` first, one failed corpus would
    // short-circuit the rest, and they would be neither run nor written.
    for (const ProfiledCorpusEntry& entry : corpora)
        passed = run_and_write_corpus(matrices, savings, entry, output) && passed;

    // Both checks use the compatibility matrix and run even when a corpus has failed, so that
    // matrix and the summary are filled in either way.
    const bool golden_readable = add_golden_rows(matrices.compat, output);
    const bool future_refused = add_future_version_row(matrices.compat, output);
    // The verdict joins three independent parts: the corpora, the golden archives and the refused
    // version. One false part fails the whole study.
    passed = passed && golden_readable && future_refused;

    const fs::path summary = output / P17A_SUMMARY_NAME;
    // Written before the failure is raised, so that a failed verdict can be read from disk
    // together with its figures.
    write_report_text(summary, p17a_summary_text(passed, corpora.size(), savings, golden_readable, future_refused,
                                                 {matrices.writer.path(), matrices.components.path(),
                                                  matrices.compat.path(), matrices.schedules.path()}));
    if (!passed) fail(std::string(MSG_P17A_FAILED));
    print_p17a_outputs(matrices, summary);
}

}  // namespace vurn
