// Study dispatch on a table of its own: requested studies run once each in table order whatever
// the argument order, the first failure stops the rest, a row without a runner fails naming its
// flag, a run of input studies alone needs --input, and no failed run leaves an earlier passed
// summary behind.
#include "commands/study_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_dispatch.hpp"
#include "commands/command_line.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::failure_of;

std::vector<std::string> ran;

const StudyCommand TABLE[] = {
    {"--study-a", true, [](const StudyArguments& a) { ran.push_back("a:" + a.input.string() + ":" + a.output.string()); }},
    {"--study-b", false, [](const StudyArguments&) { ran.push_back("b"); }},
    {"--study-fails", false, [](const StudyArguments&) { ran.push_back("fails"); throw VurnError("b broke"); }},
    {"--study-c", false, [](const StudyArguments& a) { ran.push_back("c:" + a.oracle_plan.string()); }},
    {"--study-unbuilt", false, nullptr},
};

std::string run(const std::vector<std::string>& arguments) {
    ran.clear();
    return failure_of([&] { dispatch_command(parse_command_line(arguments, TABLE).options, TABLE); });
}

std::string joined() {
    std::string text;
    for (const std::string& r : ran) text += (text.empty() ? "" : ",") + r;
    return text;
}

TEST(StudyDispatch, RunsRequestedStudiesInTableOrder) {
    EXPECT_EQ(run({"--study-c", "--study-b", "--study-a", "--input", "in", "--output", "out", "--study-b"}),
              testing::NO_FAILURE);
    EXPECT_EQ(joined(), "a:in:out,b,c:" + std::string(DEFAULT_ORACLE_PLAN));

    EXPECT_EQ(run({"--study-b"}), testing::NO_FAILURE);
    EXPECT_EQ(joined(), "b");
    EXPECT_EQ(run({"--study-a", "--study-b"}), testing::NO_FAILURE) << "an output-only study waives --input";
    EXPECT_EQ(joined(), "a::" + std::string(DEFAULT_STUDY_OUTPUT) + ",b");
}

TEST(StudyDispatch, FailuresStopTheRest) {
    EXPECT_EQ(run({"--study-c", "--study-fails", "--study-b"}), "b broke");
    EXPECT_EQ(joined(), "b,fails");
    EXPECT_EQ(run({"--study-unbuilt", "--study-c"}), "study not built yet: --study-unbuilt");
    EXPECT_EQ(joined(), "c:" + std::string(DEFAULT_ORACLE_PLAN));
    EXPECT_EQ(run({"--study-a"}), MSG_PHASE_REQUIRES_INPUT);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(run({"--study-d"}), "unknown argument: --study-d");
    EXPECT_EQ(study_index(TABLE, "--study-c"), 3u);
    EXPECT_EQ(study_index(TABLE, "--study"), std::size(TABLE));
}

namespace fs = std::filesystem;

constexpr std::string_view PASSED_TEXT = "# Old run\n\nStatus: `passed`\n";
constexpr std::string_view FAILED_TEXT = "# This run\n\nStatus: `failed`\n";

// What the runner found of its summary when it started, and what it does next.
bool summary_seen_at_start = false;
enum class Ending { passes, fails, writes_failed_then_fails } ending = Ending::passes;

void status_runner(const StudyArguments& a) {
    summary_seen_at_start = fs::exists(fs::symlink_status(a.output / "s.md"));
    if (ending == Ending::writes_failed_then_fails) write_file_from_string(a.output / "s.md", std::string(FAILED_TEXT));
    if (ending != Ending::passes) throw VurnError("run broke");
}

TEST(StudyDispatch, ARunThatCannotBeACachedPassStartsWithoutItsOldSummaries) {
    testing::ScratchDir scratch;
    const StudyCommand study{"--study-s", false, status_runner, {"s.md", "t.md"}};
    const StudyArguments arguments{"", scratch.path(), ""};
    for (const Ending e : {Ending::passes, Ending::fails}) {
        ending = e;
        write_file_from_string(scratch / "s.md", std::string(PASSED_TEXT));
        write_file_from_string(scratch / "t.md", std::string(PASSED_TEXT));
        failure_of([&] { run_study(study, arguments); });
        EXPECT_FALSE(summary_seen_at_start);
        EXPECT_FALSE(fs::exists(scratch / "t.md"));
    }
    // A summary that is a link goes as a link: what it named is left alone. Nothing there, or no
    // folder there, is no error.
    write_file_from_string(scratch / "elsewhere.md", std::string(PASSED_TEXT));
    fs::create_symlink(scratch / "elsewhere.md", scratch / "s.md");
    ending = Ending::passes;
    EXPECT_EQ(failure_of([&] { run_study(study, arguments); }), testing::NO_FAILURE);
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "s.md")));
    EXPECT_EQ(testing::read_text(scratch / "elsewhere.md"), PASSED_TEXT);
    write_file_from_string(scratch / "plain_file", "x");
    EXPECT_EQ(failure_of([&] { run_study(study, {"", scratch / "plain_file", ""}); }), testing::NO_FAILURE);
}

TEST(StudyDispatch, AStudyThatChecksItsCacheKeepsItsSummaryUntilItFails) {
    testing::ScratchDir scratch;
    const StudyCommand study{"--study-s", false, status_runner, {"s.md"}, CachedPass::checked_by_study};
    const StudyArguments arguments{"", scratch.path(), ""};
    struct Case {
        Ending ending;
        std::string_view failure;
        std::string_view left;  // empty: no summary left
    };
    const Case cases[] = {
        {Ending::passes, testing::NO_FAILURE, PASSED_TEXT},  // a cached pass answers from it
        {Ending::fails, "run broke", ""},                    // failed before it could test its cache
        {Ending::writes_failed_then_fails, "run broke", FAILED_TEXT},  // its own report stays
    };
    for (const Case& c : cases) {
        ending = c.ending;
        write_file_from_string(scratch / "s.md", std::string(PASSED_TEXT));
        EXPECT_EQ(failure_of([&] { run_study(study, arguments); }), c.failure);
        EXPECT_TRUE(summary_seen_at_start);
        if (c.left.empty())
            EXPECT_FALSE(fs::exists(scratch / "s.md"));
        else
            EXPECT_EQ(testing::read_text(scratch / "s.md"), c.left);
    }
}

}  // namespace
}  // namespace vurn
