// The solid-backend gap study through the program from the repository top, where the fast CI
// gate finds the fixture and the reference decoder: 28 variant rows on a fresh folder, and the
// second run already answered from the cache after the gate and the corpora were redone.
#include "studies/p8a_solid_backend.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "harness/cache_identity.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P8aSolidBackend, FreshRunWritesEveryRowAndTheSecondRunIsCached) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const std::vector<std::string> arguments = {"--run-p8a-solid-backend", "--input", FIXTURE_PATH.string(),
                                                "--output", out.string(), "--oracle-plan", FROZEN_PLAN_PATH.string()};
    // No working folder is passed, unlike in the studies that print relative paths. The output is
    // therefore given as the scratch folder's full path, and the printed lines are compared with
    // paths built from it.
    const ProgramRun first = run_native(scratch, arguments);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::vector<std::string> lines = lines_of(first.out);
    // Taking end() - 3 from a shorter list would be undefined. The gate prints its own lines
    // first, so only the tail belongs to the study and is compared exactly.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_TRUE(contains(first.out, "ci_fast_ok=true\n"));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"p8a_solid_backend_ok=true",
                                        "matrix=" + (out / P8A_MATRIX_NAME).generic_string(),
                                        "summary=" + (out / P8A_SUMMARY_NAME).generic_string()}));

    const auto rows = matrix_rows(out / P8A_MATRIX_NAME);
    // Seven datasets with four variants each; the order of the variants within a dataset is fixed
    // by i % 4 below.
    ASSERT_EQ(rows.size(), 28u);
    const std::vector<std::string> variants = {"P7B_current", "P7B_solid_current_LZ_RANGE",
                                               "P8A_solid_zlib_deflate_bundle", "P8A_solid_store_bundle"};
    std::size_t negative_rows = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.at("variant"), variants[i % 4]);
        EXPECT_EQ(row.at("decoded_ok"), "true") << row.at("dataset_id") << " " << row.at("variant");
        EXPECT_EQ(row.at("schedule_unique_hashes"), "1");
        // The whole payload of each row is bundle payload. A row where they differ has bytes
        // stored outside the bundles, and its sizes would no longer compare the backends alone.
        EXPECT_EQ(row.at("payload_bytes"), row.at("bundle_payload_bytes"));
        // Remainder 1 is P7B_solid_current_LZ_RANGE, the base of this percentage, so its distance
        // from itself has to be zero.
        if (i % 4 == 1) {
            EXPECT_EQ(row.at("delta_vs_p7b_solid_percent"), "0.000");
        }
        if (row.at("dataset_id").find("negative") != std::string::npos) {
            ++negative_rows;
            EXPECT_EQ(row.at("negative_control_behavior"), "guarded_store_passthrough");
        }
    }
    // One negative dataset under four variants. The count keeps the guard check above from passing
    // on no rows at all.
    EXPECT_EQ(negative_rows, 4u);
    const fs::path archives = out / P8A_ARCHIVES_DIR / "real_like_wp_theme_small";
    EXPECT_TRUE(fs::exists(archives / "solid_reference_original.vurn"));
    // The current solid variant gets no original_order archive of its own; the pack in that order
    // is solid_reference_original.vurn, one folder up. Its other schedules, such as threads8, and
    // the other variants do write theirs.
    EXPECT_FALSE(fs::exists(archives / "P7B_solid_current_LZ_RANGE/original_order.vurn"));
    EXPECT_TRUE(fs::exists(archives / "P7B_solid_current_LZ_RANGE/threads8.vurn"));
    EXPECT_TRUE(fs::exists(archives / "P8A_solid_store_bundle/original_order.vurn"));
    EXPECT_TRUE(fs::exists(out / P8A_BASELINES_DIR / "real_like_wp_theme_small/baseline.tar.gz"));

    const std::string summary = read_text(out / P8A_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    EXPECT_TRUE(contains(summary, "- decoded rows: `28/28`\n- schedule-stable rows: `28/28`\n"));
    EXPECT_TRUE(contains(summary, "- negative/random rows guarded: `4/4`\n"));
    // The text stops at the opening backtick, so the line has to be there while its count is left
    // open. The count depends on how well the data compresses and isn't a condition of this test.
    EXPECT_TRUE(contains(summary, "- forced STORE bundle rows smaller than current solid: `"));
    EXPECT_TRUE(contains(read_text(out / CACHE_HYGIENE_SUMMARY_NAME),
                         "cache_reason=fresh_p8a_backend_gap_run_completed\n"));
    // Kept to show below that the cached run leaves the matrix byte for byte as the fresh run
    // wrote it.
    const std::string matrix = read_text(out / P8A_MATRIX_NAME);

    // Same arguments and same output folder: the cache can match only if neither has changed. One
    // fresh run is enough here, while the bundle studies above need two before they answer from
    // the cache.
    const ProgramRun second = run_native(scratch, arguments);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    lines = lines_of(second.out);
    EXPECT_TRUE(contains(second.out, "ci_fast_ok=true\n")) << "the gate runs before the cache is asked";
    // The tail is now four lines long, one more than after the fresh run, because of cached=true.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"p8a_solid_backend_ok=true", "cached=true",
                                        "matrix=" + (out / P8A_MATRIX_NAME).generic_string(),
                                        "summary=" + (out / P8A_SUMMARY_NAME).generic_string()}));
    EXPECT_EQ(read_text(out / P8A_MATRIX_NAME), matrix);
    EXPECT_TRUE(contains(read_text(out / CACHE_HYGIENE_SUMMARY_NAME),
                         "cache_reason=matched_existing_p8a_backend_gap_summary_and_matrix\n"));
}

}  // namespace
}  // namespace vurn
