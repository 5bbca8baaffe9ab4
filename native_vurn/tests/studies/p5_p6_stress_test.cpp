// The P5/P6 stress study on two tiny corpora: a fresh run's lines, files and rows; the cached-pass
// guard over several runs; and the acceptance failure with its complete summary.
#include "studies/p5_p6_stress.hpp"

#include <gtest/gtest.h>

#include <set>

#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::matrix_lines;
using testing::matrix_rows;
using testing::read_text;
using testing::run_capturing;
using testing::ScratchDir;

// parent_path works on the text alone, so the macro must not end in a slash: "a/b/" would give
// "a/b" and not "a".
const fs::path REPOSITORY_TOP = fs::path(VURN_SOURCE_DIR).parent_path();

// Runs the study inside the test process and returns the lines it printed. The corpora come from a
// callback that the study calls itself, so the test doesn't prepare them beforehand.
std::vector<std::string> run_stress_study(const fs::path& output) {
    return run_capturing([&] { run_p5_p6_stress_on(output, testing::make_tiny_corpora); });
}

// Builds the full expected output. Callers compare whole vectors, so an extra, missing or
// reordered line fails.
std::vector<std::string> ok_lines(const fs::path& output, bool cached) {
    const auto at = [&](std::string_view name) { return (output / name).generic_string(); };
    std::vector<std::string> lines{"p5_p6_stress_ok=true"};
    // A cached answer differs from a fresh one by this single line in second place; the path lines
    // stay the same.
    if (cached) lines.push_back("cached=true");
    lines.push_back("summary=" + at(P5_P6_SUMMARY_NAME));
    lines.push_back("corpus_matrix=" + at(P5_CORPUS_MATRIX_NAME));
    lines.push_back("schedule_matrix=" + at(P5_SCHEDULE_MATRIX_NAME));
    lines.push_back("timing_matrix=" + at(P5_TIMING_MATRIX_NAME));
    return lines;
}

// Runs with the repository top as the current folder, where the reference decoder lives.
class P5P6Stress : public ::testing::Test {
protected:
    // The current folder belongs to the whole process, so it is saved before the change and put
    // back in TearDown, which gtest also runs after a fatal failure in the test body.
    void SetUp() override {
        before_ = fs::current_path();
        fs::current_path(REPOSITORY_TOP);
    }
    void TearDown() override { fs::current_path(before_); }

private:
    fs::path before_;
};

// Checks one fresh run from the outside in: printed lines, line counts, summary text, then the
// rows of the matrices against each other. The counts come first because the row loops further
// down would pass on an empty table.
TEST_F(P5P6Stress, FreshRunWritesEveryMatrixAndRow) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    EXPECT_EQ(run_stress_study(out), ok_lines(out, false));

    // Two datasets: 8 checkpointed + 5 greedy rows each, 3 P6C rows each.
    EXPECT_EQ(matrix_lines(out / P5_SCHEDULE_MATRIX_NAME).size(), 1u + 2 * 13);
    EXPECT_EQ(matrix_lines(out / P5_TIMING_MATRIX_NAME).size(), 1u + 2 * 13);
    // The header plus one row for each of the two datasets; the corpus matrix below has the same
    // shape.
    EXPECT_EQ(matrix_lines(out / P6B_MATRIX_NAME).size(), 3u);
    EXPECT_EQ(matrix_lines(out / P6C_MATRIX_NAME).size(), 1u + 2 * 3);
    EXPECT_EQ(matrix_lines(out / P5_CORPUS_MATRIX_NAME).size(), 3u);

    const std::string summary = read_text(out / P5_P6_SUMMARY_NAME);
    EXPECT_NE(summary.find("# Native VURN P5/P6 Corpus Stress And Timing\n\nStatus: `passed`\n\n## Scope\n\n"),
              std::string::npos);
    EXPECT_NE(summary.find("- checkpointed profiles with one semantic plan hash: `2/2`\n"
                           "- checkpointed profiles with all decoded rows OK: `2/2`\n"
                           "- greedy profiles with schedule sensitivity: `2/2`\n"
                           "- ZIP superiority claim: `false`\n\nRaw matrices:\n\n- `" +
                           (out / P5_CORPUS_MATRIX_NAME).generic_string() + "`\n"),
              std::string::npos);
    EXPECT_NE(summary.find("cached=false\n"), std::string::npos);
    EXPECT_NE(summary.find("cache_reason=fresh_p5_p6_run_completed\n"), std::string::npos);
    EXPECT_NE(summary.find("dataset_hash=missing\n"), std::string::npos) << "identity taken before the corpora";

    // Sets keep only distinct hashes, so the size of a set is the number of different plans a
    // dataset got over its schedules.
    std::map<std::string, std::set<std::string>> checkpointed_hashes;
    std::map<std::string, std::set<std::string>> greedy_hashes;
    for (const auto& row : matrix_rows(out / P5_SCHEDULE_MATRIX_NAME)) {
        SCOPED_TRACE(row.at("dataset_id") + " " + row.at("variant") + " " + row.at("schedule"));
        EXPECT_TRUE(fs::is_regular_file(row.at("archive_path")));
        EXPECT_EQ(row.at("decoded_ok"), "true");
        const bool original = row.at("schedule") == "original_order";
        if (row.at("variant") == "checkpointed_qdx_no_oracle") {
            checkpointed_hashes[row.at("dataset_id")].insert(row.at("semantic_plan_hash"));
            // Only threads4 and threads8 run with more than one thread; threads1 falls through to
            // "1" together with the visit orders.
            const std::string threads = row.at("schedule") == "threads4" ? "4" : row.at("schedule") == "threads8" ? "8" : "1";
            EXPECT_EQ(row.at("threads"), threads);
            // The reference decoder is expected only on the original order, and only where python3
            // is installed. Without it the column must read false and the test still passes.
            EXPECT_EQ(row.at("python_decode_ok"), original && is_tool_available("python3") ? "true" : "false");
            EXPECT_NE(row.at("chunk_count"), "0");
        } else {
            greedy_hashes[row.at("dataset_id")].insert(row.at("semantic_plan_hash"));
            // Greedy rows hold a fixed word in place of method counts and a chunk count of zero.
            EXPECT_EQ(row.at("method_counts"), "greedy_visit_order");
            EXPECT_EQ(row.at("chunk_count"), "0");
            EXPECT_EQ(row.at("python_decode_ok"), "false");
        }
    }
    // These loops see only datasets that had rows; missing rows are caught by the line counts
    // above.
    for (const auto& [id, hashes] : checkpointed_hashes) EXPECT_EQ(hashes.size(), 1u) << id;
    for (const auto& [id, hashes] : greedy_hashes) EXPECT_EQ(hashes.size(), 5u) << id;
    EXPECT_TRUE(fs::is_directory(out / "p5_plans/tiny_text"));
    // The log is required only where python3 exists, because without it there is no decode to
    // record.
    EXPECT_TRUE(fs::is_regular_file(out / "p5_python_decode_logs/tiny_text.log") || !is_tool_available("python3"));

    for (const auto& row : matrix_rows(out / P5_TIMING_MATRIX_NAME)) {
        if (row.at("variant") != "greedy_event_local") {
            // Compared as text, so the two columns must agree to the last printed digit.
            EXPECT_EQ(row.at("verify_decode_ms"), row.at("total_decode_ms"));
            continue;
        }
        // The greedy rows have no stage timings. These columns must hold a bare "0", while the
        // total decode time is printed as "0.000"; the comparison is on text, so the two forms are
        // not interchangeable.
        for (const char* zero : {"scan_ms", "probe_ms", "selector_ms", "payload_ms", "manifest_ms", "write_ms",
                                 "verify_decode_ms", "chunk_count"})
            EXPECT_EQ(row.at(zero), "0") << zero;
        EXPECT_EQ(row.at("total_decode_ms"), "0.000");
    }
    for (const auto& row : matrix_rows(out / P6B_MATRIX_NAME)) EXPECT_EQ(row.at("metrics_match"), "true");
    std::vector<std::string> thread_column;
    for (const auto& row : matrix_rows(out / P6C_MATRIX_NAME)) {
        EXPECT_EQ(row.at("probe_match"), "true");
        EXPECT_EQ(row.at("serial_probe_ascii"), row.at("threaded_probe_ascii"));
        // Ties this matrix to the schedule matrix: the threaded runs must report the same hash
        // that the checkpointed schedules agreed on. The set has one element by the check above,
        // so begin() is that hash, and at() throws for a dataset the schedule matrix did not list.
        EXPECT_EQ(row.at("semantic_plan_hash"), *checkpointed_hashes.at(row.at("dataset_id")).begin());
        thread_column.push_back(row.at("threads"));
    }
    // The order shows that rows are grouped by dataset, with 1, 4 and 8 threads inside each group.
    EXPECT_EQ(thread_column, (std::vector<std::string>{"1", "4", "8", "1", "4", "8"}));
    const auto corpus = matrix_rows(out / P5_CORPUS_MATRIX_NAME);
    EXPECT_EQ(corpus[0].at("dataset_id"), "tiny_text");
    EXPECT_EQ(corpus[0].at("class"), "TINY_text");
    EXPECT_EQ(corpus[0].at("file_count"), "5");
    // The corpus matrix must repeat what the sets above found from the single rows: one
    // checkpointed hash and five greedy ones.
    EXPECT_EQ(corpus[0].at("checkpointed_unique_hashes"), "1");
    EXPECT_EQ(corpus[0].at("greedy_unique_hashes"), "5");
}

// Six runs share one folder, and each depends on what the earlier ones left: fresh, fresh, cached,
// fresh after a lost matrix, cached, fresh after a lost status. Their order can't be changed.
TEST_F(P5P6Stress, CachedPassGuardAnswersTheThirdRunUntilAnOutputGoes) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const std::vector<fs::path> matrices = {out / P5_CORPUS_MATRIX_NAME, out / P5_SCHEDULE_MATRIX_NAME,
                                            out / P5_TIMING_MATRIX_NAME, out / P6B_MATRIX_NAME,
                                            out / P6C_MATRIX_NAME};
    // Reads the matrices as whole texts. They hold measured times, so a repeated run would hardly
    // produce equal texts, and equality is good evidence that nothing was run again.
    const auto snapshot = [&] {
        std::vector<std::string> texts;
        for (const fs::path& m : matrices) texts.push_back(read_text(m));
        return texts;
    };
    const fs::path summary = out / P5_P6_SUMMARY_NAME;
    const fs::path hygiene = out / CACHE_HYGIENE_SUMMARY_NAME;

    EXPECT_EQ(run_stress_study(out), ok_lines(out, false));
    EXPECT_NE(read_text(summary).find("dataset_hash=missing\n"), std::string::npos);
    EXPECT_EQ(run_stress_study(out), ok_lines(out, false)) << "run 2 sees the corpora run 1 made: a new identity";
    EXPECT_EQ(read_text(summary).find("dataset_hash=missing\n"), std::string::npos);
    // Taken after run 2 because that is the run whose results the cached third run must leave as
    // they are.
    const std::vector<std::string> after_run2 = snapshot();
    const std::string summary_run2 = read_text(summary);

    EXPECT_EQ(run_stress_study(out), ok_lines(out, true));
    EXPECT_EQ(snapshot(), after_run2);
    EXPECT_EQ(read_text(summary), summary_run2);
    // The cached answer is recorded in this separate file, which lets the summary stay byte for
    // byte as run 2 wrote it.
    EXPECT_NE(read_text(hygiene).find("cached=true\ncache_key="), std::string::npos);
    EXPECT_NE(read_text(hygiene).find("cache_reason=matched_existing_p5_p6_summary_and_required_matrices\n"),
              std::string::npos);

    // A missing required output, then a summary that lost its status, each force a fresh run.
    fs::remove(out / P6C_MATRIX_NAME);
    // The corpora are unchanged, so the missing file alone is what turns the cached answer down.
    EXPECT_EQ(run_stress_study(out), ok_lines(out, false));
    EXPECT_TRUE(fs::exists(out / P6C_MATRIX_NAME));
    // The run before restored the matrix, so the guard accepts the folder again.
    EXPECT_EQ(run_stress_study(out), ok_lines(out, true));
    std::string text = read_text(summary);
    // Removes only the status text and keeps the rest of the summary. If the status were not
    // there, find would return npos and erase would throw.
    text.erase(text.find(STATUS_PASSED), STATUS_PASSED.size());
    write_file_from_string(summary, text);
    EXPECT_EQ(run_stress_study(out), ok_lines(out, false));
    EXPECT_NE(read_text(summary).find(STATUS_PASSED), std::string::npos);
}

// An empty corpus list gives no greedy profile that could show sensitivity, so acceptance must
// fail, yet the summary and the matrices have to be written before the error is raised.
TEST_F(P5P6Stress, RunWithoutGreedySensitivityFailsAfterItsSummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    ::testing::internal::CaptureStdout();
    // failure_of turns the error into its text, so the next line is reached and ends the capture;
    // gtest allows only one stdout capture at a time.
    const std::string failure = testing::failure_of(
        [&] { run_p5_p6_stress_on(out, [](const fs::path&) { return std::vector<CorpusEntry>{}; }); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing is printed on failure";
    EXPECT_EQ(failure, MSG_P5_P6_ACCEPTANCE_FAILED);
    const std::string summary = read_text(out / P5_P6_SUMMARY_NAME);
    // Without the passed status, the guard tested above will not take this summary for a cached
    // pass.
    EXPECT_NE(summary.find("Status: `attention`"), std::string::npos);
    // Zero out of zero must not count as success.
    EXPECT_NE(summary.find("- greedy profiles with schedule sensitivity: `0/0`\n"), std::string::npos);
    EXPECT_NE(summary.find("cache_reason=fresh_p5_p6_run_completed\n"), std::string::npos);
    // The closing fence and its newline are four characters, so this compares the very end of the
    // file.
    EXPECT_EQ(summary.substr(summary.size() - 4), "```\n") << "the identity section is complete";
    EXPECT_EQ(matrix_lines(out / P5_SCHEDULE_MATRIX_NAME).size(), 1u) << "header only";
}

}  // namespace
}  // namespace vurn
