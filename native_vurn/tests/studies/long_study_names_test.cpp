// The long studies CI runs, attacked at every name a clean run of theirs leaves: a link of the
// output folder's owner at every file name, and a folder of the owner's holding a third user's
// files at every folder name. A clean run of CI-full leaves some 215,000 files, so these tests run
// in CI's long-studies phase with the release build, not in the suites' runs (label long-study):
// there the phase has just made each clean run, in the layout these tests use, and names its
// folder in VURN_CLEAN_LONG_STUDIES; alone, each test makes its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "study_listing_attacks.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::FIXTURE_ARGUMENT;
using testing::StudyChain;

// The folder holding a clean run of each long study, at <folder>/<study name>/user/out.
constexpr const char* CLEAN_RUNS_VARIABLE = "VURN_CLEAN_LONG_STUDIES";

class LongStudyNames : public ::testing::TestWithParam<StudyChain> {};

TEST_P(LongStudyNames, EveryNameACleanRunLeavesIsAttackedAndNothingOfRootsOrAThirdUsersIsTouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the output folder and the planted entries to other users";
    const StudyChain& study = GetParam();
    testing::ScratchDir scratch;
    fs::path top;
    if (const char* clean_runs = std::getenv(CLEAN_RUNS_VARIABLE); clean_runs != nullptr && *clean_runs != '\0') {
        top = fs::path(clean_runs) / study.name;
        ASSERT_TRUE(fs::is_directory(top / testing::OUTPUT_BELOW_TOP))
            << CLEAN_RUNS_VARIABLE << " holds no clean run of " << study.name << " at " << top / testing::OUTPUT_BELOW_TOP;
    } else {
        top = scratch / study.name;
        const testing::ProgramRun clean = testing::run_study_chain(scratch, study, testing::make_study_top(top));
        ASSERT_EQ(clean.exit_code, 0) << "the clean run failed: " << clean.err;
    }
    const testing::StudyListing listing = testing::list_study_top(top);

    // Each attacked run is given the very path the clean run was (see OUTPUT_BELOW_TOP), so the
    // clean tree, and then each attacked one, goes aside beside it.
    const fs::path clean_aside = top.string() + ".clean";
    fs::remove_all(clean_aside);
    fs::rename(top, clean_aside);
    {
        SCOPED_TRACE("links at every file name");
        testing::expect_links_at_every_file_name_replaced(scratch, study, top, listing, /*refusal_allowed=*/true);
    }
    fs::remove_all(top);
    {
        SCOPED_TRACE("a third user's files below every folder name");
        testing::expect_third_users_files_below_every_folder_name_kept(scratch, study, top, listing,
                                                                       testing::PlantedRuns::once);
    }
    fs::remove_all(top);
    // A clean run this test made goes with the scratch folder; CI's stays beside where it was made.
    if (top.parent_path() == scratch.path()) fs::remove_all(clean_aside);
}


INSTANTIATE_TEST_SUITE_P(
    LongStudies, LongStudyNames,
    // As scripts/test.sh's long-studies phase runs them (its long_studies and research_chain):
    // the same names, the same processes.
    ::testing::Values(
        StudyChain{"run-ci-full", {{"--run-ci-full", "--input", FIXTURE_ARGUMENT}}},
        StudyChain{"run-p9c-inspect-extract", {{"--run-p9c-inspect-extract", "--input", FIXTURE_ARGUMENT}}},
        StudyChain{"run-p8a-solid-backend", {{"--run-p8a-solid-backend", "--input", FIXTURE_ARGUMENT}}},
        StudyChain{"research-chain",
                   {{"--run-p13-product-polish", "--run-p14-release-candidate", "--run-p14-release-package", "--input",
                     FIXTURE_ARGUMENT},
                    {"--run-p15a-size-attribution", "--run-p15b-real-beta-smoke", "--run-p15r-refactor",
                     "--run-p16a-metadata-compaction", "--run-p16b-payload-partition", "--run-p16r2-refactor",
                     "--run-p17a-metadata-writer", "--run-p17b-solid-ordering-diagnostics",
                     "--run-p17c-beta-experimental", "--run-p17r-path-safety-refactor",
                     "--run-p18r-container-refactor", "--run-p19r-index-inspect-refactor",
                     "--run-p20a-deep-metadata-attribution", "--run-p20b-metadata-layout-simulator",
                     "--run-p20c-physical-writer-candidate", "--run-p20d-experimental-beta", "--run-p20r-refactor",
                     "--run-p22-payload-preconditioners"}}}),
    [](const ::testing::TestParamInfo<StudyChain>& study) {
        std::string name;
        for (const char* c = study.param.name; *c != '\0'; ++c)
            if (*c != '-') name += *c;
        return name;
    });

}  // namespace
}  // namespace vurn
