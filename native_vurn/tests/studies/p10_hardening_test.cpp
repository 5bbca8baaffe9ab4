// The hardening gate after its prerequisites, on two tiny datasets with the compact golden archive
// and a P9-like base archive put in place: every output, the rows of each matrix and the summary;
// then the same run without the compact archive, which fails the first format row and the gate.
// Also the family checks on version-2 and version-3 manifests and the savings arithmetic.
#include "format/text_fields.hpp"
#include "studies/p10_hardening.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_study_test_support.hpp"
#include "format/container.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "studies/p10_corruption_cases.hpp"
#include "studies/p10_format_compat.hpp"
#include "studies/p4_native_selector.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A small auto-mixed archive of non-empty files where the P9 study leaves its mixed archive.
void write_p9_base(const fs::path& output) {
    // The source folder lies beside the archive under the output directory and is only input for
    // the pack below; no check reads it again.
    const fs::path dataset = output / "p9_like_dataset";
    // The two repeated texts can shrink, while the 5000 random bytes cannot, so the auto-mixed
    // profile meets both kinds of file. The random bytes take a seed, here 3.
    write_file_from_string(dataset / "project/src/app.js", repeat_text_to_length("export const a = 1;\n", 3000));
    write_file_from_string(dataset / "docs/guide.md", repeat_text_to_length("# guide\nsome words\n", 2000));
    write_binary_file(dataset / "media/photo.jpg", random_bytes(5000, 3));
    // The target comes from p9_base_archive_path, the same function that names the file in the
    // gate's error message and in two format rows, so the helper and the gate cannot drift apart
    // on the location.
    pack_p7b_archive_scheduled(dataset, p9_base_archive_path(output), make_pack_folder_options("auto-mixed"),
                               "original", false, nullptr);
}

// The archive is built from the fixture tree with the frozen plan, under the path that the first
// format row names. The gate does not make this file itself: once the test removes it, that row
// fails.
void write_compact_golden(const fs::path& output) {
    pack_checkpointed_with_oracle_plan(FIXTURE_PATH, output / P4_NO_ORACLE_ARCHIVE, FROZEN_PLAN_PATH, "compact",
                                       VerifyMode::Off, false, false);
}

// One scratch folder serves two runs of the gate. The first has both input archives and must pass,
// and its expected format lines are kept; the second lacks the compact archive and is held against
// the same lines with one of them changed.
TEST(P10Hardening, PhasesWriteEveryOutputAndAMissingCompactArchiveFailsOneFormatRow) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // Both archives have to be in place before the gate runs, because it reads them as results of
    // earlier studies. Without the base it stops with an error, and without the compact one a
    // format row fails.
    write_p9_base(out);
    write_compact_golden(out);

    // The dataset maker is handed over as a function, so the gate builds the datasets itself, and
    // the lines it prints are collected for the next check.
    const std::vector<std::string> lines = run_capturing([&] { run_p10_hardening_phases(out, make_tiny_corpora); });
    // The whole list is compared, so an extra line, a missing one or another order fails. The
    // paths are in generic form, with forward slashes on each platform.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "p10_hardening_ok=true", "real_matrix=" + (out / P10_REAL_MATRIX_NAME).generic_string(),
                         "corruption_matrix=" + (out / P10_CORRUPTION_MATRIX_NAME).generic_string(),
                         "format_compat_matrix=" + (out / P10_FORMAT_MATRIX_NAME).generic_string(),
                         "summary=" + (out / P10_SUMMARY_NAME).generic_string()}));

    // Real-folder rows: one plan under every schedule, the exact tree back, every family explained.
    EXPECT_EQ(matrix_lines(out / P10_REAL_MATRIX_NAME).at(0), P10_REAL_MATRIX_HEADER);
    const auto real = matrix_rows(out / P10_REAL_MATRIX_NAME);
    // The count is asserted, not merely expected, because the loop indexes the corpora by row and
    // real[1] is read after it.
    ASSERT_EQ(real.size(), 2u);
    // The same maker runs again in a separate folder, which gives the test its own copy to measure
    // and compare. This needs a maker that yields the same ids, paths and bytes on both calls.
    const std::vector<CorpusEntry> corpora = make_tiny_corpora(scratch / "again");
    for (std::size_t i = 0; i < real.size(); ++i) {
        const auto& row = real[i];
        const std::string& id = corpora[i].id;
        SCOPED_TRACE(id);
        EXPECT_EQ(row.at("dataset_id"), id);
        const DatasetFiles dataset = read_tree(corpora[i].root);
        // The size is added up from the files of the second copy, so the row's figure is checked
        // against the data and not against another output of the gate.
        std::uint64_t input = 0;
        for (const auto& [path, bytes] : dataset) input += bytes.size();
        EXPECT_EQ(row.at("input_bytes"), std::to_string(input));
        EXPECT_EQ(row.at("file_count"), std::to_string(dataset.size()));
        // Eight schedules each leave an archive, and the row reports the size of the
        // original_order one.
        EXPECT_EQ(row.at("archive_bytes"),
                  std::to_string(fs::file_size(p10_schedule_archive_path(out, id, "original_order"))));
        // The two baseline sizes depend on the compressors, so they only have to be non-zero.
        EXPECT_NE(row.at("zip_bytes"), "0");
        EXPECT_NE(row.at("tar_gz_bytes"), "0");
        // This cell is a count of distinct plan hashes and not a flag: 1 means that all schedules
        // agree, while 2 would mean that some file order or thread count changed the plan.
        EXPECT_EQ(row.at("schedule_unique_hashes"), "1");
        EXPECT_EQ(row.at("extracted_sha_ok"), "true");
        EXPECT_EQ(row.at("why_ok"), "true");
        EXPECT_EQ(row.at("extract_file_ok"), "true");
        EXPECT_EQ(row.at("notes"), P10_REAL_NOTES);
        // These names are part of the archive paths, so the loop also checks that no schedule was
        // skipped and that their archives are kept after the run.
        for (const char* schedule : {"original_order", "reversed_order", "path_hash_order", "random_seed1",
                                     "random_seed2", "threads1", "threads4", "threads8"})
            EXPECT_TRUE(fs::is_regular_file(p10_schedule_archive_path(out, id, schedule))) << schedule;
        // The trees hold paths together with bytes, so a missing file, an extra one and a changed
        // one all fail here.
        EXPECT_EQ(read_tree(out / P10_DECODED_DIR / id), dataset);
        EXPECT_TRUE(fs::exists(out / P10_BASELINES_DIR / id));
    }
    // The random dataset is all store-like: no useful savings, and an archive larger than its input.
    EXPECT_EQ(real[1].at("store_bytes"), real[1].at("input_bytes"));
    // With store_bytes equal to input_bytes there are no compressible bytes to divide by, and the
    // percentage is defined as zero.
    EXPECT_EQ(real[1].at("useful_savings_on_compressible_families_percent"), "0.000");
    // Only the sign is checked, as the exact overhead of the archive is not pinned: 1000 bytes
    // packed into 1200 would give -20 percent.
    EXPECT_EQ(real[1].at("total_savings_percent").front(), '-');

    const auto corruption = matrix_rows(out / P10_CORRUPTION_MATRIX_NAME);
    ASSERT_EQ(corruption.size(), 16u);
    // The checks do not stop at the first failure, so one run names each corruption case that did
    // not pass.
    for (const auto& row : corruption) EXPECT_EQ(row.at("passed"), "true") << row.at("case_id");

    const std::string base = p9_base_archive_path(out).generic_string();
    const std::string archives = (out / P10_ARCHIVES_DIR).generic_string();
    // Rows are compared as raw text in this order. The third and the fifth name the same base
    // archive, while the second and the fourth name archives that the gate wrote itself in its
    // archives folder.
    const std::vector<std::string> format_rows = {
        "compact_manifest_v1," + (out / P4_NO_ORACLE_ARCHIVE).generic_string() +
            ",compact-v1,read_decode_ok,passed,true,compact_manifest_v1_reader_policy",
        "p7b_manifest_v2," + archives +
            "/p7b_v2_compat.vurn,p7b-bundle-varint-v2,read_decode_ok,passed,true,"
            "legacy_P7B_v2_selected_family_fallback_policy",
        "p9_manifest_v3," + base +
            ",p7b-bundle-varint-v3,read_decode_ok,passed,true,default_P9_manifest_v3_with_selected_family_and_reason",
        "default_pack_folder_profile," + archives +
            "/p10_default_auto_mixed.vurn,policy,read_decode_ok,passed,true,"
            "P10D_default_pack_folder_profile_is_auto_mixed_after_hardening_gate",
        "semantic_vs_container_hash," + base +
            ",policy,read_decode_ok,passed,true,"
            "semantic_plan_hash_is_logical_plan_container_bytes_hash_is_physical_archive"};
    // The header takes index 0, so the compact archive's row is entry 1; the second run below
    // relies on that position.
    std::vector<std::string> expected_format = {std::string(P10_FORMAT_MATRIX_HEADER)};
    expected_format.insert(expected_format.end(), format_rows.begin(), format_rows.end());
    EXPECT_EQ(matrix_lines(out / P10_FORMAT_MATRIX_NAME), expected_format);
    // The row's own text only claims version 2, so the manifest inside the archive is read to
    // confirm it.
    EXPECT_EQ(json_as_u64(json_at(read_archive(out / P10_ARCHIVES_DIR / "p7b_v2_compat.vurn").manifest, "version")),
              2u);
    EXPECT_EQ(read_tree(out / P10_FORMAT_DECODED_DIR / "compact_v1"), read_tree(FIXTURE_PATH));

    const std::string summary = read_text(out / P10_SUMMARY_NAME);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P10 Real-World Archive Hardening\n\nStatus: `passed`\n\n"));
    // The acceptance block is matched in one piece up to the next heading, so an added or
    // reordered bullet fails as well as a wrong count.
    EXPECT_TRUE(contains(summary,
                         "## Acceptance\n\n- P10A real/synthetic-realistic folder rows passed: `2/2`\n"
                         "- P10B corruption and extraction-safety rows passed: `16/16`\n"
                         "- P10C/P10D format compatibility and default policy rows passed: `5/5`\n"
                         "- CI-fast and P9C gates: `passed`\n\n## Format Policy\n\n"));
    EXPECT_TRUE(contains(summary, "Raw outputs:\n\n- `" + (out / P10_REAL_MATRIX_NAME).generic_string() + "`\n- `" +
                                      (out / P10_CORRUPTION_MATRIX_NAME).generic_string() + "`\n- `" +
                                      (out / P10_FORMAT_MATRIX_NAME).generic_string() + "`\n"));
    EXPECT_EQ(summary.back(), '\n');
    EXPECT_FALSE(contains(summary, "\r"));

    // Without the compact archive its row fails alone; the gate writes everything, then fails.
    fs::remove(out / P4_NO_ORACLE_ARCHIVE);
    // The inner call takes the printed lines and the outer one returns the message of the
    // exception. The run reuses the folder of the first, so its matrices have to replace the old
    // ones and not extend them.
    EXPECT_EQ(failure_of([&] { run_capturing([&] { run_p10_hardening_phases(out, make_tiny_corpora); }); }),
              MSG_P10_ACCEPTANCE_FAILED);
    std::vector<std::string> failed_format = expected_format;
    // Only the passed count, the flag and nothing else in the copied list change, so the other
    // four rows must still pass.
    failed_format[1] = "compact_manifest_v1," + (out / P4_NO_ORACLE_ARCHIVE).generic_string() +
                       ",compact-v1,read_decode_ok,failed,false,compact_manifest_v1_reader_policy";
    EXPECT_EQ(matrix_lines(out / P10_FORMAT_MATRIX_NAME), failed_format);
    const std::string attention = read_text(out / P10_SUMMARY_NAME);
    EXPECT_TRUE(contains(attention, "Status: `attention`\n"));
    EXPECT_TRUE(contains(attention, "- P10C/P10D format compatibility and default policy rows passed: `4/5`\n"));
}

// A failing step before the summary leaves no summary, not even an earlier passed one.
TEST(P10Hardening, AMissingBaseArchiveEndsTheGateWithoutASummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // An old passed summary is planted first, so its absence at the end shows that the gate
    // removes it and does not merely stop before writing one.
    write_file_from_string(out / P10_SUMMARY_NAME, "Status: `passed`\n");
    // The compact archive is absent here too, but the error names the base: a lost compact archive
    // costs one row, a lost base ends the run.
    EXPECT_EQ(failure_of([&] { run_p10_hardening_phases(out, make_tiny_corpora); }),
              "cannot open file: " + p9_base_archive_path(out).string());
    EXPECT_FALSE(fs::exists(out / P10_SUMMARY_NAME));
    // The real-folder matrix is complete and the corruption matrix does not exist, which places
    // the failure between these two steps.
    EXPECT_EQ(matrix_rows(out / P10_REAL_MATRIX_NAME).size(), 2u);
    EXPECT_FALSE(fs::exists(out / P10_CORRUPTION_MATRIX_NAME));
}

// Only a version-3 bundle manifest stores selection reasons; the older one restores every family
// example but cannot say why.
TEST(P10Hardening, FamilyChecksNeedASelectionReason) {
    ScratchDir scratch;
    // Two kinds of text and one incompressible file give the family check several examples to
    // restore.
    write_file_from_string(scratch / "d/a.txt", repeat_text_to_length("alpha beta\n", 3000));
    write_file_from_string(scratch / "d/b.js", repeat_text_to_length("let b = 2;\n", 2000));
    write_binary_file(scratch / "d/c.png", random_bytes(4000, 9));
    struct Case {
        const char* profile;
        bool why_ok;
    };
    // The two profiles pack the same folder and differ in the reasons their manifests hold. why_ok
    // must follow that difference, while extract_file_ok stays true for both.
    for (const Case& c : {Case{"auto-mixed", true}, Case{"small-files", false}}) {
        SCOPED_TRACE(c.profile);
        // The profile is part of the file name, so the second archive does not overwrite the
        // first.
        const fs::path archive = scratch / (std::string(c.profile) + ".vurn");
        pack_p7b_archive_scheduled(scratch / "d", archive, make_pack_folder_options(c.profile), "original", false,
                                   nullptr);
        const FamilyChecks checks = check_family_examples(read_archive(archive));
        EXPECT_EQ(checks.why_ok, c.why_ok);
        EXPECT_TRUE(checks.extract_file_ok);
    }
}

// The arithmetic is checked on plain numbers, without packing anything, so that the edge cases can
// be chosen freely.
TEST(P10Hardening, SavingsPercentages) {
    struct Case {
        std::uint64_t input, store, archive;
        double useful, total;
    };
    // Total savings compare the archive with the whole input; useful savings first take the
    // store-like bytes from both. In the third row 300 is below the stored 400, so the result
    // stops at 100 and does not become 116.7. The counts are unsigned, so 1000 - 1200 in the
    // fourth row would wrap if it were taken before the conversion to double.
    const Case table[] = {
        {1000, 0, 250, 75.0, 75.0},      // nothing store-like: both savings agree
        {1000, 400, 700, 50.0, 30.0},    // 300 bytes beyond the stored 400, out of 600 compressible
        {1000, 400, 300, 100.0, 70.0},   // the archive is smaller than the store-like input alone
        {1000, 1000, 1200, 0.0, -20.0},  // all store-like; an archive larger than the input
        {0, 0, 228, 0.0, 0.0},           // an empty dataset
    };
    for (const Case& c : table) {
        SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.store) + "/" + std::to_string(c.archive));
        EXPECT_DOUBLE_EQ(useful_savings_percent(c.input, c.store, c.archive), c.useful);
        EXPECT_DOUBLE_EQ(total_savings_percent(c.input, c.archive), c.total);
    }
}

}  // namespace
}  // namespace vurn
