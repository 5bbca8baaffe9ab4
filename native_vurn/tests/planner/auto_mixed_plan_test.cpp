// Tests of the auto-mixed plan report: the plan document's keys and features for a folder whose
// every family, count and hash can be worked out by hand, the three output files, schedule
// independence, and the failures of the walk and of each output file.
#include "planner/auto_mixed_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "../test_support.hpp"
#include "format/dataset.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::failure_of;
using testing::read_text;
using testing::ScratchDir;
using testing::write_tree;

Bytes filled_bytes(std::size_t size, char fill) { return Bytes(size, static_cast<std::uint8_t>(fill)); }

// The seed is fixed and std::mt19937's output sequence is set by the standard, so each run and
// platform gets the same bytes. Each 32-bit draw is cut to its low 8 bits, which spreads the
// values widely enough for the high-entropy family, unlike the single repeated byte of
// filled_bytes.
Bytes noise_bytes(std::size_t size) {
    std::mt19937 generator(7);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
    return out;
}

// One file of each auto-mixed family, in three folders, chosen so every feature differs.
DatasetFiles mixed_dataset() {
    // The sizes 5, 100, 5000, 40000, 4096 and 10 add up to 49211, and the expected counts, hashes
    // and matrix rows of several tests rest on them. Changing a path, size or fill byte here means
    // working out the two text constants below again, as well as the totals written into those
    // tests.
    return {
        {"Makefile", Bytes{'a', 'l', 'l', ':', '\n'}},  // no extension, low entropy: generic
        {"a.txt", filled_bytes(100, 'a')},                  // small project text
        {"b.md", filled_bytes(5000, 'b')},                  // small project text, above 4k
        {"docs/c.json", filled_bytes(40000, '{')},          // structured text above the threshold
        {"img/noise.bin", noise_bytes(4096)},            // high entropy
        {"img/photo.PNG", filled_bytes(10, 'p')},           // precompressed by extension
    };
}

// Sorted, the sizes are 5, 10, 100, 4096, 5000, 40000, so the median is (100 + 4096) / 2 = 2098.
// The bucket bounds are inclusive: noise.bin with exactly 4096 bytes raises small4k to 4. Three
// files at the top level and two in img share a folder with another file, giving
// repeated_prefix=5, while docs/c.json stands alone. The nested files add one level each, so
// depth_sum is 3.
constexpr char MIXED_FEATURES_TEXT[] =
    "files=6\nbytes=49211\nmedian=2098\nsmall1k=3\nsmall4k=4\nsmall16k=5\nsmall64k=6\ntext=3\n"
    "precompressed=1\nhigh_entropy=1\next_diversity=6\nrepeated_prefix=5\ndepth_sum=3\n";

// Each row is path, family, method and reason, closed by a newline. Rows follow the byte order of
// the paths, which puts the capital M of Makefile before a.txt. The text is hashed, so a changed
// reason string or row order changes family_assignment_hash even when every family stays the same.
constexpr char MIXED_ASSIGNMENT_TEXT[] =
    "Makefile|generic_qdx|LZ_RANGE|generic_qdx_fallback\n"
    "a.txt|small_text_project_bundle|P7B_solid|small_text_project_extension_below_threshold\n"
    "b.md|small_text_project_bundle|P7B_solid|small_text_project_extension_below_threshold\n"
    "docs/c.json|large_text_solid|LZ_RANGE|large_text_like_extension\n"
    "img/noise.bin|high_entropy_guarded_store|STORE|high_entropy_or_negative_guard\n"
    "img/photo.PNG|already_compressed_or_media_store|STORE|precompressed_media_or_compound_extension\n";

TEST(AutoMixedPlan, MixedFolderGivesHandWorkedFeaturesFamiliesAndHashes) {
    ScratchDir temp;
    const DatasetFiles dataset = mixed_dataset();
    write_tree(temp.path() / "in", dataset);

    // The threshold of 32768 splits the text files: b.md with 5000 bytes goes to the small text
    // bundle and docs/c.json with 40000 goes to large_text_solid.
    const AutoMixedPlan plan = build_auto_mixed_plan(temp.path() / "in", "original", 32768);

    EXPECT_EQ(plan.file_count, 6u);
    EXPECT_EQ(plan.total_bytes, 49211u);
    EXPECT_EQ(plan.small_file_count_1k, 3u);
    EXPECT_EQ(plan.small_file_count_4k, 4u);
    EXPECT_EQ(plan.small_file_count_16k, 5u);
    EXPECT_EQ(plan.small_file_count_64k, 6u);
    // The plan hashes what it read from disk, and the expected value comes from the same files
    // held in memory, so a byte or path altered on the way through the folder would show here.
    EXPECT_EQ(plan.dataset_sha256, compute_dataset_sha256(dataset));
    // Hashing the hand-written text pins the exact serialization, including field order, labels
    // and the final newline, and not just the feature values.
    EXPECT_EQ(plan.dataset_features_hash, sha256_hex_string(MIXED_FEATURES_TEXT));
    EXPECT_EQ(plan.family_assignment_hash, sha256_hex_string(MIXED_ASSIGNMENT_TEXT));
    // The semantic hash chains the profile tag and the three other hashes with newlines between
    // them and none at the end. A change of content, features or family choice therefore carries
    // through to it.
    EXPECT_EQ(plan.semantic_plan_hash,
              sha256_hex_string("auto_mixed_v1\n" + plan.dataset_sha256 + "\n" + plan.dataset_features_hash + "\n" +
                                plan.family_assignment_hash));

    // The three tables are keyed by family name, so their sorted order is also the order of the
    // families array and of the matrix rows checked further on.
    const std::map<std::string, std::uint64_t> files_by_family = {
        {"already_compressed_or_media_store", 1}, {"generic_qdx", 1}, {"high_entropy_guarded_store", 1},
        {"large_text_solid", 1}, {"small_text_project_bundle", 2}};
    // Only small_text_project_bundle holds two files, and its 5100 is the 100 bytes of a.txt plus
    // the 5000 of b.md. The five values add up to total_bytes again: 10 + 5 + 4096 + 40000 + 5100
    // = 49211.
    const std::map<std::string, std::uint64_t> bytes_by_family = {
        {"already_compressed_or_media_store", 10}, {"generic_qdx", 5}, {"high_entropy_guarded_store", 4096},
        {"large_text_solid", 40000}, {"small_text_project_bundle", 5100}};
    const std::map<std::string, std::string> method_by_family = {
        {"already_compressed_or_media_store", "STORE"}, {"generic_qdx", "LZ_RANGE"},
        {"high_entropy_guarded_store", "STORE"}, {"large_text_solid", "LZ_RANGE"},
        {"small_text_project_bundle", "P7B_solid"}};
    EXPECT_EQ(plan.family_file_count, files_by_family);
    EXPECT_EQ(plan.family_input_bytes, bytes_by_family);
    EXPECT_EQ(plan.family_method, method_by_family);

    // The document: exactly its eleven keys, the features table and the per-file rows.
    const JsonObject& document = json_as_object(plan.plan);
    // Comparing the whole key set makes an added key fail as well as a missing one. The schedule
    // is not among the keys, which is what lets reports from different schedules be identical.
    std::set<std::string> keys;
    for (const auto& [key, value] : document) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"autodetect_version", "dataset_features_hash", "dataset_sha256", "families",
                                           "family_assignment_hash", "features", "files", "requested_profile",
                                           "selected_profile", "semantic_plan_hash", "threshold_bytes"}));
    EXPECT_EQ(json_as_u64(document.at("autodetect_version")), 1u);
    EXPECT_EQ(json_as_string(document.at("requested_profile")), "auto");
    EXPECT_EQ(json_as_string(document.at("selected_profile")), "auto_mixed_v1");
    EXPECT_EQ(json_as_u64(document.at("threshold_bytes")), 32768u);
    EXPECT_EQ(json_as_string(document.at("semantic_plan_hash")), plan.semantic_plan_hash);

    // The average is kept as an integer in thousandths: 49211 * 1000 / 6 is 8201833.33, stored as
    // 8201833. It appears in this table but not in the hashed features text, so the document and
    // the hash input have to be maintained separately.
    const Json expected_features = parse_json_text(
        R"({"avg_file_size_q1000":8201833,"extension_diversity":6,"file_count":6,"folder_depth_sum":3,)"
        R"("high_entropy_guarded_files":1,"median_file_size":2098,"precompressed_extension_files":1,)"
        R"("repeated_path_prefix_files":5,"small_file_count_16k":5,"small_file_count_1k":3,)"
        R"("small_file_count_4k":4,"small_file_count_64k":6,"text_source_files":3,"total_bytes":49211})");
    EXPECT_EQ(document.at("features"), expected_features);

    const JsonArray& files = json_as_array(document.at("files"));
    ASSERT_EQ(files.size(), 6u);
    // The whole first row is compared, so its key set is pinned too. A file without an extension
    // is recorded with an empty extension, not with its name.
    const Json expected_first = parse_json_text(
        R"({"content_family":"binary","extension":"","path":"Makefile","reason":"generic_qdx_fallback",)"
        R"("selected_family":"generic_qdx","selected_method":"LZ_RANGE","sha256":")" +
        sha256_hex_bytes(dataset.at("Makefile")) + R"(","size":5})");
    EXPECT_EQ(files[0], expected_first);
    // Rows follow path order, so index 5 is img/photo.PNG and index 4 is img/noise.bin. The
    // extension is recorded in lower case with its dot, while the path keeps its spelling.
    EXPECT_EQ(json_as_string(json_at(files[5], "extension")), ".png");
    EXPECT_EQ(json_as_string(json_at(files[5], "content_family")), "negative_control");
    EXPECT_EQ(json_as_string(json_at(files[4], "content_family")), "high_entropy");

    const JsonArray& families = json_as_array(document.at("families"));
    ASSERT_EQ(families.size(), 5u);
    // Index 4 is the last of the five families in name order.
    EXPECT_EQ(families[4], parse_json_text(R"({"family":"small_text_project_bundle","file_count":2,)"
                                           R"("input_bytes":5100,"method":"P7B_solid"})"));
}

// Each row checks one feature of one small folder, so a folder that matters for several features
// is repeated with a different feature name.
TEST(AutoMixedPlan, FeatureEdgeCases) {
    struct Case {
        const char* name;
        DatasetFiles files;
        const char* feature;
        std::uint64_t expected;
    };
    // The first three folders hold empty files because only their paths matter. For a.txt, b.md
    // and docs/c.json, the first two share the top level and the third is alone in docs, giving 2
    // for the repeated prefix. The depths are 0 + 0 + 1 = 1. In the last row the mean of 1 and 4
    // is 2.5, and the integer feature holds 2.
    const Case cases[] = {
        {"top-level pair and one nested file", {{"a.txt", {}}, {"b.md", {}}, {"docs/c.json", {}}},
         "repeated_path_prefix_files", 2},
        {"top-level pair and one nested file", {{"a.txt", {}}, {"b.md", {}}, {"docs/c.json", {}}},
         "folder_depth_sum", 1},
        {"top-level pair and one nested file", {{"a.txt", {}}, {"b.md", {}}, {"docs/c.json", {}}},
         "extension_diversity", 3},
        {"files without extension share one key", {{"LICENSE", {1}}, {"Makefile", {2}}, {"README", {3}}},
         "extension_diversity", 1},
        {"100 bytes count in every bucket", {{"x.bin", Bytes(100, 1)}, {"y.bin", Bytes(5000, 1)}},
         "small_file_count_1k", 1},
        {"5000 bytes only in 16k and 64k", {{"x.bin", Bytes(100, 1)}, {"y.bin", Bytes(5000, 1)}},
         "small_file_count_4k", 1},
        {"5000 bytes only in 16k and 64k", {{"x.bin", Bytes(100, 1)}, {"y.bin", Bytes(5000, 1)}},
         "small_file_count_16k", 2},
        {"median of an even count is the mean of the middle two", {{"x", Bytes(1, 1)}, {"y", Bytes(4, 1)}},
         "median_file_size", 2},
    };
    for (const Case& c : cases) {
        // Several cases share a name, so the feature is added to tell them apart in a failure.
        SCOPED_TRACE(std::string(c.name) + ": " + c.feature);
        // A scratch folder per case keeps the files of one case from being counted in the next.
        ScratchDir temp;
        write_tree(temp.path() / "in", c.files);
        const AutoMixedPlan plan = build_auto_mixed_plan(temp.path() / "in", "original", 32768);
        EXPECT_EQ(json_as_u64(json_at(json_at(plan.plan, "features"), c.feature)), c.expected);
    }
}

// A family is listed because it has files, not because it has bytes. Building the list from
// nonzero byte totals would drop this one, and the two empty files would vanish from the report's
// families.
TEST(AutoMixedPlan, FamilyOfEmptyFilesIsListedWithZeroBytes) {
    ScratchDir temp;
    write_tree(temp.path() / "in", {{"empty.txt", {}}, {"also_empty.md", {}}});
    const AutoMixedPlan plan = build_auto_mixed_plan(temp.path() / "in", "original", 32768);
    EXPECT_EQ(json_at(plan.plan, "families"),
              parse_json_text(R"([{"family":"small_text_project_bundle","file_count":2,"input_bytes":0,)"
                              R"("method":"P7B_solid"}])"));
}

TEST(AutoMixedPlan, WritesReportMatrixAndSummary) {
    ScratchDir temp;
    // The comma in the folder name forces the dataset id to be quoted in the matrix; without
    // quotes the row would gain a column.
    write_tree(temp.path() / "data,set", mixed_dataset());
    // Neither out/nested nor reports exists yet, so the call must create the missing folders
    // itself, two levels deep for the output.
    const fs::path output = temp.path() / "out" / "nested";
    const fs::path report = temp.path() / "reports" / "plan.json";

    write_auto_mixed_plan_outputs(temp.path() / "data,set", report, output, "original");

    // The plan is built a second time to supply the expected hashes and JSON. This works only
    // because a plan depends on nothing but its inputs; a time stamp or random value in it would
    // break the comparison.
    const AutoMixedPlan plan = build_auto_mixed_plan(temp.path() / "data,set", "original", 32768);
    EXPECT_EQ(read_text(report), json_serialize(plan.plan));  // no newline added

    // The first nine columns describe the whole dataset and repeat on each family's row. The last
    // five belong to the family.
    const std::string row_prefix = "P9A,\"data,set\",original,auto_mixed_v1,49211,6," + plan.dataset_features_hash +
                                   "," + plan.family_assignment_hash + "," + plan.semantic_plan_hash + ",";
    const fs::path matrix = output / "native_vurn_p9_auto_mixed_plan_matrix.csv";
    EXPECT_EQ(read_text(matrix),
              "phase,dataset_id,schedule,selected_profile,input_bytes,file_count,dataset_features_hash,"
              "family_assignment_hash,semantic_plan_hash,family,file_count_by_family,input_bytes_by_family,method,"
              "notes\n" +
                  row_prefix + "already_compressed_or_media_store,1,10,STORE,analyze_only_no_archive\n" + row_prefix +
                  "generic_qdx,1,5,LZ_RANGE,analyze_only_no_archive\n" + row_prefix +
                  "high_entropy_guarded_store,1,4096,STORE,analyze_only_no_archive\n" + row_prefix +
                  "large_text_solid,1,40000,LZ_RANGE,analyze_only_no_archive\n" + row_prefix +
                  "small_text_project_bundle,2,5100,P7B_solid,analyze_only_no_archive\n");

    // Paths are written in generic form, with forward slashes on every platform. The output list
    // names the report and the matrix but not the summary itself.
    EXPECT_EQ(read_text(output / "auto_mixed_plan_summary.md"),
              "# VURN Native P9A Auto-Mixed Plan\n\nStatus: `passed`\n\nAnalyze-only plan for `" +
                  (temp.path() / "data,set").generic_string() +
                  "`. No archive was written.\n\n```text\nselected_profile=auto_mixed_v1\ninput_bytes=49211\n"
                  "file_count=6\ndataset_features_hash=" +
                  plan.dataset_features_hash + "\nfamily_assignment_hash=" + plan.family_assignment_hash +
                  "\nsemantic_plan_hash=" + plan.semantic_plan_hash +
                  "\n```\n\n## Families\n\n"
                  "- `already_compressed_or_media_store`: files=`1`, input_bytes=`10`, method=`STORE`\n"
                  "- `generic_qdx`: files=`1`, input_bytes=`5`, method=`LZ_RANGE`\n"
                  "- `high_entropy_guarded_store`: files=`1`, input_bytes=`4096`, method=`STORE`\n"
                  "- `large_text_solid`: files=`1`, input_bytes=`40000`, method=`LZ_RANGE`\n"
                  "- `small_text_project_bundle`: files=`2`, input_bytes=`5100`, method=`P7B_solid`\n"
                  "\nOutputs:\n\n- `" +
                  report.generic_string() + "`\n- `" + matrix.generic_string() + "`\n");
}

TEST(AutoMixedPlan, EmptyFolderGivesZeroFeaturesAndHeaderOnlyMatrix) {
    ScratchDir temp;
    // The folder must exist, since a missing one is a failure and not an empty dataset.
    fs::create_directories(temp.path() / "in");
    const fs::path report = temp.path() / "plan.json";
    write_auto_mixed_plan_outputs(temp.path() / "in", report, temp.path(), "original");

    const Json document = parse_json_text(read_text(report));
    // The loop covers the average and median too, so both must yield 0 for zero files instead of
    // dividing by the count or reading a middle element.
    for (const auto& [key, value] : json_as_object(json_at(document, "features"))) {
        SCOPED_TRACE(key);
        EXPECT_EQ(json_as_u64(value), 0u);
    }
    EXPECT_TRUE(json_as_array(json_at(document, "files")).empty());
    EXPECT_TRUE(json_as_array(json_at(document, "families")).empty());
    EXPECT_EQ(json_as_string(json_at(document, "family_assignment_hash")), sha256_hex_string(""));
    EXPECT_EQ(json_as_string(json_at(document, "dataset_sha256")), compute_dataset_sha256({}));

    const std::string matrix = read_text(temp.path() / "native_vurn_p9_auto_mixed_plan_matrix.csv");
    // One newline means the header row alone, still properly ended.
    EXPECT_EQ(std::count(matrix.begin(), matrix.end(), '\n'), 1);
    const std::string summary = read_text(temp.path() / "auto_mixed_plan_summary.md");
    // The Families heading stays with an empty list: one blank line follows the heading and
    // another comes before Outputs, hence three newlines in a row.
    EXPECT_NE(summary.find("## Families\n\n\nOutputs:\n"), std::string::npos);
}

TEST(AutoMixedPlan, ReportDoesNotDependOnTheSchedule) {
    ScratchDir temp;
    write_tree(temp.path() / "in", mixed_dataset());
    // The report from the original schedule is the baseline. Each run gets its own output folder
    // because the matrix and summary names are fixed and would overwrite each other.
    const fs::path first = temp.path() / "original.json";
    write_auto_mixed_plan_outputs(temp.path() / "in", first, temp.path() / "o1", "original");
    for (const char* schedule : {"reversed", "path_hash", "random_seed2"}) {
        SCOPED_TRACE(schedule);
        const fs::path report = temp.path() / (std::string(schedule) + ".json");
        write_auto_mixed_plan_outputs(temp.path() / "in", report, temp.path() / schedule, schedule);
        EXPECT_EQ(read_text(report), read_text(first));
        // Only the schedule column of the matrix differs.
        std::string matrix = read_text(temp.path() / schedule / "native_vurn_p9_auto_mixed_plan_matrix.csv");
        // The commas on both sides limit the match to a whole column, and the added 2 in the
        // length covers them. For example, ",reversed," becomes ",original,". The search resumes
        // at the replaced spot, which no longer matches, so the loop ends.
        for (std::size_t at = matrix.find(std::string(",") + schedule + ","); at != std::string::npos;
             at = matrix.find(std::string(",") + schedule + ",", at))
            matrix.replace(at, std::string(schedule).size() + 2, ",original,");
        EXPECT_EQ(matrix, read_text(temp.path() / "o1" / "native_vurn_p9_auto_mixed_plan_matrix.csv"));
    }
}

TEST(AutoMixedPlan, TrailingSeparatorGivesDatasetIdInput) {
    ScratchDir temp;
    write_tree(temp.path() / "in", {{"a.txt", filled_bytes(3, 'a')}});
    // The path is joined as a string to keep the final slash. A path ending in a separator has an
    // empty filename, so the dataset id falls back to the fixed word input.
    write_auto_mixed_plan_outputs(temp.path().string() + "/in/", temp.path() / "p.json", temp.path(), "original");
    const std::string matrix = read_text(temp.path() / "native_vurn_p9_auto_mixed_plan_matrix.csv");
    const std::string second_line = matrix.substr(matrix.find('\n') + 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(second_line.rfind("P9A,input,original,", 0), 0u) << second_line;
}

TEST(AutoMixedPlan, FailuresWriteNothingOrNameTheFileThatFailed) {
    ScratchDir temp;
    write_tree(temp.path() / "in", {{"a.txt", filled_bytes(3, 'a')}});

    // A walk failure comes before every write. Regression: the output folder was made first, so a
    // folder that could not be read left an empty output folder behind; it is made only for the
    // plan's files now.
    const fs::path out1 = temp.path() / "out1";
    // The report path lies inside out1, so one check for that folder covers the report, matrix and
    // summary together.
    EXPECT_EQ(failure_of([&] { write_auto_mixed_plan_outputs(temp.path() / "in", out1 / "p.json", out1, "nope"); }),
              unknown_schedule_message("nope"));
    EXPECT_FALSE(fs::exists(out1));
    // Only the fact of a failure is checked here; its text is not pinned, unlike the schedule
    // message above.
    EXPECT_NE(failure_of([&] {
                  write_auto_mixed_plan_outputs(temp.path() / "missing", out1 / "p.json", out1, "original");
              }),
              testing::NO_FAILURE);
    EXPECT_FALSE(fs::exists(out1));

    // The report path is a folder: the report fails and neither matrix nor summary is written.
    const fs::path out2 = temp.path() / "out2";
    // A folder placed at the file's path makes the write fail without relying on permissions,
    // which a privileged user could bypass.
    fs::create_directories(out2 / "p.json");
    EXPECT_EQ(failure_of([&] { write_auto_mixed_plan_outputs(temp.path() / "in", out2 / "p.json", out2, "original"); }),
              std::string(MSG_CANNOT_WRITE_FILE) + (out2 / "p.json").string());
    // Their absence shows that the report is written first and that its failure stops the rest.
    EXPECT_FALSE(fs::exists(out2 / "native_vurn_p9_auto_mixed_plan_matrix.csv"));
    EXPECT_FALSE(fs::exists(out2 / "auto_mixed_plan_summary.md"));

    // A matrix or summary that cannot be written fails too rather than being skipped.
    for (const char* blocked : {"native_vurn_p9_auto_mixed_plan_matrix.csv", "auto_mixed_plan_summary.md"}) {
        SCOPED_TRACE(blocked);
        const fs::path out = temp.path() / (std::string("blocked_") + blocked);
        // The same trick blocks one later file at a time. The report path is free, so the error
        // has to name the blocked file.
        fs::create_directories(out / blocked);
        EXPECT_EQ(failure_of([&] { write_auto_mixed_plan_outputs(temp.path() / "in", out / "p.json", out, "original"); }),
                  std::string(MSG_CANNOT_WRITE_FILE) + (out / blocked).string());
    }

    // An output folder that cannot be created raises the file system's error.
    write_binary_file(temp.path() / "plain_file", Bytes{1});
    const std::string message = failure_of([&] {
        write_auto_mixed_plan_outputs(temp.path() / "in", temp.path() / "p.json", temp.path() / "plain_file" / "o",
                                      "original");
    });
    EXPECT_NE(message.find((temp.path() / "plain_file" / "o").string()), std::string::npos) << message;
    // The report's own folder exists and could take the file, so its absence shows that the output
    // folder is created before the report is written.
    EXPECT_FALSE(fs::exists(temp.path() / "p.json"));
}

}  // namespace
}  // namespace vurn
