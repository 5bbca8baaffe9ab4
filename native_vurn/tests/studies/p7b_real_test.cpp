// The real-like small-file study: a whole run on the standard corpora through the program (28
// matrix rows, 252 sweep rows, 56 ablation rows, every baseline in its own folder), and the
// cached-pass guard on a small corpus list.
#include "studies/p7b_real.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "corpora/corpus_lists.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P7bReal, StandardCorporaPassWithEveryRowAndFile) {
    ScratchDir scratch;
    // The working folder is the scratch folder and the output is given as the relative "out", so
    // the paths printed below come out the same on every machine. With an absolute output the
    // exact comparison of the printed lines would fail.
    const ProgramRun run = run_native(scratch, {"--run-p7b-real", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"p7b_real_ok=true", "matrix=out/native_vurn_p7b_real_matrix.csv",
                                        "threshold_sweep=out/native_vurn_p7b_threshold_sweep.csv",
                                        "ablation_matrix=out/native_vurn_p7b_ablation_matrix.csv",
                                        "summary=out/native_vurn_p7b_real_summary.md"}));
    const fs::path out = scratch / "out";
    const auto rows = matrix_rows(out / P7B_REAL_MATRIX_NAME);
    // Seven datasets with four variants each give 28 rows. The size is asserted, not just
    // expected, because the fixed indexes below would read past the end of a shorter matrix.
    ASSERT_EQ(rows.size(), 7u * 4);
    const std::vector<std::string> variants = {"p7a_checkpointed_compact", "p7b_full_4096", "zip_deflate", "tar_gzip"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The variants repeat in this order for each dataset, so row 5 has to be p7b_full_4096 of
        // the second dataset (5 % 4 = 1).
        EXPECT_EQ(rows[i].at("variant"), variants[i % 4]);
        EXPECT_EQ(rows[i].at("decoded_ok"), "true") << rows[i].at("dataset_id") << " " << rows[i].at("variant");
        EXPECT_EQ(rows[i].at("schedule_unique_hashes"), "1");
    }
    EXPECT_EQ(rows[1].at("max_small_file_size"), "4096");
    // Row 2 is the ZIP baseline, which carries no semantic plan, so its hash cell is empty.
    EXPECT_EQ(rows[2].at("semantic_plan_hash"), "");

    const auto sweep = matrix_rows(out / P7B_THRESHOLD_SWEEP_NAME);
    ASSERT_EQ(sweep.size(), 7u * 9 * 4);
    EXPECT_EQ(sweep[0].at("grouping_mode"), "folder_ext_pathhash");
    EXPECT_EQ(sweep[0].at("max_small_file_size"), "256");
    // Nine times four makes 36 sweep rows per dataset, so indexes 0 and 35 are the first and last
    // row of one block and pin both the grouping mode and the threshold at its ends.
    EXPECT_EQ(sweep[35].at("grouping_mode"), "global_bundle");
    EXPECT_EQ(sweep[35].at("max_small_file_size"), "65536");
    for (const auto& row : sweep) {
        // Not decoded here: the verified full row of the dataset vouches for the sweep packs.
        EXPECT_EQ(row.at("decode_ms"), "0.000");
        EXPECT_EQ(row.at("decoded_ok"), "true");
    }
    const auto ablations = matrix_rows(out / P7B_ABLATION_MATRIX_NAME);
    ASSERT_EQ(ablations.size(), 7u * 8);
    for (const auto& row : ablations) EXPECT_EQ(row.at("max_small_file_size"), "4096");
    // Index 7 closes the first dataset's eight ablation rows.
    EXPECT_EQ(ablations[7].at("ablation"), "varint_offset_table");

    const fs::path first = out / "p7a_baselines/real_like_wp_theme_small";
    for (const char* file : {"baseline_zip_deflate.zip", "baseline.tar.zst", "baseline.tar.br", "baseline.7z"})
        EXPECT_TRUE(fs::exists(first / file)) << file;
    EXPECT_TRUE(fs::exists(out / "p7b_real_baselines/real_like_wp_theme_small/baseline.tar.gz"));
    EXPECT_TRUE(fs::exists(out / "p7b_real_decoded/real_like_wp_theme_small/p7a"));
    // The iterator throws when the folder is absent, so a run that wrote no corpora folder can't
    // slip through as an empty loop. A baseline archive left in here would become part of a
    // dataset's own tree.
    for (const auto& entry : fs::recursive_directory_iterator(out / "p7b_real_corpora"))
        EXPECT_NE(entry.path().extension(), ".7z") << entry.path();

    const std::string summary = read_text(out / P7B_REAL_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    EXPECT_TRUE(contains(summary, "from `experiments/06_vurn_archive/real_samples` into"));
    EXPECT_TRUE(contains(summary, "- P7B full schedule-stable profiles: `7/7`\n"));
    EXPECT_TRUE(contains(summary, "- P7B full decoded profiles: `7/7`\n"));
    EXPECT_TRUE(contains(summary, "- negative/random profiles clean: `7/7`\n"));
    EXPECT_FALSE(contains(summary, scratch.path().string()));
}

TEST(P7bReal, ThirdRunIsAnsweredFromTheCache) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    expect_cached_pass_on_third_run(
        [&] {
            // The maker builds the corpora again inside each run, from the same list and into the
            // same folder, so the repeated runs see equal input.
            run_p7b_real_on(out, [](const fs::path& output) {
                return make_small_bundle_corpora(output, P7B_REAL_CORPORA_DIR);
            });
        },
        out / P7B_REAL_SUMMARY_NAME,
        {out / P7B_REAL_MATRIX_NAME, out / P7B_THRESHOLD_SWEEP_NAME, out / P7B_ABLATION_MATRIX_NAME},
        {"p7b_real_ok=true", "cached=true", "matrix=" + (out / P7B_REAL_MATRIX_NAME).generic_string(),
         "threshold_sweep=" + (out / P7B_THRESHOLD_SWEEP_NAME).generic_string(),
         "ablation_matrix=" + (out / P7B_ABLATION_MATRIX_NAME).generic_string(),
         "summary=" + (out / P7B_REAL_SUMMARY_NAME).generic_string()});
}

}  // namespace
}  // namespace vurn
