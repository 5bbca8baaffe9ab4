// The golden regression: its decision (only six checks decide), its small file helpers, and whole
// runs of CI-fast on the committed fixture: passing from the repository top, and failing with
// every report written when the reference decoder cannot be found.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "studies/golden_regression.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_text;
using testing::run_native;
using testing::ScratchDir;
using testing::starts_with;

// The values are positional, so their order follows the struct's declaration. Tests start from
// this all-true state and clear what they examine, which means a changed verdict can only come
// from the cleared check.
GoldenChecks all_holding() {
    return GoldenChecks{true, true, true, true, true, true, true, true, true};
}

TEST(GoldenRegression, OnlyTheSixDecidingChecksDecide) {
    struct Case {
        const char* name;
        // A pointer to member lets one loop clear a different field for each table row.
        bool GoldenChecks::*check;
        bool decides;
    };
    // The last two rows are the controls: clearing either must leave the verdict passed, while
    // clearing a row marked true must turn it to failed.
    const Case cases[] = {
        {"probe parity", &GoldenChecks::probe_parity, true},
        {"selector parity", &GoldenChecks::selector_parity, true},
        {"program decode", &GoldenChecks::program_decode, true},
        {"reference decode", &GoldenChecks::reference_decode, true},
        {"schedule stability", &GoldenChecks::schedule_stability, true},
        {"archive size (87986 bytes)", &GoldenChecks::archive_size, true},
        {"greedy control (4 greedy hashes)", &GoldenChecks::greedy_control, false},
        {"plan hash (another reference plan)", &GoldenChecks::plan_hash, false},
    };
    EXPECT_TRUE(golden_regression_passed(all_holding()));
    for (const Case& c : cases) {
        // A fresh copy on each pass keeps an earlier row's cleared check from leaking into the
        // next. With archive_size cleared, decides is true and the expected verdict is false; with
        // greedy_control cleared, the expected verdict is true.
        GoldenChecks checks = all_holding();
        checks.*c.check = false;
        EXPECT_EQ(golden_regression_passed(checks), !c.decides) << c.name;
    }
    // The loop clears one control at a time; this clears both together, so a verdict that
    // tolerated just a single failure would be caught.
    GoldenChecks controls_only = all_holding();
    controls_only.greedy_control = false;
    controls_only.plan_hash = false;
    EXPECT_TRUE(golden_regression_passed(controls_only));
}

TEST(GoldenRegression, GateRowsQuoteOnlyFieldsThatNeedIt) {
    std::ostringstream out;
    write_gate_matrix_row(out, "P4D_checkpointed_schedule_stability", "8/8 stable; 1 unique hash", "unstable", false,
                          "a, b");
    // Only the note holding a comma is quoted. Spaces, slashes and the semicolon leave a field
    // bare, and the flag is written as a word.
    EXPECT_EQ(out.str(), "P4D_checkpointed_schedule_stability,8/8 stable; 1 unique hash,unstable,false,\"a, b\"\n");
}

TEST(GoldenRegression, GreedyFilterKeepsTheHeaderAndTheGreedyRows) {
    ScratchDir scratch;
    // The last row has no newline at its end, yet the filtered file must end with one. The header
    // has no greedy variant in it and is kept for being first.
    write_text_file(scratch / "matrix.csv",
                    "phase,variant\nP4,checkpointed_qdx_no_oracle,a\nP4,greedy_event_local,b\nP4,greedy_event_local,c");
    // Old content at the destination must be replaced, not appended to.
    write_text_file(scratch / "out" / "greedy.csv", "stale\nstale\nstale\nstale\n");
    filter_greedy_rows(scratch / "matrix.csv", scratch / "out" / "greedy.csv");
    EXPECT_EQ(read_text(scratch / "out" / "greedy.csv"),
              "phase,variant\nP4,greedy_event_local,b\nP4,greedy_event_local,c\n");
    // A missing source is an error here, with the path directly after the message, unlike the copy
    // helper below, which skips it.
    EXPECT_EQ(testing::failure_of([&] { filter_greedy_rows(scratch / "missing.csv", scratch / "x.csv"); }),
              std::string(MSG_CANNOT_OPEN_FILE) + (scratch / "missing.csv").string());
}

TEST(GoldenRegression, CopySkipsAMissingSourceAndNeverWritesThroughALink) {
    ScratchDir scratch;
    copy_file_if_exists(scratch / "absent", scratch / "golden" / "copy");
    // With no source, not even the destination's parent folder may be created.
    EXPECT_FALSE(fs::exists(scratch / "golden"));

    write_text_file(scratch / "source", "fresh");
    write_text_file(scratch / "outside", "keep");
    fs::create_directories(scratch / "golden");
    // The destination is a link to a file outside the folder. A plain overwrite would follow it
    // and change that file, so the copy has to put a regular file in the link's place.
    fs::create_symlink(scratch / "outside", scratch / "golden" / "copy");
    copy_file_if_exists(scratch / "source", scratch / "golden" / "copy");
    EXPECT_FALSE(fs::is_symlink(scratch / "golden" / "copy"));
    EXPECT_EQ(read_text(scratch / "golden" / "copy"), "fresh");
    EXPECT_EQ(read_text(scratch / "outside"), "keep");

    // The destination is now a regular file, and a second copy must replace that as well.
    write_text_file(scratch / "source", "newer");
    copy_file_if_exists(scratch / "source", scratch / "golden" / "copy");
    EXPECT_EQ(read_text(scratch / "golden" / "copy"), "newer");
}

TEST(GoldenRegression, CiFastPassesOnTheCommittedFixtureFromTheRepositoryTop) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    // The input path is relative and no oracle plan is named, so this run depends on starting at
    // the repository top.
    const testing::ProgramRun run =
        run_native(scratch, {"--run-ci-fast", "--input", "experiments/06_vurn_archive/fixture", "--output",
                             output.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto out = lines_of(run.out);
    // Guards the index below: with fewer than two lines, the unsigned subtraction would wrap
    // around.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "ci_fast_ok=true");
    EXPECT_EQ(out.back(), "summary=" + (output / "native_vurn_ci_fast_summary.md").generic_string());

    const std::string summary = read_text(output / "native_vurn_ci_fast_summary.md");
    EXPECT_NE(summary.find("Status: `passed`"), std::string::npos);
    const auto summary_lines = lines_of(summary);
    std::size_t header = 0;
    while (header < summary_lines.size() && summary_lines[header] != "gate,status,elapsed_ms,notes") ++header;
    // Without a header the scan stops at the size, so this fails before the lookups below can read
    // past the end. The closing fence at the third place shows that the table has exactly two
    // gates.
    ASSERT_LT(header + 3, summary_lines.size());
    EXPECT_TRUE(starts_with(summary_lines[header + 1], "self_test_sha256_rle,passed,"));
    EXPECT_TRUE(starts_with(summary_lines[header + 2], "golden_regression,passed,"));
    EXPECT_EQ(summary_lines[header + 3], "```");

    const std::string dataset(FIXTURE_DATASET_DIGEST);
    const std::string plan(FIXTURE_PLAN_DIGEST);
    const auto matrix = lines_of(read_text(output / GOLDEN_MATRIX_FILE));
    // The whole table is compared, so row order and notes count too. The plan digest must appear
    // in the selector and plan hash rows, and the dataset digest in both decode rows and the
    // decoded hash row. The schedule row is two adjacent literals joined into one element.
    const std::vector<std::string> expected = {
        "gate,expected,actual,passed,notes",
        "P4A_probe_parity,100/100 no false cells,100/100,true,native probe table compared against Python reference",
        "P4B_selector_parity," + plan + "," + plan + ",true,support/checkpoint/method counts preserved",
        "P4C_nova_decode," + dataset + "," + dataset + ",true,Nova decoded no-oracle compact archive",
        "P4C_python_decode," + dataset + "," + dataset + ",true,Python decoded Nova compact archive",
        "P4D_checkpointed_schedule_stability,8/8 stable; 1 unique hash,8/8 stable; 1 unique hash,true,"
        "no-oracle schedule matrix",
        "greedy_negative_control,5 unique plan hashes,5 unique plan hashes,true,greedy remains schedule-sensitive",
        "semantic_plan_hash," + plan + "," + plan + ",true,golden semantic plan hash",
        "decoded_sha256," + dataset + "," + dataset + ",true,golden dataset SHA",
        "compact_archive_bytes,87985,87985,true,bump only with explicit format-version note",
    };
    EXPECT_EQ(matrix, expected);
    // Measures the archive on disk, so the size row is not taken on the report's word. A format
    // change that moves the size has to update this number and the matrix rows in both runs.
    EXPECT_EQ(fs::file_size(output / "nova_no_oracle_checkpointed_compact.vurn"), 87985u);

    const fs::path golden = output / GOLDEN_FOLDER;
    for (const char* name : {"golden_compact_archive.vurn", "golden_probe_parity_csv.csv", "golden_selector_diff.md",
                             "golden_schedule_matrix.csv", "golden_greedy_matrix.csv",
                             "golden_p0p1_dataset_sha256.txt", "golden_semantic_plan_hash.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(golden / name)) << name;
    }
    // One header and five rows, in line with the five unique plan hashes of the greedy control.
    EXPECT_EQ(lines_of(read_text(golden / "golden_greedy_matrix.csv")).size(), 6u);
    EXPECT_EQ(read_text(golden / "golden_semantic_plan_hash.txt"), plan + "\n");
    // Hashes the decoded files again in the test itself, independently of the digest the program
    // reported.
    EXPECT_EQ(compute_dataset_sha256(testing::read_tree(output / GOLDEN_NOVA_DECODED_FOLDER)), dataset);
}

TEST(GoldenRegression, MissingReferenceDecoderFailsCiFastAfterEveryReportIsWritten) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    // Running from an empty folder breaks the relative path to the reference decoder. The fixture
    // and the oracle plan are passed explicitly, so the other gates still have their inputs.
    fs::create_directories(scratch / "elsewhere");
    const testing::ProgramRun run = run_native(
        scratch,
        {"--run-ci-fast", "--input", testing::FIXTURE_PATH.string(), "--output", output.string(), "--oracle-plan",
         testing::FROZEN_PLAN_PATH.string()},
        scratch / "elsewhere");
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_NE(run.err.find("error=CI fast failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("ci_fast_ok=true"), std::string::npos);

    const std::string dataset(FIXTURE_DATASET_DIGEST);
    const auto matrix = lines_of(read_text(output / GOLDEN_MATRIX_FILE));
    // A header and nine rows: the failed decode does not cut the table short, and the indexes
    // below are valid.
    ASSERT_EQ(matrix.size(), 10u);
    EXPECT_EQ(matrix[4], "P4C_python_decode," + dataset + ",python_decode_failed,false,Python decoded Nova compact archive");
    // The last row comes after the failed one and still passes, which shows that later checks were
    // evaluated.
    EXPECT_EQ(matrix[9], "compact_archive_bytes,87985,87985,true,bump only with explicit format-version note");
    EXPECT_NE(read_text(output / GOLDEN_SUMMARY_FILE).find("Status: `failed`"), std::string::npos);
    const std::string summary = read_text(output / "native_vurn_ci_fast_summary.md");
    EXPECT_NE(summary.find("Status: `failed`"), std::string::npos);
    EXPECT_NE(summary.find("golden_regression,failed,"), std::string::npos);
    // The leading comma and the newline pin this text as the row's whole last field, the notes.
    EXPECT_NE(summary.find(",golden regression failed\n"), std::string::npos);
    // Golden copies are still made when the regression fails.
    EXPECT_TRUE(fs::is_regular_file(output / "golden" / "golden_compact_archive.vurn"));
}

}  // namespace
}  // namespace vurn
