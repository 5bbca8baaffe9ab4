// The real beta smoke over small prepared corpora: a corpus that passes every check, and a negative
// corpus with one file outside the store-like families, which fails the study although every row
// restores. The full study on its real corpora runs in the metadata chain suite.
#include "studies/p15b_real_beta_smoke.hpp"

#include <gtest/gtest.h>

#include "commands/exit_codes.hpp"
#include "metadata_study_test_support.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::matrix_lines;
using testing::matrix_rows;
using testing::read_text;

// Restoring and guarding are judged apart: every file comes back intact, and the study still has
// to fail because one file of the negative corpus was not stored by a guard family.
TEST(P15bRealBetaSmoke, NegativeCorpusOutsideTheGuardFamiliesFailsAfterTheReports) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    const CorpusEntry text{"docs_small", "label_not_used", output / "corpora/docs_small"};
    // The page number has one digit, so each text, such as "page text 0", is 11 bytes long. The
    // example line checked further down depends on that size.
    for (int i = 0; i < 6; ++i)
        write_file_from_string(text.root / ("docs/page_" + std::to_string(i) + ".md"), "page text " + std::to_string(i));
    // The entry comes from the study itself so that its id and root are the ones the study treats
    // as negative; the files under the root are written here.
    const CorpusEntry negative = p15b_negative_corpus(output);
    write_binary_file(negative.root / "media/a.jpg", random_bytes(6000, 3));
    write_binary_file(negative.root / "media/b.bin", random_bytes(3000, 4));
    // The file that tips the result. The two random files are guarded, this one is not, and two of
    // three is not enough.
    write_file_from_string(negative.root / "readme.txt", "plain text that lands in a text family");

    const std::string message = testing::quiet_failure_of([&] { run_p15b_on_corpora(output, {text, negative}); });
    EXPECT_EQ(message, MSG_P15B_FAILED);
    EXPECT_EQ(exit_code_for_error(message), 5);

    const auto rows = matrix_rows(output / P15B_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("profile_name"), "docs_small") << "the id, never the label";
    EXPECT_EQ(rows[0].at("source_type"), "synthetic_fallback");
    EXPECT_EQ(rows[0].at("file_count"), "6");
    EXPECT_EQ(rows[0].at("full_verify_ms_optional"), "0.000");
    EXPECT_EQ(rows[0].at("schedule_hash_unique_count"), "1");
    // The notes of a row cover its own restore checks only. The guard verdict shows up in the
    // guard count and in the status of the summary, so an "ok" note does not mean that the study
    // passed.
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("extract_file_sha_ok"), "true");
        EXPECT_EQ(row.at("notes"), "rc1_beta_smoke_ok;original_srcroot_dirs_unmodified") << "every row passes";
    }
    EXPECT_EQ(rows[1].at("negative_guard_count"), "2") << "two of three files guarded";

    // The guard column of the family matrix follows the family name.
    for (const auto& family : matrix_rows(output / P15B_FAMILY_MATRIX_NAME)) {
        // Any family with "store" in its name counts as a guard, so renaming a family can change
        // this column.
        const bool guard = family.at("family_name").find("store") != std::string::npos;
        EXPECT_EQ(family.at("negative_guard"), guard ? "true" : "false") << family.at("family_name");
    }

    const std::string why = read_text(output / P15B_WHY_EXAMPLES_NAME);
    EXPECT_TRUE(why.starts_with("# Native VURN P15B Why Examples\n\n## docs_small\n\n- `docs/page_"));
    EXPECT_NE(why.find(", restore_mode=`bundle_stream_slice`, size=`11`, sha_ok=`true`\n"), std::string::npos);

    const std::string summary = read_text(output / P15B_SUMMARY_NAME);
    EXPECT_NE(summary.find("Status: `failed`\n"), std::string::npos);
    EXPECT_NE(summary.find("Source type for this run is `synthetic_fallback`;"), std::string::npos);
    // The two results stand side by side: extraction passed and the guard did not, which leaves
    // the guard as the cause of the failed status.
    EXPECT_NE(summary.find("- profiles: `2`\n- extract-file SHA ok: `true`\n"
                           "- negative profile guarded/store-like: `false`\n"),
              std::string::npos);
    EXPECT_EQ(summary.find(scratch.path().string() + "/corpora"), std::string::npos) << "no corpus path";
}

}  // namespace
}  // namespace vurn
