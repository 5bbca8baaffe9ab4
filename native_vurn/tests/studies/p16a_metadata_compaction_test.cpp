// The metadata studies as a user runs them: each refuses to start without the passed outputs of
// the studies before it, and on a folder holding the release evidence the size attribution, the
// beta smoke and the compaction estimate pass one after the other in one process. Also the
// compaction study's family share and its failure on a negative corpus outside the guard families.
#include "studies/p16a_metadata_compaction.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../harness/release_evidence_fixture.hpp"
#include "commands/exit_codes.hpp"
#include "studies/p15a_size_attribution.hpp"
#include "studies/p15b_real_beta_smoke.hpp"
#include "metadata_study_test_support.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::matrix_lines;
using testing::matrix_rows;
using testing::read_text;

constexpr const char* P15A_FLAG = "--run-p15a-size-attribution";
constexpr const char* P15B_FLAG = "--run-p15b-real-beta-smoke";
constexpr const char* P16A_FLAG = "--run-p16a-metadata-compaction";

// The names directly inside a folder, sorted because directory_iterator promises no order. Two
// such lists can then be compared with ==. Only names are compared, so a file rewritten in place
// would not show.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Fakes the result of a finished study: a summary that says passed, with the named outputs beside
// it in the same folder. The outputs hold a placeholder line, which is enough only where their
// content is not read.
void write_passed(const fs::path& summary, std::initializer_list<std::string_view> outputs) {
    write_file_from_string(summary, testing::PASSED_SUMMARY_TEXT);
    for (std::string_view name : outputs) write_file_from_string(summary.parent_path() / name, "x\n");
}

// Each case prepares an output folder that falls short in one way and runs the real program on it.
// The run must end with code 1 and one error line, and leave the folder as it was.
TEST(MetadataStudyPrerequisites, EachStudyRefusesWithItsMessageAndWritesNothing) {
    struct Case {
        const char* flag;
        // A std::function because the lambdas below have different types and must fit in one
        // array.
        std::function<void(const fs::path&)> prepare;
        std::string_view message;
    };
    const auto none = [](const fs::path&) {};
    // Evidence and size attribution are complete, but the beta smoke is absent. The compaction
    // study needs both predecessors, so it must still refuse.
    const auto p15a_only = [](const fs::path& out) {
        testing::write_release_evidence(out);
        write_passed(out / P15A_SUMMARY_NAME, {P15A_SIZE_MATRIX_NAME, P15A_FAMILY_MATRIX_NAME, P15A_RANKINGS_NAME});
    };
    // Both summaries say passed, but the rankings file of the size attribution is left out.
    const auto p15b_rankings_missing = [](const fs::path& out) {
        write_passed(out / P15A_SUMMARY_NAME, {P15A_SIZE_MATRIX_NAME, P15A_FAMILY_MATRIX_NAME});
        write_passed(out / P15B_SUMMARY_NAME, {P15B_MATRIX_NAME, P15B_FAMILY_MATRIX_NAME, P15B_WHY_EXAMPLES_NAME});
    };
    // The package matrix is written after the evidence so that this text becomes its whole
    // content: an avx2 row that passed and no scalar row. An avx2 package alone does not satisfy
    // either study.
    const auto scalar_package_missing = [](const fs::path& out) {
        testing::write_release_evidence(out);
        write_file_from_string(out / P145_MATRIX_NAME, "avx2,smoke_test_passed,true,avx2_build=true\n");
    };
    const Case cases[] = {
        {P15A_FLAG, none, MSG_P15A_REQUIRES_EVIDENCE},
        {P15B_FLAG, none, MSG_P15B_REQUIRES_EVIDENCE},
        {P16A_FLAG, none, MSG_P16A_REQUIRES},
        {P15A_FLAG, scalar_package_missing, MSG_P15A_REQUIRES_EVIDENCE},
        {P15B_FLAG, scalar_package_missing, MSG_P15B_REQUIRES_EVIDENCE},
        {P16A_FLAG, p15a_only, MSG_P16A_REQUIRES},
        {P16A_FLAG, p15b_rankings_missing, MSG_P16A_REQUIRES},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that files prepared for one cannot satisfy the next.
        ScratchDir scratch;
        const fs::path output = scratch / "out";
        fs::create_directories(output);
        c.prepare(output);
        // Taken after the preparation and before the run, so the prepared files are not mistaken
        // for output of the study.
        const std::vector<std::string> before = folder_names(output);
        const testing::ProgramRun run = testing::run_native(scratch, {c.flag, "--output", output.string()});
        EXPECT_EQ(run.exit_code, 1) << c.flag;
        // The table that maps messages to codes must agree with the code the process returned.
        EXPECT_EQ(exit_code_for_error(c.message), 1);
        // Compared in full, so an extra warning or a second error line would fail the test too.
        EXPECT_EQ(run.err, "error=" + std::string(c.message) + "\n") << c.flag;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(folder_names(output), before) << c.flag << ": nothing written";
    }
}

// A family bears a part of the archive's saving in proportion to its metadata: saving * metadata /
// (total - payload), rounded down and then taken off its metadata. The cases cover the plain
// result, the rounding, the two conditions that switch the reduction off, and a part larger than
// the row.
TEST(P16aMetadataCompaction, FamilyShareOfTheSaving) {
    struct Case {
        // All values are unsigned, which is why the floor matters: with 950 bytes of payload only
        // 50 are left to divide by, the part is 30000 / 50 = 600, and 300 - 600 would wrap around
        // instead of going below zero.
        std::uint64_t metadata, saving, file_table, payload, expected;
    };
    // The archive has 1000 bytes; with 600 of payload, 400 are not payload.
    for (const Case& c : {
             Case{300, 100, 50, 600, 225},  // 300 - 30000 / 400
             Case{301, 100, 50, 600, 226},  // 301 - 30100 / 400, the share truncated to 75
             Case{100, 100, 50, 600, 100},  // not above the saving: unchanged
             Case{300, 100, 0, 600, 300},   // no file table: unchanged
             Case{300, 100, 50, 950, 0},    // a share above the row (saving > non-payload) floors at 0
         }) {
        ArchiveSizeAttribution a;
        a.total_archive_bytes = 1000;
        a.payload_bytes = c.payload;
        a.file_table_bytes = c.file_table;
        FamilyAttributionRow row;
        row.metadata_bytes = c.metadata;
        // For the two unchanged cases the formula alone would give 100 - 10000 / 400 = 75 and 300
        // - 75 = 225, so they fail if either condition is dropped.
        EXPECT_EQ(family_metadata_after(row, a, c.saving), c.expected) << c.metadata << " " << c.payload;
    }
}

TEST(P16aMetadataCompaction, NegativeCorpusOutsideTheGuardFamiliesFails) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    // The auto-mixed profile is the one that can choose a guard family for each file, here for the
    // random image but not for the text file.
    const ProfiledCorpusEntry negative{"tiny_negative", output / "corpora/tiny_negative", "auto-mixed"};
    write_binary_file(negative.root / "a.jpg", random_bytes(6000, 5));
    write_file_from_string(negative.root / "notes.txt", "a text file among the random ones");
    const std::string message = testing::quiet_failure_of([&] { run_p16a_on_corpora(output, {negative}); });
    EXPECT_EQ(message, MSG_P16A_FAILED);
    EXPECT_EQ(exit_code_for_error(message), 5);
    const auto rows = matrix_rows(output / P16A_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 1u);
    // The guard alone fails this run: the next check shows that the archive still decoded
    // correctly.
    EXPECT_EQ(rows[0].at("negative_guarded"), "false");
    EXPECT_EQ(rows[0].at("decoded_ok"), "true");
    // The point and six digits take seven characters, so the position of the point plus 7 must be
    // the length. In "-0.125000" the point is at 2 and the length is 9.
    EXPECT_EQ(rows[0].at("delta_vs_zip").find('.') + 7, rows[0].at("delta_vs_zip").size()) << "six decimals";
    const std::string summary = read_text(output / P16A_SUMMARY_NAME);
    EXPECT_NE(summary.find("Status: `failed`\n"), std::string::npos);
    // The two closing bullets are fixed text, also on a failed run.
    EXPECT_NE(summary.find("- schedule hash unique count: `1` for all rows\n"
                           "- negative profile guarded/store-like: `true`\n\n"),
              std::string::npos);
}

TEST(MetadataStudyChain, SizeAttributionBetaSmokeAndCompactionPassInOneProcess) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    // The evidence has to be in place before the first study starts, since the first two refuse
    // without it.
    testing::write_release_evidence(output);
    const fs::path golden = output / P14_GOLDEN_ARCHIVES_DIR;
    testing::pack_small_auto_mixed(golden / "golden_compact_v1.vurn", 1);
    testing::pack_small_auto_mixed(golden / "golden_p9_auto_mixed_v3.vurn", 2);
    // Never read: a read would fail on these bytes and end the study.
    write_file_from_string(golden / "golden_future_manifest_v99.vurn", "future bytes");
    // Passed over because of its extension; only the .vurn files of this folder become cases.
    write_file_from_string(golden / "golden_expectations.json", "{}");

    // One call with all three flags. The compaction study needs the passed outputs of the other
    // two, and here those exist only because the same process has just written them, so the
    // studies must run in this order.
    const testing::ProgramRun run =
        testing::run_native(scratch, {P15A_FLAG, P15B_FLAG, P16A_FLAG, "--output", output.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The program prints paths with forward slashes, so the expected text is built from the
    // generic form.
    const std::string out = output.generic_string();
    // The whole output is compared, which fixes the order of the studies and the order of the
    // lines within each.
    EXPECT_EQ(run.out,
              "p15a_size_attribution_ok=true\n"
              "matrix=" + out + "/native_vurn_p15a_size_attribution_matrix.csv\n"
              "family_matrix=" + out + "/native_vurn_p15a_family_attribution_matrix.csv\n"
              "rankings=" + out + "/native_vurn_p15a_overhead_rankings.csv\n"
              "summary=" + out + "/native_vurn_p15a_summary.md\n"
              "p15b_real_beta_smoke_ok=true\n"
              "matrix=" + out + "/native_vurn_p15b_real_beta_matrix.csv\n"
              "family_matrix=" + out + "/native_vurn_p15b_family_breakdown_matrix.csv\n"
              "why_examples=" + out + "/native_vurn_p15b_why_examples.md\n"
              "summary=" + out + "/native_vurn_p15b_summary.md\n"
              "p16a_metadata_compaction_ok=true\n"
              "matrix=" + out + "/native_vurn_p16a_metadata_compaction_matrix.csv\n"
              "family_matrix=" + out + "/native_vurn_p16a_family_metadata_matrix.csv\n"
              "summary=" + out + "/native_vurn_p16a_summary.md\n");

    // Size attribution: 2 P9, 6 P10, 3 P11, 2 many-small and the 2 readable golden archives.
    const auto size_rows = matrix_rows(output / P15A_SIZE_MATRIX_NAME);
    ASSERT_EQ(size_rows.size(), 15u);
    // The groups follow one another: rows 0 and 1 are P9, 2 to 7 P10, 8 to 10 P11, 11 and 12
    // many-small, 13 and 14 golden. The rows checked by name are mostly the last of a group, so a
    // corpus added to or dropped from an earlier group shifts them and fails here.
    EXPECT_EQ(size_rows[0].at("profile_name"), "P9_p9_mixed_project_snapshot");
    EXPECT_EQ(size_rows[10].at("profile_name"), "P11_p11_large_text_logs");
    EXPECT_EQ(size_rows[12].at("profile_name"), "P7B_solid_many_small_1000");
    EXPECT_EQ(size_rows[13].at("profile_name"), "golden_golden_compact_v1");
    EXPECT_EQ(size_rows[14].at("profile_name"), "golden_golden_p9_auto_mixed_v3");
    for (const auto& row : size_rows) EXPECT_EQ(row.at("attribution_error_bytes"), "0") << row.at("profile_name");
    const std::string p15a_summary = read_text(output / P15A_SUMMARY_NAME);
    EXPECT_TRUE(p15a_summary.starts_with("# Native VURN P15A Archive Size Attribution\n\nStatus: `passed`\n\n"));
    EXPECT_NE(p15a_summary.find("- profiles inspected: `15`\n"), std::string::npos);
    const std::vector<std::string> rankings = matrix_lines(output / P15A_RANKINGS_NAME);
    // The header, one top component for each of the 15 archives, nine component totals, and ten
    // families in each of the two family rankings: 45 lines.
    EXPECT_EQ(rankings.size(), 1u + 15u + 9u + 10u + 10u);

    // Beta smoke: six beta corpora and the negative corpus.
    EXPECT_EQ(matrix_rows(output / P15B_MATRIX_NAME).size(), 7u);
    const std::string p15b_summary = read_text(output / P15B_SUMMARY_NAME);
    EXPECT_NE(p15b_summary.find("Status: `passed`\n"), std::string::npos);
    EXPECT_NE(p15b_summary.find("- profiles: `7`\n"), std::string::npos);

    // Compaction: seven corpora, each restored and stable.
    const auto compaction = matrix_rows(output / P16A_MATRIX_NAME);
    // An ASSERT, because row 6 is read by index below and would be out of range in a shorter
    // table.
    ASSERT_EQ(compaction.size(), 7u);
    for (const auto& row : compaction) {
        EXPECT_EQ(row.at("decoded_ok"), "true") << row.at("profile_name");
        EXPECT_EQ(row.at("schedule_hash_unique_count"), "1");
        EXPECT_EQ(row.at("negative_guarded"), "true");
    }
    // The negative corpus comes last, after the six beta corpora.
    EXPECT_EQ(compaction[6].at("profile_name"), "negative_mixed_precompressed_random");
    const std::string p16a_summary = read_text(output / P16A_SUMMARY_NAME);
    EXPECT_NE(p16a_summary.find("Status: `passed`\n"), std::string::npos);
    EXPECT_NE(p16a_summary.find("- profiles tested: `7`\n"), std::string::npos);
    // The extracted files stay in the output folder after the study has ended.
    EXPECT_TRUE(fs::is_directory(output / P16A_EXTRACT_DIR / "docs_config_like"));

    // Ten bytes appended to a golden archive after it was written: every report is rewritten, the
    // status turns to attention and the study ends as an internal failure.
    {
        std::ofstream grow(golden / "golden_compact_v1.vurn", std::ios::binary | std::ios::app);
        grow << "0123456789";
    }
    // Only the size attribution runs again. It packs its own corpora anew and reads the golden
    // archives as they now are.
    const testing::ProgramRun grown = testing::run_native(scratch, {P15A_FLAG, "--output", output.string()});
    EXPECT_EQ(grown.exit_code, 5);
    EXPECT_EQ(grown.err, "error=" + std::string(MSG_P15A_FAILED) + "\n");
    const auto grown_rows = matrix_rows(output / P15A_SIZE_MATRIX_NAME);
    ASSERT_EQ(grown_rows.size(), 15u);
    // Row 13 is the archive that grew, and its error is exactly the ten appended bytes. Its
    // neighbour stays at 0, so the error is counted for each archive on its own.
    EXPECT_EQ(grown_rows[13].at("attribution_error_bytes"), "10");
    EXPECT_EQ(grown_rows[14].at("attribution_error_bytes"), "0");
    const std::string attention = read_text(output / P15A_SUMMARY_NAME);
    EXPECT_NE(attention.find("Status: `attention`\n"), std::string::npos);
    EXPECT_NE(attention.find("- attribution_error_bytes: `0` for all rows: `false`\n"), std::string::npos);
    // The compaction study now refuses: its predecessor no longer passed.
    const testing::ProgramRun refused = testing::run_native(scratch, {P16A_FLAG, "--output", output.string()});
    // The beta smoke outputs still say passed and the compaction study's own earlier results are
    // still there. Neither helps: the attention status of the size attribution alone is enough to
    // refuse.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error=" + std::string(MSG_P16A_REQUIRES) + "\n");
}

}  // namespace
}  // namespace vurn
