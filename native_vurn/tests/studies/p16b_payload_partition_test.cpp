// The payload-partition diagnostics: the gap-reason rules, the median, the most frequent reason, the
// partition rows of a small manifest, and a whole run on the standard corpora through the program.
#include "studies/p16b_payload_partition.hpp"

#include <gtest/gtest.h>

#include "../harness/manifest_fixtures.hpp"
#include "bundle_study_test_support.hpp"
#include "commands/exit_codes.hpp"
#include "p16_prerequisites.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The rules are tried in order and the first match decides: a guarded store name, then small
// files, then logs or text, and payload entropy for the rest. A family of small files is a
// partitioning case only with more than 32 streams and an average below 4096 bytes; otherwise it
// is a metadata case.
TEST(P16bPayloadPartition, GapReasonTakesTheFirstRuleThatHolds) {
    struct Case {
        std::string_view family;
        std::uint64_t streams;
        std::uint64_t average;
        std::string_view reason;
    };
    // The first three rows stand on both sides of the limits: 33 streams of 4095 bytes meet them,
    // while 32 streams or an average of 4096 just miss. "Store_text" misses the store rule by its
    // capital letter and is caught by the text rule.
    const Case cases[] = {
        {"text_small_files", 33, 4095, "partitioning"},
        {"text_small_files", 32, 4095, "metadata"},
        {"text_small_files", 33, 4096, "metadata"},
        {"small_store_media", 100, 10, "guarded_store_expected"},  // guarded wins over everything
        {"high_entropy_guarded_store", 0, 0, "guarded_store_expected"},
        {"already_compressed_or_media_store", 0, 0, "guarded_store_expected"},
        {"structured_logs", 0, 0, "ordering"},
        {"plain_text", 2, 100, "ordering"},
        {"source_code", 0, 0, "payload_entropy"},
        {"Store_text", 0, 0, "ordering"},  // the tests are case-sensitive
        {"negative_control", 0, 0, "payload_entropy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(suspected_gap_reason(c.family, c.streams, c.average), c.reason) << c.family << " " << c.streams;
}

TEST(P16bPayloadPartition, MedianIsTheUpperMiddleAndMostFrequentReasonBreaksTiesByName) {
    // The values are sorted and the one at index size / 2 is taken, with no averaging of two
    // middle values. For {10, 20} that is index 1, so 20; {9, 9, 1, 1} sorts to 1, 1, 9, 9 and
    // index 2 gives 9. An empty list gives 0.
    EXPECT_EQ(median_u64({}), 0u);
    EXPECT_EQ(median_u64({7}), 7u);
    EXPECT_EQ(median_u64({10, 20}), 20u);
    EXPECT_EQ(median_u64({5, 1, 3}), 3u);
    EXPECT_EQ(median_u64({9, 9, 1, 1}), 9u);

    EXPECT_EQ(most_frequent_reason({}), "none");
    // Two reasons have a count of 2, and "metadata" wins because it sorts before "ordering". The
    // result therefore does not depend on the order in which the reasons were counted.
    EXPECT_EQ(most_frequent_reason({{"ordering", 2}, {"metadata", 2}, {"partitioning", 1}}), "metadata");
    EXPECT_EQ(most_frequent_reason({{"metadata", 1}, {"ordering", 3}}), "ordering");
}

TEST(P16bPayloadPartition, RowsBookStreamsToTheLastFileThatNamesThemAndAverageTheBreakdownBytes) {
    // Stream 1 is named first by a text file, then by a log file: it counts for logs. Stream 2
    // is named by no file and goes to "unknown", which has no row of its own. The family
    // "lonely" names a stream missing from the directory: no streams, zeros throughout.
    const Json manifest = manifest_of(
        {
            {.path = "a.txt", .size = Json(100), .stream = 1, .family = "text"},
            {.path = "b.log", .size = Json(50), .stream = 1, .family = "text", .selected_family = "logs"},
            {.path = "c.log", .size = Json(300), .stream = 3, .selected_family = "logs"},
            {.path = "d.bin", .size = Json(10), .stream = 9, .family = "lonely"},
        },
        {stream_entry(1, "LZ_RANGE", 40), stream_entry(2, "STORE", 7), stream_entry(3, "LZ_RANGE", 90)});
    const std::vector<PartitionRow> rows = payload_partition_rows(manifest);
    // One row for each family of the files, in name order: logs, lonely, text.
    ASSERT_EQ(rows.size(), 3u);

    EXPECT_EQ(rows[0].family_name, "logs");
    // 50 + 300: b.log counts here although its family is text, because the selected family takes
    // precedence when both are given.
    EXPECT_EQ(rows[0].input_bytes, 350u);
    EXPECT_EQ(rows[0].payload_bytes, 130u);
    EXPECT_EQ(rows[0].stream_count, 2u);
    // Streams 1 and 3 hold 40 and 90 bytes: 130 / 2 = 65 on average, while the median is the upper
    // of the two, 90.
    EXPECT_EQ(rows[0].avg_stream_bytes, 65u);
    EXPECT_EQ(rows[0].median_stream_bytes, 90u);
    EXPECT_EQ(rows[0].max_stream_bytes, 90u);
    EXPECT_EQ(rows[0].suspected_gap_reason, "ordering");

    EXPECT_EQ(rows[1].family_name, "lonely");
    // Stream 9 is not in the directory, so the row has no streams, and its average must be 0
    // without a division by zero.
    EXPECT_EQ(rows[1].stream_count, 0u);
    EXPECT_EQ(rows[1].payload_bytes, 0u);
    EXPECT_EQ(rows[1].avg_stream_bytes, 0u);
    EXPECT_EQ(rows[1].median_stream_bytes, 0u);
    EXPECT_EQ(rows[1].max_stream_bytes, 0u);
    EXPECT_EQ(rows[1].suspected_gap_reason, "payload_entropy");

    // The text file shares stream 1 with the logs: the breakdown books the stream's bytes to both
    // families, while the stream list gives it to the last one only.
    EXPECT_EQ(rows[2].family_name, "text");
    // The rows' payload bytes must not be added up to get the archive's payload: here they give
    // 130 + 0 + 40 = 170, while the three streams hold 137 bytes, because stream 1 is counted
    // twice and stream 2 not at all.
    EXPECT_EQ(rows[2].payload_bytes, 40u);
    EXPECT_EQ(rows[2].stream_count, 0u);
    // The row has 40 payload bytes but no streams, so the average stays 0 here as well.
    EXPECT_EQ(rows[2].avg_stream_bytes, 0u);
}

TEST(P16bPayloadPartition, ManifestNumbersAreRangeCheckedAndKeysRequired) {
    // The id is a valid JSON number but cannot be an unsigned stream id. It must be rejected
    // before the conversion, and the message names the key at fault.
    const Json negative_id = manifest_of({{.path = "a", .stream = 1}}, {Json(JsonObject{
                                                                         {"payload_stream_id", -1.0},
                                                                         {"method_id", "STORE"},
                                                                         {"encoded_byte_count", 3}})});
    const std::string failure = failure_of([&] { payload_partition_rows(negative_id); });
    EXPECT_EQ(failure, "corrupt manifest number: payload_stream_id");
    // A damaged manifest ends with code 2, apart from the 1 for missing prerequisites and the 5
    // for a failed study.
    EXPECT_EQ(exit_code_for_error(failure), 2);

    // A stream without its byte count is an error and is not read as 0, which would quietly lower
    // the payload sums.
    const Json no_size = manifest_of({{.path = "a", .stream = 1}},
                                     {Json(JsonObject{{"payload_stream_id", 1}, {"method_id", "STORE"}})});
    EXPECT_EQ(failure_of([&] { payload_partition_rows(no_size); }), "missing JSON key: encoded_byte_count");
}

TEST(P16bPayloadPartition, StandardCorporaPassAfterP16aWithFiveOrderingRowsPerCorpus) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // Stands in for a real compaction run, whose passed outputs this study asks for before it
    // starts.
    write_passed_p16a_outputs(out);
    // The output folder is given relative to the working directory of the run, so the printed
    // paths are relative too. The test itself reads the same folder through its full path.
    const ProgramRun run = run_native(scratch, {"--run-p16b-payload-partition", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"p16b_payload_partition_diagnostics_ok=true",
                                                           "matrix=out/native_vurn_p16b_payload_partition_matrix.csv",
                                                           "ordering=out/native_vurn_p16b_ordering_diagnostics.csv",
                                                           "summary=out/native_vurn_p16b_summary.md"}));
    EXPECT_TRUE(has_passed_p16b_outputs(out));

    const auto partition = matrix_rows(out / P16B_PARTITION_MATRIX_NAME);
    // Without this check an empty matrix would get through the loop below unnoticed.
    ASSERT_FALSE(partition.empty());
    // A corpus has one row for each of its families, so its name repeats; the set counts the
    // corpora.
    std::set<std::string> profiles;
    for (const auto& row : partition) {
        profiles.insert(row.at("profile_name"));
        EXPECT_EQ(row.at("tar_gz_bytes"), "0");
        EXPECT_EQ(row.at("gap_vs_tar_gz"), "0.000000");
        // The length minus the position of the point is 7 for a point and six digits: "0.250000"
        // has length 8 and its point at 1.
        EXPECT_EQ(row.at("compression_ratio").size() - row.at("compression_ratio").find('.'), 7u);
    }
    EXPECT_EQ(profiles.size(), 7u);

    const auto ordering = matrix_rows(out / P16B_ORDERING_MATRIX_NAME);
    ASSERT_EQ(ordering.size(), 7u * 5);
    // The rows come in groups of five, one for each corpus, and i - i % 5 is the first row of the
    // group. Row 13 is mode 3 of the group that starts at row 10 and is compared with that row.
    for (std::size_t i = 0; i < ordering.size(); ++i) {
        EXPECT_EQ(ordering[i].at("ordering_mode"), P16B_ORDERING_MODES[i % 5]);
        // The plan does not depend on the visit order: all five modes show one pair of hashes.
        EXPECT_EQ(ordering[i].at("semantic_plan_hash"), ordering[i - i % 5].at("semantic_plan_hash"));
        EXPECT_EQ(ordering[i].at("family_assignment_hash"), ordering[i - i % 5].at("family_assignment_hash"));
        EXPECT_EQ(ordering[i].at("stream_count"), ordering[i - i % 5].at("stream_count"));
    }
    EXPECT_EQ(ordering[0].at("profile_name"), "p7b_many_small_1000");
    EXPECT_TRUE(fs::is_regular_file(out / P16B_ARCHIVES_DIR / "negative_mixed_precompressed_random" / "current.vurn"));

    const std::string summary = read_text(out / P16B_SUMMARY_NAME);
    EXPECT_TRUE(starts_with(summary, "# Native VURN P16B Payload / Solid Partition Diagnostics\n\nStatus: `passed`\n\n"
                                     "P16B is diagnostic only."));
    // The counted value is fixed here, but the most frequent reason is left open, since it depends
    // on how the corpora pack.
    EXPECT_TRUE(contains(summary, "## Result\n\n- profiles inspected: `7`\n- most frequent suspected gap reason: `"));
    EXPECT_TRUE(contains(summary, "\nRaw outputs:\n\n- `out/native_vurn_p16b_payload_partition_matrix.csv`\n"
                                  "- `out/native_vurn_p16b_ordering_diagnostics.csv`\n"));
}

}  // namespace
}  // namespace vurn
