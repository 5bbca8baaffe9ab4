// The inspect/extract study: the whole chain through the program from the repository top (CI-fast,
// the auto-mixed study on its standard corpora, then the checks), the checks alone on archives
// that lack a representative file or hold an unguarded negative file, the missing archives, and
// the method labels of file entries.
#include "studies/p9c_inspect_extract.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "corpora/generators_p9.hpp"
#include "format/json.hpp"
#include "harness/manifest_values.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "studies/p9_auto_mixed.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(P9cInspectExtract, ChainOnTheStandardCorporaPassesWithEveryRow) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // The output is a full path because the program isn't started in the scratch folder. The
    // fixture and the frozen plan are there for the fast gate that the chain starts with.
    const ProgramRun run =
        run_native(scratch, {"--run-p9c-inspect-extract", "--input", FIXTURE_PATH.string(), "--output", out.string(),
                             "--oracle-plan", FROZEN_PLAN_PATH.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    // Guards the end() - 9 below. The last nine lines are the five of the auto-mixed study
    // followed by the four of the checks; the gate's lines come earlier and aren't compared.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 9, lines.end()),
              (std::vector<std::string>{"p9_auto_mixed_ok=true",
                                        "plan_matrix=" + (out / P9_PLAN_MATRIX_NAME).generic_string(),
                                        "schedule_matrix=" + (out / P9_SCHEDULE_MATRIX_NAME).generic_string(),
                                        "summary=" + (out / P9_SUMMARY_NAME).generic_string(),
                                        "example_plan=" + (out / P9_EXAMPLE_PLAN_NAME).generic_string(),
                                        "p9c_inspect_extract_ok=true",
                                        "inspect_matrix=" + (out / P9C_INSPECT_MATRIX_NAME).generic_string(),
                                        "extract_matrix=" + (out / P9C_EXTRACT_MATRIX_NAME).generic_string(),
                                        "summary=" + (out / P9C_SUMMARY_NAME).generic_string()}));
    std::size_t gate_runs = 0;
    // The comparison gives a bool, which adds 1 for each line that matches in full.
    for (const std::string& line : lines) gate_runs += line == "ci_fast_ok=true";
    EXPECT_EQ(gate_runs, 2u) << "once before the checks, once inside the auto-mixed study";

    // The auto-mixed study it ran.
    const auto schedules = matrix_rows(out / P9_SCHEDULE_MATRIX_NAME);
    ASSERT_EQ(schedules.size(), 2u);
    // The order matters further down: row 0 of the plan matrix is taken to be the mixed dataset
    // when its hash is compared with the example plan.
    EXPECT_EQ(schedules[0].at("dataset_id"), "p9_mixed_project_snapshot");
    EXPECT_EQ(schedules[1].at("dataset_id"), "p9_negative_heterogeneous");
    for (const auto& row : schedules) {
        EXPECT_EQ(row.at("schedule_unique_hashes"), "1") << row.at("dataset_id");
        EXPECT_EQ(row.at("extracted_sha_ok"), "true") << row.at("dataset_id");
    }
    EXPECT_EQ(schedules[1].at("negative_control_behavior"), "guarded_store_passthrough");
    const auto plans = matrix_rows(out / P9_PLAN_MATRIX_NAME);
    ASSERT_EQ(plans.size(), 2u);
    // The example plan is the mixed dataset's, as compact JSON without a closing line feed.
    const std::string example = read_text(out / P9_EXAMPLE_PLAN_NAME);
    // Comparing the hash ties the example file to this run's plan, so an example from another
    // dataset or an older run would be noticed.
    EXPECT_EQ(json_as_string(json_at(parse_json_text(example), "semantic_plan_hash")),
              plans[0].at("semantic_plan_hash"));
    EXPECT_EQ(example.back(), '}');
    EXPECT_TRUE(contains(read_text(out / P9_SUMMARY_NAME), "Status: `passed`"));

    // Its own rows: four families, four why cases, the list, the negative guard; four single
    // files and the whole tree.
    const auto inspect = matrix_rows(out / P9C_INSPECT_MATRIX_NAME);
    ASSERT_EQ(inspect.size(), 10u);
    const std::vector<std::string> commands = {"--inspect --families", "--inspect --families", "--inspect --families",
                                               "--inspect --families", "--inspect --why",      "--inspect --why",
                                               "--inspect --why",      "--inspect --why",      "--list",
                                               "negative_guard"};
    for (std::size_t i = 0; i < inspect.size(); ++i) {
        EXPECT_EQ(inspect[i].at("command"), commands[i]);
        EXPECT_EQ(inspect[i].at("passed"), "true") << inspect[i].at("target_path");
        // In the first nine rows the expected value is the literal answer. The guard row is left
        // out because it expects a label but reports a count, which is checked on its own below.
        if (i < 9) {
            EXPECT_EQ(inspect[i].at("actual"), inspect[i].at("expected")) << inspect[i].at("target_path");
        }
    }
    // All 360 files of the negative corpus are stored under guard. The number changes with the
    // corpus generator.
    EXPECT_EQ(inspect[9].at("actual"), "guarded_store_files=360/360");
    const auto extract = matrix_rows(out / P9C_EXTRACT_MATRIX_NAME);
    ASSERT_EQ(extract.size(), 5u);
    for (const auto& row : extract) {
        EXPECT_EQ(row.at("passed"), "true") << row.at("path");
        // The row's passed flag is the study's own verdict; comparing the two hashes again shows
        // that the flag agrees with them.
        EXPECT_EQ(row.at("expected_sha"), row.at("actual_sha"));
    }
    // The slash of media/image_0.jpg becomes an underscore, so single files land side by side in
    // one folder.
    EXPECT_EQ(extract[0].at("output"), (out / "p9c_extract/files/media_image_0.jpg").generic_string());
    // Checks the full restore against the generated corpus itself, independent of the hashes that
    // the study recorded.
    EXPECT_EQ(read_tree(out / "p9c_extract/full_mixed"), read_tree(out / "p9_auto_mixed_corpora/p9_mixed_project_snapshot"));
    EXPECT_TRUE(contains(read_text(out / P9C_SUMMARY_NAME), "Status: `passed`"));
}

// The two original-order archives the checks read, packed from the P9 generators' trees after
// `edit` has changed them.
void pack_p9_archives(const fs::path& out, const std::function<void(const fs::path&, const fs::path&)>& edit) {
    const fs::path mixed = out / "trees/mixed";
    const fs::path negative = out / "trees/negative";
    write_mixed_project_snapshot_corpus(mixed);
    write_p9_negative_heterogeneous_corpus(negative);
    edit(mixed, negative);
    const BundleOptions options = make_pack_folder_options("auto-mixed");
    // The path is built from the schedule name "original_order", while the packer knows the same
    // order as "original". Mixing the two up would put the archive where the checks don't look.
    pack_p7b_archive_scheduled(mixed, p9_schedule_archive_path(out, P9_MIXED_DATASET, "original_order"), options,
                               "original", false, nullptr);
    pack_p7b_archive_scheduled(negative, p9_schedule_archive_path(out, P9_NEGATIVE_DATASET, "original_order"),
                               options, "original", false, nullptr);
}

TEST(P9cInspectExtract, AMissingFileAndAnUnguardedNegativeFileFailAfterTheReports) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    pack_p9_archives(out, [](const fs::path& mixed, const fs::path& negative) {
        // This is one of the representative files that the checks ask for by name, so its absence
        // hits the why, list and extract-file checks together.
        fs::remove(mixed / "generic/asset_0.dat");
        // Repeated words compress well, so this file isn't put into a guarded store. It is new to
        // the tree, which raises the file count from 360 to 361 while the guarded count stays at
        // 360.
        write_file_from_string(negative / "notes/readme.txt", repeat_text_to_length("plain words again ", 3000));
    });
    // The extract folder has to be emptied at the start, or files of an earlier run would mix with
    // the restored ones.
    write_file_from_string(out / "p9c_extract/stale.txt", "from an earlier run");

    std::string failure;
    // failure_of sits inside run_capturing, so the exception is already turned into text when the
    // capture ends. The message leaves the lambda through the captured variable, since the return
    // value is taken by the printed lines.
    const std::vector<std::string> printed = run_capturing([&] { failure = failure_of([&] { run_p9c_checks(out); }); });
    EXPECT_EQ(failure, MSG_P9C_ACCEPTANCE_FAILED);
    // The ok line and the report paths are printed on success alone.
    EXPECT_TRUE(printed.empty());
    EXPECT_FALSE(fs::exists(out / "p9c_extract/stale.txt"));

    const std::vector<std::string> inspect = matrix_lines(out / P9C_INSPECT_MATRIX_NAME);
    // The header and ten rows, so that index n is row n: 1 to 4 the families, 5 to 8 the why
    // cases, 9 the list and 10 the guard.
    ASSERT_EQ(inspect.size(), 11u);
    EXPECT_EQ(inspect[5], "p9_mixed_project_snapshot,--inspect --why,media/image_0.jpg,"
                          "already_compressed_or_media_store,already_compressed_or_media_store,true,"
                          "role=media_STORE_file;reason=precompressed_media_or_compound_extension");
    // A file that isn't found still gets its row, with "missing" as its value and reason. The
    // matrix therefore keeps ten rows whatever the outcome.
    EXPECT_EQ(inspect[8], "p9_mixed_project_snapshot,--inspect --why,generic/asset_0.dat,generic_qdx,missing,false,"
                          "role=generic_qdx_file;reason=missing");
    // The list check is one row for all representative files, so a single absent one makes the
    // whole row fail.
    EXPECT_EQ(inspect[9], "p9_mixed_project_snapshot,--list,representative_paths,present,missing,false,"
                          "list_manifest_lookup");
    // One unguarded file out of 361 is enough to fail the row; there is no tolerance.
    EXPECT_EQ(inspect[10], "p9_negative_heterogeneous,negative_guard,*,guarded_store,guarded_store_files=360/361,"
                           "false,negative_profile_not_forced_into_structure");
    const std::vector<std::string> extract = matrix_lines(out / P9C_EXTRACT_MATRIX_NAME);
    // The header, four single files and the full tree. The absent file is the fourth case and has
    // "missing" in all three cells between its path and the result.
    ASSERT_EQ(extract.size(), 6u);
    EXPECT_EQ(extract[4], "p9_mixed_project_snapshot,extract-file,generic/asset_0.dat,missing,missing,missing,false,"
                          "generic_qdx_file");
    // The full restore passes although a file is gone: it was removed before packing, so the
    // archive never held it and the restored tree is complete. The cells in between are left out
    // of the comparison, and the whole row is shown if a check fails.
    EXPECT_TRUE(contains(extract[5], ",extract-full,*,")) << extract[5];
    EXPECT_TRUE(contains(extract[5], ",true,full_tree_restore")) << extract[5];

    const std::string summary = read_text(out / P9C_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `attention`"));
    // The removed file accounts for three failed lines and the added text for the last one. The
    // families check still passes, since one generic file less doesn't empty that family.
    EXPECT_TRUE(contains(summary, "- inspect families: `passed`\n- why representative files: `failed`\n"
                                  "- list representative files: `failed`\n- full extract SHA: `passed`\n"
                                  "- extract-file representative cases: `failed`\n"
                                  "- negative profile guarded/store-like: `failed`\n"));
}

TEST(P9cInspectExtract, MissingArchivesFailBeforeAnythingIsWritten) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    EXPECT_EQ(failure_of([&] { run_p9c_checks(out); }), MSG_P9C_MISSING_MIXED);
    // A single byte is no valid archive, but it is enough here: both archives are looked for
    // before either is opened, or the run would stop on a parse error instead of the expected
    // message.
    write_file_from_string(p9_schedule_archive_path(out, P9_NEGATIVE_DATASET, "original_order"), "x");
    EXPECT_EQ(failure_of([&] { run_p9c_checks(out); }), MSG_P9C_MISSING_MIXED) << "the mixed archive is asked first";
    // Now the case is turned round, with the mixed archive present and the negative one absent, to
    // reach the second message.
    fs::remove(p9_schedule_archive_path(out, P9_NEGATIVE_DATASET, "original_order"));
    write_file_from_string(p9_schedule_archive_path(out, P9_MIXED_DATASET, "original_order"), "x");
    EXPECT_EQ(failure_of([&] { run_p9c_checks(out); }), MSG_P9C_MISSING_NEGATIVE);
    // Neither a matrix nor the extract folder exists after three failed calls, so results of an
    // earlier run would have been left alone too.
    EXPECT_FALSE(fs::exists(out / P9C_INSPECT_MATRIX_NAME));
    EXPECT_FALSE(fs::exists(out / P9C_EXTRACT_DIR));
}

TEST(P9cInspectExtract, MethodLabelsOfFileEntries) {
    // Stream id 3 is listed twice with different methods on purpose, to settle which of the two
    // entries a lookup takes.
    const Json manifest = parse_json_text(
        R"({"payload_stream_directory":[{"payload_stream_id":3,"method_id":"STORE"},)"
        R"({"payload_stream_id":3,"method_id":"LZ_RANGE"},{"payload_stream_id":4,"method_id":"LZ_RANGE"}]})");
    struct Case {
        const char* entry;
        std::string label;
    };
    // An entry without a bundle stream id is a file stored in chunks. An id that the directory
    // doesn't list, such as 9, gives the fallback name handed to the constructor.
    const Case cases[] = {
        {R"({"canonical_path":"a"})", "chunked"},
        {R"({"bundle_payload_stream_id":3})", "STORE"},  // the first stream with the id
        {R"({"bundle_payload_stream_id":4})", "LZ_RANGE"},
        {R"({"bundle_payload_stream_id":9})", "missing_stream"},
    };
    StreamMethodLookup labels(manifest, MISSING_STREAM_NAME);
    for (const Case& c : cases) EXPECT_EQ(labels.method_of(parse_json_text(c.entry)), c.label) << c.entry;
    // Without a second argument the fallback is "unknown", so the same absent id 9 gets a
    // different label here.
    StreamMethodLookup reports(manifest);
    EXPECT_EQ(reports.method_of(parse_json_text(R"({"bundle_payload_stream_id":9})")), "unknown");
    // A negative id is refused as a corrupt number and not treated as one more absent stream, so
    // the fallback name can't hide a damaged manifest.
    EXPECT_EQ(failure_of([&] { labels.method_of(parse_json_text(R"({"bundle_payload_stream_id":-1})")); }),
              "corrupt manifest number: bundle_payload_stream_id");
}

}  // namespace
}  // namespace vurn
