// Every study in the table, started as the command line starts it, over an earlier run's passed
// summary: when the run fails, no passed summary is left for a later study to accept.
#include "studies/study_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "platform/file_io.hpp"
#include "harness/ci_gates.hpp"
#include "harness/release_evidence.hpp"
#include "studies/golden_regression.hpp"
#include "studies/native_phases.hpp"
#include "studies/p10_hardening.hpp"
#include "studies/p11_perf.hpp"
#include "studies/p12_decode_throughput.hpp"
#include "studies/p13_product_polish.hpp"
#include "studies/p15a_size_attribution.hpp"
#include "studies/p15b_real_beta_smoke.hpp"
#include "studies/p16a_metadata_compaction.hpp"
#include "studies/p16b_payload_partition.hpp"
#include "studies/p17a_metadata_writer.hpp"
#include "studies/p17b_solid_ordering.hpp"
#include "studies/p17c_beta_experimental.hpp"
#include "studies/p17r_path_safety.hpp"
#include "studies/p18r_container.hpp"
#include "studies/p19r_index_inspect.hpp"
#include "studies/p20a_deep_metadata.hpp"
#include "studies/p20b_layout_simulator.hpp"
#include "studies/p20c_physical_writer.hpp"
#include "studies/p20d_experimental_beta.hpp"
#include "studies/p22_payload_preconditioners.hpp"
#include "studies/p4_native_selector.hpp"
#include "studies/p5_p6_stress.hpp"
#include "studies/p6d_p7a.hpp"
#include "studies/p6d_perf_clean.hpp"
#include "studies/p7a_baselines.hpp"
#include "studies/p7b_real.hpp"
#include "studies/p7b_small_files.hpp"
#include "studies/p7b_solid.hpp"
#include "studies/p8a_solid_backend.hpp"
#include "studies/p9_auto_mixed.hpp"
#include "studies/p9c_inspect_extract.hpp"
#include "studies/phase2b_schedule_qa.hpp"
#include "studies/phase2c_greedy.hpp"
#include "studies/phase2d_parity.hpp"
#include "studies/phase3a_avx2_probe.hpp"
#include "studies/phase3b_binary_manifest.hpp"
#include "studies/refactor_gates.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// One row of the expected list: the flag that starts a study, and the names of its summary files
// relative to the output folder. The members are views and own no text, so what they point to has
// to live as long as the static list that holds these rows.
struct StudySummaries {
    std::string_view flag;
    // A study may leave more than one summary: `--run-p12-decode-throughput` has two, and the
    // failed-run test plants and checks both.
    std::vector<std::string_view> summaries;
};

// Each study's summaries, named here from the study's own constants rather than from the table.
const std::vector<StudySummaries>& study_summaries() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for both tests. A study added to the table needs a row here too, since the failed-run
    // test runs just the flags in this list.
    static const std::vector<StudySummaries> studies = {
        {"--run-native-phases", {NATIVE_PHASES_SUMMARY_FILE}},
        {"--phase2b-schedule-qa", {PHASE2B_SUMMARY_FILE}},
        {"--phase2c-greedy", {PHASE2C_SUMMARY_FILE}},
        {"--phase2d-parity", {PHASE2D_SUMMARY_FILE}},
        {"--phase3a-avx2-probe", {PHASE3A_SUMMARY_FILE}},
        {"--phase3b-binary-manifest", {PHASE3B_SUMMARY_FILE}},
        {"--run-p4-native-selector", {P4_SUMMARY_FILE}},
        {"--run-golden-regression", {GOLDEN_SUMMARY_FILE}},
        {"--run-p5-p6-stress", {P5_P6_SUMMARY_NAME}},
        {"--run-p6d-perf-clean", {P6D_SUMMARY_NAME}},
        {"--run-p7a-baselines", {P7A_SUMMARY_NAME}},
        {"--run-p6d-p7a", {P6D_P7A_SUMMARY_NAME}},
        {"--run-p7b-small-files", {P7B_SMALL_FILES_SUMMARY_NAME}},
        {"--run-p7b-real", {P7B_REAL_SUMMARY_NAME}},
        {"--run-p7b-solid", {P7B_SOLID_SUMMARY_NAME}},
        {"--run-p8a-solid-backend", {P8A_SUMMARY_NAME}},
        {"--run-p9-auto-mixed", {P9_SUMMARY_NAME}},
        {"--run-p9c-inspect-extract", {P9C_SUMMARY_NAME}},
        {"--run-p10-hardening", {P10_SUMMARY_NAME}},
        {"--run-p11-perf", {P11_SUMMARY_NAME}},
        {"--run-p12-decode-throughput", {P12_SUMMARY_NAME, P12_BREAKDOWN_SUMMARY_NAME}},
        {"--run-p13-product-polish", {P13_SUMMARY_NAME}},
        {"--run-p14-release-candidate", {P14_SUMMARY_NAME}},
        {"--run-p14-release-package", {P145_SUMMARY_NAME}},
        {"--run-p15a-size-attribution", {P15A_SUMMARY_NAME}},
        {"--run-p15b-real-beta-smoke", {P15B_SUMMARY_NAME}},
        {"--run-p15r-refactor", {P15R_SUMMARY_NAME}},
        {"--run-p16a-metadata-compaction", {P16A_SUMMARY_NAME}},
        {"--run-p16b-payload-partition", {P16B_SUMMARY_NAME}},
        {"--run-p16r2-refactor", {P16R2_SUMMARY_NAME}},
        {"--run-p17a-metadata-writer", {P17A_SUMMARY_NAME}},
        {"--run-p17b-solid-ordering-diagnostics", {P17B_SUMMARY_NAME}},
        {"--run-p17c-beta-experimental", {P17C_SUMMARY_NAME}},
        {"--run-p17r-path-safety-refactor", {P17R_SUMMARY_NAME}},
        {"--run-p18r-container-refactor", {P18R_SUMMARY_NAME}},
        {"--run-p19r-index-inspect-refactor", {P19R_SUMMARY_NAME}},
        {"--run-p20a-deep-metadata-attribution", {P20A_SUMMARY_NAME}},
        {"--run-p20b-metadata-layout-simulator", {P20B_SUMMARY_NAME}},
        {"--run-p20c-physical-writer-candidate", {P20C_SUMMARY_NAME}},
        {"--run-p20d-experimental-beta", {P20D_SUMMARY_NAME}},
        {"--run-p20r-refactor", {P20R_SUMMARY_NAME}},
        {"--run-p22-payload-preconditioners", {P22_SUMMARY_NAME}},
        {"--run-ci-fast", {CI_FAST_TEXTS.summary_name}},
        {"--run-ci-full", {CI_FULL_TEXTS.summary_name}},
    };
    return studies;
}

// Compares the flags as sets, so order does not matter and a flag on one side alone fails the
// test. This is what keeps the next test complete: a study in the table but not in the list above
// would otherwise never be run there.
TEST(StudyTable, EveryStudyIsListedWithItsSummaries) {
    std::set<std::string_view> listed;
    for (const StudySummaries& study : study_summaries()) listed.insert(study.flag);
    std::set<std::string_view> in_table;
    for (const StudyCommand& command : study_commands()) in_table.insert(command.flag);
    EXPECT_EQ(listed, in_table);
}

// A failed rerun once kept the earlier passed summary, and the next study accepted it. Each study
// here fails fast: the dataset and the oracle plan are absent, and regular files stand where the
// shared corpora and the preconditioner archives would go, so no study gets far.
TEST(StudyTable, AFailedRunLeavesNoPassedSummaryBehind) {
    // Holds the same STATUS_PASSED text that the check at the end searches for, so a summary the
    // study leaves untouched is caught.
    const std::string old_summary = "# An earlier run\n\n" + std::string(STATUS_PASSED) + "\n";
    for (const StudySummaries& study : study_summaries()) {
        // Names the flag in each failure message, since one loop body serves all the studies.
        SCOPED_TRACE(std::string(study.flag));
        // Made anew for each study, so nothing one run leaves in its output can change how the
        // next one fails.
        testing::ScratchDir scratch;
        const fs::path output = scratch / "out";
        // A folder cannot be created where a regular file already has the name. All four names are
        // blocked for every study, whichever of them it uses.
        for (const std::string_view blocked : {P5_CORPORA_DIR, P7B_CORPORA_DIR, P7B_REAL_CORPORA_DIR, P22_ARCHIVES_DIR})
            write_file_from_string(output / blocked, "in the way");
        for (const std::string_view summary : study.summaries) write_file_from_string(output / summary, old_summary);

        // Nothing creates the dataset or the plan, so both paths are missing inside the scratch
        // folder; only `output` exists, made by the writes above.
        const StudyArguments arguments{scratch / "absent_dataset", output, scratch / "absent_plan.json"};
        // Some fail with the file system's own error, which main reports like any other.
        bool failed = false;
        // A study reports failure by throwing; one that returns normally leaves `failed` false.
        try {
            run_listed_study(study.flag, arguments);
        } catch (const std::exception&) {
            failed = true;
        }
        // The check below means something only after a failure, because a run that succeeds may
        // rightly leave a passed summary. EXPECT rather than ASSERT lets the file checks and the
        // remaining studies go on.
        EXPECT_TRUE(failed);
        // Two outcomes are accepted: the summary is gone, or it is there without the passed
        // status. Existence is tested first, so a missing file is never searched.
        for (const std::string_view summary : study.summaries)
            EXPECT_FALSE(fs::exists(output / summary) && file_contains_text(output / summary, STATUS_PASSED))
                << summary;
    }
}

}  // namespace
}  // namespace vurn
