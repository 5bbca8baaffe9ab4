// The three source-layout refactor gates share one run: prerequisites, the source-tree checks in
// table order, the golden re-check where the gate has one, then matrix, file map and summary,
// whatever the outcome. Each gate is a table of its rows and texts.
#include "studies/refactor_gates.hpp"

#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/cache_identity.hpp"
#include "harness/refactor_gate_checks.hpp"
#include "harness/release_evidence.hpp"
#include "harness/report_files.hpp"
#include "platform/report_text.hpp"
#include "studies/p15a_size_attribution.hpp"
#include "studies/p15b_real_beta_smoke.hpp"
#include "studies/p16a_metadata_compaction.hpp"
#include "studies/p16b_payload_partition.hpp"
#include "studies/p20c_physical_writer.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Runs layout gates that check whether named source files exist and the build list mentions them.
// An entry function makes the output folder, tests the gate's prerequisites and only then builds
// its RefactorGate table. run_refactor_gate turns that table into matrix rows, an optional archive
// re-check, a file map and a summary, and fails last if a check did not pass. The differences
// between gates lie in the tables and the prerequisites, so a new check normally means a new table
// entry and no new control flow.
std::vector<fs::path> in_folder(const fs::path& output, std::initializer_list<std::string_view> names) {
    std::vector<fs::path> paths;
    for (std::string_view name : names) paths.push_back(output / name);
    return paths;
}

// ---- the source tree

std::string header_file(std::string_view stem) { return std::string(stem) + "." + std::string(HEADER_EXTENSION); }
// The stem carries the folder and no dot: a stem of src/cli with the extension cpp becomes
// src/cli.cpp.
std::string source_file(std::string_view stem) { return std::string(stem) + "." + std::string(SOURCE_EXTENSION); }

// The files the gates name, with the extensions of this build.
struct SourceTree {
    // These paths are relative and are passed on as they stand. They are not joined to the output
    // folder, unlike the reports and the prerequisite summaries.
    std::string cli_header = header_file("native_vurn/include/vurn/cli");
    std::string version_header = header_file("native_vurn/include/vurn/version");
    std::string cli_source = source_file("native_vurn/src/cli");
    std::string manifest_header = header_file("native_vurn/include/vurn/manifest");
    std::string manifest_source = source_file("native_vurn/src/manifest");
    std::string metadata_layout_header = header_file("native_vurn/include/vurn/metadata_layout");
    std::string metadata_layout_source = source_file("native_vurn/src/metadata_layout");
    std::string main_source = source_file("native_vurn/src/main");
    // The quotes are part of this value, so sentences can insert it directly. The paths above stay
    // bare because the file map and the summary put their own quotes around them.
    std::string main_file_name = "`" + source_file("main") + "`";  // as the texts quote it
};

// A check of the source tree: the path exists, or (with a needle) the build list names it.
struct SourceCheck {
    // Owned text, as some check names are assembled with the source extension when the table is
    // built.
    std::string check;
    // Serves as both the file to test and the path cell of the matrix row.
    std::string path;
    std::string needle;  // empty: an existence test
    // A view, so it must refer to text that outlives the gate; the tables below pass string
    // literals.
    std::string_view notes;
};

// Leaving the needle empty is what selects the existence test in source_check_passes.
SourceCheck present(std::string check, std::string path, std::string_view notes) {
    return {std::move(check), std::move(path), "", notes};
}

// The build list names the module's source ("src/<module>.<source extension>") anywhere, a
// comment included; the letter case must match.
SourceCheck build_lists(std::string check, std::string_view module, std::string_view notes) {
    // For the module cli and the extension cpp the needle is src/cli.cpp. The path cell of such a
    // row shows the build list, since that is the file being searched.
    return {std::move(check), std::string(BUILD_LIST_FILE), source_file("src/" + std::string(module)), notes};
}

// A missing build list is a false answer; a path not found is false, any other error is raised.
bool source_check_passes(const SourceCheck& check) {
    // The needle alone decides the kind of test, so a build-list check with an empty needle would
    // pass as soon as the list exists.
    if (check.needle.empty()) return path_exists(check.path);
    return file_contains_text(check.path, check.needle);
}

// ---- one gate

// A row naming a prerequisite's summary in the output folder; always passed, as the gate only
// gets this far when the prerequisite passed.
struct PreconditionRow {
    std::string_view check;
    // A bare file name; run_refactor_gate puts the output folder in front of it.
    std::string_view summary_name;
    std::string_view notes;
};

// One pair type serves two lists that print it in opposite order: the file map puts the path
// first, the summary's moved list the text.
struct FileRole {
    std::string path;
    std::string_view text;  // responsibility in the file map, what moved in the summary
};

// The gate functions fill this with designated initializers, which must follow the declaration
// order, so moving a field means moving it in each table too. Texts joined from SourceTree values
// are std::string members because that tree is local to the gate function and a view into it would
// dangle; the view members take constants and literals.
struct RefactorGate {
    // Used for the file map's heading; the summary brings its own complete heading.
    std::string_view tag;  // "P15R"
    std::string_view matrix_name;
    std::string_view file_map_name;
    std::string_view summary_name;
    std::string_view golden_folder;  // empty: the gate has no golden re-check
    // The first console line, printed when the gate has passed.
    std::string_view first_line;
    std::string_view failure_message;
    // Table order is also the order of testing and of the matrix rows.
    std::vector<SourceCheck> checks;
    // Rows naming prerequisites that passed; the prerequisite test has already vouched for them.
    std::vector<PreconditionRow> precondition_rows;
    // The file map: its sentence under the heading (may be empty), its table and its closing line.
    std::string file_map_intro;
    std::vector<FileRole> file_map_rows;
    std::string file_map_closing;
    // The summary: heading, sentence, and for the gates with a golden re-check the moved files and
    // the studies named as preconditions.
    std::string_view summary_heading;
    std::string summary_sentence;
    // This list and the next are printed only when golden_folder is set; entries in a gate without
    // one would not appear.
    std::vector<FileRole> moved;
    std::vector<std::string_view> preconditions;
};

std::string status_word(bool passed) { return passed ? "passed" : "failed"; }

// Depends on the table alone and not on the outcome, so a failed gate gets the same file map as a
// passed one.
std::string file_map_text(const RefactorGate& gate) {
    std::string text = "# Native VURN " + std::string(gate.tag) + " File Map\n\n";
    // An empty sentence drops its whole paragraph, so P20R goes from the heading straight to the
    // table.
    if (!gate.file_map_intro.empty()) text += gate.file_map_intro + "\n\n";
    text += "| File | Responsibility |\n|---|---|\n";
    // Cells are inserted unescaped, so neither a path nor a text may contain a pipe character,
    // which would split the column.
    for (const FileRole& row : gate.file_map_rows) text += "| `" + row.path + "` | " + std::string(row.text) + " |\n";
    text += "\n" + gate.file_map_closing + "\n";
    return text;
}

// The passed argument is the verdict over all checks, golden_ok that of the archive alone. Without
// a golden folder golden_ok is not printed, so the false that such a gate hands in has no effect.
std::string refactor_gate_summary_text(const RefactorGate& gate, bool passed, bool golden_ok, const fs::path& matrix,
                                       const fs::path& file_map) {
    std::string text = std::string(gate.summary_heading) + "\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += gate.summary_sentence + "\n\n";
    if (!gate.golden_folder.empty()) {
        text += "## Moved\n\n";
        for (const FileRole& moved : gate.moved) text += "- " + std::string(moved.text) + " -> `" + moved.path + "`\n";
        text += "\n## Validation\n\n";
        // The word is fixed because the entry functions fail before reaching the gate when a named
        // study has not passed.
        for (std::string_view study : gate.preconditions)
            text += "- " + std::string(study) + " precondition: `passed`\n";
        text += "- golden P9 safe verify/extract-file: `" + status_word(golden_ok) + "`\n";
        text += "- ZIP/tar.gz/7z superiority claim: `false`\n\n";
    }
    text += "Raw outputs:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    text += "- `" + file_map.generic_string() + "`\n";
    return text;
}

// Steps 3 to 9 of every gate; the caller has made the folder and tested the prerequisites.
void run_refactor_gate(const RefactorGate& gate, const fs::path& output) {
    const fs::path matrix_path = output / gate.matrix_name;
    const fs::path file_map_path = output / gate.file_map_name;
    const fs::path summary_path = output / gate.summary_name;
    StudyCsv matrix(matrix_path, REFACTOR_MATRIX_HEADER);

    // Every test runs before any row is written, so an error of one leaves the header alone.
    std::vector<bool> results;
    // Answers are kept by position: results[i] belongs to gate.checks[i], which the row loop below
    // relies on.
    for (const SourceCheck& check : gate.checks) results.push_back(source_check_passes(check));
    bool passed = true;
    for (std::size_t i = 0; i < gate.checks.size(); ++i) {
        write_refactor_check_row(matrix, gate.checks[i].check, gate.checks[i].path, results[i], gate.checks[i].notes);
        // A failed check does not end the loop. Answers of true, false, true give three rows and a
        // verdict that stays false, so one run shows everything that is absent.
        passed = passed && results[i];
    }
    // These rows leave the verdict alone, as they are written as passed.
    for (const PreconditionRow& row : gate.precondition_rows)
        write_refactor_check_row(matrix, row.check, output / row.summary_name, true, row.notes);

    bool golden_ok = false;
    // The archive is re-checked even when a source check has already failed, so the matrix shows
    // both results; a gate without a golden folder gets no such row.
    if (!gate.golden_folder.empty()) {
        const fs::path golden = golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME);
        golden_ok = recheck_archive(golden, output / gate.golden_folder);
        write_refactor_check_row(matrix, "golden_p9_verify_extract_file", golden, golden_ok,
                                 "safe verify plus representative extract-file");
        passed = passed && golden_ok;
    }

    // Both reports are written before the verdict is enforced, so a failed gate leaves a summary
    // with the failed status and the file map beside the matrix.
    write_report_text(file_map_path, file_map_text(gate));
    write_report_text(summary_path, refactor_gate_summary_text(gate, passed, golden_ok, matrix_path, file_map_path));
    if (!passed) fail(std::string(gate.failure_message));
    std::cout << gate.first_line << "\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "file_map=" << report_path_text(file_map_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

// The one gate that lists its prerequisites in the matrix as well as in the summary. Check names
// take in the extension, so with cpp the third is cli_cpp_present, and matrices from builds with
// another extension differ in these names.
RefactorGate p15r_gate() {
    const SourceTree tree;
    const std::string ext(SOURCE_EXTENSION);
    return {
        .tag = "P15R",
        .matrix_name = P15R_MATRIX_NAME,
        .file_map_name = P15R_FILE_MAP_NAME,
        .summary_name = P15R_SUMMARY_NAME,
        .golden_folder = P15R_GOLDEN_FOLDER,
        .first_line = "p15r_refactor_ok=true",
        .failure_message = MSG_P15R_FAILED,
        .checks = {present("cli_header_present", tree.cli_header, "P15R-lite moved CLI declarations"),
                   present("version_header_present", tree.version_header, "P15R-lite moved build/version constants"),
                   present("cli_" + ext + "_present", tree.cli_source, "P15R-lite moved help/version text"),
                   build_lists(std::string(BUILD_WORD) + "_includes_cli_" + ext, "cli",
                               "build includes refactored CLI module")},
        .precondition_rows = {{"p15a_still_passed", P15A_SUMMARY_NAME, "pre-refactor P15A gate passed before P15R"},
                              {"p15b_still_passed", P15B_SUMMARY_NAME, "pre-refactor P15B gate passed before P15R"}},
        .file_map_intro = "P15R-lite is behavior-preserving maintainability work. It moves only CLI and build-info "
                          "text out of " + tree.main_file_name + ".",
        .file_map_rows = {{tree.version_header, "RC version, release slugs, manifest support versions, exit-code string."},
                          {tree.cli_header, "CLI help/version declarations."},
                          {tree.cli_source, "`--version`, `--help`, `--help-verify`, and `--help-examples` output text."},
                          {tree.main_source,
                           "Archive algorithms, runners, and orchestration entrypoint remain here for this lite pass."}},
        .file_map_closing = "Backlog for later refactor passes: container I/O, manifest parse/write, auto-mixed "
                            "planner, bundle code, extract/verify, performance runners, and experiment runners.",
        .summary_heading = "# Native VURN P15R Behavior-Preserving Refactor",
        .summary_sentence = "P15R was run only after P15A and P15B passed. This is a conservative P15R-lite refactor: no "
                            "compression method, QDX planning, family assignment, semantic plan hash, manifest format, "
                            "or P10 safety rule was changed.",
        .moved = {{tree.version_header, "build/version constants"},
                  {tree.cli_header, "CLI declarations"},
                  {tree.cli_source, "help/version output text"}},
        .preconditions = {"P15A", "P15B"},
    };
}

// P16A and P16B are named in the summary but get no matrix rows, so this matrix holds the three
// source checks and the golden re-check.
RefactorGate p16r2_gate() {
    const SourceTree tree;
    const std::string ext(SOURCE_EXTENSION);
    return {
        .tag = "P16R2",
        .matrix_name = P16R2_MATRIX_NAME,
        .file_map_name = P16R2_FILE_MAP_NAME,
        .summary_name = P16R2_SUMMARY_NAME,
        .golden_folder = P16R2_GOLDEN_FOLDER,
        .first_line = "p16r2_refactor_ok=true",
        .failure_message = MSG_P16R2_FAILED,
        .checks = {present("manifest_header_present", tree.manifest_header, "P16R2-lite moved manifest/container constants"),
                   present("manifest_" + ext + "_present", tree.manifest_source, "translation unit for manifest constants"),
                   build_lists(std::string(BUILD_WORD) + "_includes_manifest_" + ext, "manifest",
                               "build includes manifest module")},
        .precondition_rows = {},
        .file_map_intro = "P16R2-lite is behavior-preserving maintainability work. It moves manifest/container "
                          "constants out of " + tree.main_file_name + ".",
        .file_map_rows = {{tree.manifest_header,
                           "Container magic, footer magic, manifest magic, header size, manifest flags, default chunk "
                           "size."},
                          {tree.manifest_source, "Translation unit for the manifest module."},
                          {tree.main_source, "Container read/write algorithms and orchestration remain here for this lite pass."}},
        .file_map_closing = "Backlog: path safety helpers, container read/write, manifest parse/write, extract/verify, "
                            "planner, and experiment runners.",
        .summary_heading = "# Native VURN P16R2 Behavior-Preserving Refactor",
        .summary_sentence = "P16R2 was run only after P16A and P16B passed. This is a conservative P16R2-lite refactor: "
                            "no archive format, compression method, QDX planning, family assignment, semantic plan "
                            "hash, or P10 safety behavior was changed.",
        .moved = {{tree.manifest_header, "manifest/container constants"}, {tree.manifest_source, "manifest module translation unit"}},
        .preconditions = {"P16A", "P16B"},
    };
}

// The empty golden folder switches off the archive re-check and the summary's Moved and Validation
// sections, so the verdict rests on the three source checks.
RefactorGate p20r_gate() {
    const SourceTree tree;
    return {
        .tag = "P20R",
        .matrix_name = P20R_MATRIX_NAME,
        .file_map_name = P20R_FILE_MAP_NAME,
        .summary_name = P20R_SUMMARY_NAME,
        .golden_folder = "",
        .first_line = "p20r_refactor_ok=true",
        .failure_message = MSG_P20R_FAILED,
        .checks = {present("metadata_layout_header", tree.metadata_layout_header, "P20A/P20B helper structs and declarations"),
                   present("metadata_layout_source", tree.metadata_layout_source,
                           "P20A/P20B attribution and simulator helpers"),
                   build_lists(std::string(BUILD_WORD) + "_includes_metadata_layout", "metadata_layout",
                               "module participates in AVX2/scalar builds")},
        .precondition_rows = {},
        .file_map_intro = "",
        .file_map_rows = {{tree.metadata_layout_header, "P20 metadata row/stat/simulation structs and helper declarations."},
                          {tree.metadata_layout_source, "Deep metadata attribution and layout simulation helpers."}},
        .file_map_closing = "P20R keeps writer/reader behavior unchanged. " + tree.main_file_name +
                            " still owns runner orchestration.",
        .summary_heading = "# Native VURN P20R Metadata Layout Refactor",
        .summary_sentence = "P20R keeps P20 attribution and simulation helpers outside " + tree.main_file_name +
                            " via the metadata-layout module. No writer, reader, CLI behavior, semantic plan hash, "
                            "family assignment, or safety behavior changes here.",
        .moved = {},
        .preconditions = {},
    };
}

}  // namespace

// Just the notes go through csv_escape; the check name and the path are written as they are and
// must hold no comma or quote. The path uses forward slashes on each platform, and the four cells
// have to match REFACTOR_MATRIX_HEADER.
void write_refactor_check_row(StudyCsv& matrix, std::string_view check, const fs::path& path, bool passed,
                              std::string_view notes) {
    matrix.add_row(std::string(check) + "," + path.generic_string() + "," + std::string(bool_text(passed)) + "," +
                   csv_escape(notes));
}

// Three prerequisites are tested in turn, each with its own message, so the first one not met is
// the one reported. A stop here happens before the gate opens its matrix, which leaves reports of
// an earlier run as they were.
void run_p15r_refactor(const fs::path& output) {
    make_output_folder(output);
    // The summary must show a pass and its companion files are handed over with it, so a summary
    // is not judged on its own. The names are spelled out here and have to follow any renaming in
    // the study that writes them.
    if (!has_passed_outputs(output / P15A_SUMMARY_NAME,
                            in_folder(output, {"native_vurn_p15a_size_attribution_matrix.csv",
                                               "native_vurn_p15a_family_attribution_matrix.csv",
                                               "native_vurn_p15a_overhead_rankings.csv"})))
        fail(std::string(MSG_P15R_NEEDS_P15A));
    if (!has_passed_outputs(output / P15B_SUMMARY_NAME,
                            in_folder(output, {"native_vurn_p15b_real_beta_matrix.csv",
                                               "native_vurn_p15b_family_breakdown_matrix.csv",
                                               "native_vurn_p15b_why_examples.md"})))
        fail(std::string(MSG_P15R_NEEDS_P15B));
    // The release evidence has a message of its own but neither a matrix row nor a summary line,
    // so this test is its only trace in the gate.
    if (!check_p14_release_evidence(output)) fail(std::string(MSG_P15R_NEEDS_RELEASE));
    run_refactor_gate(p15r_gate(), output);
}

// Both studies share one message, so a stop here does not tell which of them was not met.
void run_p16r2_refactor(const fs::path& output) {
    make_output_folder(output);
    // P16B is looked at only once P16A passed.
    if (!has_passed_outputs(output / P16A_SUMMARY_NAME,
                            in_folder(output, {"native_vurn_p16a_metadata_compaction_matrix.csv",
                                               "native_vurn_p16a_family_metadata_matrix.csv"})) ||
        !has_passed_outputs(output / P16B_SUMMARY_NAME,
                            in_folder(output, {"native_vurn_p16b_payload_partition_matrix.csv",
                                               "native_vurn_p16b_ordering_diagnostics.csv"})))
        fail(std::string(MSG_P16R2_NEEDS_P16));
    run_refactor_gate(p16r2_gate(), output);
}

// Needs P20C alone; the earlier P20 studies are not looked at here.
void run_p20r_refactor(const fs::path& output) {
    make_output_folder(output);
    if (!has_passed_outputs(output / P20C_SUMMARY_NAME,
                            in_folder(output, {"native_vurn_p20c_physical_writer_matrix.csv",
                                               "native_vurn_p20c_prediction_gap_matrix.csv"})))
        fail(std::string(MSG_P20R_NEEDS_P20C));
    // The table is built only after the prerequisite has passed, and from here on the gate writes
    // its files even if a check fails.
    run_refactor_gate(p20r_gate(), output);
}

}  // namespace vurn
