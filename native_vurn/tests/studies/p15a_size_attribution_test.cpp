// The size-attribution study over small prepared cases: which golden files it reads, the rows and
// rankings it writes, and the attention status when an archive carries bytes its parts do not
// explain. The full study on its real corpora runs in the metadata chain suite.
#include "studies/p15a_size_attribution.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/exit_codes.hpp"
#include "platform/folder_walk.hpp"
#include "metadata_study_test_support.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::matrix_lines;
using testing::matrix_rows;
using testing::read_text;

// Eight entries are prepared and two are listed. The others fall out one at a time: a future
// manifest, a name with "future" in its middle, an upper-case extension, two other extensions, and
// a folder whose name ends in .vurn.
TEST(P15aSizeAttribution, GoldenCasesAreTheVurnFilesInNameOrderWithoutFutureNames) {
    ScratchDir scratch;
    // A folder that does not exist gives an empty list, not an error, so a missing golden folder
    // by itself does not stop a caller.
    EXPECT_TRUE(list_golden_cases(scratch / "absent").empty());
    const fs::path golden = scratch / "golden";
    for (const char* name : {"golden_p7b_bundle_v2.vurn", "golden_compact_v1.vurn", "golden_future_manifest_v99.vurn",
                             "nofuturehere.vurn", "x.VURN", "golden_compact_v1.json", "notes.txt"})
        write_file_from_string(golden / name, "not an archive");
    fs::create_directories(golden / "d.vurn");
    const std::vector<AttributionCase> cases = list_golden_cases(golden);
    ASSERT_EQ(cases.size(), 2u);
    // The label is "golden_" plus the file name without its extension, so a file that already
    // starts with "golden_" carries the prefix twice. This file was created second and is listed
    // first, which shows that the order comes from the names.
    EXPECT_EQ(cases[0].label, "golden_golden_compact_v1");
    EXPECT_EQ(cases[0].archive_path, golden / "golden_compact_v1.vurn");
    EXPECT_EQ(cases[1].label, "golden_golden_p7b_bundle_v2");
    // The listing keeps the bytes it read but does not judge them: this text passes through
    // unchanged, and only a later inspection can reject it.
    ASSERT_TRUE(cases[0].image.has_value());
    EXPECT_EQ(testing::text_of(*cases[0].image), "not an archive");
}

// Regression: the golden archives were listed by a walk and then read again by their names, so a
// link put in the place of one after the walk had the study inspect whatever the link led to. Each
// is inspected as the walk read it through the descriptor it judged.
TEST(P15aSizeAttribution, AGoldenArchiveIsInspectedAsTheWalkReadIt) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    const fs::path listed = testing::pack_small_auto_mixed(output / "golden" / "golden_a.vurn", 1);
    // The size is taken before the swap, because file_size follows links and would later measure
    // the other archive.
    const std::uint64_t listed_bytes = fs::file_size(listed);
    // Elsewhere, an archive with bytes its parts do not explain.
    const fs::path other = testing::pack_small_auto_mixed(scratch / "elsewhere" / "other.vurn", 1);
    { std::ofstream(other, std::ios::binary | std::ios::app) << "0123456789"; }
    // The hook fires inside the walk and puts a link to the grown archive where the listed one
    // was. The remove has to come first, since create_symlink fails on a name that is taken. A
    // study that went back to the path would now find ten unexplained bytes.
    set_folder_walk_read_seam([&] {
        fs::remove(listed);
        fs::create_symlink(other, listed);
    });
    const std::string listing = testing::failure_of([&] {
        const std::vector<AttributionCase> cases = list_golden_cases(output / "golden");
        // Cleared as soon as the listing is done, so that nothing the report writer does can
        // trigger the swap again.
        set_folder_walk_read_seam(nullptr);
        // Inside the lambda a failed ASSERT leaves only the lambda, so the checks after it still
        // run.
        ASSERT_EQ(cases.size(), 1u);
        EXPECT_EQ(testing::quiet_failure_of([&] { write_p15a_reports(output, cases); }), testing::NO_FAILURE);
    });
    // Needed a second time for the case where the listing throws and skips the reset in the
    // lambda. The hook refers to locals of this test and must not outlive them.
    set_folder_walk_read_seam(nullptr);
    EXPECT_EQ(listing, testing::NO_FAILURE);
    // Proves that the hook ran. Without this check the size checks below would also pass if no
    // swap had taken place.
    ASSERT_TRUE(fs::is_symlink(listed));
    const auto rows = matrix_rows(output / P15A_SIZE_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::stoull(rows[0].at("total_archive_bytes")), listed_bytes);
    EXPECT_EQ(rows[0].at("attribution_error_bytes"), "0");
}

TEST(P15aSizeAttribution, RowsPrintRatiosWithSixDecimals) {
    ArchiveSizeAttribution a;
    // The comma in the name forces the field into quotes; without them the row would gain a
    // column.
    a.profile_name = "case,one";
    a.archive_path = "out/case/archive.vurn";
    a.selected_profile = "auto";
    a.total_archive_bytes = 400;
    a.payload_bytes = 100;
    a.unknown_or_unattributed_bytes = 3;
    // The error is signed: fewer bytes in the archive than its parts claim must print as -7 and
    // not wrap to a huge number.
    a.attribution_error_bytes = -7;
    // The last three columns are shares of the 400 bytes: payload 100 / 400 = 0.25, everything
    // else (400 - 100) / 400 = 0.75, unknown 3 / 400 = 0.0075. The middle one is 0.75 although the
    // metadata fields are zero, so it is derived from the total and the payload, not from a sum of
    // parts.
    EXPECT_EQ(p15a_attribution_row(a),
              "\"case,one\",out/case/archive.vurn,0,auto,0,400,100,0,0,0,0,0,0,0,0,0,3,0,-7,0.250000,0.750000,0.007500");
    // A zero total must not reach the division; all three shares print as zero.
    a.total_archive_bytes = 0;
    EXPECT_TRUE(p15a_attribution_row(a).ends_with(",0.000000,0.000000,0.000000"));

    // A row with metadata and no payload: shares of 0 and 24 / 24 = 1. Text that was not set stays
    // an empty column, while counts that were not set print as 0.
    FamilyAttributionRow bundles_only;
    bundles_only.profile_name = "p";
    bundles_only.family_name = "small_file_bundle";
    bundles_only.bundle_header_bytes = 24;
    bundles_only.metadata_bytes = 24;
    bundles_only.archive_bytes_estimated = 24;
    bundles_only.notes = "n";
    EXPECT_EQ(p15a_family_row(bundles_only), "p,small_file_bundle,,0,0,0,24,0,0,24,24,0.000000,1.000000,n");
}

TEST(P15aSizeAttribution, TotalRankingsFallByBytesAndKeepTenFamiliesEach) {
    ArchiveSizeAttribution a;
    a.payload_bytes = 300;
    a.checksum_footer_bytes = 228;
    a.unknown_or_unattributed_bytes = 72;
    // Two families more than a ranking keeps. Metadata rises from 0 to 11 while payload falls from
    // 100 to 89, so the two rankings run in opposite directions and drop different families: f0
    // and f1 from the first, f10 and f11 from the second.
    std::vector<FamilyAttributionRow> families(12);
    for (std::size_t i = 0; i < families.size(); ++i) {
        families[i].profile_name = "p";
        families[i].family_name = "f" + std::to_string(i);
        families[i].metadata_bytes = i;
        families[i].payload_bytes = 100 - i;
    }
    // The same archive is passed twice to show that components are summed over all cases: 2 * 300
    // = 600 of payload out of 2 * 600 = 1200 bytes.
    const std::vector<std::string> rows = p15a_total_rankings({a, a}, families);
    ASSERT_EQ(rows.size(), 9u + 10u + 10u);
    // Totals 600, 456, 144 of 1200; the six empty components keep their name order.
    EXPECT_EQ(rows[0], "overall_component,all,payload,600,0.5,p15a_component_total");
    // The share is 456 / 1200 = 0.38, printed without the padding to six decimals that the matrix
    // rows use.
    EXPECT_EQ(rows[1], "overall_component,all,checksum_footer,456,0.38,p15a_component_total");
    EXPECT_EQ(rows[2], "overall_component,all,unknown_or_unattributed,144,0.12,p15a_component_total");
    EXPECT_EQ(rows[3], "overall_component,all,bundle_header,0,0,p15a_component_total");
    EXPECT_EQ(rows[8], "overall_component,all,path_table,0,0,p15a_component_total");
    // Family rows leave the share column empty, hence the two commas in a row.
    EXPECT_EQ(rows[9], "metadata_heavy_family,p,f11,11,,top_metadata_family");
    EXPECT_EQ(rows[18], "metadata_heavy_family,p,f2,2,,top_metadata_family");
    EXPECT_EQ(rows[19], "payload_heavy_family,p,f0,100,,top_payload_family");
    EXPECT_EQ(rows[28], "payload_heavy_family,p,f9,91,,top_payload_family");

    std::vector<FamilyAttributionRow> none;
    EXPECT_TRUE(p15a_total_rankings({}, none).empty()) << "no cases, no component rows";
}

TEST(P15aSizeAttribution, AppendedBytesGiveAttentionAfterEveryReportIsWritten) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    // The cases are built before the ten bytes are appended, yet the second one shows them below:
    // a case given only by its path is read when the reports are written.
    const std::vector<AttributionCase> cases = {
        {"packed", testing::pack_small_auto_mixed(output / "a/archive.vurn", 1)},
        {"golden_grown", testing::pack_small_auto_mixed(output / "b/archive.vurn", 2)},
    };
    {
        // The braces around the stream close it, so the bytes are on disk before the study reads
        // the file.
        std::ofstream grow(cases[1].archive_path, std::ios::binary | std::ios::app);
        grow << "0123456789";
    }
    ::testing::internal::CaptureStdout();
    const std::string message = testing::failure_of([&] { write_p15a_reports(output, cases); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no report lines on failure";
    EXPECT_EQ(message, MSG_P15A_FAILED);
    // Code 5 is for a study that ran and failed its own checks; a study refused for missing
    // prerequisites ends with 1.
    EXPECT_EQ(exit_code_for_error(message), 5);

    const auto rows = matrix_rows(output / P15A_SIZE_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("attribution_error_bytes"), "0");
    EXPECT_EQ(rows[1].at("attribution_error_bytes"), "10");
    // The attributed total leaves the appended bytes out, so the file size is that total plus the
    // error.
    EXPECT_EQ(std::stoull(rows[1].at("total_archive_bytes")), std::stoull(rows[1].at("attributed_bytes_total")) + 10);
    // On a sound archive payload and non-payload ratios make up the whole file.
    EXPECT_NEAR(std::stod(rows[0].at("payload_ratio")) + std::stod(rows[0].at("metadata_ratio")), 1.0, 2e-6);

    const std::string summary = read_text(output / P15A_SUMMARY_NAME);
    EXPECT_NE(summary.find("Status: `attention`\n"), std::string::npos);
    EXPECT_NE(summary.find("- profiles inspected: `2`\n"), std::string::npos);
    EXPECT_NE(summary.find("- attribution_error_bytes: `0` for all rows: `false`\n"), std::string::npos);
    EXPECT_GT(matrix_lines(output / P15A_FAMILY_MATRIX_NAME).size(), 2u);
    const std::vector<std::string> rankings = matrix_lines(output / P15A_RANKINGS_NAME);
    EXPECT_EQ(rankings[1], "top_component_per_profile,packed,payload," + rows[0].at("payload_bytes") + ",,diagnostic ranking");
    EXPECT_TRUE(rankings[3].starts_with("overall_component,all,payload,"));
}

TEST(P15aSizeAttribution, AnUnreadableCaseEndsTheStudyAfterTheRowsBeforeIt) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    write_file_from_string(output / "bad.vurn", "not an archive at all");
    const std::vector<AttributionCase> cases = {{"packed", testing::pack_small_auto_mixed(output / "a/archive.vurn", 1)},
                                                {"golden_bad", output / "bad.vurn"}};
    EXPECT_NE(testing::failure_of([&] { write_p15a_reports(output, cases); }), testing::NO_FAILURE);
    // The matrix keeps the rows finished before the bad case, so its presence does not prove a
    // completed run. The summary is the sign of that, and it is not written here.
    EXPECT_EQ(matrix_lines(output / P15A_SIZE_MATRIX_NAME).size(), 2u) << "header and the first case";
    EXPECT_FALSE(fs::exists(output / P15A_SUMMARY_NAME));
}

}  // namespace
}  // namespace vurn
