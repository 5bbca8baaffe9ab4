// The release-candidate study: its prerequisite refusals through the program (exact message,
// exit 1, nothing written), a whole run on prepared prior-gate outputs (every golden archive
// checked, the future manifest refused as unsupported, six beta rows), and the two manifest
// readings its rows rest on.
#include "studies/p14_release_candidate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../harness/manifest_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Every prior gate's summary (passed) and outputs, as the earlier studies leave them.
void write_passed_prior_gates(const fs::path& output) {
    // The folder is made up front, so a case that deletes one file still has a real output folder
    // to inspect afterwards.
    fs::create_directories(output);
    for (const PriorGate& gate : p14_prior_gates()) {
        // The status line is the part of a summary the damage cases rewrite. The other outputs get
        // a bare header line, and the whole-run test passes on these stubs, so the prerequisite
        // check can rest on the files being there and on the status, not on matrix rows.
        write_file_from_string(output / gate.summary, "# Native VURN gate\n\nStatus: `passed`\n");
        for (std::string_view name : gate.outputs) write_file_from_string(output / name, "header\n");
    }
}

// Looks a gate up by name, so a case can state its expected refusal as a short string. The result
// refers to an element of the list that p14_prior_gates() gives and is valid only as long as that
// list is.
const PriorGate& gate_named(std::string_view name) {
    for (const PriorGate& gate : p14_prior_gates())
        if (gate.name == name) return gate;
    // A mistyped gate name in a case ends the test here instead of comparing against the message
    // of some other gate.
    throw std::runtime_error("no gate " + std::string(name));
}

// Each case starts from a complete passed set and then damages it, so the gate named in the
// refusal can be traced to that one change.
TEST(P14ReleaseCandidate, AMissingOrUnpassedPriorGateIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string_view label;
        // Runs after the passed set is written and receives the output folder.
        std::function<void(const fs::path&)> damage;
        std::string_view gate;
    };
    // The first case leaves every gate unmet at once, so its expected name pins which gate is
    // reported when several fail. The other cases damage one file each and must name the gate that
    // owns it, whether the file is a summary or a matrix.
    const std::vector<Case> cases = {
        {"nothing there", [](const fs::path& out) { fs::remove_all(out); fs::create_directories(out); },
         "golden_regression"},
        {"one P13 matrix deleted",
         [](const fs::path& out) { fs::remove(out / "native_vurn_p13_large_folder_smoke_matrix.csv"); },
         "p13_product_polish"},
        {"P13 summary reads attention",
         [](const fs::path& out) {
             // The P13 matrices stay in place here, so the status alone causes the refusal. A
             // status that is neither passed nor failed has to count as not passed.
             write_file_from_string(out / "native_vurn_p13_summary.md", "# x\n\nStatus: `attention`\n");
         },
         "p13_product_polish"},
        {"P10 summary reads failed",
         [](const fs::path& out) { write_file_from_string(out / "native_vurn_p10_summary.md", "Status: `failed`\n"); },
         "p10_hardening"},
        {"CI-fast summary missing", [](const fs::path& out) { fs::remove(out / "native_vurn_ci_fast_summary.md"); },
         "ci_fast"},
        {"a P9 matrix missing",
         [](const fs::path& out) { fs::remove(out / "native_vurn_p9_auto_mixed_schedule_matrix.csv"); },
         "p9_auto_mixed"},
    };
    for (const Case& c : cases) {
        // A new scratch folder for each case keeps the damage of one from reaching the next.
        ScratchDir scratch;
        const fs::path out = scratch / "out";
        write_passed_prior_gates(out);
        c.damage(out);
        expect_refusal_writes_nothing(scratch,
                                      {"--run-p14-release-candidate", "--input", FIXTURE_PATH.string(), "--output",
                                       out.string(), "--oracle-plan", FROZEN_PLAN_PATH.string()},
                                      out, p14_prior_gate_message(gate_named(c.gate)), c.label);
    }
    // The wording names the gate and the command that refreshes it.
    EXPECT_EQ(p14_prior_gate_message(gate_named("p12_decode_throughput")),
              "P14 requires existing passed prior gate p12_decode_throughput; run --run-p12-decode-throughput "
              "explicitly if you want to refresh it");
    // The exit code is worked out from the message text, so rewording the refusal can change the
    // code the program returns as well as what it prints.
    EXPECT_EQ(exit_code_for_error(p14_prior_gate_message(gate_named("p13_product_polish"))), 1);
}

// Calls the study directly instead of through the program, then reads back the files it left. All
// the checks below rest on this single run.
TEST(P14ReleaseCandidate, AWholeRunChecksEveryGoldenArchiveAndEveryBetaCorpus) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_passed_prior_gates(out);
    // The printed lines are compared as a whole list, so an extra line, a missing one or a changed
    // order fails. Paths are expected in their generic form, with forward slashes.
    const std::vector<std::string> lines =
        run_capturing([&] { run_p14_release_candidate(out, FIXTURE_PATH, FROZEN_PLAN_PATH); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "p14_release_candidate_ok=true",
                         "cli_matrix=" + (out / P14_CLI_MATRIX_NAME).generic_string(),
                         "golden_compat_matrix=" + (out / P14_GOLDEN_COMPAT_MATRIX_NAME).generic_string(),
                         "beta_corpus_matrix=" + (out / P14_BETA_CORPUS_MATRIX_NAME).generic_string(),
                         "summary=" + (out / P14_SUMMARY_NAME).generic_string(),
                     }));

    const auto cli = matrix_rows(out / P14_CLI_MATRIX_NAME);
    // This has to stop the test on a wrong count, because row 9 is read by position below.
    ASSERT_EQ(cli.size(), 11u);
    for (const auto& row : cli) EXPECT_EQ(row.at("passed"), "true") << row.at("check");
    // The position is part of the check: the tenth row must be the internal-error one, with 5 as
    // the code observed.
    EXPECT_EQ(cli[9].at("check"), "exit_code_internal");
    EXPECT_EQ(cli[9].at("actual"), "5");

    const auto golden = matrix_rows(out / P14_GOLDEN_COMPAT_MATRIX_NAME);
    ASSERT_EQ(golden.size(), 5u);
    // Four archives that must be readable, then the future one that must not. The rows are matched
    // in this order.
    const std::vector<std::string> ids = {"golden_compact_v1", "golden_p7b_bundle_v2", "golden_p9_auto_mixed_v3",
                                          "golden_negative_guarded", "unsupported_future_manifest_version"};
    for (std::size_t i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(golden[i].at("archive_id"), ids[i]);
        EXPECT_EQ(golden[i].at("passed"), "true") << ids[i];
    }
    // Only the start of the note is compared, since the milliseconds after it differ from run to
    // run. The compact archive is fully extracted, while for the auto-mixed one the full
    // extraction is put off.
    EXPECT_TRUE(starts_with(golden[0].at("notes"), "full_extract_checked;extract_file_ms="));
    EXPECT_TRUE(starts_with(golden[2].at("notes"), "full_extract_deferred_as_heavy_gate;extract_file_ms="));
    EXPECT_EQ(golden[0].at("archive_bytes"), "87985");  // the golden compact archive of the fixture
    // This row carries no timing, so it can be compared whole. Its one true field is the passed
    // column checked in the loop above: the row passes because reading the archive was refused.
    EXPECT_EQ(matrix_lines(out / P14_GOLDEN_COMPAT_MATRIX_NAME).back(),
              "unsupported_future_manifest_version," +
                  (out / P14_GOLDEN_ARCHIVES_DIR / GOLDEN_FUTURE_MANIFEST_FILE).generic_string() +
                  ",0,,false,false,false,false,false,false,true,future_manifest_version_fails_cleanly");
    // The crafted archive passes every container check and is refused for its version alone.
    const std::string refusal =
        failure_of([&] { read_archive(out / P14_GOLDEN_ARCHIVES_DIR / GOLDEN_FUTURE_MANIFEST_FILE); });
    // Code 4 sets this refusal apart from the 1 of an unmet prior gate and the 5 of an internal
    // error.
    EXPECT_EQ(exit_code_for_error(refusal), 4) << refusal;
    // The extraction folders left behind back up the matrix: the bundle archive was really
    // extracted in full, and the guarded one has no such folder.
    EXPECT_TRUE(fs::exists(out / P14_GOLDEN_FULL_EXTRACT_DIR / "golden_p7b_bundle_v2"));
    EXPECT_FALSE(fs::exists(out / P14_GOLDEN_FULL_EXTRACT_DIR / "golden_negative_guarded"));

    const std::vector<std::string> beta_lines = matrix_lines(out / P14_BETA_CORPUS_MATRIX_NAME);
    // Seven lines are the header and six corpora, which is why the loop below reads line i + 1 for
    // corpus i.
    ASSERT_EQ(beta_lines.size(), 7u);
    const std::vector<std::string> beta_ids = {"wp_plugin_theme_like",    "php_js_css_project_like",
                                               "docs_config_like",        "mixed_media_docs_config",
                                               "node_modules_subset_like", "logs_text_heavy"};
    for (std::size_t i = 0; i < beta_ids.size(); ++i) {
        const std::string& line = beta_lines[i + 1];
        // The comma after the id makes it match the whole first field and not just the start of a
        // longer name.
        EXPECT_TRUE(starts_with(line, beta_ids[i] + ",")) << line;
        EXPECT_NE(line.find(",deferred,"), std::string::npos) << line;
        // Six true values in a row followed by the note, so a single failed check in a corpus
        // breaks the match.
        EXPECT_NE(line.find(",true,true,true,true,true,true,p14_beta_product_smoke_no_superiority_claim"),
                  std::string::npos)
            << line;
        // The archives share one file name and are kept apart by a folder named after the corpus.
        EXPECT_TRUE(fs::exists(out / P14_BETA_ARCHIVES_DIR / beta_ids[i] / P14_BETA_ARCHIVE_NAME));
    }

    const std::string summary = read_text(out / P14_SUMMARY_NAME);
    // The status line has the same form as the one the prior-gate summaries carry.
    EXPECT_TRUE(starts_with(summary, "# Native VURN P14 Release Candidate / Tool Hardening\n\nStatus: `passed`\n\n"));
    EXPECT_NE(summary.find("- Golden archive rows passed: `5/5`.\n"), std::string::npos);
    EXPECT_NE(summary.find("- Beta corpus rows passed: `6/6`.\n"), std::string::npos);
    EXPECT_NE(summary.find("Raw outputs:\n\n- `" + (out / P14_CLI_MATRIX_NAME).generic_string() + "`\n"),
              std::string::npos);
}

// Sampling is by family, so the result depends on the order of the entries as well as on their
// reasons.
TEST(P14ReleaseCandidate, WhyReasonsAreJudgedOnTheFirstEntryOfEachFamily) {
    struct Case {
        std::string_view label;
        std::vector<FileSpec> files;
        bool expected;
    };
    // The last two cases differ only in the family of the entry that says missing. As the first
    // media entry, b.jpg is sampled and turns the result false. As the second text entry, b.txt is
    // passed over, because a.txt already answered for text. An empty table has nothing to sample
    // and is true.
    const std::vector<Case> cases = {
        {"empty table", {}, true},
        {"every family explained",
         {{.path = "a.txt", .selected_family = "text", .selection_reason = "small_text"},
          {.path = "b.jpg", .selected_family = "media", .selection_reason = "extension"}},
         true},
        {"no metadata reads as a legacy manifest", {{.path = "a.txt"}}, false},
        {"a sampled entry says missing",
         {{.path = "a.txt", .selected_family = "text", .selection_reason = "small_text"},
          {.path = "b.jpg", .selected_family = "media", .selection_reason = "missing"}},
         false},
        {"a later entry of a sampled family is not read",
         {{.path = "a.txt", .selected_family = "text", .selection_reason = "small_text"},
          {.path = "b.txt", .selected_family = "text", .selection_reason = "missing"}},
         true},
    };
    for (const Case& c : cases) {
        // Only the manifest is filled in, so the answer for these cases comes from the file table
        // alone.
        LoadedArchive archive;
        archive.manifest = manifest_of(c.files);
        EXPECT_EQ(check_why_reasons(archive), c.expected) << c.label;
    }
}

// The expected 3 is a.jpg, b.bin and c.gz. When both families are given the selected one decides:
// c.gz counts although its family is text, and d.txt does not although its family is store_like.
// b.bin has no selected family set, so its plain family is used, and e.txt has neither.
TEST(P14ReleaseCandidate, StoreLikeFilesAreCountedByTheirFamilyName) {
    LoadedArchive archive;
    archive.manifest = manifest_of({
        {.path = "a.jpg", .selected_family = "already_compressed_or_media_store"},
        {.path = "b.bin", .family = "high_entropy"},
        {.path = "c.gz", .family = "text", .selected_family = "precompressed"},
        {.path = "d.txt", .family = "store_like", .selected_family = "small_text_project_bundle"},
        {.path = "e.txt"},
    });
    EXPECT_EQ(count_store_like_files(archive), 3u);
    // A manifest without a file table is an error, not a count of zero.
    archive.manifest = Json(JsonObject{});
    EXPECT_EQ(failure_of([&] { count_store_like_files(archive); }), "missing JSON key: file_table");
}

}  // namespace
}  // namespace vurn
