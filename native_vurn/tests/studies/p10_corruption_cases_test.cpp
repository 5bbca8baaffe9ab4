// The hardening gate's corruption phase: its matrix and case folder on a small auto-mixed base, the
// rows of attempts that succeed or write, the escaping of the error column, a POSIX absolute path,
// and a base archive too small for the mutations. The messages and exit classes of the sixteen
// cases are the hostile suite's table (tests/hostile/corruption_sweep_test.cpp).
#include "studies/p10_corruption_cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_paths.hpp"
#include "platform/file_io.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// An auto-mixed (bundle version 3) archive of a few non-empty files, as the P9 study leaves one.
fs::path write_base_archive(const fs::path& folder, std::size_t files = 4) {
    const fs::path dataset = folder / "dataset";
    const char* names[] = {"docs/readme.md", "src/main.c", "logs/app.log", "data/blob.bin"};
    for (std::size_t i = 0; i < files; ++i) {
        std::string body =
            repeat_text_to_length("line of the hardening base " + std::to_string(i) + "\n", 900 + 37 * i);
        write_file_from_string(dataset / names[i], body);
    }
    const fs::path archive = folder / "base.vurn";
    pack_p7b_archive_scheduled(dataset, archive, make_pack_folder_options("auto-mixed"), "original", false, nullptr);
    return archive;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const std::vector<std::string> CASE_IDS = {"truncated_archive",    "corrupted_header",
                                           "corrupted_footer",     "corrupted_manifest",
                                           "corrupted_payload",    "unknown_manifest_version",
                                           "unknown_method_id",    "wrong_sha",
                                           "duplicate_path",       "absolute_path",
                                           "path_traversal",       "windows_reserved_name",
                                           "too_long_path",        "wrong_bundle_offset",
                                           "empty_file_sha_guard", "single_file_wrong_bundle_offset"};

// Every case fails cleanly; the rows say so; the case folder keeps only the case archives, even
// when an earlier run left an escape probe and restored files there.
TEST(P10CorruptionCases, SixteenRowsFailCleanlyAndOnlyTheCaseArchivesRemain) {
    ScratchDir scratch;
    const CorruptionBase base = read_corruption_base(write_base_archive(scratch.path()));
    const std::string first = first_member_path(base.archive.manifest);
    const fs::path out = scratch / "out";
    const fs::path cases = out / P10_CORRUPTION_CASES_DIR;
    write_file_from_string(cases / P10_ESCAPE_PROBE_NAME, "left by an earlier run\n");
    write_file_from_string(cases / "extract_wrong_sha" / "x.txt", "left by an earlier run\n");

    const CaseCounts counts = run_p10_corruption_cases(out, base);
    EXPECT_EQ(counts.total, 16u);
    EXPECT_EQ(counts.passed, 16u);

    const std::vector<std::string> lines = matrix_lines(out / P10_CORRUPTION_MATRIX_NAME);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], P10_CORRUPTION_MATRIX_HEADER);
    const auto rows = matrix_rows(out / P10_CORRUPTION_MATRIX_NAME);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(CASE_IDS[i]);
        EXPECT_EQ(rows[i].at("case_id"), CASE_IDS[i]);
        EXPECT_EQ(rows[i].at("expected"), "fail_cleanly");
        EXPECT_EQ(rows[i].at("actual"), "failed_cleanly");
        EXPECT_EQ(rows[i].at("passed"), "true");
        EXPECT_FALSE(rows[i].at("error").empty());
        EXPECT_EQ(rows[i].at("unsafe_write_detected"), "false");
        EXPECT_EQ(rows[i].at("notes"), "p10_corruption_safety");
    }
    // Messages that end in a path end in the path as the base manifest holds it.
    EXPECT_EQ(rows[7].at("error"), std::string(MSG_FILE_SHA_MISMATCH) + first);
    EXPECT_EQ(rows[15].at("error"), std::string(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE) + first);

    EXPECT_EQ(names_in(cases),
              (std::set<std::string>{"truncated.vurn", "corrupted_header.vurn", "corrupted_footer.vurn",
                                     "corrupted_manifest.vurn", "corrupted_payload.vurn",
                                     "unknown_manifest_version.vurn", "unknown_method_id.vurn", "wrong_sha.vurn",
                                     "duplicate_path.vurn", "absolute_path.vurn", "path_traversal.vurn",
                                     "windows_reserved_name.vurn", "too_long_path.vurn", "wrong_bundle_offset.vurn",
                                     "empty_file_sha_guard.vurn", "single_file_wrong_bundle_offset.vurn"}));
}

// One case run on its own into a fresh case folder; returns its row.
std::string row_of(const fs::path& folder, const CorruptionCase& corruption_case, CaseTally* tally_out = nullptr) {
    fs::create_directories(folder);
    {
        StudyCsv matrix(folder.string() + ".csv", P10_CORRUPTION_MATRIX_HEADER);
        CaseTally tally{folder, &matrix, 0, 0};
        run_capturing([&] { run_corruption_case(tally, corruption_case); });
        if (tally_out) *tally_out = tally;
    }
    const std::vector<std::string> lines = matrix_lines(folder.string() + ".csv");
    return lines.size() == 2 ? lines[1] : "<" + std::to_string(lines.size()) + " lines>";
}

// A restore that succeeds, or fails after something was written, does not pass; the row says
// which, and an empty error column marks the success.
TEST(P10CorruptionCases, RowsRecordUnexpectedSuccessAndWritesLeftBehind) {
    ScratchDir scratch;
    const fs::path base_path = write_base_archive(scratch.path());
    const CorruptionBase base = read_corruption_base(base_path);
    const std::string first = first_member_path(base.archive.manifest);
    const fs::path probe_folder = scratch / "probe_present";
    write_file_from_string(probe_folder / P10_ESCAPE_PROBE_NAME, "");
    const std::vector<CorruptionCase> shared = make_corruption_cases(base, probe_folder);

    struct Row {
        const char* label;
        fs::path folder;
        CorruptionCase corruption_case;
        std::string expected_row;
    };
    const Row table[] = {
        {"a sound archive restored whole",
         scratch / "whole",
         {"sound", [&] { return base_path; }, false, {}},
         "sound,fail_cleanly,unexpected_success,false,,true,p10_corruption_safety"},
        {"a sound archive, one file",
         scratch / "single",
         {"sound", [&] { return base_path; }, true, first},
         "sound,fail_cleanly,unexpected_success,false,,true,p10_corruption_safety"},
        {"a clean refusal beside an escape probe", probe_folder, shared[0],
         "truncated_archive,fail_cleanly,failed_cleanly,false,truncated archive body,true,p10_corruption_safety"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.label);
        CaseTally tally;
        EXPECT_EQ(row_of(row.folder, row.corruption_case, &tally), row.expected_row);
        EXPECT_EQ(tally.total, 1u);
        EXPECT_EQ(tally.passed, 0u);
    }
    EXPECT_EQ(read_text(scratch / "single" / "single_sound.bin"), read_text(scratch / "dataset" / first));
    EXPECT_EQ(read_text(scratch / "whole" / "extract_sound" / first), read_text(scratch / "dataset" / first));
}

// A case built from the base manifest with one edit of file_table[0], resealed like the study's own.
CorruptionCase edited_case(const CorruptionBase& base, const fs::path& folder, const std::string& id,
                           const std::function<void(JsonObject&)>& edit, bool single_file = false) {
    const std::string member = first_member_path(base.archive.manifest);
    return {id,
            [&base, folder, id, edit] {
                Json manifest = base.archive.manifest;
                edit(json_as_object(json_as_array(json_at(manifest, "file_table"))[0]));
                return reseal_archive_with_json_manifest(base.archive, folder / (id + ".vurn"), manifest);
            },
            single_file, single_file ? member : std::string()};
}

// A message holding a comma is quoted in the error column, path and all.
TEST(P10CorruptionCases, TheErrorColumnIsCsvEscaped) {
    ScratchDir scratch;
    const CorruptionBase base = read_corruption_base(write_base_archive(scratch.path()));
    const fs::path folder = scratch / "cases";
    const CorruptionCase corruption_case = edited_case(base, folder, "comma_path", [](JsonObject& file) {
        file["canonical_path"] = "docs/a,\"b\".txt";
        file["file_sha256"] = std::string(64, '0');
    });
    EXPECT_EQ(row_of(folder, corruption_case),
              "comma_path,fail_cleanly,failed_cleanly,true,\"file sha mismatch: docs/a,\"\"b\"\".txt\",false,"
              "p10_corruption_safety");
}

// On Linux an absolute path begins with "/": one naming the escape probe itself is refused as
// absolute by the whole restore and by extract-file, and nothing appears there or in the folder.
TEST(P10CorruptionCases, APosixAbsolutePathIsRefusedBeforeAnyWrite) {
    ScratchDir scratch;
    const CorruptionBase base = read_corruption_base(write_base_archive(scratch.path()));
    for (const bool single_file : {false, true}) {
        SCOPED_TRACE(single_file ? "extract-file" : "whole restore");
        const fs::path folder = scratch / (single_file ? "single" : "whole");
        const std::string absolute = (folder / P10_ESCAPE_PROBE_NAME).generic_string();
        CorruptionCase corruption_case = edited_case(
            base, folder, "posix_absolute_path", [&](JsonObject& file) { file["canonical_path"] = absolute; },
            single_file);
        if (single_file) corruption_case.member_path = absolute;
        EXPECT_EQ(row_of(folder, corruption_case), "posix_absolute_path,fail_cleanly,failed_cleanly,true," +
                                                       std::string(MSG_UNSAFE_PATH_ABSOLUTE) +
                                                       ",false,p10_corruption_safety");
        EXPECT_EQ(names_in(folder), std::set<std::string>{"posix_absolute_path.vurn"});
    }
}

// Each mutation reads its rows by index; tables too short for it end with one clear message
// (user-input class) instead of reading past them, and a missing table is the wrong kind.
TEST(P10CorruptionCases, MutationsRefuseTablesTooShortForThem) {
    struct Case {
        const char* label;
        ManifestMutation mutation;
        std::string message;
    };
    const std::string no_file = corruption_base_too_small_message("file_table", 1, 0);
    const Case table[] = {
        {"unknown method", mutate_unknown_method_id,
         corruption_base_too_small_message("payload_stream_directory", 1, 0)},
        {"wrong sha", mutate_wrong_sha, no_file},
        {"duplicate path", mutate_duplicate_path, corruption_base_too_small_message("file_table", 2, 1)},
        {"absolute path", mutate_absolute_path, no_file},
        {"traversal", mutate_path_traversal, no_file},
        {"reserved name", mutate_windows_reserved_name, no_file},
        {"too long", mutate_too_long_path, no_file},
        {"bundle offset", mutate_wrong_bundle_offset, no_file},
        {"empty file", mutate_empty_file_sha_guard, no_file},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        // One file row for the duplicate, which needs two; none for the others.
        const std::size_t file_rows = std::string(c.label) == "duplicate path" ? 1 : 0;
        Json manifest = json_from_object(
            {{"file_table", JsonArray(file_rows, json_from_object({}))}, {"payload_stream_directory", JsonArray{}}});
        EXPECT_EQ(failure_of([&] { c.mutation(manifest); }), c.message);
        EXPECT_EQ(exit_code_for_error(c.message), 1);
        Json without_tables = json_from_object({});
        EXPECT_EQ(failure_of([&] { c.mutation(without_tables); }), MSG_BAD_VARIANT_ACCESS);
    }
    EXPECT_EQ(corruption_base_too_small_message("file_table", 2, 1),
              "hardening base archive requires 2 file_table rows; it has 1");
}

// A base archive of one file carries the byte cases and the first mutations, then ends the phase
// at the duplicate-path case with the clear message; the rows written so far stay.
TEST(P10CorruptionCases, ABaseOfOneFileEndsThePhaseAtTheDuplicateCase) {
    ScratchDir scratch;
    const CorruptionBase base = read_corruption_base(write_base_archive(scratch.path(), 1));
    const fs::path out = scratch / "out";
    EXPECT_EQ(failure_of([&] { run_p10_corruption_cases(out, base); }),
              corruption_base_too_small_message("file_table", 2, 1));
    const auto rows = matrix_rows(out / P10_CORRUPTION_MATRIX_NAME);
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& row : rows) EXPECT_EQ(row.at("passed"), "true") << row.at("case_id");
    EXPECT_EQ(rows.back().at("case_id"), "wrong_sha");
}

}  // namespace
}  // namespace vurn
