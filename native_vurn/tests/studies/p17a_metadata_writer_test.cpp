// The metadata-writer study: the prerequisite refusals of the P16A-based studies as one table, the
// future-version copy, the savings bookkeeping, a small run without golden archives (failed, every
// file written) and with them, and a whole run on the standard corpora through the program.
#include "studies/p17a_metadata_writer.hpp"

#include <gtest/gtest.h>

#include "commands/exit_codes.hpp"
#include "format/container.hpp"
#include "p16_prerequisites.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Collects the path of each entry below the folder, relative to it and with forward slashes, so
// two listings compare equal whatever order the file system returns entries in. The folder must
// exist, because the recursive iterator throws on a missing one. Only names are gathered, not
// contents or sizes.
std::set<std::string> name_listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).generic_string());
    return names;
}

// Runs the real program once per table row and checks exit code, both output streams and the
// folder listing, so a refusal that still writes a partial file fails here.
TEST(P16bP17aPrerequisites, EachRefusalExitsOneWithItsMessageAndWritesNothing) {
    struct Case {
        const char* name;
        const char* flag;
        // Fills the output folder before the run. An empty body leaves the folder uncreated, which
        // the listing step below has to allow for.
        std::function<void(const fs::path&)> prepare;
        std::string_view message;
    };
    // Writes the full passed set first and then deletes one matrix, so the absent file is the only
    // thing that can cause the refusal.
    const auto no_family_matrix = [](const fs::path& out) {
        write_passed_p16a_outputs(out);
        fs::remove(out / "native_vurn_p16a_family_metadata_matrix.csv");
    };
    const std::vector<Case> cases = {
        {"p16b on an empty folder", "--run-p16b-payload-partition", [](const fs::path&) {}, MSG_P16B_REQUIRES},
        {"p16b after a failed p16a", "--run-p16b-payload-partition",
         [](const fs::path& out) { write_passed_p16a_outputs(out, "failed"); }, MSG_P16B_REQUIRES},
        {"p16b without a p16a matrix", "--run-p16b-payload-partition", no_family_matrix, MSG_P16B_REQUIRES},
        {"p17a on an empty folder", "--run-p17a-metadata-writer", [](const fs::path&) {}, MSG_P17A_REQUIRES},
        {"p17a with p16a but no p16b", "--run-p17a-metadata-writer",
         [](const fs::path& out) { write_passed_p16a_outputs(out); }, MSG_P17A_REQUIRES},
        {"p17a after a p16b needing attention", "--run-p17a-metadata-writer",
         [](const fs::path& out) {
             // P16A is left passed here, so the refusal can come only from the P16B status.
             write_passed_p16a_outputs(out);
             write_passed_p16b_outputs(out, "attention");
         },
         MSG_P17A_REQUIRES},
        {"p17a with p16b but without p16a", "--run-p17a-metadata-writer",
         [](const fs::path& out) { write_passed_p16b_outputs(out); }, MSG_P17A_REQUIRES},
        {"p17a without a p16a matrix", "--run-p17a-metadata-writer",
         [](const fs::path& out) {
             write_passed_p16a_outputs(out);
             write_passed_p16b_outputs(out);
             // Both predecessors have passed by this point. Deleting this one P16A matrix shows
             // that P17A checks the files of P16A too and does not rely on P16B having passed.
             fs::remove(out / "native_vurn_p16a_metadata_compaction_matrix.csv");
         },
         MSG_P17A_REQUIRES},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps the outputs prepared for one row from satisfying the
        // prerequisites of the next.
        ScratchDir scratch;
        const fs::path out = scratch / "nested/out";
        c.prepare(out);
        // The listing is taken after the preparation and before the run. For the empty-folder
        // cases the path does not exist yet, so an empty set stands in for a listing that would
        // throw.
        const std::set<std::string> before = fs::exists(out) ? name_listing(out) : std::set<std::string>{};
        // The output path is given relative and two levels deep, so it matches the prepared folder
        // only when the program resolves it against the scratch folder. In the empty-folder cases
        // it also has to create the parent.
        const ProgramRun run = run_native(scratch, {c.flag, "--output", "nested/out"}, scratch.path());
        EXPECT_EQ(run.exit_code, 1) << c.name;
        // The message-to-code mapping is checked in process as well, so the table and the
        // program's real exit code cannot drift apart unnoticed.
        EXPECT_EQ(exit_code_for_error(c.message), 1) << c.name;
        // The whole error stream is compared, so an extra warning or a second line fails the case
        // as well.
        EXPECT_EQ(run.err, "error=" + std::string(c.message) + "\n") << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        // Only the output folder itself may have been created.
        EXPECT_TRUE(fs::is_directory(out)) << c.name;
        EXPECT_EQ(name_listing(out), before) << c.name;
    }
}

TEST(P17aMetadataWriter, FutureVersionCopyIsRefusedAsUnsupportedFormat) {
    ScratchDir scratch;
    // The golden archives land in the p14_golden_archives folder below the given path, which is
    // where the sources below are taken from.
    write_small_golden_archives(scratch.path());
    const fs::path source = scratch / "p14_golden_archives/golden_p9_auto_mixed_v3.vurn";
    const fs::path future = scratch / "future.vurn";

    // This call has to come first: it writes the altered copy to the second path, and the steps
    // below read that file back.
    EXPECT_TRUE(future_manifest_version_refused(source, future));
    // Reading the copy directly shows which error the refusal rests on, so a copy that was merely
    // damaged in some other way would not pass.
    const std::string failure = failure_of([&] { read_archive(future); });
    EXPECT_EQ(failure, "unsupported P7B bundle manifest version");
    // Only the version varint changed: one byte for one byte, magic and body as they were.
    const LoadedArchive original = read_archive(source);
    const Bytes crafted = read_file_bytes(future);
    // The manifest is searched for in the raw file below, which works because its bytes stand in
    // the archive unchanged.
    const ByteView manifest = original.manifest_bytes.view();
    const std::string manifest_text(manifest.begin(), manifest.end());
    const std::string crafted_text(crafted.begin(), crafted.end());
    std::string expected = manifest_text;
    // The version follows the eight bytes of magic, hence index 8. Old and new version each take
    // one varint byte, so the overwrite keeps the length and nothing after it moves.
    expected[8] = static_cast<char>(FUTURE_MANIFEST_VERSION);
    // The search needs the whole altered manifest in one run of bytes, so any other change inside
    // the manifest would make it fail. Bytes outside the manifest are not compared.
    EXPECT_NE(crafted_text.find(expected), std::string::npos);

    // Inputs for which the check must answer false, since it is true only when the reader rejects
    // the copy for its version and not for another reason.
    struct Case {
        const char* name;
        fs::path source;
        std::uint64_t version;
    };
    const Case not_refused[] = {
        {"a version the reader accepts", source, 3},
        {"a missing source fails in the user-input class", scratch / "missing.vurn", FUTURE_MANIFEST_VERSION},
        {"a compact archive is no bundle manifest", scratch / "p14_golden_archives/golden_compact_v1.vurn",
         FUTURE_MANIFEST_VERSION},
    };
    // The version is passed explicitly here because the first case needs 3, a version the reader
    // takes, and so yields a copy that opens normally.
    for (const Case& c : not_refused) EXPECT_FALSE(future_manifest_version_refused(c.source, future, c.version)) << c.name;
}

TEST(P17aMetadataWriter, SavingsCountOnlyGainsAndTheGapInBothDirections) {
    P17aSavings savings;
    // The numbers are the size before, the size after and the estimated size. The gap is the
    // distance between the last two, here 1100 against 900.
    savings.add("grows", 1000, 1100, 900);  // larger: no saving; gap 200
    // A corpus that grew must not become the best one, so the starting name stays although one
    // corpus has been added.
    EXPECT_EQ(savings.best_corpus, "none");
    EXPECT_EQ(savings.total_saved, 0u);
    savings.add("first", 1000, 900, 950);   // saves 100; estimate too high: gap 50
    savings.add("tie", 500, 400, 400);      // saves 100 too: the first keeps the place
    savings.add("second", 1000, 980, 1000);  // saves 20; gap 20
    // The sum is 100 + 100 + 20. The 100 bytes that the first corpus grew by are not subtracted.
    EXPECT_EQ(savings.total_saved, 220u);
    EXPECT_EQ(savings.best_saved, 100u);
    EXPECT_EQ(savings.best_corpus, "first");
    // The gaps add up as absolute values: 200 + 50 + 0 + 20 = 270. With signs kept they would
    // partly cancel and give 130.
    EXPECT_EQ(savings.aggregate_gap, 270u);
}

// The prerequisites are met but no golden archives exist, so the compatibility part has to fail
// while the corpora part succeeds. The run must still write its matrices and summary before it
// reports the failure.
TEST(P17aMetadataWriter, SmallRunWithoutGoldenArchivesWritesEverythingThenFails) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_passed_p16a_outputs(out);
    write_passed_p16b_outputs(out);
    // The study is called in process with the small corpora in place of the standard ones, and its
    // failure arrives as an exception whose text is captured.
    const std::string failure = failure_of([&] { run_p17a_metadata_writer_on(out, make_small_profiled_corpora); });
    EXPECT_EQ(failure, MSG_P17A_FAILED);
    // A run that started and failed gives code 5, while a refused start gives 1, so callers can
    // tell the two apart.
    EXPECT_EQ(exit_code_for_error(failure), 5);

    const auto compat = matrix_rows(out / P17A_COMPAT_MATRIX_NAME);
    // Four golden archives and then one row for the future-version copy.
    ASSERT_EQ(compat.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(compat[i].at("case_id"), fs::path(P17A_GOLDEN_ARCHIVES[i]).stem().string());
        EXPECT_EQ(compat[i].at("inspect_ok"), "false");
        // A true value here is not enough to pass the row: the failed inspection already rules
        // that out.
        EXPECT_EQ(compat[i].at("list_ok"), "true");
        EXPECT_EQ(compat[i].at("passed"), "false");
    }
    EXPECT_EQ(compat[4].at("case_id"), "future_manifest_v99");
    EXPECT_EQ(compat[4].at("expected_failure"), "true");
    EXPECT_EQ(compat[4].at("passed"), "false");  // "cannot open file" is class 1, not 4

    // The corpora themselves passed every check.
    const auto writer = matrix_rows(out / P17A_WRITER_MATRIX_NAME);
    // One row for each of the two small corpora.
    ASSERT_EQ(writer.size(), 2u);
    for (const auto& row : writer) {
        for (const char* flag : {"decoded_ok", "safe_verify_ok", "extract_file_sha_ok", "inspect_families_ok",
                                 "inspect_why_ok", "negative_guarded"})
            EXPECT_EQ(row.at(flag), "true") << row.at("profile_name") << " " << flag;
        // The archive is written under three schedules, and a single distinct hash means that the
        // order of the work left no trace in the result.
        EXPECT_EQ(row.at("schedule_hash_unique_count"), "1");
        // The plan must stay the same while the container bytes differ. Together the two checks
        // show that the new writer changes how the metadata is stored and not what is packed.
        EXPECT_EQ(row.at("semantic_plan_hash_before"), row.at("semantic_plan_hash_after"));
        EXPECT_NE(row.at("container_bytes_hash_before"), row.at("container_bytes_hash_after"));
        // Signed parsing is needed because the delta is after minus before, which is negative when
        // the new archive is smaller.
        EXPECT_EQ(std::stoll(row.at("archive_delta_bytes")),
                  std::stoll(row.at("archive_bytes_after")) - std::stoll(row.at("archive_bytes_before")));
    }
    // Each corpus gives five component rows, the last of which covers the whole archive.
    EXPECT_EQ(matrix_rows(out / P17A_COMPONENTS_MATRIX_NAME).size(), 2u * 5);
    const auto schedules = matrix_rows(out / P17A_SCHEDULE_MATRIX_NAME);
    ASSERT_EQ(schedules.size(), 2u * 3);
    // Rows are grouped by corpus, so index 1 is the second schedule of the first corpus.
    EXPECT_EQ(schedules[1].at("archive_path"),
              (out / P17A_ARCHIVES_DIR / "small_text_files/experimental_reversed.vurn").generic_string());

    const std::string summary = read_text(out / P17A_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `failed`"));
    EXPECT_TRUE(contains(summary, "- old golden archives readable: `false`\n"));
    EXPECT_TRUE(contains(summary, "- unsupported future manifest version fails cleanly: `false`\n"));
}

// The same small run with the golden archives present, so both compatibility checks can hold and
// the status turns to passed.
TEST(P17aMetadataWriter, SmallRunWithGoldenArchivesPasses) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_passed_p16a_outputs(out);
    write_passed_p16b_outputs(out);
    // The archives have to be in the output folder before the run, because the study looks for
    // them there.
    write_small_golden_archives(out);
    // A link at every name a sample of the text golden archive can take, aimed outside the output
    // folder: the samples replace the links and the outside file keeps its bytes.
    const fs::path outside = scratch / "outside.txt";
    write_file_from_string(outside, "outside");
    const fs::path planted = out / P17A_GOLDEN_EXTRACT_DIR / "golden_p7b_bundle_v2";
    fs::create_directories(planted);
    // The loop covers 24 numbers in both name patterns, so the test does not depend on which files
    // the study picks as samples.
    for (int i = 0; i < 24; ++i) {
        fs::create_symlink(outside, planted / ("conf_part_" + std::to_string(i) + ".ini"));
        fs::create_symlink(outside, planted / ("docs_note_" + std::to_string(i) + ".txt"));
    }
    const std::vector<std::string> lines =
        run_capturing([&] { run_p17a_metadata_writer_on(out, make_small_profiled_corpora); });
    EXPECT_EQ(read_text(outside), "outside");
    // Counts the planted names that are no longer links. Without at least one, the check on the
    // outside file would hold merely because no sample had used a planted name. The entry's own
    // type is tested, not that of the link's target.
    std::size_t replaced = 0;
    for (const auto& entry : fs::directory_iterator(planted)) replaced += entry.is_symlink() ? 0 : 1;
    EXPECT_GE(replaced, 1u);
    // One status line, four matrix paths and the summary path.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "p17a_metadata_writer_ok=true");
    EXPECT_EQ(lines[3], "compat=" + (out / P17A_COMPAT_MATRIX_NAME).generic_string());
    // This includes the future-version row, which passes by being refused in the expected way.
    for (const auto& row : matrix_rows(out / P17A_COMPAT_MATRIX_NAME)) EXPECT_EQ(row.at("passed"), "true");
    for (std::string_view name : P17A_GOLDEN_ARCHIVES)
        EXPECT_FALSE(fs::is_empty(out / P17A_GOLDEN_EXTRACT_DIR / fs::path(name).stem())) << name;
    EXPECT_TRUE(fs::is_regular_file(out / P17A_ARCHIVES_DIR / P17A_FUTURE_ARCHIVE));
    const std::string summary = read_text(out / P17A_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    // The blank line at the end of the expected text pins the future-version line as the last of
    // its list.
    EXPECT_TRUE(contains(summary, "- old golden archives readable: `true`\n"
                                  "- unsupported future manifest version fails cleanly: `true`\n\n"));
}

// The only run here that goes through the program with its built-in corpora, so it also covers the
// command line, the printed paths and the corpus order.
TEST(P17aMetadataWriter, StandardCorporaPassThroughTheProgram) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    write_passed_p16a_outputs(out);
    write_passed_p16b_outputs(out);
    write_small_golden_archives(out);
    // The output folder is given relative to the working folder, and the printed paths below must
    // stay relative in the same way.
    const ProgramRun run = run_native(scratch, {"--run-p17a-metadata-writer", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"p17a_metadata_writer_ok=true",
                                        "matrix=out/native_vurn_p17a_metadata_writer_matrix.csv",
                                        "components=out/native_vurn_p17a_metadata_components_matrix.csv",
                                        "compat=out/native_vurn_p17a_format_compat_matrix.csv",
                                        "schedule=out/native_vurn_p17a_schedule_matrix.csv",
                                        "summary=out/native_vurn_p17a_summary.md"}));
    const auto writer = matrix_rows(out / P17A_WRITER_MATRIX_NAME);
    ASSERT_EQ(writer.size(), 7u);
    // Checking the first and the last name pins both ends of the corpus order that the matrix
    // follows.
    EXPECT_EQ(writer[0].at("profile_name"), "p7b_many_small_1000");
    EXPECT_EQ(writer[6].at("profile_name"), "negative_mixed_precompressed_random");
    for (const auto& row : writer) EXPECT_EQ(row.at("notes"), "p17a_p9_v4_experimental_explicit_only");
    const auto components = matrix_rows(out / P17A_COMPONENTS_MATRIX_NAME);
    // Seven corpora with five components each give 35 rows.
    ASSERT_EQ(components.size(), 7u * 5);
    EXPECT_EQ(components[4].at("component"), "archive");
    // The archive component of the first corpus must repeat the size in the writer matrix, so the
    // two files cannot disagree about the same archive.
    EXPECT_EQ(components[4].at("before_bytes"), writer[0].at("archive_bytes_before"));
    // For each corpus the study keeps the archive of the current writer, the new one and one for
    // each of the three schedules. One corpus stands for the rest here.
    for (const char* archive : {"current_p9_v3.vurn", "experimental_p9_v4.vurn", "experimental_original.vurn",
                                "experimental_reversed.vurn", "experimental_path_hash.vurn"})
        EXPECT_TRUE(fs::is_regular_file(out / P17A_ARCHIVES_DIR / "logs_text_heavy" / archive)) << archive;
    EXPECT_FALSE(fs::is_empty(out / P17A_EXTRACT_DIR / "logs_text_heavy"));

    const std::string summary = read_text(out / P17A_SUMMARY_NAME);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P17A Physical Metadata Compaction Writer\n\nStatus: `passed`\n\n"));
    EXPECT_TRUE(contains(summary, "- profiles tested: `7`\n"));
    EXPECT_TRUE(contains(summary, "\nRaw outputs:\n\n- `out/native_vurn_p17a_metadata_writer_matrix.csv`\n"
                                  "- `out/native_vurn_p17a_metadata_components_matrix.csv`\n"
                                  "- `out/native_vurn_p17a_format_compat_matrix.csv`\n"
                                  "- `out/native_vurn_p17a_schedule_matrix.csv`\n"));
}

}  // namespace
}  // namespace vurn
