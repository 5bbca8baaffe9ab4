// The decode-throughput measurements on two small corpora (the performance study before them is
// tested on its own): the breakdown, the three verify depths and what each leaves in its timing
// columns, one representative restore per family with its path quoted, the index reuse row, and
// both summaries.
#include "studies/p12_decode_throughput.hpp"

#include <gtest/gtest.h>

#include "commands/timing_reports.hpp"
#include "decode_study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The 14 timing cells of a row, by their column names.
std::vector<std::string> timing_of(const std::map<std::string, std::string>& row) {
    // The cells come out in the order of the shared header, so two rows can be compared as whole
    // vectors although their matrices have different columns around them. A column missing from a
    // row makes at() throw, which fails the test.
    std::vector<std::string> cells;
    for (const std::string& name : split(std::string(DECODE_TIMING_CSV_HEADER), ',')) cells.push_back(row.at(name));
    return cells;
}

// The breakdown row of a corpus is the reference here: the verify rows are compared with its
// timings and size, and the archive on disk gives the number and order of the extract rows.
TEST(P12DecodeThroughput, MeasuresEveryCorpusAndWritesBothSummaries) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    ASSERT_TRUE(measure_p12_decode_throughput(out, [](const fs::path& o) { return make_decode_corpora(o); }));
    const std::vector<std::string> ids = {"mixed_small", "negative_random"};

    // The header is spelled out with the shared timing columns in the middle, so a change to those
    // columns changes this expectation along with the output.
    EXPECT_EQ(matrix_lines(out / P12_BREAKDOWN_MATRIX_NAME)[0],
              "dataset_id,input_bytes,file_count,archive_bytes,semantic_plan_hash,dataset_features_hash,"
              "family_assignment_hash,decoded_ok," +
                  std::string(DECODE_TIMING_CSV_HEADER) + ",notes");
    const auto breakdown = matrix_rows(out / P12_BREAKDOWN_MATRIX_NAME);
    const auto verify = matrix_rows(out / P12_VERIFY_MODES_MATRIX_NAME);
    const auto index_cache = matrix_rows(out / P12_INDEX_CACHE_MATRIX_NAME);
    ASSERT_EQ(breakdown.size(), 2u);
    // Each corpus gives three verify rows, one for each depth, against one breakdown row and one
    // index row.
    ASSERT_EQ(verify.size(), 6u);
    ASSERT_EQ(index_cache.size(), 2u);
    // This matrix is kept as raw lines, because the quoting of the path is part of what is
    // checked.
    const std::vector<std::string> extract_lines = matrix_lines(out / P12_EXTRACT_FILE_MATRIX_NAME);

    std::size_t extract_rows = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& row = breakdown[i];
        EXPECT_EQ(row.at("dataset_id"), ids[i]);
        EXPECT_EQ(row.at("decoded_ok"), "true");
        EXPECT_EQ(row.at("notes"), "p12_full_decode_breakdown");
        EXPECT_EQ(read_tree(out / P12_DECODED_DIR / ids[i] / "full"), read_tree(out / "decode_corpora" / ids[i]));

        // The depths of a corpus stand together in a fixed order, so corpus 1 owns rows 3, 4 and
        // 5.
        const auto& full = verify[3 * i];
        const auto& no_write = verify[3 * i + 1];
        const auto& checksums = verify[3 * i + 2];
        EXPECT_EQ(full.at("verify_mode"), "full");
        EXPECT_EQ(no_write.at("verify_mode"), "full-no-write");
        EXPECT_EQ(checksums.at("verify_mode"), "checksums-only");
        // The three depths must accept the same archive, which the equal archive_bytes shows.
        for (const auto* mode : {&full, &no_write, &checksums}) {
            EXPECT_EQ(mode->at("decoded_sha_ok"), "true");
            EXPECT_EQ(mode->at("archive_bytes"), row.at("archive_bytes"));
            EXPECT_TRUE(is_fixed3(mode->at("elapsed_ms")));
        }
        // The full row repeats the breakdown's collector; the no-write row has its own, with no
        // extract time; the checksums row restores no payload.
        EXPECT_EQ(timing_of(full), timing_of(row));
        EXPECT_EQ(no_write.at("total_extract_ms"), "0.000");
        // Both cells must hold the same text, so they have to come from one measurement; two
        // separate timings could differ in the last decimal.
        EXPECT_EQ(no_write.at("total_verify_full_ms"), no_write.at("elapsed_ms"));
        for (const char* cell : {"inflate_ms", "bundle_slice_ms", "index_build_ms", "file_write_ms",
                                 "total_verify_full_ms", "total_extract_ms"})
            EXPECT_EQ(checksums.at(cell), "0.000") << cell;

        // One representative per family, in first-met order; only the path is quoted.
        const std::vector<std::string> families = archive_families(out / P12_ARCHIVES_DIR / ids[i] / P12_ARCHIVE_NAME);
        std::vector<std::string> rows;
        for (std::size_t l = 1; l < extract_lines.size(); ++l)
            if (starts_with(extract_lines[l], ids[i] + ",")) rows.push_back(extract_lines[l]);
        // The assertion protects families[r] in the loop, where rows and families are matched by
        // position.
        ASSERT_EQ(rows.size(), families.size());
        extract_rows += rows.size();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The commas on both sides make the family match as a whole cell and not as a part of
            // a longer name.
            EXPECT_TRUE(contains(rows[r], "," + families[r] + ",")) << rows[r];
            EXPECT_TRUE(contains(rows[r], ",true,p12_partial_extract_file_decode")) << rows[r];
        }
        // The lookups made with the reused manifest are one for each family, the same number as
        // the extract rows of this corpus.
        EXPECT_EQ(index_cache[i].at("representative_lookup_count"), std::to_string(families.size()));
        EXPECT_EQ(index_cache[i].at("manifest_reused"), "true");
        EXPECT_EQ(index_cache[i].at("sha_ok"), "true");
        EXPECT_TRUE(is_fixed3(index_cache[i].at("path_lookup_ms")));
    }

    // This short summary holds no measured times, so it can be compared whole.
    EXPECT_EQ(read_text(out / P12_BREAKDOWN_SUMMARY_NAME),
              "# Native VURN P12 Decode Breakdown\n\nStatus: `passed`\n\n- full decode rows: `2/2`\n- output: `" +
                  (out / P12_BREAKDOWN_MATRIX_NAME).generic_string() + "`\n");
    const std::string summary = read_text(out / P12_SUMMARY_NAME);
    const std::string n = std::to_string(extract_rows);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P12 Decode / Verify / Extract Throughput\n\nStatus: `passed`\n\n"));
    EXPECT_TRUE(contains(summary, "- decode breakdown rows passed: `2/2`\n- verify mode rows passed: `6/6`\n"
                                  "- extract-file rows passed: `" + n + "/" + n + "`\n"
                                  "- index-cache rows passed: `2/2`\n"));
    // The totals are times that change on each run, so only the start of the block and its first
    // key are checked.
    EXPECT_TRUE(contains(summary, "## Verify Mode Totals\n\n```text\naggregate_full_ms="));
    // The paths close the summary in this order, and the breakdown's own summary is listed after
    // the four matrices.
    EXPECT_TRUE(ends_with_raw_outputs(summary, out,
                                      {P12_BREAKDOWN_MATRIX_NAME, P12_VERIFY_MODES_MATRIX_NAME,
                                       P12_EXTRACT_FILE_MATRIX_NAME, P12_INDEX_CACHE_MATRIX_NAME,
                                       P12_BREAKDOWN_SUMMARY_NAME}))
        << summary;
}

// Two cells hold a comma here, the id and the path, so the test can tell quoting of the path from
// quoting of each cell that would need it.
TEST(P12DecodeThroughput, APathWithACommaIsQuotedAndTheOtherCellsAreNot) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // A corpus of one file: its only family's representative is the comma path.
    const auto corpora = [](const fs::path& o) {
        // The id goes into the line without quotes, which adds a cell to it. The lines are
        // therefore compared as text, as a lookup by column name would be shifted by one.
        const CorpusEntry entry{"comma,less_id", "comma", o / "comma_corpus"};
        // The folder is cleared first, so that the corpus holds the single file written next and
        // has just one family.
        fs::remove_all(entry.root);
        write_file_from_string(entry.root / COMMA_PATH, "# Draft\nwords, words\n");
        return std::vector<CorpusEntry>{entry};
    };
    ASSERT_TRUE(measure_p12_decode_throughput(out, corpora));
    const std::vector<std::string> lines = matrix_lines(out / P12_EXTRACT_FILE_MATRIX_NAME);
    // One header and one row: a single file has one family, and that family has one
    // representative.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(starts_with(lines[1], "comma,less_id,\"" + std::string(COMMA_PATH) + "\",")) << lines[1];
    EXPECT_EQ(matrix_lines(out / P12_INDEX_CACHE_MATRIX_NAME).size(), 2u);
    // The row shows one lookup followed by two true flags; the leading comma keeps a count such as
    // 11 from matching.
    EXPECT_TRUE(contains(matrix_lines(out / P12_INDEX_CACHE_MATRIX_NAME)[1], ",1,true,true,"));
}

TEST(P12DecodeThroughput, AFailingCorpusEndsTheStudyThereWithNoSummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // The packs are made before any measurement; the failure still comes after the first corpus.
    EXPECT_NE(failure_of([&] { measure_p12_decode_throughput(out, make_decode_corpora_second_missing); }),
              NO_FAILURE);
    // The rows left behind are the full share of the first corpus: one breakdown row, three verify
    // depths and one index row.
    EXPECT_EQ(matrix_rows(out / P12_BREAKDOWN_MATRIX_NAME).size(), 1u);
    EXPECT_EQ(matrix_rows(out / P12_VERIFY_MODES_MATRIX_NAME).size(), 3u);
    EXPECT_EQ(matrix_rows(out / P12_INDEX_CACHE_MATRIX_NAME).size(), 1u);
    // Neither summary may exist, so a reader cannot take the partial matrices for a finished
    // study.
    EXPECT_FALSE(fs::exists(out / P12_BREAKDOWN_SUMMARY_NAME));
    EXPECT_FALSE(fs::exists(out / P12_SUMMARY_NAME));
}

}  // namespace
}  // namespace vurn
