// The solid bundling study on the standard P7B real-like corpora through the program: 35 variant
// rows, 280 schedule rows, every negative row guarded, the reference reused as the current full
// profile's "original_order" pack.
#include "studies/p7b_solid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "bundle_study_test_support.hpp"
#include "corpora/corpus_lists.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P7bSolid, StandardCorporaPassWithEveryRowAndFile) {
    ScratchDir scratch;
    const ProgramRun run = run_native(scratch, {"--run-p7b-solid", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"p7b_solid_ok=true",
                                                           "matrix=out/native_vurn_p7b_solid_matrix.csv",
                                                           "schedule_matrix=out/native_vurn_p7b_solid_schedule_matrix.csv",
                                                           "summary=out/native_vurn_p7b_solid_summary.md"}));
    const fs::path out = scratch / "out";
    const auto rows = matrix_rows(out / P7B_SOLID_MATRIX_NAME);
    // Seven datasets with five variants each.
    ASSERT_EQ(rows.size(), 35u);
    std::size_t negative_rows = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("decoded_ok"), "true") << row.at("dataset_id") << " " << row.at("variant");
        EXPECT_EQ(row.at("schedule_unique_hashes"), "1");
        if (row.at("variant") == "P7B_current_full") {
            // The current full profile is the base of this percentage. Compared with itself it has
            // to give exactly zero; another value means that the row was measured on a different
            // pack than the reference.
            EXPECT_EQ(row.at("delta_vs_p7b_current_percent"), "0.000");
        }
        // A dataset counts as negative by its id alone, so renaming one without this word would
        // move its rows to the other branch and break the count of five below.
        if (row.at("dataset_id").find("negative") != std::string::npos) {
            ++negative_rows;
            EXPECT_EQ(row.at("negative_control_behavior"), "guarded_store_passthrough");
        } else {
            EXPECT_EQ(row.at("negative_control_behavior"), "not_negative_profile");
        }
    }
    // One negative dataset under all five variants. Without this count the guard check above would
    // pass even if no negative row were present.
    EXPECT_EQ(negative_rows, 5u);

    const auto schedules = matrix_rows(out / P7B_SOLID_SCHEDULE_MATRIX_NAME);
    // Each of the 35 variant rows is spread over eight schedules: 35 * 8 = 280.
    ASSERT_EQ(schedules.size(), 280u);
    // A set, so that two datasets pointing at the same reference archive would collapse into one
    // entry and miss the count of seven.
    std::set<std::string> reference_rows;
    for (const auto& row : schedules) {
        // The path in the matrix is relative to the folder the program ran in, which is the
        // scratch folder, so it is joined to scratch and not to out.
        EXPECT_TRUE(fs::exists(scratch / row.at("archive_path"))) << row.at("archive_path");
        if (row.at("variant") == "P7B_current_full" && row.at("schedule") == "original_order") {
            reference_rows.insert(row.at("archive_path"));
        }
    }
    EXPECT_EQ(reference_rows.size(), 7u);
    // The file name ends in "original" where the schedule is called "original_order": the row
    // points at the reference pack itself, not at a separate archive for that schedule.
    EXPECT_TRUE(reference_rows.count("out/p7b_solid_archives/real_like_wp_theme_small/P7B_current_full_original.vurn"));
    // The baselines lie in two folders: the tar.gz in this study's own and the ZIP in the p7a one.
    EXPECT_TRUE(fs::exists(out / "p7b_solid_baselines/real_like_wp_theme_small/baseline.tar.gz"));
    EXPECT_TRUE(fs::exists(out / "p7a_baselines/real_like_wp_theme_small/baseline_zip_deflate.zip"));

    const std::string summary = read_text(out / P7B_SOLID_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    EXPECT_TRUE(contains(summary, "- decoded P7B-solid rows: `35/35`\n"));
    EXPECT_TRUE(contains(summary, "- schedule-stable P7B-solid rows: `35/35`\n"));
    EXPECT_TRUE(contains(summary, "- negative/random rows guarded: `5/5`\n"));
    EXPECT_TRUE(contains(summary, "cache_reason=fresh_p7b_solid_run_completed\n"));
    EXPECT_FALSE(contains(summary, scratch.path().string()));
}

TEST(P7bSolid, ThirdRunIsAnsweredFromTheCache) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // The output path is absolute here, unlike in the test above, so the expected lines are built
    // from it. They go through generic_string because the study prints forward slashes on every
    // platform.
    expect_cached_pass_on_third_run(
        [&] {
            run_p7b_solid_on(out, [](const fs::path& output) {
                // The corpora go to the folder name that the real-like study uses as well, not to
                // one of this study's own.
                return make_small_bundle_corpora(output, P7B_REAL_CORPORA_DIR);
            });
        },
        out / P7B_SOLID_SUMMARY_NAME, {out / P7B_SOLID_MATRIX_NAME, out / P7B_SOLID_SCHEDULE_MATRIX_NAME},
        {"p7b_solid_ok=true", "cached=true", "matrix=" + (out / P7B_SOLID_MATRIX_NAME).generic_string(),
         "schedule_matrix=" + (out / P7B_SOLID_SCHEDULE_MATRIX_NAME).generic_string(),
         "summary=" + (out / P7B_SOLID_SUMMARY_NAME).generic_string()});
    // The small list's negative dataset is guarded in every variant.
    EXPECT_TRUE(contains(read_text(out / P7B_SOLID_SUMMARY_NAME), "- negative/random rows guarded: `5/5`\n"));
}

}  // namespace
}  // namespace vurn
