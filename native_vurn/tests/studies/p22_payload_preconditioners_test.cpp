// The payload-preconditioner study: a whole run on the standard corpora through the program, a run
// without tar on PATH, the counting rules of the run state, and the attention ending.
#include "studies/p22_payload_preconditioners.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bundle_study_test_support.hpp"
#include "commands/exit_codes.hpp"
#include "corpora/corpus_lists.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P22PayloadPreconditioners, StandardCorporaPassWithThreeRowsPerCorpusAndEveryArchive) {
    ScratchDir scratch;
    // The program runs inside the scratch folder with a relative output, which is why the printed
    // paths begin with out/ and can be compared as fixed text.
    const ProgramRun run = run_native(scratch, {"--run-p22-payload-preconditioners", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"p22_payload_preconditioners_ok=true",
                                        "matrix=out/native_vurn_p22_payload_preconditioner_matrix.csv",
                                        "summary=out/native_vurn_p22_payload_preconditioner_summary.md"}));
    const fs::path out = scratch / "out";
    EXPECT_EQ(matrix_lines(out / P22_MATRIX_NAME).front(), P22_MATRIX_HEADER);
    const auto rows = matrix_rows(out / P22_MATRIX_NAME);
    // Seven corpora with three variants each give 21 rows, grouped by corpus. Dividing the row
    // index by three finds the corpus and the remainder finds the variant: row 7 is the second
    // variant of the third corpus. The check is fatal because rows is indexed directly further
    // down.
    ASSERT_EQ(rows.size(), 7u * 3);
    const std::vector<std::string> ids = {"real_like_wp_theme_small",       "real_like_php_js_css_project",
                                          "real_like_docs_markdown_config", "real_like_node_modules_subset",
                                          "real_like_icons_svg_json",       "mixed_real_like_small_medium",
                                          "negative_precompressed_random_smallfiles"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string id = ids[i / 3];
        EXPECT_EQ(row.at("dataset_id"), id);
        EXPECT_EQ(row.at("variant"), P22_VARIANTS[i % 3].name);
        EXPECT_EQ(row.at("decoded_ok"), "true") << id;
        EXPECT_EQ(row.at("schedule_hash_unique_count"), "1") << id;
        // Zero is what the matrix holds for a baseline that could not run, as the test without tar
        // shows, so these two checks need both zip and tar on the machine.
        EXPECT_NE(row.at("zip_deflate_bytes"), "0") << id;
        EXPECT_NE(row.at("tar_gz_bytes"), "0") << id;
        // A row compared with itself.
        if (i % 3 == 0) {
            EXPECT_EQ(row.at("delta_vs_locked_p9v3_percent"), "0.000");
        } else if (i % 3 == 1) {
            EXPECT_EQ(row.at("delta_vs_current_p9v5_percent"), "0.000");
        }
        for (const P22Variant& variant : P22_VARIANTS)
            EXPECT_TRUE(fs::is_regular_file(out / P22_ARCHIVES_DIR / id / variant.archive_file)) << id;
        // The probe archives share the corpus folder with the variant archives and are told apart
        // by the schedule in their name. They get no rows of their own in the matrix.
        for (std::string_view schedule : P22_PROBE_SCHEDULES)
            EXPECT_TRUE(fs::is_regular_file(out / P22_ARCHIVES_DIR / id / ("p22_" + std::string(schedule) + ".vurn")));
        EXPECT_TRUE(fs::is_regular_file(out / P22_BASELINES_DIR / id / "baseline.tar.gz")) << id;
        EXPECT_TRUE(fs::exists(out / "p7a_baselines" / id)) << id;
    }
    // The locked pack writes p9-v3 metadata, the other two p9-v5: the plan text names the label,
    // so every variant of a corpus has a plan of its own.
    EXPECT_NE(rows[0].at("semantic_plan_hash"), rows[1].at("semantic_plan_hash"));
    EXPECT_EQ(rows[0].at("notes"), "locked_previous_metadata_layout_no_payload_preconditioners");
    // The candidate's note holds a semicolon, never a comma: it stays unquoted.
    EXPECT_EQ(rows[2].at("notes"), "opt_in_payload_preconditioner_sweep;default_not_changed");

    const std::string summary = read_text(out / P22_SUMMARY_NAME);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P22 Payload Preconditioner Experiment\n\nStatus: `passed`\n\n"));
    // The summary counts corpora, not matrix rows: 21 rows are reported here as 7/7.
    EXPECT_TRUE(contains(summary, "- rows passed decode/schedule/negative gates: `7/7`\n"));
    EXPECT_TRUE(contains(summary, "\nRaw matrix: `out/native_vurn_p22_payload_preconditioner_matrix.csv`\n"));
    // The summary must not depend on where it was run, so the absolute scratch path may not appear
    // in it.
    EXPECT_FALSE(contains(summary, scratch.path().string()));
    EXPECT_FALSE(contains(summary, "\r"));
}

// A folder whose only programs are zip and unzip: the ZIP baseline runs, tar is missing.
fs::path path_without_tar(const ScratchDir& scratch) {
    const fs::path bin = scratch / "bin_without_tar";
    fs::create_directories(bin);
    // A tool found in none of the three folders gets no link. The run then lacks it too, and the
    // test's check for a ZIP size other than zero would fail.
    for (const char* tool : {"zip", "unzip"}) {
        for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            if (fs::exists(fs::path(folder) / tool)) {
                fs::create_symlink(fs::path(folder) / tool, bin / tool);
                // The first folder that has the tool wins. Without this break, a tool present in
                // two of the folders would make create_symlink throw, because the link already
                // exists.
                break;
            }
        }
    }
    return bin;
}

TEST(P22PayloadPreconditioners, MissingTarIsNoFailureButCountsNoWin) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // Copied into a string before setenv, since changing the variable may invalidate the pointer
    // that getenv returned.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path_without_tar(scratch).c_str(), 1);
    std::vector<std::string> lines;
    // An error in the run comes back as text instead of leaving the test, so PATH is restored
    // before the first fatal check. Otherwise later tests in this process could inherit the
    // reduced PATH.
    const std::string failure = failure_of([&] {
        lines = run_capturing([&] {
            run_p22_payload_preconditioners_on(
                out, [](const fs::path& output) { return make_small_bundle_corpora(output, P7B_REAL_CORPORA_DIR); });
        });
    });
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_EQ(failure, NO_FAILURE);
    EXPECT_EQ(lines.front(), "p22_payload_preconditioners_ok=true");

    const auto rows = matrix_rows(out / P22_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 2u * 3);
    for (const auto& row : rows) {
        // A missing baseline is written as size 0, and its delta as 0.000 rather than a percentage
        // of nothing. The ZIP column stays filled, which shows that one missing tool does not
        // disable the other baseline.
        EXPECT_EQ(row.at("tar_gz_bytes"), "0");
        EXPECT_EQ(row.at("delta_vs_tar_gz_percent"), "0.000");
        EXPECT_NE(row.at("zip_deflate_bytes"), "0");
    }
    const std::string summary = read_text(out / P22_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    // Both corpora still pass their gates; a missing tar.gz only keeps them out of the wins, so
    // the status above remains passed.
    EXPECT_TRUE(contains(summary, "- P22 smaller than tar.gz: `0/2`\n"));
}

// Builds a corpus result that passes every gate, with sizes in the order locked, current,
// candidate and both baselines at 1000 bytes. No pack uses a preconditioned method, so each test
// changes only what it is about.
P22CorpusResult corpus_of(std::uint64_t locked, std::uint64_t current, std::uint64_t candidate) {
    P22CorpusResult corpus;
    corpus.dataset_id = "c";
    const std::uint64_t sizes[] = {locked, current, candidate};
    for (std::size_t v = 0; v < 3; ++v) {
        corpus.packs[v].archive_bytes = sizes[v];
        corpus.packs[v].decoded_ok = true;
        corpus.packs[v].method_counts = {{"LZ_RANGE", 2}, {"STORE", 1}};
    }
    corpus.schedule_hash_unique_count = 1;
    corpus.zip = {"zip", true, {}, 1000, 0, 0, true, ""};
    corpus.tar_gz = {"tar", true, {}, 1000, 0, 0, true, ""};
    return corpus;
}

TEST(P22PayloadPreconditioners, TallyCountsStrictWinsAndPassesOnlyOnDecodeScheduleAndGuard) {
    // One change to a passing corpus and the tally it must produce. The expected tallies are
    // filled by position: corpora, rows passed, wins over current, locked, ZIP and tar.gz,
    // preconditioned selections, then the two flags. Reordering the fields of P22Tally would
    // silently shift these numbers.
    struct Case {
        const char* name;
        std::function<void(P22CorpusResult&)> change;
        P22Tally expected;
    };
    const std::vector<Case> cases = {
        {"candidate smaller than everything", [](P22CorpusResult&) {}, {1, 1, 1, 1, 1, 1, 0, true, true}},
        {"equal sizes are no win",
         [](P22CorpusResult& c) {
             // The candidate at 900 ties with the current pack and ZIP, which gives no win, but
             // still beats locked at 1200 and tar.gz at 1000.
             c.packs[2].archive_bytes = 900;
             c.packs[1].archive_bytes = 900;
             c.zip.archive_bytes = 900;
         },
         {1, 1, 0, 1, 0, 1, 0, true, true}},
        {"a missing baseline counts no win", [](P22CorpusResult& c) { c.tar_gz = {}; },
         {1, 1, 1, 1, 1, 0, 0, true, true}},
        {"a preconditioned stream counts", [](P22CorpusResult& c) { c.packs[2].method_counts["BYTEPLANE2_RANGE"] = 1; },
         {1, 1, 1, 1, 1, 1, 1, true, true}},
        {"only the candidate's methods count",
         [](P22CorpusResult& c) { c.packs[1].method_counts["ZIGZAG_DELTA16_BYTEPLANE_RANGE"] = 1; },
         {1, 1, 1, 1, 1, 1, 0, true, true}},
        {"a baseline that did not decode fails the row", [](P22CorpusResult& c) { c.packs[0].decoded_ok = false; },
         {1, 0, 1, 1, 1, 1, 0, true, true}},
        {"two plan hashes", [](P22CorpusResult& c) { c.schedule_hash_unique_count = 2; },
         {1, 0, 1, 1, 1, 1, 0, false, true}},
        {"an unclean baseline is reported only", [](P22CorpusResult& c) { c.packs[1].negative_clean = false; },
         {1, 1, 1, 1, 1, 1, 0, true, true}},
        {"an unclean candidate", [](P22CorpusResult& c) { c.packs[2].negative_clean = false; },
         {1, 0, 1, 1, 1, 1, 0, true, false}},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh corpus and a fresh tally, so no change leaks into the
        // next. Unchanged, the candidate at 800 is below 1000, 1100 and 1200 and wins all four
        // comparisons.
        P22CorpusResult corpus = corpus_of(1200, 1100, 800);
        c.change(corpus);
        P22Tally tally;
        tally_p22_corpus(tally, corpus);
        const P22Tally& e = c.expected;
        EXPECT_EQ(tally.corpora, e.corpora) << c.name;
        EXPECT_EQ(tally.rows_passed, e.rows_passed) << c.name;
        EXPECT_EQ(tally.wins_over_current, e.wins_over_current) << c.name;
        EXPECT_EQ(tally.wins_over_locked, e.wins_over_locked) << c.name;
        EXPECT_EQ(tally.wins_over_zip, e.wins_over_zip) << c.name;
        EXPECT_EQ(tally.wins_over_tar_gz, e.wins_over_tar_gz) << c.name;
        EXPECT_EQ(tally.preconditioner_selected, e.preconditioner_selected) << c.name;
        EXPECT_EQ(tally.all_schedules_stable, e.all_schedules_stable) << c.name;
        EXPECT_EQ(tally.all_candidates_negative_clean, e.all_candidates_negative_clean) << c.name;
        // Wins play no part in passing. With a single corpus, one passed row means all rows
        // passed, and both flags must hold as well. A failed row can still count its wins, as the
        // case with the undecoded baseline shows.
        EXPECT_EQ(tally.passed(), e.rows_passed == 1 && e.all_schedules_stable && e.all_candidates_negative_clean)
            << c.name;
    }
}

// Uses sizes that give round percentages: 600 against 1000 is -40, and 600 against 800 is -25. The
// id contains a comma to force quoting, and tar.gz is cleared to get the row of an unavailable
// baseline.
TEST(P22PayloadPreconditioners, RowComparesWithTheLockedAndCurrentPacksAndEscapesTexts) {
    P22CorpusResult corpus = corpus_of(1000, 800, 600);
    corpus.dataset_id = "a,b";
    corpus.tar_gz = {};
    corpus.packs[2].method_counts = {{"BYTEPLANE2_RANGE", 1}, {"LZ_RANGE", 3}};
    const std::vector<std::string> cells = split(p22_row(corpus, 2, 3), ',');
    // The quoted id splits in two here: every later cell sits one place further on.
    ASSERT_EQ(cells.size(), 22u);
    EXPECT_EQ(cells[0] + "," + cells[1], "\"a,b\"");
    EXPECT_EQ(cells[2], "p22_preconditioned");
    EXPECT_EQ(cells[8], "-40.000");   // against locked
    EXPECT_EQ(cells[9], "-25.000");   // against current
    EXPECT_EQ(cells[10], "-40.000");  // against ZIP
    EXPECT_EQ(cells[11], "0.000");    // tar.gz unavailable
    EXPECT_EQ(cells[15], "3");
    // The method counts are joined with semicolons, so the list stays in one cell without quotes.
    EXPECT_EQ(cells[17], "BYTEPLANE2_RANGE=1;LZ_RANGE=3");
    // The raw baseline sizes follow the deltas: ZIP keeps its 1000 bytes, and the cleared tar.gz
    // appears as 0.
    EXPECT_EQ(cells[19], "1000");
    EXPECT_EQ(cells[20], "0");
}

// Calls the closing step directly with a hand-made tally, so no corpus has to be packed. With one
// of two rows passed it must print its three lines and write the summary first, and only then
// fail.
TEST(P22PayloadPreconditioners, AttentionWritesTheSummaryAndPrintsBeforeFailing) {
    ScratchDir scratch;
    P22Tally tally;
    tally.corpora = 2;
    tally.rows_passed = 1;
    std::vector<std::string> lines;
    ::testing::internal::CaptureStdout();
    const std::string failure =
        failure_of([&] { finish_p22(tally, scratch / "m.csv", scratch / "s.md"); });
    // The output is three lines, each ended by a newline, so the split yields a fourth, empty
    // piece. That is why four are expected below.
    lines = split(::testing::internal::GetCapturedStdout(), '\n');
    EXPECT_EQ(failure, MSG_P22_ATTENTION);
    EXPECT_EQ(exit_code_for_error(failure), 1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "p22_payload_preconditioners_ok=attention");
    EXPECT_EQ(lines[1], "matrix=" + (scratch / "m.csv").generic_string());
    EXPECT_EQ(lines[2], "summary=" + (scratch / "s.md").generic_string());
    const std::string summary = read_text(scratch / "s.md");
    EXPECT_TRUE(contains(summary, "Status: `attention`"));
    EXPECT_TRUE(contains(summary, "- rows passed decode/schedule/negative gates: `1/2`\n"));

    // Every row passed but the candidate won nothing: still passed.
    tally.rows_passed = 2;
    ::testing::internal::CaptureStdout();
    // The same tally and summary path are used again, so this call replaces the attention text.
    // Only the row count was changed, to two of two, and that alone turns the ending into a pass.
    EXPECT_EQ(failure_of([&] { finish_p22(tally, scratch / "m.csv", scratch / "s.md"); }), NO_FAILURE);
    EXPECT_EQ(split(::testing::internal::GetCapturedStdout(), '\n')[0], "p22_payload_preconditioners_ok=true");
    EXPECT_TRUE(contains(read_text(scratch / "s.md"), "- P22 smaller than current p9-v5: `0/2`\n"));
}

}  // namespace
}  // namespace vurn
