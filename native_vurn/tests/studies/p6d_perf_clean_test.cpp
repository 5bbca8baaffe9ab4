// The P6D perf-clean study on two tiny corpora: its lines, its one row per dataset and the files
// each row names.
#include "studies/p6d_perf_clean.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "format/container.hpp"
#include "harness/cache_identity.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::matrix_rows;
using testing::read_text;
using testing::run_capturing;
using testing::ScratchDir;

// Starts from the printed lines, goes on to the matrix they name, and from each row to the
// archives, plan and decoded folder of that dataset. The archives are then opened to compare the
// hash they store with the one in the row.
TEST(P6dPerfClean, FreshRunWritesOneRowPerDatasetAndItsFiles) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const std::vector<std::string> lines =
        run_capturing([&] { run_p6d_perf_clean_on(out, testing::make_tiny_corpora); });
    // Fatal, because the checks below index up to lines[3].
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "p6d_perf_ok=true");
    EXPECT_EQ(lines[1], "matrix=" + (out / P6D_MATRIX_NAME).generic_string());
    EXPECT_EQ(lines[2], "summary=" + (out / P6D_SUMMARY_NAME).generic_string());
    // Also fatal: the prefix is 15 characters long, and the substr below cuts at exactly that
    // place.
    ASSERT_EQ(lines[3].rfind("peak_memory_mb=", 0), 0u);
    const std::string peak = lines[3].substr(15);
    // For "12.345" the size is 6 and the dot is at 2, which leaves 4: the dot and three digits.
    EXPECT_EQ(peak.size() - peak.find('.'), 4u) << "three decimals";
    // strtod returns 0 for text that is not a number, so this rejects such text as well as a zero
    // peak.
    EXPECT_GT(std::strtod(peak.c_str(), nullptr), 0.0);

    const auto rows = matrix_rows(out / P6D_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("dataset_id"), "tiny_text");
    EXPECT_EQ(rows[0].at("file_count"), "5");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at("dataset_id"));
        const fs::path archives = out / P6D_ARCHIVES_DIR / row.at("dataset_id");
        EXPECT_EQ(row.at("phase"), "P6D");
        // Three archives are written per dataset, but the row names the one packed without
        // verification.
        EXPECT_EQ(row.at("archive_path"), (archives / "checkpointed_compact_verify_off.vurn").generic_string());
        for (const char* name : {"checkpointed_compact_verify_off.vurn", "checkpointed_compact_checksums_only.vurn",
                                 "checkpointed_compact_full_verify.vurn"})
            EXPECT_TRUE(fs::is_regular_file(archives / name)) << name;
        EXPECT_TRUE(fs::is_regular_file(out / P6D_PLANS_DIR / row.at("dataset_id") / "checkpointed_original_order.json"));
        EXPECT_TRUE(fs::is_directory(out / P6D_DECODED_DIR / row.at("dataset_id")));
        EXPECT_EQ(row.at("decoded_sha256_ok"), "true");
        EXPECT_EQ(row.at("notes"), "pack_time_excludes_full_decode_verify");
        // Each total holds the planning time, which holds the probe and selector stages.
        const double planning = std::strtod(row.at("probe_ms").c_str(), nullptr) +
                                std::strtod(row.at("selector_ms").c_str(), nullptr);
        // The 0.002 is room for rounding. With three printed decimals a figure is off by at most
        // 0.0005, so the total and the two stages together are off by at most 0.0015.
        for (const char* total : {"total_pack_ms_no_verify", "total_pack_ms_checksums_only", "total_pack_ms_full_verify"})
            EXPECT_GE(std::strtod(row.at(total).c_str(), nullptr) + 0.002, planning) << total;
        // All three archives are packs of the one plan whose hash the row reports.
        for (const char* name : {"checkpointed_compact_verify_off.vurn", "checkpointed_compact_checksums_only.vurn",
                                 "checkpointed_compact_full_verify.vurn"})
            EXPECT_EQ(read_archive(archives / name).compression_plan_hash, row.at("semantic_plan_hash")) << name;
    }
    // Different datasets must not share a hash; this would catch a hash that does not depend on
    // the content.
    EXPECT_NE(rows[0].at("semantic_plan_hash"), rows[1].at("semantic_plan_hash"));

    const std::string summary = read_text(out / P6D_SUMMARY_NAME);
    // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
    // summary begins with exactly these words.
    EXPECT_EQ(summary.rfind("# Native VURN P6D Performance Measurement Cleanup\n\nStatus: `passed`\n\n"
                            "P6D separates practical pack timing from full decode verification.\n\n- `--verify=off`",
                            0),
              0u);
    EXPECT_NE(summary.find("on Windows.\n\nOutput matrix: `" + (out / P6D_MATRIX_NAME).generic_string() + "`\n"),
              std::string::npos);
    // Run by itself, this study puts no cache identity section into its summary.
    EXPECT_EQ(summary.find("## Cache Identity"), std::string::npos);
}

}  // namespace
}  // namespace vurn
