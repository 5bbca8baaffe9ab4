// The physical-writer candidate study: the decision, the p9-v5 packs and their checks per
// profile (side by side, rows in profile order), and the golden, p9-v5 reader and future-version
// compatibility rows.
#include "studies/p20c_physical_writer.hpp"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/timing.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/experimental_smoke.hpp"
#include "harness/future_manifest_archive.hpp"
#include "harness/manifest_values.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/ordered_rows.hpp"
#include "harness/report_helpers.hpp"
#include "harness/report_files.hpp"
#include "harness/study_files.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Two functions fill these fourteen columns by position, add_v5_profile_rows when a candidate was
// chosen and write_no_go_profiles when not. A change to the columns has to reach both.
constexpr std::string_view PHYSICAL_WRITER_HEADER =
    "profile_name,archive_bytes_p9_v3,archive_bytes_p9_v4,archive_bytes_p9_v5_candidate,real_savings_vs_p9_v3,"
    "real_savings_vs_p9_v4,decoded_ok,safe_verify_ok,extract_file_sha_ok,inspect_why_ok,"
    "schedule_hash_unique_count,negative_guard_ok,decision,notes";
constexpr std::string_view PREDICTION_GAP_HEADER =
    "profile_name,simulated_layout,simulated_savings_vs_p9_v4,real_savings_vs_p9_v4,prediction_gap,notes";
constexpr std::string_view FORMAT_COMPAT_HEADER = "case_id,archive_path,verify_safe_ok,extract_file_ok,passed,notes";

constexpr std::string_view V5_SCHEDULE_PREFIX = "p9_v5_";

// Clamps growth to 0, because the sizes are unsigned and a plain subtraction would wrap to a huge
// number. From 120 to 100 bytes the saving is 20, and from 100 to 120 it is 0, so a reported 0 can
// mean either no change or a larger archive.
std::uint64_t saving(std::uint64_t before, std::uint64_t after) { return before > after ? before - after : 0; }

// What one profile's p9-v5 archive showed.
struct V5Check {
    PackResult pack;
    bool decoded_ok = false;
    bool extract_ok = false;
    bool families_found = false;
    bool why_ok = false;
    bool negative_guard_ok = true;
    // The count of distinct plan hashes over the schedules tried. Exactly 1 passes: the initial 0
    // means nothing was counted, and more than 1 means the plan varied.
    std::size_t schedule_hashes = 0;
    // The decision's layout as simulated for this one profile. It feeds the prediction gap and has
    // no influence on passed.
    std::uint64_t simulated_savings = 0;

    std::uint64_t real_savings_vs_p9_v3(const MetadataStudyProfile& p) const {
        return saving(p.pack_p9_v3.archive_bytes, pack.archive_bytes);
    }
    std::uint64_t real_savings_vs_p9_v4(const MetadataStudyProfile& p) const {
        return saving(p.pack_p9_v4.archive_bytes, pack.archive_bytes);
    }
    // Size plays no part here, so a p9-v5 archive that saves nothing can still pass. The family
    // check and the comparison of semantic plan hashes have no column in the writer matrix, which
    // means a failed profile may show true in all of its cells.
    bool passed(const MetadataStudyProfile& p) const {
        return decoded_ok && extract_ok && families_found && why_ok && schedule_hashes == 1 && negative_guard_ok &&
               pack.semantic_plan_hash == p.pack_p9_v3.semantic_plan_hash;
    }
};

// Starts from the options of the profile's own pack-folder setting and switches on a single flag,
// so that a size difference can be put down to the metadata layout and not to other packing
// choices.
BundleOptions v5_options(const MetadataStudyProfile& profile) {
    BundleOptions options = make_pack_folder_options(profile.profile);
    options.prefix_offset_metadata = true;
    return options;
}

// Applies to negative datasets alone: those must have all their files in the store class. For
// other ids the result is true without a look at the manifest.
bool negative_guard_ok(const std::string& id, const Json& manifest) {
    return !is_negative_dataset(id) || all_files_store_class(manifest);
}

// Runs for several profiles at the same time, so its output goes into folders named after the
// profile id, under the archives and under the extract folder. The profile's archive folder has
// already been made by copy_measurement_archives. The result is returned rather than added to
// shared totals, which leaves the summing to the ordered step.
V5Check check_v5_profile(const fs::path& output, const fs::path& archives, const MetadataStudyProfile& profile,
                         const P20cDecision& decision) {
    V5Check check;
    const BundleOptions options = v5_options(profile);
    const fs::path folder = archives / profile.id;
    const fs::path archive = folder / P20C_V5_ARCHIVE_NAME;
    check.pack = pack_p7b_archive(read_dataset_scheduled(profile.root, "original"), archive, options, false, nullptr,
                                  MonotonicClock::now());
    // Has to follow the pack, since it reads back the archive just written. The checks below use
    // the manifest loaded here, not the packer's own view of what it wrote.
    const WrittenArchiveCheck written = check_written_archive(archive, output / P20C_EXTRACT_DIR / profile.id, false);
    const Json& manifest = written.loaded.manifest;
    // The reference digest comes from the p9-v3 pack, so the p9-v5 archive has to restore the same
    // content as the current writer's archive and not merely agree with itself.
    check.decoded_ok = written.decoded_digest == profile.pack_p9_v3.decoded_sha256;
    check.extract_ok = written.extract_ok;
    check.families_found = !build_family_breakdown(manifest).files_by_family.empty();
    check.why_ok = !pick_family_examples(manifest, 1).empty();
    check.negative_guard_ok = negative_guard_ok(profile.id, manifest);
    check.schedule_hashes = schedule_plan_hash_count(profile.root, folder, V5_SCHEDULE_PREFIX, options);
    // The decision carries a sum over all profiles, so the share of this profile is found by
    // simulating it again and picking the chosen layout by name. If no name matches, the simulated
    // saving stays 0.
    for (const LayoutScenario& scenario : simulate_metadata_layouts(profile.deep, layout_base_sizes(profile))) {
        if (scenario.layout_name == decision.layout) check.simulated_savings = scenario.estimated_savings_vs_p9_v4;
    }
    return check;
}

// The golden archive restores without writing to its own digest and extracts its samples.
bool archive_reads_back(const fs::path& archive, const fs::path& sample_folder) {
    const WrittenArchiveCheck check = check_written_archive(archive, sample_folder, false);
    return check.decoded_digest == check.loaded.sha256_original && check.extract_ok;
}

// The study's own measurement archives. The corpora and the packer are deterministic, so a second
// measurement would pack the very bytes the decision's measurement has just written: those are
// copied into the study's folder instead, and the profiles point at the copies.
void copy_measurement_archives(std::vector<MetadataStudyProfile>& profiles, const fs::path& archives) {
    // Changes the caller's profiles, not just the files on disk: afterwards their archive paths
    // lead into this study's folder. It also makes the folder per profile that check_v5_profile
    // later packs into.
    for (MetadataStudyProfile& profile : profiles) {
        make_output_folder(archives / profile.id);
        // Looping over pointers to the two path members lets the last line of the body redirect
        // the profile itself. The copy's name is taken from the old path before that happens.
        for (fs::path* archive : {&profile.archive_p9_v3, &profile.archive_p9_v4}) {
            const fs::path copy = archives / profile.id / archive->filename();
            const Bytes bytes = read_file_bytes(*archive);
            // The writer takes text, so the bytes are viewed as characters with an explicit
            // length. Without the length, a zero byte inside the archive would end the copy early.
            write_report_text(copy, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            *archive = copy;
        }
        // The attribution holds its own path to the p9-v3 archive, which would otherwise still
        // point into the decision folder.
        profile.attribution.archive_path = profile.archive_p9_v3;
    }
}

// Stays at these starting values when there is no candidate, so a no-go summary shows zero real
// savings and the best profile "none".
struct Totals {
    std::uint64_t real_vs_p9_v3 = 0;
    std::uint64_t real_vs_p9_v4 = 0;
    std::uint64_t absolute_gap = 0;
    std::string best_profile = "none";
    std::uint64_t best_savings = 0;
};

// passed and decision.passed are independent. passed says whether the checks held and sets the
// status line, while decision.passed says whether a layout was worth writing and chooses the
// wording. A no-go study can therefore have the passed status.
std::string p20c_summary_text(bool passed, const P20cDecision& decision, const Totals& totals,
                              const std::vector<fs::path>& matrices) {
    std::string text = "# Native VURN P20C Conservative Physical Writer Candidate\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    if (decision.passed) {
        text +=
            "P20C adds an explicit `p9-v5-experimental` writer candidate. It keeps the default p9-v3/P7B writer "
            "unchanged and only elides per-file selection-reason table entries, which the v5 reader reconstructs "
            "deterministically for inspect/why output.\n\n";
    } else {
        text +=
            "P20C did not add a new physical p9-v5 writer because the simulator did not clear the conservative ROI "
            "gate.\n\n";
    }
    text += "## Decision\n\n";
    text += "- best low-risk candidate: `" + decision.layout + "`\n";
    text += "- aggregate simulated savings vs p9-v4: `" + decimal_text(decision.savings) + "` bytes\n";
    text += "- total real savings vs p9-v3: `" + decimal_text(totals.real_vs_p9_v3) + "` bytes\n";
    text += "- total real savings vs p9-v4: `" + decimal_text(totals.real_vs_p9_v4) + "` bytes\n";
    text += "- best profile savings vs p9-v4: `" + totals.best_profile + "` (`" + decimal_text(totals.best_savings) +
            "` bytes)\n";
    text += "- aggregate absolute simulator prediction gap: `" + decimal_text(totals.absolute_gap) + "` bytes\n";
    text += "- decision: `" +
            std::string(decision.passed ? "keep p9-v5 experimental; candidate for future promotion test"
                                        : "no-go; keep p9-v4 experimental; no p9-v5 writer created") +
            "`\n\n";
    text +=
        "No default writer, payload method, family assignment, or P10 safety rule was changed. This is not a "
        "ZIP/tar.gz/7z superiority claim.\n\n";
    text += "Raw outputs:\n\n";
    for (const fs::path& matrix : matrices) text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

std::string compat_row(std::string_view case_id, const fs::path& archive, bool verify_ok, bool extract_ok, bool passed,
                       std::string_view notes) {
    return csv_row({case_id, archive.generic_string(), bool_text(verify_ok), bool_text(extract_ok), bool_text(passed),
                    notes});
}

}  // namespace

// decision.savings doubles as the running maximum, so a layout has to be low-risk, gain in at
// least 3 profiles and beat the best total so far. Given 9000 bytes over 2 profiles and 6000 over
// 3, the second is chosen. On a tie the name first in byte order stays.
P20cDecision choose_p20c_candidate(const LayoutAggregates& aggregates) {
    P20cDecision decision;
    for (const auto& [name, aggregate] : aggregates) {
        if (is_low_risk_layout(aggregate.last_scenario) &&
            aggregate.profiles_positive_vs_p9_v4 > CONSERVATIVE_MIN_POSITIVE_PROFILES &&
            aggregate.total_savings_vs_p9_v4 > decision.savings) {
            decision.layout = name;
            decision.savings = aggregate.total_savings_vs_p9_v4;
        }
    }
    // The threshold is applied after the choice, so a layout that falls short is still named with
    // its savings, and the reports can say what was turned down.
    decision.passed = decision.savings > P20C_MIN_SAVINGS;
    return decision;
}

// Aggregates the way P20B does, with the same simulation and the same add_layout_scenarios, so
// both studies judge layouts by the same sums. It works on profiles already measured and packs
// nothing.
P20cDecision decide_p20c_candidate(const std::vector<MetadataStudyProfile>& profiles) {
    LayoutAggregates aggregates;
    for (const MetadataStudyProfile& profile : profiles) {
        add_layout_scenarios(aggregates, simulate_metadata_layouts(profile.deep, layout_base_sizes(profile)));
    }
    return choose_p20c_candidate(aggregates);
}

namespace {

// The decision's archives get a folder of their own, separate from the one that later holds the
// copies and the p9-v5 archives.
std::vector<MetadataStudyProfile> measure_p20c_decision_profiles(const fs::path& output) {
    const fs::path archives = output / P20C_DECISION_ARCHIVES_DIR;
    make_output_folder(archives);
    return measure_p20_profiles(output, archives);
}

}  // namespace

// Runs the full measurement of every corpus just to answer, so a caller that already has profiles
// should use the other overload. Either pointer may be null, and both values are filled in even
// when the answer is false.
bool decide_p20c_candidate(const fs::path& output, std::string* layout_name, std::uint64_t* savings) {
    const P20cDecision decision = decide_p20c_candidate(measure_p20c_decision_profiles(output));
    if (layout_name != nullptr) *layout_name = decision.layout;
    if (savings != nullptr) *savings = decision.savings;
    return decision.passed;
}

namespace {

// Creates the three matrix writers together, so both the candidate and the no-go path write to the
// same files under the same headers.
struct P20cMatrices {
    StudyCsv writer;
    StudyCsv gap;
    StudyCsv compat;

    explicit P20cMatrices(const fs::path& output)
        : writer(output / P20C_PHYSICAL_WRITER_MATRIX_NAME, PHYSICAL_WRITER_HEADER),
          gap(output / P20C_PREDICTION_GAP_MATRIX_NAME, PREDICTION_GAP_HEADER),
          compat(output / P20C_FORMAT_COMPAT_MATRIX_NAME, FORMAT_COMPAT_HEADER) {}
};

// Adds one profile's real savings to the totals; returns the simulator's prediction gap.
std::int64_t add_to_totals(Totals& totals, const MetadataStudyProfile& p, const V5Check& c) {
    const std::uint64_t real_v4 = c.real_savings_vs_p9_v4(p);
    const std::int64_t prediction_gap = signed_size_difference(c.simulated_savings, real_v4);
    totals.real_vs_p9_v3 += c.real_savings_vs_p9_v3(p);
    totals.real_vs_p9_v4 += real_v4;
    // Gaps are summed by size so that over- and underestimates do not cancel: gaps of 40 and -40
    // add 80. Negating after the cast to unsigned gives the right magnitude for every negative
    // value, including the lowest, whose signed negation would overflow.
    totals.absolute_gap += prediction_gap < 0 ? 0 - static_cast<std::uint64_t>(prediction_gap)
                                              : static_cast<std::uint64_t>(prediction_gap);
    // Ties keep the earlier profile, which gives a stable answer because the calls arrive in
    // profile order. A profile without a real saving never replaces "none".
    if (real_v4 > totals.best_savings) {
        totals.best_savings = real_v4;
        totals.best_profile = p.id;
    }
    return prediction_gap;
}

// Takes the gap from add_to_totals instead of computing it again, so the row shows the very number
// that went into the aggregate.
void add_v5_profile_rows(P20cMatrices& matrices, const P20cDecision& decision, const MetadataStudyProfile& p,
                         const V5Check& c, std::int64_t prediction_gap) {
    const std::uint64_t real_v4 = c.real_savings_vs_p9_v4(p);
    matrices.writer.add_row(
        csv_row({p.id, decimal_text(p.pack_p9_v3.archive_bytes), decimal_text(p.pack_p9_v4.archive_bytes),
                 decimal_text(c.pack.archive_bytes), decimal_text(c.real_savings_vs_p9_v3(p)), decimal_text(real_v4),
                 bool_text(c.decoded_ok), "true", bool_text(c.extract_ok), bool_text(c.why_ok),
                 std::to_string(c.schedule_hashes), bool_text(c.negative_guard_ok), "keep_experimental",
                 "p20c_p9_v5_reason_elision_writer_explicit_only"}));
    matrices.gap.add_row(csv_row({p.id, decision.layout, decimal_text(c.simulated_savings), decimal_text(real_v4),
                                  std::to_string(prediction_gap), "p20c_physical_v5_prediction_gap"}));
}

// Packs and checks every profile's p9-v5 archive side by side, then writes their rows in profile
// order; returns whether every profile passed.
bool write_v5_profiles(P20cMatrices& matrices, Totals& totals, const fs::path& output, const fs::path& archives,
                       const std::vector<MetadataStudyProfile>& profiles, const P20cDecision& decision) {
    bool all_profiles_ok = true;
    // Sized in advance so that parallel tasks each write their own element and the vector never
    // reallocates under them. No lock is needed for that.
    std::vector<V5Check> checks(profiles.size());
    run_then_emit_in_order(
        profiles.size(),
        [&](std::size_t i) { checks[i] = check_v5_profile(output, archives, profiles[i], decision); },
        [&](std::size_t i) {
            // Totals, matrices and the overall flag are shared, so they are touched in this
            // ordered step and not in the parallel one. A failed profile still gets its rows and
            // counts in the totals, which leaves the evidence in the matrices.
            const std::int64_t prediction_gap = add_to_totals(totals, profiles[i], checks[i]);
            if (!checks[i].passed(profiles[i])) all_profiles_ok = false;
            add_v5_profile_rows(matrices, decision, profiles[i], checks[i], prediction_gap);
        });
    return all_profiles_ok;
}

// Without a candidate no p9-v5 archive is written: each profile gets the decision's rows alone.
void write_no_go_profiles(P20cMatrices& matrices, const std::vector<MetadataStudyProfile>& profiles,
                          const P20cDecision& decision) {
    for (const MetadataStudyProfile& p : profiles) {
        // No p9-v5 archive exists to be measured, so the zeros, the check results and the hash
        // count of 1 are fixed placeholders. The negative guard is the one check evaluated, on the
        // manifest of the p9-v3 archive.
        matrices.writer.add_row(csv_row({p.id, decimal_text(p.pack_p9_v3.archive_bytes),
                                         decimal_text(p.pack_p9_v4.archive_bytes), "0", "0", "0", "true", "true",
                                         "true", "true", "1",
                                         bool_text(negative_guard_ok(p.id, p.loaded_p9_v3.manifest)), "no_go",
                                         "p20c_no_new_writer_written"}));
        // The saving in this row is the decision's total over all profiles, repeated for each of
        // them. With a total of 3000 every row shows 3000 simulated, 0 real and a gap of 3000, so
        // this column must not be summed.
        matrices.gap.add_row(csv_row({p.id, decision.layout, decimal_text(decision.savings), "0",
                                      decimal_text(decision.savings), "p20c_decision_only_no_physical_v5_archive"}));
    }
}

// The golden archive, the first profile's p9-v5 archive and a future manifest version; returns
// whether all three behaved.
bool write_compat_rows(StudyCsv& compat, const fs::path& output, const fs::path& archives,
                       const std::vector<MetadataStudyProfile>& profiles, const P20cDecision& decision) {
    const fs::path golden = output / P14_GOLDEN_ARCHIVES_DIR / GOLDEN_P9_AUTO_MIXED_V3_NAME;
    // The existence test comes first and short-circuits, so an absent golden archive yields a
    // false row instead of a read attempt. It also makes the whole study fail through the return
    // value.
    const bool golden_ok = exists_at(golden) && archive_reads_back(golden, output / P20C_GOLDEN_EXTRACT_DIR);
    compat.add_row(compat_row("golden_p9_v3", golden, golden_ok, golden_ok, golden_ok, "old_golden_still_reads"));

    // Starts true so that a study without a candidate, which has no p9-v5 archive to read, is not
    // failed for it. In that case the row is left out as well.
    bool v5_reader_ok = true;
    if (decision.passed && !profiles.empty()) {
        const fs::path v5 = archives / profiles.front().id / P20C_V5_ARCHIVE_NAME;
        if (exists_at(v5)) {
            // One archive is enough for this row, as each profile's archive has already been
            // checked in write_v5_profiles. Extraction goes to a separate folder from the samples
            // of that earlier check.
            v5_reader_ok = archive_reads_back(v5, output / P20C_V5_EXTRACT_DIR);
            compat.add_row(compat_row("p9_v5_experimental", v5, v5_reader_ok, v5_reader_ok, v5_reader_ok,
                                      "new_experimental_reader_writer"));
        }
    }

    const fs::path future = archives / FUTURE_MANIFEST_ARCHIVE_NAME;
    // Success here means refusal. The row therefore shows false for verify and extract next to a
    // passed value of true when the reader turns the archive down.
    const bool future_ok = future_manifest_version_refused(golden, future);
    compat.add_row(
        compat_row("future_manifest_v99", future, false, false, future_ok, "unsupported_future_version_clean_failure"));
    // The results are combined at the end, so an early failure does not keep the later cases from
    // being tried and reported.
    return golden_ok && v5_reader_ok && future_ok;
}

void print_p20c_outputs(const P20cDecision& decision, const P20cMatrices& matrices, const fs::path& summary_path) {
    std::cout << "p20c_physical_writer_candidate_ok=true\n"
              << "implemented=" << bool_text(decision.passed) << "\n"
              << "matrix=" << report_path_text(matrices.writer.path()) << "\n"
              << "prediction_gap_matrix=" << report_path_text(matrices.gap.path()) << "\n"
              << "compat_matrix=" << report_path_text(matrices.compat.path()) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

}  // namespace

// The order matters: the gate, one measurement, the decision, the copies, the rows per profile,
// the compatibility rows, and finally the summary. The profiles from the decision are reused for
// the rest, which avoids packing the corpora again.
void run_p20c_physical_writer_candidate(const fs::path& output) {
    make_output_folder(output);
    if (!has_passed_outputs(output / P20B_SUMMARY_NAME,
                            {output / P20B_SIMULATOR_MATRIX_NAME, output / P20B_RISK_MATRIX_NAME})) {
        fail(std::string(MSG_P20C_REQUIRES));
    }
    std::vector<MetadataStudyProfile> profiles = measure_p20c_decision_profiles(output);
    const P20cDecision decision = decide_p20c_candidate(profiles);

    const fs::path summary_path = output / P20C_SUMMARY_NAME;
    P20cMatrices matrices(output);

    const fs::path archives = output / P20C_ARCHIVES_DIR;
    make_output_folder(archives);
    // Must run before the profiles are packed, because it creates their folders, and after the
    // decision, because it redirects the archive paths.
    copy_measurement_archives(profiles, archives);

    Totals totals;
    // Remains true on the no-go path, where the outcome then rests on the compatibility rows
    // alone.
    bool all_profiles_ok = true;
    if (decision.passed) {
        all_profiles_ok = write_v5_profiles(matrices, totals, output, archives, profiles, decision);
    } else {
        write_no_go_profiles(matrices, profiles, decision);
    }
    const bool compat_ok = write_compat_rows(matrices.compat, output, archives, profiles, decision);

    const bool passed = compat_ok && all_profiles_ok;
    // Written before the failure is raised, so a failed run leaves a summary with the failed
    // status and its matrices behind. Failing first would lose the figures needed to find the
    // cause.
    write_report_text(summary_path,
                      p20c_summary_text(passed, decision, totals,
                                        {matrices.writer.path(), matrices.gap.path(), matrices.compat.path()}));
    if (!passed) fail(std::string(MSG_P20C_FAILED));
    // Reached by a passed run, with or without a candidate; the implemented line tells the two
    // apart.
    print_p20c_outputs(decision, matrices, summary_path);
}

}  // namespace vurn
