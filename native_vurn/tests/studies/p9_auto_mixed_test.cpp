// The auto-mixed acceptance study on two small datasets (the standard corpora run through the
// inspect/extract study's suite): one row per dataset in each matrix, one plan hash over the eight
// schedules, the negative dataset guarded, the restore made into an emptied folder; and the size
// figures of a schedule row.
#include "studies/p9_auto_mixed.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "harness/cache_identity.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P9AutoMixed, SizeFiguresOfAScheduleRow) {
    // The inputs are the bytes per family, the input size and the archive size. The rest are
    // expected results; the percentages are kept as text so that they are compared after rounding
    // to three places and not as raw doubles.
    struct Case {
        const char* name;
        TotalMap families;
        std::uint64_t input, archive;
        std::uint64_t stored, compressible_input, compressible_archive;
        std::string total, useful;
    };
    // Second case worked through: 100 + 50 = 150 bytes are stored, leaving 1000 - 150 = 850 of
    // input and 400 - 150 = 250 of archive. Total savings are 600 / 1000 = 60.000 and useful
    // savings 600 / 850 = 70.588. Where stored bytes exceed the archive, the unsigned difference
    // stops at 0 instead of wrapping round, which gives 100.000. Where nothing compressible is
    // left, or the input is empty, the percentage is 0.000 and no division by zero takes place.
    const Case cases[] = {
        {"no store family: the compressible figures are the whole", {{"large_text_solid", 200}}, 200, 300, 0, 200, 300,
         "-50.000", "-50.000"},
        {"both store families count", {{"already_compressed_or_media_store", 100}, {"high_entropy_guarded_store", 50},
          {"generic_qdx", 850}}, 1000, 400, 150, 850, 250, "60.000", "70.588"},
        {"stored bytes above the archive", {{"high_entropy_guarded_store", 500}}, 1000, 400, 500, 500, 0, "60.000",
         "100.000"},
        {"stored bytes equal to the input", {{"already_compressed_or_media_store", 300}}, 300, 320, 300, 0, 20,
         "-6.667", "0.000"},
        {"empty input", {}, 0, 180, 0, 0, 180, "0.000", "0.000"},
    };
    for (const Case& c : cases) {
        const P9SizeFigures figures = p9_size_figures(c.families, c.input, c.archive);
        EXPECT_EQ(figures.stored_bytes, c.stored) << c.name;
        EXPECT_EQ(figures.compressible_input_bytes, c.compressible_input) << c.name;
        EXPECT_EQ(figures.compressible_archive_bytes, c.compressible_archive) << c.name;
        // Savings may be negative: 300 bytes packed into 320 give -20 / 300 = -6.667. The figures
        // must not be cut off at zero.
        EXPECT_EQ(fixed3(figures.total_savings_percent), c.total) << c.name;
        EXPECT_EQ(fixed3(figures.useful_savings_percent), c.useful) << c.name;
    }
}

TEST(P9AutoMixed, EveryDatasetPacksUnderAllSchedulesAndRestores) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const auto make = [](const fs::path& output) { return make_small_bundle_corpora(output, P9_CORPORA_DIR); };
    // Left by an earlier run: the restore must not count it.
    const fs::path stray = out / P9_DECODED_DIR / "small_text_files/stray.txt";
    // The file lies inside the folder that the restore of small_text_files will use, so a restore
    // that merely wrote over the old tree would leave it there.
    write_file_from_string(stray, "left over");

    const std::vector<std::string> printed = run_capturing([&] { run_p9_auto_mixed_on(out, make); });
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "p9_auto_mixed_ok=true",
                           "plan_matrix=" + (out / P9_PLAN_MATRIX_NAME).generic_string(),
                           "schedule_matrix=" + (out / P9_SCHEDULE_MATRIX_NAME).generic_string(),
                           "summary=" + (out / P9_SUMMARY_NAME).generic_string(),
                           "example_plan=" + (out / P9_EXAMPLE_PLAN_NAME).generic_string(),
                       }));
    EXPECT_FALSE(fs::exists(stray));
    // Written only for the mixed project snapshot, which this list lacks; listed all the same.
    EXPECT_FALSE(fs::exists(out / P9_EXAMPLE_PLAN_NAME));

    const auto plans = matrix_rows(out / P9_PLAN_MATRIX_NAME);
    ASSERT_EQ(plans.size(), 2u);
    // These checks hold for both datasets, the negative one included: it too gets a plan and a
    // generic compact pack to be compared with.
    for (const auto& row : plans) {
        EXPECT_EQ(row.at("selected_profile"), "auto_mixed_v1");
        EXPECT_EQ(row.at("semantic_plan_hash").size(), 64u);
        EXPECT_NE(row.at("generic_compact_bytes"), "0");
        EXPECT_EQ(row.at("notes"), "p9a_analyze_only_plan");
        EXPECT_TRUE(fs::exists(out / P9_ARCHIVES_DIR / row.at("dataset_id") / "generic_compact.vurn"));
        EXPECT_TRUE(fs::exists(out / P9_PLANS_DIR / row.at("dataset_id") / "generic_compact_plan.json"));
        // The names come from the same schedule list that the packer offers, so a schedule added
        // there is expected here without a change to this test.
        for (const PackSchedule& schedule : list_pack_schedules())
            EXPECT_TRUE(fs::exists(p9_schedule_archive_path(out, row.at("dataset_id"), schedule.name)));
    }
    EXPECT_EQ(plans[0].at("file_count"), "48");

    const auto schedules = matrix_rows(out / P9_SCHEDULE_MATRIX_NAME);
    // One row per dataset, not one per schedule: the eight packs are summed up under the name
    // all_checkpointed_schedules.
    ASSERT_EQ(schedules.size(), 2u);
    for (const auto& row : schedules) {
        EXPECT_EQ(row.at("schedule"), "all_checkpointed_schedules");
        // The row can name one archive only, and that is the one in original order.
        EXPECT_EQ(row.at("archive_path"),
                  p9_schedule_archive_path(out, row.at("dataset_id"), "original_order").generic_string());
        EXPECT_EQ(row.at("extracted_sha_ok"), "true");
        // One distinct plan hash over all schedules: the order in which files are handed to the
        // packer has no influence on the plan.
        EXPECT_EQ(row.at("schedule_unique_hashes"), "1");
        EXPECT_EQ(row.at("notes"), "p9b_auto_mixed_pack");
    }
    // Rows follow the order of the corpus list, so index 0 is the text dataset and index 1 the
    // negative one, in both matrices.
    EXPECT_EQ(schedules[0].at("negative_control_behavior"), "not_negative_profile");
    EXPECT_EQ(schedules[1].at("negative_control_behavior"), "guarded_store_passthrough");
    EXPECT_EQ(schedules[0].at("input_bytes"), plans[0].at("input_bytes"));
    // Names and contents of the whole tree are compared, so a missing file, an extra one or a
    // changed byte in the restored folder shows up here.
    EXPECT_EQ(read_tree(out / P9_DECODED_DIR / "small_text_files"), read_tree(out / P9_CORPORA_DIR / "small_text_files"));

    const std::string summary = read_text(out / P9_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    // The guard line counts negative datasets alone, hence 1/1 beside the 2/2 of the lines before
    // it.
    EXPECT_TRUE(contains(summary, "- decoded profiles: `2/2`\n- schedule-stable profiles: `2/2`\n"
                                  "- negative heterogeneous profiles guarded: `1/1`\n"));
}

TEST(P9AutoMixed, AnEmptyListPassesAndAFailingGeneratorEndsTheRun) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // With no dataset no check can fail, so the run ends without an exception and reports 0/0.
    run_capturing([&] { run_p9_auto_mixed_on(out, [](const fs::path&) { return std::vector<CorpusEntry>{}; }); });
    EXPECT_TRUE(contains(read_text(out / P9_SUMMARY_NAME), "- decoded profiles: `0/0`\n"));
    // The single line is the header: the matrix is written even when it has no rows.
    EXPECT_EQ(matrix_lines(out / P9_SCHEDULE_MATRIX_NAME).size(), 1u);

    EXPECT_EQ(failure_of([&] {
                  // The return type has to be spelled out. The body has no return statement, so
                  // the lambda would otherwise be deduced to return void and wouldn't fit the
                  // maker's signature. The message must reach the caller unchanged.
                  run_p9_auto_mixed_on(out, [](const fs::path&) -> std::vector<CorpusEntry> { fail("no corpus"); });
              }),
              "no corpus");
}

}  // namespace
}  // namespace vurn
