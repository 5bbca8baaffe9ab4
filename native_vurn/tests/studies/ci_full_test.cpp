// CI-full through the program: every one of the six gates runs and is recorded after the golden
// gate has failed, the summary is complete, and only then does the run fail with exit class 5.
#include "studies/ci_full.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "harness/cache_identity.hpp"
#include "harness/ci_gates.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(CiFull, EveryGateRunsAfterAFailedGateAndTheRunFailsLast) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // The long gates fail at once: each finds a file where its corpus folder belongs.
    for (std::string_view corpora : {P5_CORPORA_DIR, P7B_CORPORA_DIR, P7B_REAL_CORPORA_DIR})
        write_file_from_string(out / corpora, "not a folder");
    // From the scratch folder the reference decoder's relative path leads nowhere, so the golden
    // regression fails too.
    const ProgramRun run =
        run_native(scratch, {"--run-ci-full", "--input", FIXTURE_PATH.string(), "--output", "out", "--oracle-plan",
                             FROZEN_PLAN_PATH.string()},
                   scratch.path());
    EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
    EXPECT_EQ(run.err, "error=CI full failed\n");
    EXPECT_FALSE(contains(run.out, "ci_full_ok"));

    const std::string summary = read_text(out / "native_vurn_ci_full_summary.md");
    EXPECT_TRUE(starts_with(summary, "# Native VURN CI Full\n\nStatus: `failed`\n\n")) << summary;
    const std::size_t table = summary.find("```csv\ngate,status,elapsed_ms,notes\n");
    ASSERT_NE(table, std::string::npos) << summary;
    const std::vector<std::string> lines = lines_of(summary.substr(table));
    ASSERT_GE(lines.size(), 9u);
    const std::vector<std::string> gates = {"golden_regression", "p5_p6_stress",    "p6d_p7a",
                                            "p7b_small_files",   "p7b_real",        "p7b_solid"};
    for (std::size_t i = 0; i < gates.size(); ++i)
        EXPECT_TRUE(testing::matches_timed(lines[2 + i], gates[i] + ",failed,<ms6>,<rest>") &&
                    !lines[2 + i].ends_with(",failed,"))
            << lines[2 + i];
    EXPECT_EQ(lines[2 + gates.size()], "```");
    EXPECT_EQ(lines[2], lines[2].substr(0, lines[2].rfind(',')) + ",golden regression failed");
    EXPECT_TRUE(contains(summary, "\ntotal_elapsed_ms="));
    EXPECT_TRUE(contains(summary, "cache_reason=ci_full_orchestration_executed_long_gates_or_valid_cache_hits\n"));
    // Written after every gate's own, so the hygiene summary is the CI run's.
    const std::string hygiene = read_text(out / CACHE_HYGIENE_SUMMARY_NAME);
    EXPECT_TRUE(contains(hygiene, "command_name=--run-ci-full\n"));
    EXPECT_TRUE(contains(hygiene, "cache_reason=ci_full_orchestration_executed_long_gates_or_valid_cache_hits\n"));
}

}  // namespace
}  // namespace vurn
