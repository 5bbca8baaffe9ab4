// The release-package study. The program and the scripts run through the process runner with an
// argument vector, never a shell line, in a folder of the run's own; their output goes to the
// logs, and a failed run is an outcome of the check, not an error of the study.
#include "studies/p14_release_package.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/timing.hpp"
#include "harness/baselines.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "platform/path_status.hpp"
#include "platform/tool_folder.hpp"
#include "platform/report_text.hpp"
#include "studies/p14_release_candidate.hpp"
#include "studies/release_package_contents.hpp"
#include "vurn/version.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Name in the release folder, then the source relative to the working folder.
struct ReleaseDocument {
    // Joined to the release folder twice, once when the document is copied and once when its
    // presence is checked, so both steps look at the same file.
    std::string_view name;
    std::string_view source;
};
// One table drives both the copying in build_release_package and the docs_copied flag, so an entry
// added here becomes required and checked at once. The contents list in summary_text is fixed text
// and has to be edited by hand to match.
constexpr ReleaseDocument RELEASE_DOCUMENTS[] = {
    {"README_NATIVE_VURN.md", "native_vurn/README_NATIVE_VURN.md"},
    {"VURN_QUICKSTART.md", "docs/VURN_QUICKSTART.md"},
    {"VURN_VERIFY_MODES.md", "docs/VURN_VERIFY_MODES.md"},
    {"VURN_SAFETY_MODEL.md", "docs/VURN_SAFETY_MODEL.md"},
    {"VURN_LIMITATIONS.md", "docs/VURN_LIMITATIONS.md"},
};

// The column order is repeated by hand in write_check_row, so a column added here needs its value
// added there at the same position.
constexpr std::string_view MATRIX_HEADER = "package,check,path,passed,notes";

// Package "avx2" with role "version" gives native_vurn_p145_avx2_version.log. The package in the
// name keeps the logs of the two builds apart, and their place in the output folder keeps them out
// of the release folder and its checksum list.
fs::path log_path(const fs::path& output, std::string_view package, std::string_view role) {
    return output / ("native_vurn_p145_" + std::string(package) + "_" + std::string(role) + ".log");
}

// The exit code counts as a result once the program has started and ended by itself, so the two
// other conditions are tested before it.
bool exited_cleanly(const CommandResult& result) { return result.started && !result.timed_out && result.exit_code == 0; }

// The tool's log, read back from its folder, as the report file it is named by.
Bytes keep_log(const ToolFolder& tools, const std::string& name, const fs::path& log) {
    // A run that left no readable log gives empty bytes here. An empty report log is then still
    // written, and the text searches that follow fail the check instead of stopping the study.
    Bytes bytes = tools.read_file(name).value_or(Bytes());
    // Whatever stands at the log's name goes first: a link planted there is never written through.
    remove_work_path(log);
    write_binary_file(log, bytes);
    return bytes;
}

// Plain search for the text anywhere in the bytes, not bound to a line. Empty bytes hold none of
// the texts looked for here, so a run without output fails its check.
bool holds_text(const Bytes& bytes, std::string_view text) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find(text) !=
           std::string_view::npos;
}

// The packaged program's version check and smoke run, in a folder of this run's own inside the
// release folder that holds copies of the program, the smoke script and the sample project, all
// named relative to it: the runs reach nothing through a folder anyone else could change
// meanwhile, and the smoke script's work folder goes with the run's folder.
void run_package_checks(ReleasePackageResult& result) {
    const fs::path& dir = result.release_dir;
    // The folder lives until this function returns. build_release_package writes the checksum list
    // after that, so the copies made below do not end up in it.
    ToolFolder tools(dir);
    const std::string executable(RELEASE_EXECUTABLE_NAME);
    const std::string script(SMOKE_SCRIPT_NAME);
    // The program is started directly by its path, so its copy needs the execute permission that
    // mode 0755 gives.
    tools.copy_file_in(dir / executable, executable, 0755);
    tools.copy_file_in(dir / script, script, 0755);
    const fs::path sample(SAMPLE_PROJECT_DIR);
    // The parent is made first because the sample project sits one level down: for a path of the
    // form a/b, folder a has to stand before the tree is copied to b.
    tools.make_folder(sample.parent_path().string());
    tools.copy_tree_in(dir / sample, sample.generic_string());

    // The log name given here is used twice: the run writes its output under it, and keep_log
    // reads it back from the same folder.
    const ToolRunOptions version_run{"version.log", true, {}, OUTSIDE_TOOL_TIME_LIMIT};
    // "./" keeps the runner from looking the program up in PATH.
    const bool version_ran = exited_cleanly(tools.run({"./" + executable, "--version"}, version_run));
    const Bytes version = keep_log(tools, version_run.log, result.version_log);
    // All four conditions have to hold. The build texts differ per package: the scalar one needs
    // "avx2_build=false", so an AVX2 program placed in the scalar folder fails here even though it
    // runs and exits with 0. The log was kept before this judgement, so a failed check still
    // leaves its output to read.
    result.version_checked =
        version_ran && holds_text(version, "build_profile=" + result.expected_build_profile) &&
        holds_text(version, "avx2_build=" + result.avx2_build) &&
        holds_text(version, std::string("manifest_support_versions=") + MANIFEST_SUPPORT_VERSIONS);

    const ToolRunOptions smoke_run{"smoke.log", true, {}, OUTSIDE_TOOL_TIME_LIMIT};
    // Taken just before the run and read just after it, so smoke_ms covers starting the shell and
    // the whole script but neither the copying above nor the log handling below.
    const auto smoke_start = MonotonicClock::now();
    const CommandResult smoke = tools.run({"sh", ToolArgument::name(script)}, smoke_run);
    result.smoke_ms = elapsed_ms(smoke_start);
    const Bytes smoke_log = keep_log(tools, smoke_run.log, result.smoke_log);
    // Both signs are needed: a script that exits with 0 without printing the success line fails,
    // and so does one that prints the line and then exits with another code.
    result.smoke_test_passed = exited_cleanly(smoke) && holds_text(smoke_log, SMOKE_OK_LINE);
}

// Reads the finished folder back from disk, so it has to run after the checksum list is written.
// It tests that the files exist, not what they hold. version_checked and smoke_test_passed are
// left alone, since run_package_checks has already set them.
void set_presence_flags(ReleasePackageResult& result) {
    const fs::path& dir = result.release_dir;
    result.release_dir_created = exists_at(dir);
    result.exe_copied = exists_at(dir / RELEASE_EXECUTABLE_NAME);
    // Starts as true and is narrowed by each document, so a single missing one leaves it false.
    result.docs_copied = true;
    for (const ReleaseDocument& document : RELEASE_DOCUMENTS)
        result.docs_copied = result.docs_copied && exists_at(dir / document.name);
    result.readme_first_written = exists_at(dir / README_FIRST_NAME);
    // Taken from the count that copy_golden_samples returned, not from disk. A package without
    // golden samples fails its check.
    result.golden_samples_copied = result.golden_sample_count != 0;
    result.scripts_written = exists_at(dir / SMOKE_SCRIPT_NAME) && exists_at(dir / SAMPLE_COMMANDS_NAME);
    result.release_notes_written = exists_at(dir / RELEASE_NOTES_NAME);
    result.checksums_generated = exists_at(dir / SHA256SUMS_NAME);
    // Lines are counted only when the list exists, and 0 stands for a missing list. The number
    // goes into the notes of the checksum row and does not decide the check.
    result.sha_lines = result.checksums_generated ? count_file_lines(dir / SHA256SUMS_NAME) : 0;
}

// Puts the five values in the order of MATRIX_HEADER. The notes are free text and pass through
// csv_escape, so a comma in them stays inside their column.
void write_check_row(StudyCsv& matrix, const ReleasePackageResult& result, std::string_view check,
                     const fs::path& path, bool passed, std::string_view notes) {
    matrix.add_row(result.package + "," + std::string(check) + "," + path.generic_string() + "," +
                   std::string(bool_text(passed)) + "," + csv_escape(notes));
}

// Builds the text from finished results and touches no file. It serves the failed outcome as well
// as the passed one, because the caller writes it before the gate is judged.
std::string summary_text(bool passed, const ReleasePackageResult& avx2, const ReleasePackageResult& scalar,
                         const fs::path& matrix) {
    std::string text = "# Native VURN P14.5 Release Freeze / RC Packaging\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += "Release packages:\n\n";
    text += "- `" + avx2.release_dir.generic_string() + "`\n";
    text += "- `" + scalar.release_dir.generic_string() + "`\n\n";
    text +=
        "P14.5 packages the already-passed P14 release-candidate toolchain. It does not rerun old long gates and does "
        "not add compression methods or superiority claims.\n\n";
    text += "## Contents\n\nEach package contains:\n\n";
    // Fixed text, not read from the release folder. A change to what build_release_package puts
    // there has to be repeated here.
    text +=
        "- `vurn-native`\n"
        "- `README_FIRST.md`\n"
        "- quickstart, verify modes, safety model, limitations, and native README docs\n"
        "- small golden `.vurn` samples under `sample/golden/`\n"
        "- `sample/project/` tiny smoke corpus\n"
        "- `sample_commands.sh`\n"
        "- `smoke_test.sh`\n"
        "- `SHA256SUMS.txt`\n"
        "- `RELEASE_NOTES.md`\n\n";
    text += "## Smoke\n\n";
    text += "- AVX2 smoke passed: `" + std::string(bool_text(avx2.smoke_test_passed)) + "`; elapsed ms: `" +
            format_fixed(avx2.smoke_ms, 3) + "`\n";
    text += "- Scalar smoke passed: `" + std::string(bool_text(scalar.smoke_test_passed)) + "`; elapsed ms: `" +
            format_fixed(scalar.smoke_ms, 3) + "`\n\n";
    text += "## README_FIRST\n\n";
    text +=
        "`README_FIRST.md` is intentionally short: run `smoke_test.sh`, try `sample_commands.sh`, use `--verify=safe` "
        "for normal checks, and avoid ZIP/tar.gz replacement claims.\n\n";
    text += "## Interpretation\n\n";
    text +=
        "P14.5 freezes AVX2 and scalar Linux RC packages. It validates usability and packaging only; it makes no "
        "general ZIP or tar.gz superiority claim.\n\n";
    text += "Raw output: `" + matrix.generic_string() + "`\n";
    return text;
}

}  // namespace

// The list is built on the first call and shared afterwards. Its order is a rule:
// run_p14_release_package_from takes index 0 as the AVX2 package and index 1 as the scalar one.
const std::vector<ReleasePackageBuild>& release_package_builds() {
    static const std::vector<ReleasePackageBuild> builds = {
        {"avx2", RELEASE_SLUG_AVX2, "native_vurn/build_avx2/vurn-native", BUILD_PROFILE_AVX2, "true"},
        {"scalar", RELEASE_SLUG_SCALAR, "native_vurn/build_scalar/vurn-native", BUILD_PROFILE_SCALAR, "false"},
    };
    return builds;
}

ReleasePackageResult build_release_package(const fs::path& output, const fs::path& top,
                                           const ReleasePackageBuild& build) {
    ReleasePackageResult result;
    // The views from the build entry are copied into strings here, so the result owns its text and
    // does not depend on how long the entry lives.
    result.package = build.package;
    result.expected_build_profile = build.build_profile;
    result.avx2_build = build.avx2_build;
    // With an empty top the join starts at the dist folder itself, which gives a path relative to
    // the current folder.
    result.release_dir = top / RELEASE_DIST_DIR / build.release_folder;
    result.smoke_log = log_path(output, build.package, "release_smoke");
    result.version_log = log_path(output, build.package, "version");
    const fs::path& dir = result.release_dir;

    // Whatever an earlier run or anyone else left there goes: the folder holds only this run.
    remove_work_path(dir);
    make_output_folder(dir);
    const fs::path executable = dir / RELEASE_EXECUTABLE_NAME;
    copy_required_file(top / build.executable_source, executable);
    for (const ReleaseDocument& document : RELEASE_DOCUMENTS) copy_required_file(top / document.source, dir / document.name);
    write_release_sample_project(dir / SAMPLE_PROJECT_DIR);
    // These come from the output folder, where the release-candidate study left its archives,
    // while the program and documents come from top. The count is kept because it decides the
    // golden sample check.
    result.golden_sample_count = copy_golden_samples(output / P14_GOLDEN_ARCHIVES_DIR, dir / SAMPLE_GOLDEN_DIR);
    write_release_text(dir / SMOKE_SCRIPT_NAME, smoke_script_text(), true);
    write_release_text(dir / SAMPLE_COMMANDS_NAME, sample_commands_text(), true);
    write_release_text(dir / README_FIRST_NAME, readme_first_text());
    write_release_notes(dir / RELEASE_NOTES_NAME, result.expected_build_profile);

    // Runs once the program, the script and the sample project are in place, because the checks
    // work on copies taken from this folder.
    run_package_checks(result);
    // Has to come before the checksum list, otherwise files left under the smoke work name would
    // be listed as part of the release.
    remove_work_path(dir / SMOKE_WORK_DIR);
    write_sha256sums(dir);
    // Last, because one of the flags asks whether the checksum list written just above exists.
    set_presence_flags(result);
    return result;
}

// Joins the same ten flags that write_release_package_rows reports. A new check needs its flag in
// both places, or a row could say failed while the gate passes.
bool all_release_checks_passed(const ReleasePackageResult& r) {
    return r.release_dir_created && r.exe_copied && r.docs_copied && r.readme_first_written &&
           r.golden_samples_copied && r.scripts_written && r.release_notes_written && r.checksums_generated &&
           r.version_checked && r.smoke_test_passed;
}

// The path column points to the evidence of each check: the log for the two runs, the file where
// one file is meant, and a folder where several files are covered.
void write_release_package_rows(StudyCsv& matrix, const ReleasePackageResult& r) {
    const fs::path& dir = r.release_dir;
    write_check_row(matrix, r, "release_dir_created", dir, r.release_dir_created, "dist package root");
    write_check_row(matrix, r, "exe_copied", dir / RELEASE_EXECUTABLE_NAME, r.exe_copied, "native executable");
    // The notes hold the values that were expected. What the program really printed is in the log
    // named in the path column.
    write_check_row(matrix, r, "version_checked", r.version_log, r.version_checked,
                    "expected_build_profile=" + r.expected_build_profile + ";avx2_build=" + r.avx2_build);
    write_check_row(matrix, r, "docs_copied", dir, r.docs_copied, "release docs");
    write_check_row(matrix, r, "readme_first_written", dir / README_FIRST_NAME, r.readme_first_written,
                    "short first-run guidance");
    write_check_row(matrix, r, "golden_samples_copied", dir / SAMPLE_GOLDEN_DIR, r.golden_samples_copied,
                    "small golden .vurn samples=" + std::to_string(r.golden_sample_count));
    write_check_row(matrix, r, "scripts_written", dir, r.scripts_written, "smoke_test.sh and sample_commands.sh");
    write_check_row(matrix, r, "release_notes_written", dir / RELEASE_NOTES_NAME, r.release_notes_written,
                    "release notes");
    write_check_row(matrix, r, "checksums_generated", dir / SHA256SUMS_NAME, r.checksums_generated,
                    "sha_lines=" + std::to_string(r.sha_lines));
    write_check_row(matrix, r, "smoke_test_passed", r.smoke_log, r.smoke_test_passed,
                    "smoke_ms=" + format_fixed(r.smoke_ms, 6));
}

// Builds both packages before judging either, so a failed check in the AVX2 package still leaves a
// complete scalar package and full rows for both. The matrix and summary are written first and the
// gate comes after them.
void run_p14_release_package_from(const fs::path& output, const fs::path& top) {
    make_output_folder(output);
    const fs::path p14_summary = output / P14_SUMMARY_NAME;
    // Tested before a package is built, because build_release_package begins by removing the old
    // release folder. Without passed evidence the earlier folders stay as they are.
    if (!has_passed_outputs(p14_summary, {output / P14_CLI_MATRIX_NAME, output / P14_GOLDEN_COMPAT_MATRIX_NAME,
                                          output / P14_BETA_CORPUS_MATRIX_NAME})) {
        fail(std::string(MSG_P145_REQUIRES_P14));
    }
    const std::vector<ReleasePackageBuild>& builds = release_package_builds();
    const ReleasePackageResult avx2 = build_release_package(output, top, builds[0]);
    const ReleasePackageResult scalar = build_release_package(output, top, builds[1]);

    const fs::path matrix_path = output / P145_MATRIX_NAME;
    const fs::path summary_path = output / P145_SUMMARY_NAME;
    {
        // The inner block ends the life of the matrix writer before the summary naming the file is
        // written and before the gate can fail.
        StudyCsv matrix(matrix_path, MATRIX_HEADER);
        write_release_package_rows(matrix, avx2);
        write_release_package_rows(matrix, scalar);
    }
    const bool passed = all_release_checks_passed(avx2) && all_release_checks_passed(scalar);
    // Written whether or not the checks passed, so a failed gate leaves a summary with the failed
    // status beside the matrix.
    write_report_text(summary_path, summary_text(passed, avx2, scalar, matrix_path));
    if (!passed) fail(std::string(MSG_P145_GATE_FAILED));
    std::cout << "p145_release_package_ok=true\n"
              << "release_dir_avx2=" << report_path_text(avx2.release_dir) << "\n"
              << "release_dir_scalar=" << report_path_text(scalar.release_dir) << "\n"
              << "matrix=" << report_path_text(matrix_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

// An empty top makes every joined source and release path relative to the current folder.
void run_p14_release_package(const fs::path& output) { run_p14_release_package_from(output, fs::path()); }

}  // namespace vurn
