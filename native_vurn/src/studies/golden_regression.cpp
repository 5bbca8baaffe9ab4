// The golden regression run: P4, the checks, the two restores, the frozen artefacts, the gate
// matrix and the summary. Every report is written before the run fails, so a failed gate can be
// read from the matrix.
#include "studies/golden_regression.hpp"

#include <iostream>
#include <sstream>
#include <string>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "harness/baselines.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_packs.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "platform/path_status.hpp"
#include "platform/report_text.hpp"
#include "studies/p4_native_selector.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Equal hashes only show that the two plans agree with each other. The table sizes and method
// counts are then held against fixed golden numbers, so a reference plan that changed together
// with the native one still fails if its counts moved. The hash goes first because it settles a
// mismatch without looking into the tables.
bool selector_parity_holds(const Json& native_plan, const std::string& native_hash, const std::string& reference_hash) {
    if (native_hash != reference_hash) return false;
    if (json_as_array(json_at(native_plan, "support_cut_table")).size() != GOLDEN_SUPPORT_COUNT) return false;
    if (json_as_array(json_at(native_plan, "checkpoint_table")).size() != GOLDEN_CHECKPOINT_COUNT) return false;
    return format_method_counts(count_chunk_methods(native_plan)) == GOLDEN_METHOD_COUNTS;
}

// Restores the archive with this program's own decoder and hands back the decoder's result text,
// which the caller compares with the fixture's dataset digest. The folder is cleared before the
// restore so that files left by an earlier run do not mix with the new ones.
std::string program_decode(const fs::path& archive_path, const fs::path& decode_folder) {
    const LoadedArchive archive = read_archive_timed(archive_path);
    remove_work_path(decode_folder);
    const ArchiveIndex index = build_archive_index(archive);
    return decode_archive_files(archive, index, decode_folder, true);
}

// Bytes go into the string unchanged, with no line-ending or encoding conversion, so searches see
// the text exactly as it stands on disk.
std::string read_text_whole(const fs::path& path) {
    const Bytes bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Six checks decide. Left out are greedy_control, plan_hash, which has its own matrix row, and
// decoded_digest, which check_golden_run sets to the same value as program_decode and so could not
// change the result. A new field in GoldenChecks has no effect on the verdict until it is added
// here.
bool golden_regression_passed(const GoldenChecks& checks) {
    return checks.probe_parity && checks.selector_parity && checks.program_decode && checks.reference_decode &&
           checks.schedule_stability && checks.archive_size;
}

// A missing source is no failure: the function returns before it makes a folder, and whatever
// already stands at the destination stays as it was.
void copy_file_if_exists(const fs::path& source, const fs::path& destination) {
    if (!exists_at(source)) return;
    // A bare file name has an empty parent, and then there is no folder to make.
    if (destination.has_parent_path()) make_output_folder(destination.parent_path());
    copy_file_as_new(source, destination);
}

// Keeps the header and the rows that name the greedy variant anywhere in the line. A header
// followed by three rows, two of them greedy, comes out as three lines. An empty source gives an
// empty report.
void filter_greedy_rows(const fs::path& source, const fs::path& destination) {
    std::istringstream lines(read_text_whole(source));
    std::string out;
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // The first line is kept whatever it says, since the header need not name the variant.
        // getline drops the newline, so it is put back, and the last kept row ends in one even if
        // the source's did not.
        if (first || line.find(P4_GREEDY_VARIANT) != std::string::npos) out += line + "\n";
        first = false;
    }
    if (destination.has_parent_path()) make_output_folder(destination.parent_path());
    write_report_text(destination, out);
}

// The order here has to match the columns of GOLDEN_MATRIX_HEADER. The text fields are escaped
// because a comma inside one would otherwise shift the columns after it.
void write_gate_matrix_row(std::ostream& out, std::string_view gate, std::string_view expected,
                           std::string_view actual, bool passed, std::string_view notes) {
    out << csv_escape(gate) << "," << csv_escape(expected) << "," << csv_escape(actual) << "," << bool_text(passed)
        << "," << csv_escape(notes) << "\n";
}

namespace {

// What the run found: the checks and the values the gate matrix shows beside them.
struct GoldenRun {
    GoldenChecks checks;
    std::string native_hash;
    std::string decoded;
    std::uint64_t archive_bytes = 0;
};

// The checks of the selector's output, its archive restored by this program and by the reference
// decoder, and the schedule matrix.
GoldenRun check_golden_run(const fs::path& output, const fs::path& oracle_plan) {
    // Both this plan and the reports read below are outputs of the P4 study, so that study must
    // have run into the same output folder first.
    const Json native_plan = load_json_file(output / P4_NATIVE_PLAN_FILE);
    const Json reference_plan = load_json_file(oracle_plan);
    GoldenRun run;
    run.native_hash = plan_compression_hash(native_plan);
    const std::string reference_hash = plan_compression_hash(reference_plan);

    const fs::path archive = output / P4_NO_ORACLE_ARCHIVE;
    const fs::path schedule_matrix = output / P4_SCHEDULE_MATRIX_FILE;
    const fs::path p4_summary = output / P4_SUMMARY_FILE;

    GoldenChecks& checks = run.checks;
    // Parity is judged from the report's text: a cell that starts with "false" after a comma fails
    // it, so "x,1,true" holds and "x,1,false" does not.
    checks.probe_parity = !file_contains_text(output / P4_PROBE_PARITY_FILE, ",false");
    checks.selector_parity = selector_parity_holds(native_plan, run.native_hash, reference_hash);
    // The two decoders restore the same archive into separate folders, so neither result can rest
    // on files the other wrote.
    run.decoded = program_decode(archive, output / GOLDEN_NOVA_DECODED_FOLDER);
    checks.program_decode = run.decoded == FIXTURE_DATASET_DIGEST;
    checks.decoded_digest = checks.program_decode;
    checks.reference_decode = run_python_reference_decode(archive, output / GOLDEN_PYTHON_DECODED_FOLDER,
                                                          output / GOLDEN_PYTHON_LOG, FIXTURE_DATASET_DIGEST);
    const std::string schedule_text = read_text_whole(schedule_matrix);
    // Key and count form one search string, so the summary must write the number directly after
    // the key.
    checks.greedy_control = file_contains_text(p4_summary, std::string(P4_GREEDY_HASHES_KEY) + "5");
    // The greedy count is the negative control and never decides, so it is not part of the
    // stability check either: stability is the checkpointed packs' one plan hash.
    checks.schedule_stability = schedule_text.find(P4_CHECKPOINTED_VARIANT) != std::string::npos &&
                                schedule_text.find(P4_GREEDY_VARIANT) != std::string::npos &&
                                file_contains_text(p4_summary, std::string(P4_CHECKPOINTED_HASHES_KEY) + "1");
    run.archive_bytes = file_size_at(archive);
    // The size must match exactly: an archive one byte smaller fails just as one byte larger does.
    checks.archive_size = run.archive_bytes == GOLDEN_COMPACT_ARCHIVE_BYTES;
    // Measured against the fixed digest, where selector_parity uses the plan file passed in. If
    // both plans moved to the same new hash, this check turns false while the hash comparison
    // there still holds.
    checks.plan_hash = run.native_hash == FIXTURE_PLAN_DIGEST;
    return run;
}

// Runs before the verdict, so a failed run is frozen too. The copied files then show what the run
// produced, while the two text files at the end hold the expected constants.
void freeze_golden_artefacts(const fs::path& output, const fs::path& golden) {
    const fs::path schedule_matrix = output / P4_SCHEDULE_MATRIX_FILE;
    copy_file_if_exists(output / P4_NO_ORACLE_ARCHIVE, golden / "golden_compact_archive.vurn");
    copy_file_if_exists(output / P4_PROBE_PARITY_FILE, golden / "golden_probe_parity_csv.csv");
    copy_file_if_exists(output / P4_SELECTOR_DIFF_FILE, golden / "golden_selector_diff.md");
    copy_file_if_exists(schedule_matrix, golden / "golden_schedule_matrix.csv");
    filter_greedy_rows(schedule_matrix, golden / "golden_greedy_matrix.csv");
    write_report_text(golden / "golden_p0p1_dataset_sha256.txt", std::string(FIXTURE_DATASET_DIGEST) + "\n");
    write_report_text(golden / "golden_semantic_plan_hash.txt", std::string(FIXTURE_PLAN_DIGEST) + "\n");
}

// One row a gate: what it expects, what the run gave and whether it held.
void write_golden_matrix(const fs::path& matrix, const GoldenRun& run) {
    const GoldenChecks& checks = run.checks;
    std::ostringstream rows;
    rows << GOLDEN_MATRIX_HEADER << "\n";
    write_gate_matrix_row(rows, "P4A_probe_parity", "100/100 no false cells",
                          checks.probe_parity ? "100/100" : "mismatch", checks.probe_parity,
                          "native probe table compared against Python reference");
    // This row can read false although expected and actual are equal, because the check also
    // covers the table sizes, the method counts and the reference plan's hash.
    write_gate_matrix_row(rows, "P4B_selector_parity", FIXTURE_PLAN_DIGEST, run.native_hash, checks.selector_parity,
                          "support/checkpoint/method counts preserved");
    write_gate_matrix_row(rows, "P4C_nova_decode", FIXTURE_DATASET_DIGEST, run.decoded, checks.program_decode,
                          "Nova decoded no-oracle compact archive");
    // The reference decoder's check gives only yes or no, so the actual column shows the expected
    // digest or a failure text, not a digest it computed.
    write_gate_matrix_row(rows, "P4C_python_decode", FIXTURE_DATASET_DIGEST,
                          checks.reference_decode ? FIXTURE_DATASET_DIGEST : GOLDEN_PYTHON_DECODE_FAILED,
                          checks.reference_decode, "Python decoded Nova compact archive");
    // A fixed label, not a count taken from the run. It serves as both expected and actual, so a
    // passing row shows the same text twice.
    constexpr std::string_view STABLE = "8/8 stable; 1 unique hash";
    write_gate_matrix_row(rows, "P4D_checkpointed_schedule_stability", STABLE,
                          checks.schedule_stability ? STABLE : "unstable", checks.schedule_stability,
                          "no-oracle schedule matrix");
    constexpr std::string_view GREEDY = "5 unique plan hashes";
    write_gate_matrix_row(rows, "greedy_negative_control", GREEDY, checks.greedy_control ? GREEDY : "unexpected",
                          checks.greedy_control, "greedy remains schedule-sensitive");
    write_gate_matrix_row(rows, "semantic_plan_hash", FIXTURE_PLAN_DIGEST, run.native_hash, checks.plan_hash,
                          "golden semantic plan hash");
    write_gate_matrix_row(rows, "decoded_sha256", FIXTURE_DATASET_DIGEST, run.decoded, checks.decoded_digest,
                          "golden dataset SHA");
    write_gate_matrix_row(rows, "compact_archive_bytes", std::to_string(GOLDEN_COMPACT_ARCHIVE_BYTES),
                          std::to_string(run.archive_bytes), checks.archive_size,
                          "bump only with explicit format-version note");
    write_report_text(matrix, rows.str());
}

// Apart from the status and the folder, the text is built from constants, so a failed run lists
// the same reference values. What the run measured is in the matrix.
void write_golden_summary(const fs::path& summary, const fs::path& golden, bool passed) {
    std::string text = "# VURN Native Golden Regression\n\n";
    text += passed ? "Status: `passed`\n\n" : "Status: `failed`\n\n";
    text += "Golden P4 reference values:\n\n```text\n";
    text += "dataset_sha256=" + std::string(FIXTURE_DATASET_DIGEST) + "\n";
    text += "semantic_plan_hash=" + std::string(FIXTURE_PLAN_DIGEST) + "\n";
    text += "compact_archive_bytes=" + std::to_string(GOLDEN_COMPACT_ARCHIVE_BYTES) + "\n";
    text += "support_count=" + std::to_string(GOLDEN_SUPPORT_COUNT) + "\n";
    text += "checkpoint_count=" + std::to_string(GOLDEN_CHECKPOINT_COUNT) + "\n";
    text += "method_counts=" + std::string(GOLDEN_METHOD_COUNTS) + "\n";
    text += "```\n\n";
    text += "Artifacts are frozen under `" + golden.generic_string() +
            "`. This is a regression gate only; it does not claim compression superiority.\n";
    write_report_text(summary, text);
}

}  // namespace

void run_golden_regression(const fs::path& input, const fs::path& output, const fs::path& oracle_plan) {
    const fs::path golden = output / GOLDEN_FOLDER;
    make_output_folder(golden);
    run_listed_study("--run-p4-native-selector", StudyArguments{input, output, oracle_plan});

    const GoldenRun run = check_golden_run(output, oracle_plan);
    freeze_golden_artefacts(output, golden);
    const fs::path matrix = output / GOLDEN_MATRIX_FILE;
    write_golden_matrix(matrix, run);
    const bool passed = golden_regression_passed(run.checks);
    const fs::path summary = output / GOLDEN_SUMMARY_FILE;
    write_golden_summary(summary, golden, passed);

    if (!passed) fail(std::string(MSG_GOLDEN_REGRESSION_FAILED));
    std::cout << "golden_regression_ok=true\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
