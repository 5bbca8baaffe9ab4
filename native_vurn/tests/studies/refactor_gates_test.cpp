// The source-layout refactor gates through the program: from the repository top they pass and the
// next-steps note follows P20R; from a folder without the source tree every source row is false;
// the build-list and existence rules on a small fake tree; the golden re-check; and the
// prerequisite refusals of every refactor gate in one table.
#include "studies/refactor_gates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "refactor_gate_fixtures.hpp"
#include "studies/p17r_path_safety.hpp"
#include "studies/p18r_container.hpp"
#include "studies/p19r_index_inspect.hpp"
#include "studies/post_p20_note.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Every path the tests expect in printed lines, matrices and summaries goes through here, so the
// expected text has "/" between its parts whatever form the path had.
std::string generic(const fs::path& path) { return path.generic_string(); }

// Files and folders below root, each by its path relative to root. The set makes two listings
// comparable although directory iteration has no fixed order. Only names are compared, so a file
// rewritten in place does not show. Root must exist, as the iterator throws otherwise.
std::set<std::string> tree_names(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(generic(entry.path().lexically_relative(root)));
    return names;
}

// What one gate is run with and what it should leave behind. The tests copy entries out of the
// temporary vector that gates() returns, so the string views must refer to text that outlives that
// vector, such as the name and message constants used there.
struct GateFiles {
    std::string flag;
    std::string_view matrix;
    std::string_view file_map;
    std::string_view summary;
    std::string_view failure;
    std::vector<std::string> source_rows;  // check,path of each source-tree row, in order
};

std::vector<GateFiles> gates() {
    return {
        {"--run-p15r-refactor", P15R_MATRIX_NAME, P15R_FILE_MAP_NAME, P15R_SUMMARY_NAME, MSG_P15R_FAILED,
         {"cli_header_present,native_vurn/include/vurn/cli.hpp", "version_header_present,native_vurn/include/vurn/version.hpp",
          "cli_cpp_present,native_vurn/src/cli.cpp", "cmake_includes_cli_cpp,native_vurn/CMakeLists.txt"}},
        {"--run-p16r2-refactor", P16R2_MATRIX_NAME, P16R2_FILE_MAP_NAME, P16R2_SUMMARY_NAME, MSG_P16R2_FAILED,
         {"manifest_header_present,native_vurn/include/vurn/manifest.hpp", "manifest_cpp_present,native_vurn/src/manifest.cpp",
          "cmake_includes_manifest_cpp,native_vurn/CMakeLists.txt"}},
        {"--run-p20r-refactor", P20R_MATRIX_NAME, P20R_FILE_MAP_NAME, P20R_SUMMARY_NAME, MSG_P20R_FAILED,
         {"metadata_layout_header,native_vurn/include/vurn/metadata_layout.hpp",
          "metadata_layout_source,native_vurn/src/metadata_layout.cpp",
          "cmake_includes_metadata_layout,native_vurn/CMakeLists.txt"}},
    };
}

// Puts everything the three gates ask for into one output folder, so that a gate run on it gets
// past its prerequisites and its result depends on its own rows. The project packed into the
// golden archive is written beside the output folder, not inside it.
void write_all_gate_prerequisites(const ScratchDir& scratch, const fs::path& out) {
    write_p15r_prerequisites(out);
    write_p16r2_prerequisites(out);
    write_p20r_prerequisites(out);
    write_golden_p9(scratch.path(), out);
}

TEST(RefactorGates, FromTheRepositoryTopAllThreePassAndTheNoteFollowsP20R) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_all_gate_prerequisites(scratch, out);
    // The flags are given as P20R, P15R, P16R2, an order that differs from the expected output, so
    // a program that simply followed the command line would fail the comparison below.
    const ProgramRun run =
        run_native(scratch, {"--run-p20r-refactor", "--run-p15r-refactor", "--run-p16r2-refactor", "--output", out.string()});
    // The checks below read files that only a successful run leaves complete, so a failure stops
    // the test here and shows the program's error text.
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // Table order, whatever the order of the flags; the note right after the P20R lines.
    std::vector<std::string> expected;
    // Each gate prints four lines, so three gates give 12 and the note makes 13. The tag is the
    // start of the first line: "p15r" gives "p15r_refactor_ok=true".
    for (const auto& [tag, gate] : std::vector<std::pair<std::string, GateFiles>>{
             {"p15r", gates()[0]}, {"p16r2", gates()[1]}, {"p20r", gates()[2]}}) {
        expected.push_back(tag + "_refactor_ok=true");
        expected.push_back("matrix=" + generic(out / gate.matrix));
        expected.push_back("file_map=" + generic(out / gate.file_map));
        expected.push_back("summary=" + generic(out / gate.summary));
    }
    expected.push_back("post_p20_next_steps=" + generic(out / POST_P20_NOTE_NAME));
    // Comparing the whole list catches an extra, missing or misplaced line as well as a wrong one.
    EXPECT_EQ(lines_of(run.out), expected);

    const std::string golden = generic(golden_archive_path(out, GOLDEN_P9_AUTO_MIXED_V3_NAME));
    EXPECT_EQ(read_text(out / P15R_MATRIX_NAME),
              "check,path,passed,notes\n"
              "cli_header_present,native_vurn/include/vurn/cli.hpp,true,P15R-lite moved CLI declarations\n"
              "version_header_present,native_vurn/include/vurn/version.hpp,true,P15R-lite moved build/version constants\n"
              "cli_cpp_present,native_vurn/src/cli.cpp,true,P15R-lite moved help/version text\n"
              "cmake_includes_cli_cpp,native_vurn/CMakeLists.txt,true,build includes refactored CLI module\n"
              "p15a_still_passed," + generic(out / "native_vurn_p15a_summary.md") +
                  ",true,pre-refactor P15A gate passed before P15R\n"
              "p15b_still_passed," + generic(out / "native_vurn_p15b_summary.md") +
                  ",true,pre-refactor P15B gate passed before P15R\n"
              "golden_p9_verify_extract_file," + golden + ",true,safe verify plus representative extract-file\n");
    // P16R2 has no rows for its P16A and P16B prerequisites: three source rows are followed
    // directly by the golden one.
    EXPECT_EQ(read_text(out / P16R2_MATRIX_NAME),
              "check,path,passed,notes\n"
              "manifest_header_present,native_vurn/include/vurn/manifest.hpp,true,P16R2-lite moved manifest/container constants\n"
              "manifest_cpp_present,native_vurn/src/manifest.cpp,true,translation unit for manifest constants\n"
              "cmake_includes_manifest_cpp,native_vurn/CMakeLists.txt,true,build includes manifest module\n"
              "golden_p9_verify_extract_file," + golden + ",true,safe verify plus representative extract-file\n");
    // P20R has source rows only. With no golden row, its result does not depend on the archive,
    // which is why some tests below run it without packing one.
    EXPECT_EQ(read_text(out / P20R_MATRIX_NAME),
              "check,path,passed,notes\n"
              "metadata_layout_header,native_vurn/include/vurn/metadata_layout.hpp,true,P20A/P20B helper structs and declarations\n"
              "metadata_layout_source,native_vurn/src/metadata_layout.cpp,true,P20A/P20B attribution and simulator helpers\n"
              "cmake_includes_metadata_layout,native_vurn/CMakeLists.txt,true,module participates in AVX2/scalar builds\n");

    // The summary is compared byte for byte, including the paths under "Raw outputs", which are
    // built from this run's output folder.
    EXPECT_EQ(read_text(out / P15R_SUMMARY_NAME),
              "# Native VURN P15R Behavior-Preserving Refactor\n\nStatus: `passed`\n\n"
              "P15R was run only after P15A and P15B passed. This is a conservative P15R-lite refactor: no compression "
              "method, QDX planning, family assignment, semantic plan hash, manifest format, or P10 safety rule was "
              "changed.\n\n"
              "## Moved\n\n"
              "- build/version constants -> `native_vurn/include/vurn/version.hpp`\n"
              "- CLI declarations -> `native_vurn/include/vurn/cli.hpp`\n"
              "- help/version output text -> `native_vurn/src/cli.cpp`\n\n"
              "## Validation\n\n"
              "- P15A precondition: `passed`\n- P15B precondition: `passed`\n"
              "- golden P9 safe verify/extract-file: `passed`\n- ZIP/tar.gz/7z superiority claim: `false`\n\n"
              "Raw outputs:\n\n- `" + generic(out / P15R_MATRIX_NAME) + "`\n- `" + generic(out / P15R_FILE_MAP_NAME) + "`\n");
    EXPECT_EQ(read_text(out / P20R_SUMMARY_NAME),
              "# Native VURN P20R Metadata Layout Refactor\n\nStatus: `passed`\n\n"
              "P20R keeps P20 attribution and simulation helpers outside `main.cpp` via the metadata-layout module. No "
              "writer, reader, CLI behavior, semantic plan hash, family assignment, or safety behavior changes here.\n\n"
              "Raw outputs:\n\n- `" + generic(out / P20R_MATRIX_NAME) + "`\n- `" + generic(out / P20R_FILE_MAP_NAME) + "`\n");
    EXPECT_EQ(read_text(out / P20R_FILE_MAP_NAME),
              "# Native VURN P20R File Map\n\n| File | Responsibility |\n|---|---|\n"
              "| `native_vurn/include/vurn/metadata_layout.hpp` | P20 metadata row/stat/simulation structs and helper "
              "declarations. |\n"
              "| `native_vurn/src/metadata_layout.cpp` | Deep metadata attribution and layout simulation helpers. |\n\n"
              "P20R keeps writer/reader behavior unchanged. `main.cpp` still owns runner orchestration.\n");
    // For this map only two fragments are pinned: the sentence that leads into the table, and the
    // start of the row for `main.cpp`.
    const std::string p16r2_map = read_text(out / P16R2_FILE_MAP_NAME);
    EXPECT_TRUE(contains(p16r2_map, "It moves manifest/container constants out of `main.cpp`.\n\n| File |"));
    EXPECT_TRUE(contains(p16r2_map, "| `native_vurn/src/main.cpp` | Container read/write algorithms and orchestration"));

    // The samples of both re-checks stay, one flat file each.
    for (std::string_view folder : {P15R_GOLDEN_FOLDER, P16R2_GOLDEN_FOLDER}) {
        // The folder has to exist before its names are listed, so this check ends the test instead
        // of letting the listing run on nothing.
        ASSERT_TRUE(fs::is_directory(out / folder)) << folder;
        for (const std::string& name : folder_names(out / folder)) EXPECT_EQ(name.find('/'), std::string::npos);
        // Without this check an empty folder would pass, since the loop over its names would have
        // nothing to compare.
        EXPECT_FALSE(folder_names(out / folder).empty());
    }
    const std::vector<std::string> note = lines_of(read_text(out / POST_P20_NOTE_NAME));
    // The size is asserted first because front() and back() on an empty vector are undefined.
    ASSERT_EQ(note.size(), 14u);
    EXPECT_EQ(note.front(), "# Native VURN Post-P20 Next Steps");
    EXPECT_EQ(note.back(), "No ZIP/tar.gz/7z superiority claim is made.");
}

// Run from a folder without "native_vurn/": every source row is false, the three files are
// written, the gate fails with its message (exit 5), and P20R leaves no note.
TEST(RefactorGates, OutsideTheSourceTreeEverySourceRowIsFalse) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // All prerequisites are met, so the gates are not refused with exit 1. They get as far as
    // their rows, and the missing source tree is what makes them fail with exit 5.
    write_all_gate_prerequisites(scratch, out);
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    for (const GateFiles& gate : gates()) {
        SCOPED_TRACE(gate.flag);
        // The third argument is the folder the program runs in. The source paths are looked up
        // from there, while --output still names the folder holding the prerequisites and the
        // golden archive.
        const ProgramRun run = run_native(scratch, {gate.flag, "--output", out.string()}, elsewhere);
        EXPECT_EQ(run.exit_code, 5);
        // A failed gate prints none of its result lines, neither the "ok" line nor the paths,
        // although the files themselves are written.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "error=" + std::string(gate.failure) + "\n");
        const std::vector<std::string> lines = matrix_lines(out / gate.matrix);
        // One header line plus the source rows is the least a matrix can hold: 5 lines for P15R, 4
        // for the others. More is allowed because P15R and P16R2 add further rows. The assertion
        // also keeps the indexing below in range.
        ASSERT_GE(lines.size(), 1 + gate.source_rows.size());
        for (std::size_t i = 0; i < gate.source_rows.size(); ++i)
            EXPECT_TRUE(starts_with(lines[1 + i], gate.source_rows[i] + ",false,")) << lines[1 + i];
        // The golden re-check reads the output folder, not the source tree.
        if (gate.flag != "--run-p20r-refactor") {
            // The golden row is the last line where a gate has one. P20R is left out because its
            // last line is a source row.
            EXPECT_TRUE(contains(lines.back(), "golden_p9_verify_extract_file,") && contains(lines.back(), ",true,"));
        }
        EXPECT_TRUE(contains(read_text(out / gate.summary), "Status: `failed`\n"));
        EXPECT_TRUE(fs::exists(out / gate.file_map));
    }
    EXPECT_FALSE(fs::exists(out / POST_P20_NOTE_NAME));
}

// The existence and build-list rules on a fake tree, through P20R: a folder bearing a file's name
// counts, the build list may name the source in a comment but not in another letter case, and an
// empty or missing build list is a false row, not an error.
TEST(RefactorGates, ExistenceAndBuildListRules) {
    // An absent build_list means the file is not written at all, which is a different case from an
    // empty string, where the file exists with no content. build_row is the expected value of the
    // third row and, as the other two rows are true in each case, also decides the whole gate.
    struct Case {
        const char* label;
        std::optional<std::string> build_list;
        bool build_row;
    };
    const Case cases[] = {
        {"named in a comment", "# src/metadata_layout.cpp is listed below the fold\n", true},
        {"named in another letter case", "add_library(x src/Metadata_Layout.cpp)\n", false},
        {"empty build list", "", false},
        {"missing build list", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own folder. With a shared one, the note left by the first, passing
        // case would still be there when the later cases check that no note exists.
        ScratchDir scratch;
        const fs::path out = scratch / "out";
        write_p20r_prerequisites(out);
        const fs::path tree = scratch / "tree";
        fs::create_directories(tree / "native_vurn/include/vurn/metadata_layout.hpp");  // a folder
        // An empty file is enough, since the row asks whether the source exists and not what it
        // holds.
        write_file_from_string(tree / "native_vurn/src/metadata_layout.cpp", "");
        if (c.build_list) write_file_from_string(tree / BUILD_LIST_FILE, *c.build_list);
        const ProgramRun run = run_native(scratch, {"--run-p20r-refactor", "--output", out.string()}, tree);
        // One false row fails the gate: in the last three cases two of the three rows are true and
        // the exit code is still 5.
        EXPECT_EQ(run.exit_code, c.build_row ? 0 : 5) << run.err;
        const std::vector<std::string> lines = matrix_lines(out / P20R_MATRIX_NAME);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(contains(lines[1], ",true,")) << lines[1];
        EXPECT_TRUE(contains(lines[2], ",true,")) << lines[2];
        EXPECT_TRUE(contains(lines[3], c.build_row ? ",true," : ",false,")) << lines[3];
        EXPECT_EQ(fs::exists(out / POST_P20_NOTE_NAME), c.build_row);
    }
}

// The note is the last thing P20R's command writes: when it cannot be put in place the command
// fails (exit 1) instead of printing a line for a note that is not there.
TEST(RefactorGates, ANoteThatCannotBeWrittenFailsTheCommand) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p20r_prerequisites(out);
    // A folder stands where the note should go. A file cannot be renamed over a folder, and the
    // child inside keeps this one from being removed as an empty folder would be.
    fs::create_directories(out / POST_P20_NOTE_NAME / "occupied");
    const ProgramRun run = run_native(scratch, {"--run-p20r-refactor", "--output", out.string()});
    // The gate itself passed, so this is not the failed-gate exit 5 but the exit for a file that
    // cannot be written.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "error=cannot write file: " + generic(out / POST_P20_NOTE_NAME) + "\n");
    EXPECT_FALSE(contains(run.out, "post_p20_next_steps="));
    // The gate's own lines are printed before the note is attempted, so they stay in the output
    // even though the command fails afterwards.
    EXPECT_TRUE(contains(run.out, "p20r_refactor_ok=true\n"));
}

// Every source row true but no golden archive: P15R and P16R2 write a false golden row and the
// failed golden line, and fail.
TEST(RefactorGates, AMissingGoldenArchiveFailsTheGoldenRow) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p15r_prerequisites(out);
    write_p16r2_prerequisites(out);
    // P20R is not in the list because it has no golden row. The braces copy both entries, so they
    // stay valid after the vectors returned by gates() are gone.
    for (const GateFiles& gate : {gates()[0], gates()[1]}) {
        SCOPED_TRACE(gate.flag);
        // No folder is given, so the program runs from the repository top and finds the source
        // tree. That leaves the golden row as the only cause of the failure.
        const ProgramRun run = run_native(scratch, {gate.flag, "--output", out.string()});
        EXPECT_EQ(run.exit_code, 5);
        EXPECT_EQ(run.err, "error=" + std::string(gate.failure) + "\n");
        const std::vector<std::string> lines = matrix_lines(out / gate.matrix);
        for (std::size_t i = 0; i < gate.source_rows.size(); ++i)
            EXPECT_TRUE(starts_with(lines[1 + i], gate.source_rows[i] + ",true,")) << lines[1 + i];
        // The row names the path where the archive was expected, even though nothing is there.
        EXPECT_EQ(lines.back(), "golden_p9_verify_extract_file," +
                                    generic(golden_archive_path(out, GOLDEN_P9_AUTO_MIXED_V3_NAME)) +
                                    ",false,safe verify plus representative extract-file");
        // A missing archive still lets the gate finish and write its summary, unlike an archive
        // that is present but cannot be read, which the next test covers.
        const std::string summary = read_text(out / gate.summary);
        EXPECT_TRUE(contains(summary, "Status: `failed`\n"));
        EXPECT_TRUE(contains(summary, "- golden P9 safe verify/extract-file: `failed`\n"));
    }
}

// A golden archive that is there but does not read ends the run with the reader's message and its
// exit class: the rows before the golden row stay, no file map and no summary are written.
TEST(RefactorGates, ADamagedGoldenArchiveEndsTheRunBeforeTheSummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_p15r_prerequisites(out);
    const fs::path golden = write_golden_p9(scratch.path(), out);
    Bytes bytes = read_file_bytes(golden);
    // XOR with a nonzero value changes the byte whatever it was: 0x00 would become 0x55, for
    // example. The archive keeps its length, and the reader stops at the magic.
    bytes[0] = static_cast<std::uint8_t>(bytes[0] ^ 0x55);
    write_binary_file(golden, bytes);
    const ProgramRun run = run_native(scratch, {"--run-p15r-refactor", "--output", out.string()});
    // Exit 2 comes from the reader's error. A gate that ran to its end with a false row would give
    // 5.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "error=bad VURN magic\n");
    // The header, four source rows and the two rows for P15A and P15B make 7 lines. The golden row
    // would have been the eighth.
    EXPECT_EQ(matrix_lines(out / P15R_MATRIX_NAME).size(), 7u);
    EXPECT_FALSE(fs::exists(out / P15R_FILE_MAP_NAME));
    EXPECT_FALSE(fs::exists(out / P15R_SUMMARY_NAME));
}

// Each refactor gate on an output folder lacking what it requires: exit 1, its exact message,
// nothing printed, and nothing added to the folder.
TEST(RefactorGatePrerequisites, EachGateRefusesWithItsMessageAndWritesNothing) {
    // Overwrites a passed summary with one that differs only in its status word. The outputs named
    // beside it stay in place, so the refusal can only come from the status.
    const auto failed_summary = [](const fs::path& out, std::string_view name) {
        write_file_from_string(out / name, "# Study\n\nStatus: `failed`\n");
    };
    // prepare receives an output folder that exists and is empty. It is a std::function because
    // the lambdas have different types, and some of them capture failed_summary by reference,
    // which lives until the end of the test.
    struct Case {
        const char* label;
        std::string flag;
        std::function<void(const fs::path&)> prepare;
        std::string_view message;
    };
    const Case cases[] = {
        {"P15R, empty folder", "--run-p15r-refactor", [](const fs::path&) {}, MSG_P15R_NEEDS_P15A},
        {"P15R, P15A only", "--run-p15r-refactor",
         [](const fs::path& out) {
             // Everything P15R needs is written and then one P15B output is taken away. P15A and
             // the release evidence stay complete, so the message has to single out P15B.
             write_p15r_prerequisites(out);
             fs::remove(out / "native_vurn_p15b_why_examples.md");
         },
         MSG_P15R_NEEDS_P15B},
        {"P15R, no release evidence", "--run-p15r-refactor",
         [](const fs::path& out) {
             // Here both P15A and P15B are complete, so the check gets past them and the missing
             // P14 summary leads to the release message.
             write_p15r_prerequisites(out);
             fs::remove(out / "native_vurn_p14_summary.md");
         },
         MSG_P15R_NEEDS_RELEASE},
        {"P15R, package matrix of the AVX2 build only", "--run-p15r-refactor",
         [](const fs::path& out) {
             // The replaced matrix has both rows for the AVX2 package, each true, and none for the
             // scalar one. Rows that pass for one build do not stand in for the other.
             write_p15r_prerequisites(out);
             write_file_from_string(out / "native_vurn_p145_release_package_matrix.csv",
                                    "avx2,smoke_test_passed,true,\navx2,version_reported,true,avx2_build=true\n");
         },
         MSG_P15R_NEEDS_RELEASE},
        {"P16R2, empty folder", "--run-p16r2-refactor", [](const fs::path&) {}, MSG_P16R2_NEEDS_P16},
        {"P16R2, P16A failed", "--run-p16r2-refactor",
         [&](const fs::path& out) {
             write_p16r2_prerequisites(out);
             failed_summary(out, "native_vurn_p16a_summary.md");
         },
         MSG_P16R2_NEEDS_P16},
        {"P16R2, a P16B output missing", "--run-p16r2-refactor",
         [](const fs::path& out) {
             // Both summaries still say passed. A missing output is enough for a refusal on its
             // own.
             write_p16r2_prerequisites(out);
             fs::remove(out / "native_vurn_p16b_ordering_diagnostics.csv");
         },
         MSG_P16R2_NEEDS_P16},
        {"P17R, empty folder", "--run-p17r-path-safety-refactor", [](const fs::path&) {}, MSG_P17R_NEEDS_P17C},
        {"P17R, P17C failed", "--run-p17r-path-safety-refactor",
         [&](const fs::path& out) {
             write_p17r_prerequisites(out);
             failed_summary(out, "native_vurn_p17c_summary.md");
         },
         MSG_P17R_NEEDS_P17C},
        {"P18R, empty folder", "--run-p18r-container-refactor", [](const fs::path&) {}, MSG_P18R_NEEDS_P17R},
        {"P19R, empty folder", "--run-p19r-index-inspect-refactor", [](const fs::path&) {}, MSG_P19R_NEEDS_P18R},
        {"P20R, empty folder", "--run-p20r-refactor", [](const fs::path&) {}, MSG_P20R_NEEDS_P20C},
        {"P20R, a P20C output missing", "--run-p20r-refactor",
         [](const fs::path& out) {
             write_p20r_prerequisites(out);
             fs::remove(out / "native_vurn_p20c_prediction_gap_matrix.csv");
         },
         MSG_P20R_NEEDS_P20C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        const fs::path out = scratch / "out";
        // Some cases prepare nothing, so the folder is made here. Listing it needs it to exist.
        fs::create_directories(out);
        c.prepare(out);
        // Taken after prepare, so the comparison at the end shows only what the program itself
        // added or removed.
        const std::set<std::string> before = tree_names(out);
        const ProgramRun run = run_native(scratch, {c.flag, "--output", out.string()});
        // Exit 1 marks a refusal before any work, as opposed to 5 for a gate that ran and found a
        // false row.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "error=" + std::string(c.message) + "\n");
        EXPECT_EQ(tree_names(out), before);
    }
}

}  // namespace
}  // namespace vurn
