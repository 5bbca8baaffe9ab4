// The path-safety refactor gate in process: the nine case rows with the golden re-check, the
// matrix of ten lines when the release candidate left no golden archive, and a rule set that
// accepted a traversal giving a failed row without stopping the other cases.
#include "studies/p17r_path_safety.hpp"

#include <gtest/gtest.h>

#include <map>

#include "format/archive_paths.hpp"
#include "harness/cache_identity.hpp"
#include "refactor_gate_fixtures.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::vector<std::string> CASE_ROWS = {
    "valid_relative,safe/path/file.txt,true,true,true,p17r_path_safety_helper",
    "absolute_windows,C:/unsafe/file.txt,false,false,true,p17r_path_safety_helper",
    "absolute_unix,/unsafe/file.txt,false,false,true,p17r_path_safety_helper",
    "traversal,../escape.txt,false,false,true,p17r_path_safety_helper",
    "backslash,safe\\bad.txt,false,false,true,p17r_path_safety_helper",
    "reserved,safe/CON.txt,false,false,true,p17r_path_safety_helper",
    "trailing_dot,safe/name.,false,false,true,p17r_path_safety_helper",
    "trailing_space,safe/name ,false,false,true,p17r_path_safety_helper",
    "too_long," + std::string(241, 'a') + ",false,false,true,p17r_path_safety_helper",
};

TEST(P17rPathSafety, EveryCasePassesAndTheGoldenArchiveIsSampled) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p17r_prerequisites(out);
    const fs::path golden = write_golden_p9(scratch.path(), out);

    const std::vector<std::string> printed = run_capturing([&] { run_p17r_path_safety_refactor(out); });
    EXPECT_EQ(printed, (std::vector<std::string>{"p17r_path_safety_refactor_ok=true",
                                                 "matrix=" + (out / P17R_MATRIX_NAME).generic_string(),
                                                 "summary=" + (out / P17R_SUMMARY_NAME).generic_string()}));
    std::vector<std::string> expected = {std::string(P17R_MATRIX_HEADER)};
    expected.insert(expected.end(), CASE_ROWS.begin(), CASE_ROWS.end());
    expected.push_back("golden_verify_extract," + golden.generic_string() + ",true,true,true,representative_golden_extract_file");
    EXPECT_EQ(matrix_lines(out / P17R_MATRIX_NAME), expected);
    EXPECT_FALSE(folder_names(out / P17R_GOLDEN_FOLDER).empty());
    EXPECT_EQ(read_text(out / P17R_SUMMARY_NAME),
              "# Native VURN P17R Path/Safety Helpers Refactor\n\nStatus: `passed`\n\n"
              "P17R moves path validation helpers into the path module and validates the existing safety rule set. "
              "No extraction safety rule is relaxed.\n\nRaw outputs:\n\n- `" +
                  (out / P17R_MATRIX_NAME).generic_string() + "`\n");
}

TEST(P17rPathSafety, WithoutAGoldenArchiveTheNineCasesDecide) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p17r_prerequisites(out);
    run_capturing([&] { run_p17r_path_safety_refactor(out); });
    EXPECT_EQ(matrix_lines(out / P17R_MATRIX_NAME).size(), 10u);
    EXPECT_FALSE(fs::exists(out / P17R_GOLDEN_FOLDER));
}

// Each unsafe case is refused by its own rule: the drive-letter path as absolute (not by the colon
// rule of a component), the 241-letter path as too long.
TEST(P17rPathSafety, EachUnsafeCaseMeetsItsRule) {
    const std::map<std::string, std::string> messages = {
        {"valid_relative", std::string(NO_FAILURE)},
        {"absolute_windows", std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"absolute_unix", std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"traversal", std::string(MSG_UNSAFE_PATH_COMPONENT) + "../escape.txt"},
        {"backslash", std::string(MSG_UNSAFE_PATH_BACKSLASH)},
        {"reserved", std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"trailing_dot", std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"trailing_space", std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"too_long", std::string(MSG_UNSAFE_PATH_TOO_LONG)},
    };
    const std::vector<PathSafetyCase> cases = path_safety_cases();
    ASSERT_EQ(cases.size(), messages.size());
    for (const PathSafetyCase& c : cases) {
        EXPECT_EQ(failure_of([&] { validate_archive_path(c.input_path); }), messages.at(std::string(c.case_id)))
            << c.case_id;
    }
}

// A matrix that cannot be written ends the run with that failure, never with a passed gate.
TEST(P17rPathSafety, AMatrixThatCannotBeWrittenIsAFailure) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p17r_prerequisites(out);
    fs::create_directories(out / P17R_MATRIX_NAME);
    EXPECT_EQ(failure_of([&] { run_p17r_path_safety_refactor(out); }),
              "cannot write file: " + (out / P17R_MATRIX_NAME).string());
    EXPECT_FALSE(fs::exists(out / P17R_SUMMARY_NAME));
}

// A case whose outcome differs is a failed row, not an error: the rows after it are still written.
TEST(P17rPathSafety, AnUnexpectedOutcomeFailsItsRowOnly) {
    ScratchDir scratch;
    StudyCsv matrix(scratch / "m.csv", P17R_MATRIX_HEADER);
    EXPECT_FALSE(run_path_safety_case(matrix, {"traversal_expected_ok", "../escape.txt", true}));
    EXPECT_FALSE(run_path_safety_case(matrix, {"valid_expected_refused", "safe/path/file.txt", false}));
    EXPECT_TRUE(run_path_safety_case(matrix, {"longest_allowed", std::string(240, 'a'), true}));
    EXPECT_EQ(matrix_lines(scratch / "m.csv"),
              (std::vector<std::string>{std::string(P17R_MATRIX_HEADER),
                                        "traversal_expected_ok,../escape.txt,true,false,false,p17r_path_safety_helper",
                                        "valid_expected_refused,safe/path/file.txt,false,true,false,p17r_path_safety_helper",
                                        "longest_allowed," + std::string(240, 'a') + ",true,true,true,p17r_path_safety_helper"}));
}

}  // namespace
}  // namespace vurn
