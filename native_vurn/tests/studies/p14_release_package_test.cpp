// The release package: its fixed content (golden-sample boundary, sample project, checksum
// list, scripts), whole package builds from prepared inputs checked with sha256sum, the
// prerequisite refusals through the program, and the failures of a missing or wrong program.
#include "studies/p14_release_package.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <sstream>

#include "commands/exit_codes.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "platform/folder_handles.hpp"
#include "platform/process_runner.hpp"
#include "studies/p14_release_candidate.hpp"
#include "studies/release_package_contents.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs a command with the given folder as its working folder and returns its exit code. The log is
// replaced on each run, so a failed check can print it and show that run alone.
int run_in(const fs::path& folder, const std::vector<std::string>& argv, const fs::path& log) {
    CommandOptions options;
    options.log_path = log.string();
    options.replace_log = true;
    // The options carry just the descriptor number, so this holder has to live until run_command
    // returns. Closing it earlier would leave the number pointing at nothing, or at another file.
    const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    options.working_folder_fd = held.get();
    return run_command(argv, options).exit_code;
}

// What stands in the scalar program's slot.
enum class ScalarSlot {
    reporting_wrapper,  // reports the scalar build, runs the real program for everything else
    avx2_program,       // the wrong build
    failing_list,       // as the wrapper, but --list fails
};

// A stand-in program that answers --version as the named build and runs the real program for
// everything else, so the packages can be made whichever profile this test was built in.
void write_build_wrapper(const fs::path& path, std::string_view profile, bool avx2, bool failing_list = false) {
    // This line goes in front of the version branch but tests for --list alone, so --version still
    // answers normally. The version check can therefore pass for a build whose smoke run fails.
    const std::string failing = failing_list ? "if [ \"$1\" = --list ]; then exit 2; fi\n" : "";
    // exec replaces the shell with the real program, so the caller gets that program's own exit
    // code, and the quoted arguments arrive unsplit even when they hold spaces.
    write_release_text(path,
                       "#!/bin/sh\n" + failing +
                           "if [ \"$1\" = --version ]; then\n"
                           "  echo build_profile=" + std::string(profile) + "\n"
                           "  echo avx2_build=" + (avx2 ? "true" : "false") + "\n"
                           "  echo 'manifest_support_versions=compact-v1;p7b-v2;p9-v3;p9-v4-experimental;"
                           "p9-v5-experimental'\n"
                           "  exit 0\n"
                           "fi\n"
                           "exec '" +
                           std::string(VURN_NATIVE_PATH) + "' \"$@\"\n",
                       true);
}

// A working folder as the repository top looks to the study: both programs and the five documents.
fs::path make_release_top(const ScratchDir& scratch, ScalarSlot slot = ScalarSlot::reporting_wrapper) {
    // Both slots are filled in every case and only the scalar one varies, so a failure planted
    // there must leave the AVX2 package unaffected. Returns the folder that stands for the
    // repository top.
    const fs::path top = scratch / "top";
    const fs::path avx2_slot = top / "native_vurn/build_avx2/vurn-native";
    write_build_wrapper(avx2_slot, "Release_AVX2", true);
    if (slot == ScalarSlot::avx2_program) {
        // The copy still runs every command but names itself Release_AVX2, so only the version
        // check can tell that it is in the wrong slot.
        copy_required_file(avx2_slot, top / "native_vurn/build_scalar/vurn-native");
    } else {
        write_build_wrapper(top / "native_vurn/build_scalar/vurn-native", "Release_scalar", false,
                            slot == ScalarSlot::failing_list);
    }
    // Each document holds its own path as text, so no two have the same checksum.
    for (std::string_view document : {"native_vurn/README_NATIVE_VURN.md", "docs/VURN_QUICKSTART.md",
                                      "docs/VURN_VERIFY_MODES.md", "docs/VURN_SAFETY_MODEL.md",
                                      "docs/VURN_LIMITATIONS.md"})
        write_file_from_string(top / document, "# " + std::string(document) + "\n");
    return top;
}

// The passed P14 outputs, with one small golden archive and the future one beside it.
void write_passed_p14(const fs::path& output) {
    // These outputs are stubs apart from the golden archive, which is really packed because the
    // package takes its samples from that folder.
    write_file_from_string(output / P14_SUMMARY_NAME, "# P14\n\nStatus: `passed`\n");
    for (std::string_view name : {P14_CLI_MATRIX_NAME, P14_GOLDEN_COMPAT_MATRIX_NAME, P14_BETA_CORPUS_MATRIX_NAME})
        write_file_from_string(output / name, "header\n");
    const fs::path golden = output / P14_GOLDEN_ARCHIVES_DIR;
    (void)pack_p7b_archive({{"a.txt", bytes_of("alpha\n")}}, golden / "golden_small.vurn",
                           make_pack_folder_options("auto-mixed"), false, nullptr, MonotonicClock::now());
    // The future archive is a byte copy of the small one. When it stays out of the package, the
    // reason can only be its name, not its size or content.
    fs::copy_file(golden / "golden_small.vurn", golden / GOLDEN_FUTURE_MANIFEST_FILE);
}

// The lines of a package's checksum list, in file order.
std::vector<std::string> sums_lines(const fs::path& release) { return lines_of(read_text(release / SHA256SUMS_NAME)); }

// Every file but one breaks a single rule, so a copied count above 1 means that one of the rules
// no longer holds.
TEST(ReleasePackageContents, GoldenSamplesStopAtTwoMebibytesAndTakeOnlyLowerCaseVurnFiles) {
    ScratchDir scratch;
    const fs::path source = scratch / "golden";
    // The limit is inclusive: a file of exactly the maximum size is taken, and one byte more keeps
    // it out. The content is not an archive at all, so the choice rests on the name, kind and size
    // of the file.
    write_binary_file(source / "exact.vurn", Bytes(GOLDEN_SAMPLE_MAX_BYTES, 7));
    write_binary_file(source / "over.vurn", Bytes(GOLDEN_SAMPLE_MAX_BYTES + 1, 7));
    // The upper-case ending is refused, so the comparison must not fold case.
    write_file_from_string(source / "x.VURN", "small");
    write_file_from_string(source / "golden_future_manifest_v99.vurn", "small");
    // A folder with a fitting name is not taken as a sample, and the copy does not go down into it
    // either, so inner.vurn stays behind.
    fs::create_directories(source / "d.vurn");
    write_file_from_string(source / "d.vurn/inner.vurn", "small");
    // The target would qualify by itself, so this shows that links are skipped and not followed.
    fs::create_symlink(source / "exact.vurn", source / "link.vurn");
    // A line break or another control character in a name would break its checksum line.
    write_file_from_string(source / "line\nbreak.vurn", "small");
    write_file_from_string(source / "tab\tname.vurn", "small");
    write_file_from_string(source / "delete\x7f.vurn", "small");

    const fs::path destination = scratch / "release/sample/golden";
    EXPECT_EQ(copy_golden_samples(source, destination), 1u);
    // The returned count alone could hide a wrong file, so the names in the destination are
    // compared as well.
    EXPECT_EQ(relative_tree(destination), std::set<std::string>{"exact.vurn"});
    EXPECT_EQ(read_file_bytes(destination / "exact.vurn"), Bytes(GOLDEN_SAMPLE_MAX_BYTES, 7));

    // No golden set at all: nothing copied, the folder still made.
    EXPECT_EQ(copy_golden_samples(scratch / "absent", scratch / "other/sample/golden"), 0u);
    EXPECT_TRUE(fs::is_directory(scratch / "other/sample/golden"));
}

// Two folders are written independently and compared byte for byte. Equal bytes are what let the
// checksum lists of the two packages agree on the sample files.
TEST(ReleasePackageContents, TheSampleProjectIsTheSameBytesOnEveryRun) {
    ScratchDir scratch;
    // Left only in the first folder. If the writer did not clear its target, the first tree would
    // have a sixth file and the two would differ.
    write_file_from_string(scratch / "one/stray.txt", "left over");
    write_release_sample_project(scratch / "one");
    write_release_sample_project(scratch / "two");
    const DatasetFiles first = read_tree(scratch / "one");
    EXPECT_EQ(first, read_tree(scratch / "two"));

    // Fixed sizes catch a change that both runs would share, which comparing the two trees cannot.
    // For config/app.json, 61 characters and the final newline make 62, so a carriage return would
    // show up here.
    const std::map<std::string, std::size_t> sizes = {{"src/app.js", 83},     {"src/style.css", 81},
                                                      {"docs/README.md", 71}, {"config/app.json", 62},
                                                      {"media/pixel.jpg", 2048}};
    ASSERT_EQ(first.size(), sizes.size());
    for (const auto& [path, size] : sizes) EXPECT_EQ(first.at(path).size(), size) << path;
    EXPECT_EQ(text_of(first.at("config/app.json")),
              "{\"name\":\"vurn-sample\",\"verify\":\"safe\",\"profile\":\"auto-mixed\"}\n");
    // The image-named file is the low byte of each output of MT19937 seeded with 14501.
    std::mt19937 generator(SAMPLE_PIXEL_SEED);
    Bytes expected(2048);
    // One draw per byte, with the upper bits dropped. The C++ standard fixes the output sequence
    // of mt19937 for a given seed, so the expected bytes are the same on every platform.
    for (auto& b : expected) b = static_cast<std::uint8_t>(generator() & 0xFF);
    EXPECT_EQ(first.at("media/pixel.jpg"), expected);
}

TEST(ReleasePackageContents, TheChecksumListIsInByteOrderAndPassesSha256sum) {
    ScratchDir scratch;
    const fs::path release = scratch / "release";
    // The names are picked so that other orderings give a different list. Byte order puts B (0x42)
    // before a (0x61), and the slash (0x2F) of sample/x.bin before the underscore (0x5F) of
    // sample_commands.sh.
    for (std::string_view name : {"a.txt", "B.txt", "sample/x.bin", "sample/SHA256SUMS.txt", "sample_commands.sh"})
        write_file_from_string(release / name, "content of " + std::string(name) + "\n");
    // The old list must be overwritten and must not appear in the new one, since a file cannot
    // hold its own checksum. A file called SHA256SUMS.txt deeper in the tree is ordinary content
    // and is listed.
    write_file_from_string(release / SHA256SUMS_NAME, "stale list\n");
    // The link is absent from the expected order: only regular files get a line.
    fs::create_symlink(release / "a.txt", release / "link.txt");

    write_sha256sums(release);
    const std::vector<std::string> lines = sums_lines(release);
    const std::vector<std::string> order = {"B.txt", "a.txt", "sample/SHA256SUMS.txt", "sample/x.bin",
                                            "sample_commands.sh"};
    ASSERT_EQ(lines.size(), order.size());
    // Each line is the hex digest, two spaces and the relative path, the form that sha256sum
    // reads.
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(lines[i], sha256_hex_bytes(read_file_bytes(release / order[i])) + "  " + order[i]);
    // The listed names are relative, so the tool has to run inside the release folder to find
    // them.
    EXPECT_EQ(run_in(release, {"sha256sum", "-c", "--quiet", std::string(SHA256SUMS_NAME)}, scratch / "check.log"), 0)
        << read_text(scratch / "check.log");
    EXPECT_EQ(count_file_lines(release / SHA256SUMS_NAME), order.size());
    // The comparison itself is checked on the two pairs that a case-blind or folder-by-folder
    // ordering could turn round.
    EXPECT_TRUE(less_by_relative_path("sample/z", "sample_commands.sh"));
    EXPECT_TRUE(less_by_relative_path("Z", "a"));
}

TEST(ReleasePackageContents, LinesAreCountedAsALineReaderSeesThem) {
    ScratchDir scratch;
    // A closing newline ends a line and does not open another, so a and a followed by a newline
    // both count 1. Text left after the last newline still counts, which makes a, newline, b count
    // 2. A carriage return adds nothing.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}};
    for (const auto& [text, lines] : cases) {
        write_file_from_string(scratch / "f.txt", text);
        EXPECT_EQ(count_file_lines(scratch / "f.txt"), lines) << text;
    }
    // A file that does not exist counts as zero lines instead of raising an error.
    EXPECT_EQ(count_file_lines(scratch / "missing.txt"), 0u);
}

// One run on a prepared top folder is checked from every side: printed lines, package contents,
// matrix, logs and summary.
TEST(P14ReleasePackage, BuildsBothPackagesThatVerifyWithSha256sumAndLeaveNoSmokeWork) {
    ScratchDir scratch;
    const fs::path top = make_release_top(scratch);
    const fs::path out = scratch / "out";
    write_passed_p14(out);
    // The AVX2 build comes first and the scalar one second. The row numbers used further down
    // depend on that order.
    const std::vector<ReleasePackageBuild>& builds = release_package_builds();
    const fs::path avx2 = top / "dist" / builds[0].release_folder;
    const fs::path scalar = top / "dist" / builds[1].release_folder;
    // Placed inside the release folder before the run. It has to be gone afterwards, so a build
    // starts from an emptied folder.
    write_file_from_string(avx2 / "stray.txt", "from an earlier run");
    // A link planted at a log is replaced, not written through.
    write_file_from_string(scratch / "victim.txt", "keep me");
    fs::create_symlink(scratch / "victim.txt", out / "native_vurn_p145_avx2_version.log");

    const std::vector<std::string> lines = run_capturing([&] { run_p14_release_package_from(out, top); });
    const fs::path matrix = out / P145_MATRIX_NAME;
    EXPECT_EQ(lines, (std::vector<std::string>{"p145_release_package_ok=true",
                                               "release_dir_avx2=" + avx2.generic_string(),
                                               "release_dir_scalar=" + scalar.generic_string(),
                                               "matrix=" + matrix.generic_string(),
                                               "summary=" + (out / P145_SUMMARY_NAME).generic_string()}));

    for (const fs::path& release : {avx2, scalar}) {
        // With --strict a badly formed line also fails the check, where sha256sum would otherwise
        // just warn about it.
        EXPECT_EQ(run_in(release, {"sha256sum", "-c", "--strict", std::string(SHA256SUMS_NAME)}, scratch / "c.log"), 0)
            << read_text(scratch / "c.log");
        // The smoke run works inside the package, so its folder must be removed again and must not
        // have reached the checksum list.
        EXPECT_FALSE(fs::exists(release / SMOKE_WORK_DIR));
        EXPECT_FALSE(fs::exists(release / "stray.txt"));
        EXPECT_EQ(read_text(release / SHA256SUMS_NAME).find("smoke_work"), std::string::npos);
        // Fifteen fixed files and the one small golden sample; the future archive stays out.
        EXPECT_EQ(sums_lines(release).size(), 16u);
        EXPECT_TRUE(fs::exists(release / "sample/golden/golden_small.vurn"));
        // The program and the smoke script are started directly by whoever unpacks the release, so
        // both need the execute permission.
        EXPECT_EQ(::access((release / RELEASE_EXECUTABLE_NAME).c_str(), X_OK), 0);
        EXPECT_EQ(::access((release / SMOKE_SCRIPT_NAME).c_str(), X_OK), 0);
    }
    // The two lists differ in the program and the release notes' build-profile line only.
    const std::vector<std::string> a = sums_lines(avx2);
    const std::vector<std::string> b = sums_lines(scalar);
    ASSERT_EQ(a.size(), b.size());
    std::set<std::string> differing;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The path starts at offset 66, after 64 hex digits and two spaces. Both lists must name
        // the same files in the same order, or comparing them line by line would mean nothing.
        ASSERT_EQ(a[i].substr(66), b[i].substr(66));
        if (a[i] != b[i]) differing.insert(a[i].substr(66));
    }
    EXPECT_EQ(differing, (std::set<std::string>{"RELEASE_NOTES.md", "vurn-native"}));
    EXPECT_EQ(read_file_bytes(avx2 / "sample/project/media/pixel.jpg"),
              read_file_bytes(scalar / "sample/project/media/pixel.jpg"));

    const std::vector<std::string> rows = matrix_lines(matrix);
    // A header and ten rows for each package: rows 1 to 10 are the AVX2 build and 11 to 20 the
    // scalar one. The same check is therefore ten rows apart, such as the version check in rows 3
    // and 13.
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows[0], "package,check,path,passed,notes");
    // The passed field is matched with its commas. Row 0 is the header and is left out.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(",true,"), std::string::npos) << rows[i];
    EXPECT_EQ(rows[3], "avx2,version_checked," + (out / "native_vurn_p145_avx2_version.log").generic_string() +
                           ",true,expected_build_profile=Release_AVX2;avx2_build=true");
    EXPECT_EQ(rows[16], "scalar,golden_samples_copied," + (scalar / SAMPLE_GOLDEN_DIR).generic_string() +
                            ",true,small golden .vurn samples=1");
    EXPECT_TRUE(starts_with(rows[20], "scalar,smoke_test_passed,"));
    EXPECT_TRUE(file_contains_text(out / "native_vurn_p145_avx2_release_smoke.log", SMOKE_OK_LINE));
    // The file the planted link pointed to keeps its text, and the log's name no longer belongs to
    // a link.
    EXPECT_EQ(read_text(scratch / "victim.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(out / "native_vurn_p145_avx2_version.log"));

    const std::string summary = read_text(out / P145_SUMMARY_NAME);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P14.5 Release Freeze / RC Packaging\n\nStatus: `passed`\n\n"));
    EXPECT_NE(summary.find("- AVX2 smoke passed: `true`; elapsed ms: `"), std::string::npos);
    EXPECT_TRUE(summary.ends_with("Raw output: `" + matrix.generic_string() + "`\n"));
}

// The repository copy lies in a sticky folder everyone may write to: the packaged program's version
// check and the smoke script (which enters its folder by name) run in a folder with no folder
// above it that another user could change, and pass there.
TEST(P14ReleasePackage, TheSmokeRunWorksOnAPathNoOtherUserCanChange) {
    ScratchDir scratch;
    const fs::path shared = scratch / "shared";
    fs::create_directories(shared);
    const fs::path top = shared / "top";
    fs::rename(make_release_top(scratch), top);
    // The packaged program records where it runs, then answers as the build's stand-in does.
    const fs::path slot = top / "native_vurn/build_avx2/vurn-native";
    const fs::path stand_in = scratch / "avx2_stand_in";
    fs::rename(slot, stand_in);
    const fs::path above = scratch / "above.log";
    write_release_text(slot,
                       "#!/bin/sh\n" + record_open_folders_above_cwd(above) + "\nexec '" + stand_in.string() +
                           "' \"$@\"\n",
                       true);
    // Mode 01777 is writable for everyone with the sticky bit set, as /tmp usually is. It is
    // applied after the tree is in place.
    fs::permissions(shared, fs::perms(01777));

    // Builds a single package directly, without the prior-gate check or the matrix, so the
    // recorded lines come from this build alone.
    const ReleasePackageResult result = build_release_package(scratch / "out", top, release_package_builds()[0]);
    EXPECT_TRUE(result.version_checked);
    EXPECT_TRUE(result.smoke_test_passed) << read_text(result.smoke_log);
    const std::vector<std::string> lines = lines_of(read_text(above));
    // --version alone, then the smoke script's ten runs.
    EXPECT_EQ(lines.size(), 11u) << read_text(above);
    // Each run must leave a line that begins with cwd. A recorded line of another form fails the
    // test.
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("cwd ")) << line;
}

// The two flags are independent: each case turns one of them false and expects the other to stay
// true.
TEST(P14ReleasePackage, AFailedVersionCheckOrSmokeStepFailsTheGateAfterTheReport) {
    struct Case {
        std::string_view label;
        ScalarSlot slot;
        bool version_checked;
        bool smoke_passed;
    };
    const std::vector<Case> cases = {
        {"the AVX2 program in the scalar slot", ScalarSlot::avx2_program, false, true},
        // The script stops at the failing step, so its last line never claims success.
        {"a smoke step that fails half-way", ScalarSlot::failing_list, true, false},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const fs::path top = make_release_top(scratch, c.slot);
        const fs::path out = scratch / "out";
        write_passed_p14(out);
        // The inner call collects the printed report and lets the error through, and the outer one
        // turns that error into the text compared here.
        EXPECT_EQ(failure_of([&] { run_capturing([&] { run_p14_release_package_from(out, top); }); }),
                  MSG_P145_GATE_FAILED)
            << c.label;
        const std::vector<std::string> rows = matrix_lines(out / P145_MATRIX_NAME);
        // The matrix is complete even though the gate fails, so whoever reads it can see which
        // check was at fault.
        ASSERT_EQ(rows.size(), 21u) << c.label;
        // Rows 3 and 10 belong to the AVX2 package and stay true, so a fault in the scalar slot
        // does not spread to it.
        EXPECT_NE(rows[3].find(",true,expected_build_profile=Release_AVX2"), std::string::npos);
        EXPECT_NE(rows[10].find(",true,smoke_ms="), std::string::npos);
        // Row 13 is the scalar version check. The note states what was expected, not what the
        // program answered, so it reads the same in both cases.
        EXPECT_NE(rows[13].find(std::string(",") + (c.version_checked ? "true" : "false") +
                                ",expected_build_profile=Release_scalar;avx2_build=false"),
                  std::string::npos)
            << c.label;
        EXPECT_NE(rows[20].find(std::string(",") + (c.smoke_passed ? "true" : "false") + ",smoke_ms="),
                  std::string::npos)
            << c.label;
        // The log has to agree with the matrix: the success line is there exactly when the smoke
        // row is true.
        EXPECT_EQ(file_contains_text(out / "native_vurn_p145_scalar_release_smoke.log", SMOKE_OK_LINE),
                  c.smoke_passed);
        // The work folder is removed after a failed smoke run as well as after a passed one.
        EXPECT_FALSE(fs::exists(top / "dist" / release_package_builds()[1].release_folder / SMOKE_WORK_DIR));
        EXPECT_TRUE(starts_with(read_text(out / P145_SUMMARY_NAME),
                                "# Native VURN P14.5 Release Freeze / RC Packaging\n\nStatus: `failed`\n\n"));
    }
}

TEST(P14ReleasePackage, AMissingScalarProgramEndsTheStudyAfterTheAvx2Package) {
    ScratchDir scratch;
    const fs::path top = make_release_top(scratch);
    // Removed after the top folder is complete, so the AVX2 package can still be built from its
    // own program.
    fs::remove(top / "native_vurn/build_scalar/vurn-native");
    const fs::path out = scratch / "out";
    write_passed_p14(out);
    // The message ends with the full path of the missing program, which tells the two slots apart.
    EXPECT_EQ(failure_of([&] { run_p14_release_package_from(out, top); }),
              std::string(MSG_REQUIRED_RELEASE_FILE_MISSING) +
                  (top / "native_vurn/build_scalar/vurn-native").generic_string());
    // The first package stays on disk with its checksum list, but no matrix or summary is written,
    // so a run that broke off cannot be mistaken for a finished one.
    EXPECT_TRUE(fs::exists(top / "dist" / release_package_builds()[0].release_folder / SHA256SUMS_NAME));
    EXPECT_FALSE(fs::exists(out / P145_MATRIX_NAME));
    EXPECT_FALSE(fs::exists(out / P145_SUMMARY_NAME));
}

// The refusals go through the program itself and all three share one message, which does not say
// which output was at fault.
TEST(P14ReleasePackage, UnpassedReleaseCandidateOutputsAreRefusedWithoutTouchingDist) {
    struct Case {
        std::string_view label;
        std::function<void(const fs::path&)> damage;
    };
    // Either half of the condition is enough to refuse: a failed status with every file present,
    // or a missing matrix beside a passed summary.
    const std::vector<Case> cases = {
        {"no P14 outputs", [](const fs::path& out) { fs::remove_all(out); fs::create_directories(out); }},
        {"P14 summary failed",
         [](const fs::path& out) { write_file_from_string(out / P14_SUMMARY_NAME, "# P14\n\nStatus: `failed`\n"); }},
        {"golden matrix missing", [](const fs::path& out) { fs::remove(out / P14_GOLDEN_COMPAT_MATRIX_NAME); }},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const fs::path out = scratch / "out";
        write_passed_p14(out);
        c.damage(out);
        expect_refusal_writes_nothing(scratch, {"--run-p14-release-package", "--output", out.string()}, out,
                                      std::string(MSG_P145_REQUIRES_P14), c.label);
    }
}

TEST(ReleasePackageContents, TheScriptsAreLfShellTextThatShParses) {
    ScratchDir scratch;
    // The readme is held to the same text rules as the two scripts but is not given to sh below.
    for (const std::string& text : {smoke_script_text(), sample_commands_text(), readme_first_text()}) {
        EXPECT_EQ(text.find('\r'), std::string::npos);
        // The kernel looks for #! in the first two bytes, so a byte order mark in front would stop
        // a script from being started directly. A carriage return would likewise become part of
        // the command it ends.
        EXPECT_FALSE(starts_with(text, "\xEF\xBB\xBF"));
        EXPECT_TRUE(text.ends_with("\n"));
    }
    // The success line comes last, so it is printed only when the script has run through to its
    // end.
    EXPECT_TRUE(smoke_script_text().ends_with("echo 'vurn_release_smoke_ok=true'\n"));
    for (const std::string& text : {smoke_script_text(), sample_commands_text()}) {
        write_file_from_string(scratch / "script.sh", text);
        // With -n the shell reads the script and reports syntax errors without running any of it,
        // so no program needs to be in the folder.
        EXPECT_EQ(run_in(scratch.path(), {"sh", "-n", "script.sh"}, scratch / "sh.log"), 0) << read_text(scratch / "sh.log");
    }
}

// The smoke script names nothing above its own folder: run from elsewhere, it enters its folder and
// gives the program only names inside it, so nothing it removes or writes is reached again by a
// path through the folders above.
TEST(ReleasePackageContents, TheSmokeScriptWorksFromItsOwnFolderWithNamesInsideIt) {
    ScratchDir scratch;
    const fs::path release = scratch / "release";
    fs::create_directories(release / "sample" / "project");
    write_file_from_string(release / std::string(SMOKE_SCRIPT_NAME), smoke_script_text());
    // A stand-in program: records where it ran and what it was given, and leaves the two outputs
    // the script looks for.
    write_file_from_string(release / "vurn-native",
                           "#!/bin/sh\n"
                           "echo \"cwd=$(pwd)\" >> calls.log\n"
                           "for a in \"$@\"; do echo \"arg=$a\" >> calls.log; done\n"
                           "case \"$1\" in\n"
                           "  --extract-file) : > \"$6\" ;;\n"
                           "  --extract) mkdir -p \"$4/src\" && : > \"$4/src/app.js\" ;;\n"
                           "esac\n");
    fs::permissions(release / "vurn-native", fs::perms::owner_all);
    fs::create_directories(scratch / "elsewhere");
    // The script is named by its full path from an unrelated folder, so it has to find its own
    // folder before it can use relative names.
    ASSERT_EQ(run_in(scratch / "elsewhere", {"sh", (release / std::string(SMOKE_SCRIPT_NAME)).string()}, scratch / "smoke.log"), 0)
        << read_text(scratch / "smoke.log");
    EXPECT_NE(read_text(scratch / "smoke.log").find("vurn_release_smoke_ok=true"), std::string::npos);
    std::istringstream calls(read_text(release / "calls.log"));
    int runs = 0;
    for (std::string line; std::getline(calls, line);) {
        if (line.starts_with("cwd=")) {
            ++runs;
            // Links in the scratch path are resolved on the expected side, so the folder reported
            // by the program has to be the resolved one too.
            EXPECT_EQ(fs::path(line.substr(4)), fs::canonical(release)) << line;
        } else {
            // A leading slash would be a path through the folders above, and two dots would climb
            // out of the release folder. Both are refused for every argument of every run.
            EXPECT_FALSE(line.starts_with("arg=/")) << line;
            EXPECT_EQ(line.find(".."), std::string::npos) << line;
        }
    }
    // Ten runs here match the eleven recorded for a package build, where a separate --version call
    // comes first.
    EXPECT_EQ(runs, 10);
    // The script leaves its restored files behind. In the package tests the work folder is gone,
    // so clearing it is done by the package build and not by the script.
    EXPECT_TRUE(fs::exists(release / "sample" / "smoke_work" / "restored" / "src" / "app.js"));
}

}  // namespace
}  // namespace vurn
