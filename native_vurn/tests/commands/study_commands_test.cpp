// Study dispatch on a table of its own: requested studies run once each in table order whatever
// the argument order, the first failure stops the rest, a row without a runner fails naming its
// flag, and a run of input studies alone needs --input.
#include "commands/study_commands.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vurn
