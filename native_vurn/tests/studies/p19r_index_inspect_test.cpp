// The index/inspect refactor gate in process: the packed golden archive, then small JSON-manifest
// archives for the family rules (at most eight representatives, "unknown" without metadata flags,
// escaped paths) and the empty file table that fails the gate although the verify passes.
#include "studies/p19r_index_inspect.hpp"

#include <gtest/gtest.h>

#include "../format/archive_fixtures.hpp"
#include "refactor_gate_fixtures.hpp"
#include "studies/p18r_container.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the P19R gate in process on a golden archive placed in a scratch output folder and compares
// the matrix and summary it leaves. Each test first prepares the passed P18R outputs, then puts an
// archive at the golden path, or leaves that path empty, and only then starts the gate. The matrix
// is expected to hold one row for each represented family followed by a single verify row. An
// archive without files is a gate failure that still writes a summary, while an absent archive
// ends the run before one exists.
fs::path prepared_output(const ScratchDir& scratch) {
    const fs::path out = scratch / "out";
    write_passed_study(out, P18R_SUMMARY_NAME, {P18R_MATRIX_NAME});
    return out;
}

// Builds the exact text of the closing matrix line. The parameter sets the flag just before the
// note; the flag ahead of it is fixed at true.
std::string verify_row(const fs::path& out, bool ok) {
    return "verify_safe," + golden_archive_path(out, GOLDEN_P9_AUTO_MIXED_V3_NAME).generic_string() +
           ",all,verify_safe,true," + (ok ? "true" : "false") + ",verify_behavior_preserved";
}

TEST(P19rIndexInspect, EveryFamilyOfThePackedGoldenArchiveRestores) {
    ScratchDir scratch;
    const fs::path out = prepared_output(scratch);
    write_golden_p9(scratch.path(), out);
    const std::vector<std::string> printed = run_capturing([&] { run_p19r_index_inspect_refactor(out); });
    EXPECT_EQ(printed, (std::vector<std::string>{"p19r_index_inspect_refactor_ok=true",
                                                 "matrix=" + (out / P19R_MATRIX_NAME).generic_string(),
                                                 "summary=" + (out / P19R_SUMMARY_NAME).generic_string()}));
    const auto rows = matrix_rows(out / P19R_MATRIX_NAME);
    // Two representative rows and the verify row are the least accepted, so the archive must show
    // at least two families.
    ASSERT_GE(rows.size(), 3u);
    std::set<std::string> families;
    // The last row is the verify row and is left out here; with 3 rows, i takes 0 and 1. Adding 1
    // on the left avoids the unsigned wrap that subtracting from the size could give.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("case_id"), "representative_lookup_extract");
        EXPECT_EQ(rows[i].at("sha_ok"), "true");
        EXPECT_EQ(rows[i].at("passed"), "true");
        // Inserting into the set reports false for a family already seen, which is how a second
        // row for the same family is caught.
        EXPECT_TRUE(families.insert(rows[i].at("family")).second) << "one row per family";
    }
    EXPECT_EQ(matrix_lines(out / P19R_MATRIX_NAME).back(), verify_row(out, true));
    EXPECT_TRUE(contains(read_text(out / P19R_SUMMARY_NAME), "Status: `passed`\n"));
    EXPECT_FALSE(fs::exists(out / P14_GOLDEN_ARCHIVES_DIR / "verify_no_write_virtual")) << "nothing restored is written";
}

// Files of the given families (an empty family: no metadata flags at all) in a JSON-manifest
// archive at the golden archive's place.
void write_family_archive(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
    ArchiveBuilder builder;
    for (const auto& [path, family] : files) builder.add_file(path, bytes_of("bytes of " + path + "\n"), "STORE");
    // The manifest is taken after the last file is added, so that it has an entry for each. The
    // edits below go into this local document, which is why it is handed to write_with explicitly.
    Json doc = builder.manifest();
    // One index serves both the given list and the manifest entries, so the entries must keep the
    // order in which the files were added.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].second.empty())
            file_at(doc, i).erase("metadata_flags");
        else
            file_at(doc, i)["metadata_flags"] = JsonObject{{"family", Json(files[i].second)}};
    }
    const fs::path golden = golden_archive_path(out, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    fs::create_directories(golden.parent_path());
    builder.write_with(golden, doc);
}

TEST(P19rIndexInspect, FamilyRulesOfTheRepresentatives) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> rows;  // representative rows expected
    };
    std::vector<std::pair<std::string, std::string>> nine;
    std::vector<std::string> first_eight;
    for (int i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i);
        nine.emplace_back("f" + n + ".txt", "family" + n);
        // The file f8.txt with family8 goes into the archive but gets no expected row, so the list
        // stops at f7.txt. This pins the limit of eight and that the earliest families are the
        // ones kept.
        if (i < 8)
            first_eight.push_back("representative_lookup_extract,f" + n + ".txt,family" + n +
                                  ",why_list_extract_file,true,true,archive_index_lookup_preserved");
    }
    const std::vector<Case> cases = {
        {"nine families", nine, first_eight},
        {"one family",
         {{"a.txt", "text"}, {"b.txt", "text"}},
         {"representative_lookup_extract,a.txt,text,why_list_extract_file,true,true,archive_index_lookup_preserved"}},
        {"no metadata flags and a path to escape",
         {{"a,\"b\".txt", ""}},
         {"representative_lookup_extract,\"a,\"\"b\"\".txt\",unknown,why_list_extract_file,true,true,"
          "archive_index_lookup_preserved"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh folder for each case keeps the archive and matrix of one case out of the next.
        ScratchDir scratch;
        const fs::path out = prepared_output(scratch);
        write_family_archive(out, c.files);
        run_capturing([&] { run_p19r_index_inspect_refactor(out); });
        // The comparison covers the whole file, so an extra row, such as one for b.txt in the
        // one-family case, fails as surely as a missing one.
        std::vector<std::string> expected = {std::string(P19R_MATRIX_HEADER)};
        expected.insert(expected.end(), c.rows.begin(), c.rows.end());
        expected.push_back(verify_row(out, true));
        EXPECT_EQ(matrix_lines(out / P19R_MATRIX_NAME), expected);
    }
}

TEST(P19rIndexInspect, AnEmptyFileTableFailsThoughTheVerifyPasses) {
    ScratchDir scratch;
    const fs::path out = prepared_output(scratch);
    write_family_archive(out, {});
    // The inner call collects the printed lines and lets the failure through to the outer call,
    // which returns its message.
    EXPECT_EQ(failure_of([&] { run_capturing([&] { run_p19r_index_inspect_refactor(out); }); }), MSG_P19R_FAILED);
    // The verify row is still true, so it is the lack of any representative row that fails the
    // gate.
    EXPECT_EQ(matrix_lines(out / P19R_MATRIX_NAME),
              (std::vector<std::string>{std::string(P19R_MATRIX_HEADER), verify_row(out, true)}));
    EXPECT_TRUE(contains(read_text(out / P19R_SUMMARY_NAME), "Status: `failed`\n"));
}

TEST(P19rIndexInspect, AMissingGoldenArchiveEndsTheRunWithTheReadersMessage) {
    ScratchDir scratch;
    const fs::path out = prepared_output(scratch);
    const fs::path golden = golden_archive_path(out, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    // Here the message comes from opening the archive and not from the gate's own verdict, unlike
    // the empty archive above.
    EXPECT_EQ(failure_of([&] { run_p19r_index_inspect_refactor(out); }), "cannot open file: " + golden.string());
    // The header is already on disk when the open fails, so a matrix without rows is what such a
    // run leaves behind.
    EXPECT_EQ(matrix_lines(out / P19R_MATRIX_NAME), (std::vector<std::string>{std::string(P19R_MATRIX_HEADER)}));
    EXPECT_FALSE(fs::exists(out / P19R_SUMMARY_NAME));
}

}  // namespace
}  // namespace vurn
