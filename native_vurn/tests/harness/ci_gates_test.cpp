// The CI gate runner: rows of passed and failed gates, every gate run after a failure, the
// summary written before the run fails, a refusal that ends the run with its own line and class,
// and a fresh run that never leaves an old status behind.
#include "harness/ci_gates.hpp"

#include <gtest/gtest.h>


#include "commands/exit_codes.hpp"
#include "harness/cache_identity.hpp"
#include "platform/closed_paths.hpp"
#include "platform/memory_tracker.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::failure_of;
using testing::read_text;
using testing::matches_timed;

// The other tests compare elapsed times through this matcher, so its strictness is pinned first.
// <ms6> needs at least one digit before the point and exactly six after it, with nothing left
// over: "1.00000" has five and fails, and "1.000000x" has a surplus character. <rest> accepts
// whatever follows.
TEST(CiGates, TimedPatternMatcher) {
    EXPECT_TRUE(matches_timed("a,1.000000", "a,<ms6>"));
    EXPECT_TRUE(matches_timed("a,12.345\nrest", "a,<ms3><rest>"));
    EXPECT_FALSE(matches_timed("a,1.00000", "a,<ms6>"));
    EXPECT_FALSE(matches_timed("a,.000000", "a,<ms6>"));
    EXPECT_FALSE(matches_timed("a,1.000000x", "a,<ms6>"));
}

TEST(CiGates, RowsOfPassedAndFailedGates) {
    CiRunState state;
    int ran = 0;
    run_ci_gate(state, "first", [&] { ++ran; });
    run_ci_gate(state, "second", [&] {
        ++ran;
        // The message holds a line break and commas that imitate a row. In the notes the break
        // becomes a space, giving "a b,passed,1", while the commas stay, so the notes column runs
        // to the end of the line.
        throw std::runtime_error("cannot open file: a\nb,passed,1");
    });
    run_ci_gate(state, "third", [&] { ++ran; });
    EXPECT_EQ(ran, 3);
    // A failure sticks: the third gate passes and does not set the state back.
    EXPECT_FALSE(state.passed);
    ASSERT_EQ(state.rows.size(), 3u);
    EXPECT_TRUE(matches_timed(state.rows[0], "first,passed,<ms6>")) << state.rows[0];
    // A line break in the message cannot start a row of its own.
    EXPECT_TRUE(matches_timed(state.rows[1], "second,failed,<ms6>,cannot open file: a b,passed,1")) << state.rows[1];
    EXPECT_TRUE(matches_timed(state.rows[2], "third,passed,<ms6>")) << state.rows[2];

    // A new state is needed because the first one stays failed.
    CiRunState clean;
    run_ci_gate(clean, GATE_SELF_TEST, run_self_test);
    EXPECT_TRUE(clean.passed);
    // Only the standard exception family is recorded; anything else ends the run.
    EXPECT_THROW(run_ci_gate(clean, "odd", [] { throw 42; }), int);
}

TEST(CiGates, CommandWritesItsSummaryThenPrintsOrFails) {
    ScratchDir scratch;
    write_file_from_string(scratch / "input/x.txt", "x");
    // The folder name holds quotes, spaces and shell syntax. If the path were ever expanded by a
    // shell, a file named PWNED could appear, and the loop at the end of the test looks for it.
    const fs::path output = scratch / "o/it's \"q\" $(touch PWNED);x";
    const fs::path summary = output / CI_FAST_TEXTS.summary_name;
    // Starts as true so that the check below also fails if the gate never runs.
    bool saw_old_summary = true;
    const CiGate passing[] = {
        {GATE_SELF_TEST, run_self_test},
        {GATE_GOLDEN_REGRESSION, [&] { saw_old_summary = fs::exists(summary); }},
    };
    write_file_from_string(summary, "Status: `passed`\nleft by an earlier run\n");

    ::testing::internal::CaptureStdout();
    run_ci_command(CI_FAST_TEXTS, scratch / "input", output, "plans/support_cut_plan.json", passing);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(saw_old_summary) << "a fresh run removes the old summary before its gates run";
    EXPECT_EQ(printed, "ci_fast_ok=true\nsummary=" + summary.generic_string() + "\n");

    const std::string text = read_text(summary);
    // Rebuilt from the inputs of the run to get the same key. The parameter text says self_test
    // where the table row says self_test_sha256_rle, so the gate names here are not those of the
    // rows.
    const CacheIdentity identity = make_cache_identity(
        "--run-ci-fast", scratch / "input", "gates=self_test,golden_regression;oracle_plan=plans/support_cut_plan.json");
    // Fixed text is compared exactly and only the times are left open. <rest> covers the identity
    // section, which is checked separately below because its hashes depend on the build and the
    // dataset.
    const std::string_view layout =
        "# Native VURN CI Fast\n\nStatus: `passed`\n\nCI-fast runs short sanity checks and the golden regression "
        "gate. Long corpus, baseline, P7B-real, and P7B-solid sweeps are reserved for `--run-ci-full`.\n\n"
        "```csv\ngate,status,elapsed_ms,notes\nself_test_sha256_rle,passed,<ms6>\n"
        "golden_regression,passed,<ms6>\n```\n\ntotal_elapsed_ms=<ms3>\n\n"
        "## Cache Identity\n<rest>";
    EXPECT_TRUE(matches_timed(text, layout)) << text;
    EXPECT_NE(text.find(cache_identity_section(identity, false, "ci_fast_always_executes_short_gates")),
              std::string::npos);
    EXPECT_TRUE(file_contains_text(output / CACHE_HYGIENE_SUMMARY_NAME, "cache_reason=ci_fast_always_executes_short_gates"));

    int later_gates = 0;
    // The failing gate comes first, so a count of 2 in later_gates shows that the run carried on
    // past it.
    const CiGate failing[] = {
        {GATE_GOLDEN_REGRESSION, [] { throw VurnError("golden regression failed"); }},
        {GATE_P5_P6_STRESS, [&] { ++later_gates; }},
        {GATE_P7B_SOLID, [&] { ++later_gates; }},
    };
    ::testing::internal::CaptureStdout();
    const std::string message =
        failure_of([&] { run_ci_command(CI_FULL_TEXTS, scratch / "input", output, "plan.json", failing); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no success line after a failed gate";
    // A plain failure ends the command with its general line; the gate's own message goes into the
    // table row.
    EXPECT_EQ(message, "CI full failed");
    EXPECT_EQ(exit_code_for_error(message), 5);
    EXPECT_EQ(later_gates, 2);
    const std::string full = read_text(output / CI_FULL_TEXTS.summary_name);
    EXPECT_NE(full.find("Status: `failed`"), std::string::npos);
    const std::size_t table = full.find("\ngolden_regression,failed,");
    // A fatal check, because substr would throw if the row had not been found.
    ASSERT_NE(table, std::string::npos) << full;
    EXPECT_TRUE(matches_timed(std::string_view(full).substr(table),
                              "\ngolden_regression,failed,<ms6>,golden regression failed\n"
                              "p5_p6_stress,passed,<ms6>\np7b_solid,passed,<ms6>\n```<rest>"))
        << full;
    EXPECT_NE(full.find("cache_reason=ci_full_orchestration_executed_long_gates_or_valid_cache_hits"), std::string::npos);

    for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
        EXPECT_NE(entry.path().filename(), "PWNED");
}

// A gate refused for the user's path or memory ends the command with that refusal, after every
// later gate ran and the summary was written, as the study run alone would end; a gate that
// merely failed does not hide a refusal that came after it.
TEST(CiGates, CommandEndsWithTheFirstRefusalAfterItsSummary) {
    ScratchDir scratch;
    write_file_from_string(scratch / "input/x.txt", "x");
    const fs::path output = scratch / "out";
    // The exit code follows from the message, so the text has to begin with the shared constant;
    // the path after it is just an example.
    const std::string unsafe = std::string(MSG_UNSAFE_TOOL_FOLDER) + "/tmp/shared";
    const MemoryLimitExceeded memory("running the golden regression", 6 << 20, 6 << 20);

    struct Case {
        const char* name;
        std::vector<std::function<void()>> gates;  // run in order; each throws or passes
        std::string message;
        int exit_code;
    };
    // In the first row four gates run: a plain failure, a path refusal, a memory refusal and a
    // pass. The path refusal decides the end, with exit code 3, so the rule is the first refusal,
    // not the first failure or the last refusal.
    const std::vector<Case> cases = {
        {"a path refusal after a plain failure",
         {[] { throw VurnError("golden regression failed"); }, [&] { throw VurnError(unsafe); },
          [&] { throw memory; }, [] {}},
         unsafe, 3},
        {"a memory refusal", {[] {}, [&] { throw memory; }, [] {}}, memory.what(), 1},
        // Classed here by its text; the top of the program turns it into the memory line (exit 1).
        {"a refusal of the system's allocator",
         {[] { throw std::bad_alloc(); }, [] {}}, std::bad_alloc().what(), 5},
        {"plain failures only", {[] { throw VurnError("golden regression failed"); }, [] {}}, "CI fast failed", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t ran = 0;
        std::vector<CiGate> gates;
        for (const auto& gate : c.gates)
            gates.push_back({GATE_GOLDEN_REGRESSION, [&ran, &gate] {
                                 // Counted before the gate is called, since the gate may throw.
                                 ++ran;
                                 gate();
                             }});
        // No row expects this text, so a command that returns normally fails the comparison.
        std::string message = "no failure";
        int exit_code = 0;
        ::testing::internal::CaptureStdout();
        try {
            run_ci_command(CI_FAST_TEXTS, scratch / "input", output, "plan.json", gates);
        } catch (const std::exception& failure) {
            message = failure.what();
            // The exception object is passed here, not just its text as in the test above, so its
            // type can take part in choosing the code.
            exit_code = exit_code_for_error(failure);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(exit_code, c.exit_code);
        EXPECT_EQ(ran, c.gates.size()) << "every gate runs after a failure";
        const std::string summary = read_text(output / CI_FAST_TEXTS.summary_name);
        EXPECT_NE(summary.find("Status: `failed`"), std::string::npos) << summary;
        std::size_t rows = 0;
        // All gates share one name, so the number of rows must equal the number of gates, four in
        // the first case. The leading line break ties each match to the start of a row, and at + 1
        // steps past the match just counted.
        for (std::size_t at = summary.find("\ngolden_regression,"); at != std::string::npos;
             at = summary.find("\ngolden_regression,", at + 1))
            ++rows;
        EXPECT_EQ(rows, c.gates.size()) << summary;
    }
}

}  // namespace
}  // namespace vurn
