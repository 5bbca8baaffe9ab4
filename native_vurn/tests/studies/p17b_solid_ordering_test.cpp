// The ordering diagnostics: the stream measures and the gap-reason rules at their boundaries,
// then the whole study from prepared P17A outputs.
#include "studies/p17b_solid_ordering.hpp"

#include <gtest/gtest.h>

#include "../harness/manifest_fixtures.hpp"
#include "bundle_study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Checks the measures on an empty and on a mixed manifest, then on one with a broken size.
TEST(P17bStreamSizes, CountAverageUpperMedianAndLargest) {
    // With no streams the average must be 0 and not a division by zero, even though the payload is
    // given as 500 bytes.
    const StreamSizeStats none = stream_size_stats(manifest_of({}), 500);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.average, 0u);
    EXPECT_EQ(none.median, 0u);
    EXPECT_EQ(none.largest, 0u);

    const StreamSizeStats four =
        stream_size_stats(manifest_of({}, {stream_entry(0, "STORE", 40), stream_entry(1, "LZ_RANGE", 10),
                                           stream_entry(2, "STORE", 30), stream_entry(3, "RANGE0", 20)}),
                          103);
    // The payload of 103 bytes over 4 streams is 25.75, rounded down to 25. The sizes arrive as
    // 40, 10, 30, 20, so the median needs them sorted: 10, 20, 30, 40, with index 4 / 2 = 2 giving
    // 30.
    EXPECT_EQ(four.count, 4u);
    EXPECT_EQ(four.average, 25u);  // the payload bytes over the count, rounded down
    EXPECT_EQ(four.median, 30u);   // the upper of the two middle sizes
    EXPECT_EQ(four.largest, 40u);

    // A size that is not a whole number is refused as a corrupt manifest number.
    EXPECT_NE(failure_of([] {
                  // The entry holds only the size field, with 1.5 in it. The test asks for some
                  // failure and leaves the wording open.
                  stream_size_stats(manifest_of({}, {Json(JsonObject{{"encoded_byte_count", Json(1.5)}})}), 1);
              }),
              NO_FAILURE);
}

// The rules are tried in a fixed order and the first that holds names the reason: negative corpus,
// manifest share, many small streams, smaller non-canonical ordering, and payload entropy when
// none holds.
TEST(P17bGapReason, FirstRuleThatHoldsAtEachBoundary) {
    // Sets only the count and the average, the two measures that the partitioning cases vary.
    const auto streams = [](std::uint64_t count, std::uint64_t average) {
        StreamSizeStats s;
        s.count = count;
        s.average = average;
        return s;
    };
    struct Case {
        std::string_view label;
        std::string_view id;
        std::string_view ordering;
        // Manifest and archive sizes in bytes. The reason turns to metadata when the first is more
        // than a quarter of the second.
        std::uint64_t manifest, archive;
        StreamSizeStats streams;
        // The size of the normal archive. Zero in the metadata and partitioning cases keeps the
        // ordering rule from applying, because no archive is smaller than that.
        std::uint64_t current;
        std::string_view reason;
    };
    // The cases come in pairs one unit apart: 251 against 250 manifest bytes, 33 against 32
    // streams, 8191 against 8192 bytes, 999 against 1000 archive bytes. The first case meets the
    // later rules as well and so shows that the negative corpus takes precedence. The second also
    // has many small streams, which puts metadata before partitioning.
    const Case cases[] = {
        {"negative whatever its sizes", "negative_mixed_precompressed_random", "extension_global", 900, 1000,
         streams(100, 10), 5000, GAP_GUARDED_STORE},
        {"manifest over a quarter", "docs", "current_canonical", 251, 1000, streams(100, 10), 0, GAP_METADATA},
        {"manifest exactly a quarter", "docs", "current_canonical", 250, 1000, streams(1, 10), 0,
         GAP_PAYLOAD_ENTROPY},
        {"many small streams", "docs", "current_canonical", 10, 1000, streams(33, 8191), 0, GAP_PARTITIONING},
        {"32 streams is not many", "docs", "current_canonical", 10, 1000, streams(32, 10), 0, GAP_PAYLOAD_ENTROPY},
        {"8192 bytes is not small", "docs", "current_canonical", 10, 1000, streams(33, 8192), 0,
         GAP_PAYLOAD_ENTROPY},
        {"smaller non-canonical ordering", "docs", "tar_like_path_order", 10, 999, streams(1, 10), 1000,
         GAP_ORDERING},
        {"as large as current", "docs", "tar_like_path_order", 10, 1000, streams(1, 10), 1000, GAP_PAYLOAD_ENTROPY},
        {"canonical ordering never ordering", "docs", "current_canonical", 10, 900, streams(1, 10), 1000,
         GAP_PAYLOAD_ENTROPY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p17b_gap_reason(c.id, c.ordering, c.manifest, c.archive, c.streams, c.current), c.reason)
            << c.label;
    }
}


// Sixteen diagnostics of the given archive sizes (pair order), each restored and extracted.
std::vector<P17bDiagnostic> diagnostics_of(const std::vector<std::uint64_t>& sizes) {
    // The index in the list is the pair number: the partitioning is the index divided by 4 and the
    // ordering is the remainder.
    std::vector<P17bDiagnostic> diagnostics(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        diagnostics[i].pack.archive_bytes = sizes[i];
        diagnostics[i].pack.input_bytes = 2000;
        // Ten manifest bytes are far below a quarter of the sizes used here, and the single stream
        // set below is not many. That leaves only the ordering and payload-entropy reasons,
        // decided by archive size and ordering.
        diagnostics[i].pack.manifest_bytes = 10;
        diagnostics[i].streams.count = 1;
        // Has to equal the digest of the normal archive used by the tests, or the row counts as
        // not restored.
        diagnostics[i].decoded_digest = "digest";
        diagnostics[i].extract_ok = true;
    }
    return diagnostics;
}

void add_corpus(P17bRows& rows, const std::string& id, const P17bNormal& normal,
                const std::vector<P17bDiagnostic>& diagnostics) {
    // The normal archive must be set before the rows are added, since each row is compared with
    // it.
    rows.start_corpus(normal);
    for (std::size_t pair = 0; pair < diagnostics.size(); ++pair) rows.add(id, pair, diagnostics[pair]);
}

// The three matrices in a scratch folder and the rows written into them.
struct RowsUnderTest {
    // Must stay the first member: the matrices build their paths from it during construction, and
    // as members are destroyed in reverse order they are gone before the folder is.
    ScratchDir scratch;
    StudyCsv ordering{scratch / "ordering.csv", "h"};
    StudyCsv partitioning{scratch / "partitioning.csv", "h"};
    StudyCsv gaps{scratch / "gaps.csv", "h"};
    // Declared after the three matrices because it is constructed from them.
    P17bRows rows{ordering, partitioning, gaps};
};

TEST(P17bRows, BestOrderingBestVariantStrongestReductionAndCandidates) {
    RowsUnderTest t;
    const ScratchDir& scratch = t.scratch;
    P17bRows& rows = t.rows;
    const P17bNormal normal{"digest", 1000};
    // Per partitioning, four orderings; equal sizes keep the earlier ordering and partitioning.
    const std::vector<P17bDiagnostic> first = diagnostics_of(
        {1000, 1000, 990, 990, 995, 980, 980, 999, 980, 985, 990, 990, 1000, 1000, 1000, 1000});
    // In groups of four, alpha's smallest sizes are 990 at index 2, 980 at index 5, 980 at index 8
    // and 1000 at index 12. Indexes 5 and 8 tie for the corpus, so the earlier partitioning wins.
    add_corpus(rows, "alpha", normal, first);
    // Exactly 1 % smaller is no candidate; a failed restore fails the run but not the rows.
    std::vector<P17bDiagnostic> second = diagnostics_of(std::vector<std::uint64_t>(16, 1000));
    // Index 5 is the second partitioning with the second ordering. A size of 990 against 1000 is a
    // reduction of exactly 1 %, the boundary for a candidate.
    second[5].pack.archive_bytes = 990;
    // Index 9 is the third partitioning with the second ordering. The foreign digest makes this
    // one row count as not restored.
    second[9].decoded_digest = "other";
    add_corpus(rows, "beta", normal, second);
    // The same reduction as the first corpus keeps the first corpus's label.
    add_corpus(rows, "gamma", normal, first);

    const std::vector<std::string> partition_lines = matrix_lines(scratch / "partitioning.csv");
    // The header and four rows for each of the three corpora.
    ASSERT_EQ(partition_lines.size(), 13u);
    EXPECT_TRUE(starts_with(partition_lines[1], "alpha,current_partitions,tar_like_path_order,2000,990,"));
    EXPECT_TRUE(starts_with(partition_lines[2], "alpha,fewer_larger_text_partitions,extension_global,2000,980,"));
    EXPECT_TRUE(starts_with(partition_lines[3], "alpha,per_extension_solid,current_canonical,2000,980,"));
    EXPECT_TRUE(starts_with(partition_lines[4], "alpha,per_folder_solid,current_canonical,2000,1000,"));

    // The percentage is the size change over the normal archive: (980 - 1000) / 1000 gives -2 %, a
    // candidate, while beta's -1 % is not.
    EXPECT_EQ(matrix_lines(scratch / "gaps.csv"),
              (std::vector<std::string>{
                  "h",
                  "alpha,fewer_larger_text_partitions/extension_global,980,1000,-2.000000,ordering,"
                  "candidate_for_future_default_experiment,diagnostic_only",
                  "beta,fewer_larger_text_partitions/extension_global,990,1000,-1.000000,ordering,"
                  "no_clear_default_candidate,diagnostic_only",
                  "gamma,fewer_larger_text_partitions/extension_global,980,1000,-2.000000,ordering,"
                  "candidate_for_future_default_experiment,diagnostic_only"}));
    // The reduction is kept in bytes, 1000 - 980 = 20. Gamma reaches the same 20 later and does
    // not replace alpha's label.
    EXPECT_EQ(rows.strongest_bytes(), 20);
    EXPECT_EQ(rows.strongest_label(), "alpha:fewer_larger_text_partitions/extension_global");
    // Beta's one failed restore settles this for the whole run, and gamma's good rows afterwards
    // do not clear it.
    EXPECT_FALSE(rows.all_ok());
    const std::vector<std::string> ordering_lines = matrix_lines(scratch / "ordering.csv");
    // The header and 16 rows for each of the three corpora.
    ASSERT_EQ(ordering_lines.size(), 49u);
    EXPECT_TRUE(contains(ordering_lines[16 + 10], ",0.500000,0,0,0.000000,false,true,true,,true,payload_entropy,"))
        << ordering_lines[16 + 10];
    // alpha and gamma have 8 ordering and 8 payload-entropy rows each, beta 1 and 15.
    EXPECT_EQ(rows.most_frequent_reason(), "payload_entropy");
}

TEST(P17bRows, EqualReasonCountsNameTheFirstReasonAndNothingBeatsTheNormalArchive) {
    RowsUnderTest t;
    const ScratchDir& scratch = t.scratch;
    P17bRows& rows = t.rows;
    // Before any row is added there is no reason to count, and the answer is a fixed word.
    EXPECT_EQ(rows.most_frequent_reason(), "none");
    const P17bNormal normal{"digest", 1000};
    add_corpus(rows, "alpha", normal,
               diagnostics_of({1000, 1000, 990, 990, 995, 980, 980, 999, 980, 985, 990, 990, 1000, 1000, 1000, 1000}));
    // Alpha's first row is a payload-entropy one, yet ordering is named, so a tie is not settled
    // by which reason appeared first.
    EXPECT_EQ(rows.most_frequent_reason(), "ordering");  // 8 against 8
    // All sixteen variants are larger than the normal archive, at 1200 against 1000. The best then
    // falls back to the normal archive itself, with a change of zero.
    add_corpus(rows, "delta", normal, diagnostics_of(std::vector<std::uint64_t>(16, 1200)));
    // Index 2 is the second corpus, after the header and alpha's line.
    EXPECT_EQ(matrix_lines(scratch / "gaps.csv")[2],
              "delta,current_partitions/current_canonical,1000,1000,0.000000,payload_entropy,"
              "no_clear_default_candidate,diagnostic_only");
    EXPECT_TRUE(rows.all_ok());
}

// Writes a passed summary and one-word placeholders for the outputs, so the study can start
// without its predecessor having run.
void prepare_passed_ordering(const fs::path& out, std::string_view summary, const std::vector<std::string_view>& outputs) {
    write_file_from_string(out / summary, "# Native VURN\n\nStatus: `passed`\n");
    for (std::string_view output : outputs) write_file_from_string(out / output, "header\n");
}

// The placeholders hold no real rows, yet the whole-study test below starts from them, so the
// study does not take its data from these two files.
void prepare_p17a(const fs::path& out) {
    prepare_passed_ordering(out, "native_vurn_p17a_summary.md",
                   {"native_vurn_p17a_metadata_writer_matrix.csv", "native_vurn_p17a_format_compat_matrix.csv"});
}

// The whole study from prepared P17A outputs, once on every core and once on one: the same rows
// byte for byte, every diagnostic archive restored and sample-extracted.
TEST(P17bSolidOrdering, DiagnosticsOfTheFourCorporaWhateverTheWorkers) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const fs::path serial = scratch / "serial";
    // Each run has its own output folder, and the prerequisites are looked up there, so both
    // folders need them.
    prepare_p17a(out);
    prepare_p17a(serial);
    const std::vector<std::string> args = {"--run-p17b-solid-ordering-diagnostics", "--output"};
    const ProgramRun run = run_native(scratch, {args[0], args[1], out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"p17b_solid_ordering_diagnostics_ok=true",
                                        "ordering_matrix=" + (out / P17B_ORDERING_MATRIX_NAME).generic_string(),
                                        "partitioning_matrix=" + (out / P17B_PARTITIONING_MATRIX_NAME).generic_string(),
                                        "gap_classification=" + (out / P17B_GAP_CLASSIFICATION_NAME).generic_string(),
                                        "summary=" + (out / P17B_SUMMARY_NAME).generic_string()}));

    const auto ordering = matrix_rows(out / P17B_ORDERING_MATRIX_NAME);
    // Four corpora, four partitionings and four orderings give 64 rows.
    ASSERT_EQ(ordering.size(), 64u);
    const std::vector<std::string> ids = {"php_js_css_project_like", "docs_config_like", "logs_text_heavy",
                                          "negative_mixed_precompressed_random"};
    for (std::size_t i = 0; i < ordering.size(); ++i) {
        const auto& row = ordering[i];
        SCOPED_TRACE(row.at("profile_name") + " " + row.at("partition_variant") + " " + row.at("ordering_variant"));
        // The row number encodes all three parts. Row 38 is corpus 38 / 16 = 2, partitioning 6 / 4
        // = 1 and ordering 38 % 4 = 2, that is logs_text_heavy with the second partitioning and
        // the third ordering.
        EXPECT_EQ(row.at("profile_name"), ids[i / 16]);
        EXPECT_EQ(row.at("partition_variant"), P17B_DIAGNOSTIC_PARTITIONS[i % 16 / 4]);
        EXPECT_EQ(row.at("ordering_variant"), P17B_DIAGNOSTIC_ORDERINGS[i % 4]);
        EXPECT_EQ(row.at("decoded_ok"), "true");
        EXPECT_EQ(row.at("extract_file_sha_ok"), "true");
        // Index 3 is the negative corpus, where the reason is fixed whatever the sizes. The
        // reasons of the other corpora depend on real archive sizes and are left open.
        if (i / 16 == 3) {
            EXPECT_EQ(row.at("suspected_gap_reason"), GAP_GUARDED_STORE);
        }
        EXPECT_TRUE(fs::is_regular_file(out / P17B_ARCHIVES_DIR / ids[i / 16] /
                                        (row.at("partition_variant") + "__" + row.at("ordering_variant") + ".vurn")));
    }
    // One best ordering for each partitioning of each corpus, four by four.
    EXPECT_EQ(matrix_rows(out / P17B_PARTITIONING_MATRIX_NAME).size(), 16u);
    const auto gaps = matrix_rows(out / P17B_GAP_CLASSIFICATION_NAME);
    ASSERT_EQ(gaps.size(), 4u);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // The normal archive is kept beside the diagnostic ones, as the base that the gap row
        // compares with.
        EXPECT_TRUE(fs::is_regular_file(out / P17B_ARCHIVES_DIR / ids[i] / "current.vurn"));
        // The best variant is never larger than the normal archive.
        EXPECT_LE(std::stoull(gaps[i].at("best_archive_bytes")), std::stoull(gaps[i].at("current_archive_bytes")));
    }
    // Samples are extracted into a folder per corpus, partitioning and ordering, so the variants
    // do not overwrite one another. One such folder is checked here.
    EXPECT_TRUE(fs::is_directory(out / P17B_EXTRACT_DIR / "docs_config_like" / "per_folder_solid" / "tar_like_path_order"));
    EXPECT_TRUE(contains(read_text(out / P17B_SUMMARY_NAME), "Status: `passed`\n\n"));

    // Starts the process directly in order to set the variable that limits it to one worker
    // thread.
    const ProgramRun one = run_process(VURN_NATIVE_PATH, {args[0], args[1], serial.string()}, scratch / "top",
                                       "/dev/null", {{"VURN_THREADS", "1"}});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    // The two runs wrote to different folders at different speeds, so equal bytes also mean that
    // the matrices carry no output path and no timing.
    for (std::string_view matrix :
         {P17B_ORDERING_MATRIX_NAME, P17B_PARTITIONING_MATRIX_NAME, P17B_GAP_CLASSIFICATION_NAME}) {
        EXPECT_EQ(read_text(serial / matrix), read_text(out / matrix)) << matrix;
    }
}

}  // namespace
}  // namespace vurn
