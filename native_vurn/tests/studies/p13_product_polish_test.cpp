// The product-polish measurements on two small corpora (the decode-throughput study before them
// is tested on its own): the fixed verify policy, the smoke row of each corpus, the representatives
// written under their file names, the full restore of only the named corpora, and the summary.
#include "studies/p13_product_polish.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_lists.hpp"
#include "decode_study_test_support.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The small corpora, the first under the id of a corpus that is also restored whole.
std::vector<CorpusEntry> named_corpora(const fs::path& output) {
    // Only the id changes; the files stay in the folder mixed_small. From here on the id and the
    // folder name of this corpus differ, so the test finds sources by folder and outputs by id.
    std::vector<CorpusEntry> entries = make_decode_corpora(output);
    entries[0].id = "p11_many_small_files";
    return entries;
}

// The list of corpora restored whole is fixed by id inside the study, so renaming one small corpus
// is enough to reach that path, while the other shows that the rest are skipped.
TEST(P13ProductPolish, ChecksEveryCorpusAndRestoresOnlyTheNamedOnesWhole) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    ASSERT_TRUE(measure_p13_product_polish(out, named_corpora));
    // This second call is used for the ids and folder names; the source bytes are read from the
    // copy that the study itself made under the output folder.
    const std::vector<CorpusEntry> corpora = named_corpora(scratch / "again");

    // The table does not depend on the corpora and is compared whole. The row safe repeats the
    // flags of full-no-write and is the only one with an alias, so a change to either mode has to
    // be made in both rows.
    EXPECT_EQ(read_text(out / P13_VERIFY_POLICY_MATRIX_NAME),
              "mode,alias_of,container_checks,decode_payloads,path_offset_sha_validation,writes_restored_tree,"
              "recommended_pack_default,regression_gate,notes\n"
              "off,,false,false,false,false,false,false,no_verify_for_benchmark_only\n"
              "checksums-only,,true,false,false,false,false,false,container_header_footer_manifest_payload_checks\n"
              "full-no-write,,true,true,true,false,true,false,decode_path_offset_sha_validation_no_restored_tree_writes\n"
              "safe,full-no-write,true,true,true,false,true,false,UX_alias_for_full_no_write\n"
              "full,,true,true,true,true,false,true,decode_validation_plus_restored_tree_writes_heavy_gate\n");

    const auto smoke = matrix_rows(out / P13_SMOKE_MATRIX_NAME);
    ASSERT_EQ(smoke.size(), 2u);
    for (std::size_t i = 0; i < smoke.size(); ++i) {
        const auto& row = smoke[i];
        EXPECT_EQ(row.at("dataset_id"), corpora[i].id);
        // full_extract_deferred is true for both corpora, also for the one that is restored whole:
        // the smoke step leaves that work to the separate matrix checked below.
        for (const char* flag : {"pack_safe_ok", "verify_full_no_write_ok", "inspect_families_ok",
                                 "why_representative_ok", "extract_file_representative_ok", "full_extract_deferred"})
            EXPECT_EQ(row.at(flag), "true") << flag;
        // The plan hashes are those of the folder's own analysis, not only of the pack's routing.
        const AutoMixedPlan plan =
            build_auto_mixed_plan(out / "decode_corpora" / fs::path(corpora[i].root).filename(), "original",
                                  AUTO_MIXED_THRESHOLD);
        // The expected hashes are computed from the source folder with the same order and
        // threshold, without opening the archive.
        EXPECT_EQ(row.at("dataset_features_hash"), plan.dataset_features_hash);
        EXPECT_EQ(row.at("family_assignment_hash"), plan.family_assignment_hash);
        // Only the length is checked, that of a SHA-256 written in hexadecimal; the value is not
        // pinned here.
        EXPECT_EQ(row.at("semantic_plan_hash").size(), 64u);
    }

    // Representatives: one per family, each written under its file name in its corpus's folder.
    const auto extract = matrix_rows(out / P13_EXTRACT_FILE_MATRIX_NAME);
    std::size_t extract_rows = 0;
    for (const CorpusEntry& corpus : corpora) {
        const auto rows = rows_of(extract, corpus.id);
        const std::vector<std::string> families =
            archive_families(out / P13_ARCHIVES_DIR / corpus.id / P13_ARCHIVE_NAME);
        // Rows and families are matched by position in the loop, so the counts have to agree
        // before it starts.
        ASSERT_EQ(rows.size(), families.size()) << corpus.id;
        extract_rows += rows.size();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto& row = rows[r];
            EXPECT_EQ(row.at("family"), families[r]);
            EXPECT_EQ(row.at("sha_ok"), "true");
            // The single file must be restored without unpacking the archive as a whole, so a
            // correct result reached by the longer way still fails.
            EXPECT_EQ(row.at("full_archive_extract_used"), "false");
            // Writing is one part of the whole operation, so its time cannot exceed the total;
            // this relation holds on a machine of any speed.
            EXPECT_LE(std::stod(row.at("output_write_ms")), std::stod(row.at("total_extract_file_ms")));
            const fs::path original = out / "decode_corpora" / fs::path(corpus.root).filename() / row.at("path");
            // Only the last part of the path is kept: a representative docs/guide.md would be
            // written as guide.md directly in the folder of its corpus. The source above is still
            // looked up with the full relative path.
            const fs::path written = out / P13_EXTRACT_FILE_DIR / corpus.id / fs::path(row.at("path")).filename();
            EXPECT_EQ(read_file_bytes(written), read_file_bytes(original)) << row.at("path");
        }
    }

    // Only the named corpus is restored whole.
    const auto full = matrix_rows(out / P13_FULL_EXTRACT_MATRIX_NAME);
    // There are two corpora but one row, which is the check that the selection by id works; the
    // assertion also protects full[0].
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].at("dataset_id"), "p11_many_small_files");
    EXPECT_EQ(full[0].at("sha_ok"), "true");
    EXPECT_EQ(full[0].at("unsafe_write_detected"), "false");
    EXPECT_TRUE(is_fixed3(full[0].at("full_extract_ms")));
    // The output folder carries the id and the source folder its old name, so the two sides of
    // this comparison are named differently on purpose.
    EXPECT_EQ(read_tree(out / P13_FULL_EXTRACT_DIR / "p11_many_small_files"), read_tree(out / "decode_corpora/mixed_small"));
    // A missing row alone would not show that the work was skipped, so the restored folder must be
    // absent too.
    EXPECT_FALSE(fs::exists(out / P13_FULL_EXTRACT_DIR / "negative_random"));

    const std::string n = std::to_string(extract_rows);
    // The summary holds counts but no times, so the expected text can be built in full; only the
    // number of extract rows has to be taken from the run.
    std::string expected = "# Native VURN P13 Verify UX Defaults + Extract/Product Performance Polish\n\n"
                           "Status: `passed`\n\n";
    expected +=
        "P13 turns the P12 `full-no-write` result into user-facing verify policy and product smoke coverage. It "
        "does not add compression methods or change QDX planning, family assignment, semantic plan hashes, or P10 "
        "safety rules.\n\n## Acceptance\n\n- large-folder smoke rows passed: `2/2`\n"
        "- extract-file product rows passed: `" + n + "/" + n + "`\n"
        "- full extract write-path rows passed: `1/1`\n- P12 decode throughput gate: `passed`\n\n## Verify Policy\n\n"
        "- `--verify=off`: benchmark-only no verify.\n"
        "- `--verify=checksums-only`: container/header/footer/manifest/payload checks.\n"
        "- `--verify=full-no-write`: decode plus path/offset/SHA validation without restored-tree writes.\n"
        "- `--verify=safe`: alias for `full-no-write` and recommended product smoke default.\n"
        "- `--verify=full`: decode plus validation plus restored-tree writes; keep as the heavy regression/integrity "
        "gate.\n\n"
        "Full extract writes now precreate validated parent directories before buffered file writes. P13 full "
        "extract remains an explicit heavy gate, not the default smoke path.\n\nRaw outputs:\n\n";
    // The order matters, because the text is compared exactly: the policy comes first and the
    // smoke matrix last, although the smoke rows are checked earlier in this test.
    for (std::string_view name : {P13_VERIFY_POLICY_MATRIX_NAME, P13_EXTRACT_FILE_MATRIX_NAME,
                                  P13_FULL_EXTRACT_MATRIX_NAME, P13_SMOKE_MATRIX_NAME})
        expected += "- `" + (out / name).generic_string() + "`\n";
    EXPECT_EQ(read_text(out / P13_SUMMARY_NAME), expected);
}

// The ids are compared as ordered lists, so a corpus that is added, dropped or moved in the
// study's own list fails here.
TEST(P13ProductPolish, TheStudysOwnCorporaPassAndTwoOfThemAreRestoredWhole) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    ASSERT_TRUE(measure_p13_product_polish(out, make_p13_corpora));
    std::vector<std::string> smoke_ids;
    for (const auto& row : matrix_rows(out / P13_SMOKE_MATRIX_NAME)) smoke_ids.push_back(row.at("dataset_id"));
    EXPECT_EQ(smoke_ids, (std::vector<std::string>{"real_mixed_docs_media_config", "p11_media_store_heavy",
                                                   "p11_many_small_files", "p11_large_text_logs"}));
    std::vector<std::string> full_ids;
    for (const auto& row : matrix_rows(out / P13_FULL_EXTRACT_MATRIX_NAME)) full_ids.push_back(row.at("dataset_id"));
    // The restored corpora keep the order they have in the smoke matrix, and the first two of the
    // four are left out.
    EXPECT_EQ(full_ids, (std::vector<std::string>{"p11_many_small_files", "p11_large_text_logs"}));
    // The summary counts each smoke row as passed, which covers the flags that this test does not
    // read one by one.
    EXPECT_TRUE(contains(read_text(out / P13_SUMMARY_NAME), "- large-folder smoke rows passed: `4/4`\n"));
}

}  // namespace
}  // namespace vurn
