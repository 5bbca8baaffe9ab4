// Process facts and the external-command runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_info.hpp"
#include "platform/process_runner.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

TEST(ProcessInfo, ReportsPeakMemoryAndProgramPath) {
    EXPECT_GT(peak_working_set_mib(), 0.0);
    const std::string self = running_program_path();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::exists(self));
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
    const fs::path dir = fs::temp_directory_path() / ("vurn_runner_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string log = (dir / "out.log").string();
    // Shell metacharacters must reach the program as plain text.
    const std::string tricky = "a; touch " + (dir / "pwned").string() + " $(x) `y` | z";
    const CommandResult r = run_command({"echo", tricky}, log);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), tricky + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    fs::remove_all(dir);
}

TEST(ProcessRunner, ReportsExitCodesAndMissingPrograms) {
    EXPECT_EQ(run_command({"false"}, "").exit_code, 1);
    EXPECT_FALSE(run_command({"no-such-tool-vurn-xyz"}, "").started);
    EXPECT_FALSE(find_in_path("no-such-tool-vurn-xyz").has_value());
    EXPECT_TRUE(find_in_path("sh").has_value());
}

}  // namespace
}  // namespace vurn
