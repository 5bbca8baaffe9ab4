// The path-safety refactor gate. Every case runs and writes its row whatever the earlier ones
// gave; the golden re-check is skipped, not failed, when the release candidate left no archive.
#include "studies/p17r_path_safety.hpp"

#include <exception>
#include <string>

#include "format/archive_paths.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/cache_identity.hpp"
#include "harness/refactor_gate_checks.hpp"
#include "studies/p17c_beta_experimental.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view P17R_SUMMARY_HEADING = "# Native VURN P17R Path/Safety Helpers Refactor";
constexpr std::string_view P17R_SUMMARY_SENTENCE =
    "P17R moves path validation helpers into the path module and validates the existing safety rule set. No "
    "extraction safety rule is relaxed.";

}  // namespace

// Only the first path must be accepted. The backslash case holds a single backslash once the
// literal is read, and the overlong path is made of plain letters so that its length is the only
// thing to object to.
std::vector<PathSafetyCase> path_safety_cases() {
    return {
        {"valid_relative", "safe/path/file.txt", true},
        {"absolute_windows", "C:/unsafe/file.txt", false},
        {"absolute_unix", "/unsafe/file.txt", false},
        {"traversal", "../escape.txt", false},
        {"backslash", "safe\\bad.txt", false},
        {"reserved", "safe/CON.txt", false},
        {"trailing_dot", "safe/name.", false},
        {"trailing_space", "safe/name ", false},
        {"too_long", std::string(ARCHIVE_PATH_MAX_BYTES + 1, 'a'), false},  // one byte over the limit
    };
}

// Turns the validator's outcome into a yes or no and compares it with the expectation, so a
// refused path can be a passing case.
bool run_path_safety_case(StudyCsv& matrix, const PathSafetyCase& path_case) {
    // The validator signals refusal by throwing, so acceptance is assumed until an exception
    // arrives.
    bool actual_ok = true;
    try {
        validate_archive_path(path_case.input_path);
    } catch (const std::exception&) {
        actual_ok = false;  // every failure is a refusal, whatever its message
    }
    // Both kinds of mismatch fail: accepting "../escape.txt" and refusing "safe/path/file.txt".
    const bool passed = actual_ok == path_case.expected_ok;
    // The path is escaped for CSV because a case may hold any characters. The other fields are
    // fixed words without commas.
    matrix.add_row(std::string(path_case.case_id) + "," + csv_escape(path_case.input_path) + "," +
                   std::string(bool_text(path_case.expected_ok)) + "," + std::string(bool_text(actual_ok)) + "," +
                   std::string(bool_text(passed)) + ",p17r_path_safety_helper");
    return passed;
}

void run_p17r_path_safety_refactor(const fs::path& output) {
    make_output_folder(output);
    // P17C must have passed first. Both of its reports are named here together with its summary.
    if (!has_passed_outputs(output / P17C_SUMMARY_NAME,
                            {output / P17C_MATRIX_NAME, output / P17C_WHY_EXAMPLES_NAME}))
        fail(std::string(MSG_P17R_NEEDS_P17C));

    const fs::path matrix_path = output / P17R_MATRIX_NAME;
    const fs::path summary_path = output / P17R_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P17R_MATRIX_HEADER);
    bool passed = true;
    // The call stands to the left of && on purpose. With passed first, short-circuiting would skip
    // every case after the first failure and lose their rows.
    for (const PathSafetyCase& path_case : path_safety_cases()) passed = run_path_safety_case(matrix, path_case) && passed;

    const fs::path golden = golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    if (path_exists(golden)) {
        const bool golden_ok = recheck_archive(golden, output / P17R_GOLDEN_FOLDER);
        const std::string result(bool_text(golden_ok));
        // The expected value is always true here, so the actual result and the passed column are
        // the same word.
        matrix.add_row("golden_verify_extract," + golden.generic_string() + ",true," + result + "," + result +
                       ",representative_golden_extract_file");
        // When the archive is absent this line is not reached, and the verdict rests on the path
        // cases alone.
        passed = passed && golden_ok;
    }

    // The verdict goes both into the summary text and to finish_gate. P18R later asks for this
    // summary and matrix before it starts.
    finish_gate(summary_path, gate_summary_text(P17R_SUMMARY_HEADING, passed, P17R_SUMMARY_SENTENCE, matrix_path), passed,
                MSG_P17R_FAILED, "p17r_path_safety_refactor_ok=true", matrix_path);
}

}  // namespace vurn
