// The P4 study's comparisons: the probe tolerance, the selector diff of a plan whose hash differs
// (with and without differing chunks), outside numbers that fail their range check, and a whole
// run on the committed fixture with every file the study names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "studies/p4_native_selector.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_text;
using testing::run_native;
using testing::ScratchDir;

// The two near values close in on the limit from both sides: a gap of 0.9e-7 passes and one of
// 1.1e-7 does not. A gap of exactly 1e-7 is left out, since 0.5 + 1e-7 has no exact double. A
// string operand raises an error even when its characters spell the same number; it does not
// simply compare as unequal.
TEST(P4NativeSelector, ProbeScoresMatchBelowOneTenMillionth) {
    EXPECT_TRUE(json_numbers_match(Json(0.5), Json(0.5 + 0.9e-7)));
    EXPECT_FALSE(json_numbers_match(Json(0.5), Json(0.5 + 1.1e-7)));
    EXPECT_FALSE(json_numbers_match(Json(3.0), Json(2.0)));
    EXPECT_EQ(testing::failure_of([] { json_numbers_match(Json(0.5), Json(std::string("0.5"))); }),
              "bad variant access");
}

// Loads a fresh copy per call, so a test can edit its reference plan in place while the native one
// keeps the committed content.
Json frozen_plan() { return load_json_file(testing::FROZEN_PLAN_PATH); }

// Overwrites the stored hash in place and touches nothing else, so the plan's hash and its chunk
// rows can disagree on purpose.
void set_hash(Json& plan, std::string hash) {
    json_as_object(json_at(plan, "canonical_archive"))["compression_plan_hash"] = Json(std::move(hash));
}

// Takes the diff through three states: equal plans, a different hash over equal rows, and a
// different hash with one changed row. The three calls write to the same file name, so the text
// has to be read back before the next call.
TEST(P4NativeSelector, SelectorDiffListsOnlyTheChunksThatDiffer) {
    ScratchDir scratch;
    const Json native = frozen_plan();
    write_p4_selector_diff(native, native, scratch.path());
    std::string diff = read_text(scratch / P4_SELECTOR_DIFF_FILE);
    EXPECT_NE(diff.find("| semantic_plan_hash | `" + std::string(FIXTURE_PLAN_DIGEST)), std::string::npos);
    EXPECT_NE(diff.find("Status: match."), std::string::npos);
    // A match leaves the chunk table out altogether, header included.
    EXPECT_EQ(diff.find("| chunk_id |"), std::string::npos);

    Json reference = frozen_plan();
    // Only the hash changes here. The chunk rows stay equal, which shows that the hash decides the
    // status while the rows decide what the table lists.
    set_hash(reference, std::string(64, 'b'));
    write_p4_selector_diff(native, reference, scratch.path());
    diff = read_text(scratch / P4_SELECTOR_DIFF_FILE);
    EXPECT_NE(diff.find("Status: mismatch."), std::string::npos);
    ASSERT_NE(diff.find("|---:|---|---|---:|---:|---:|---:|\n"), std::string::npos);
    EXPECT_TRUE(diff.ends_with("|---:|---|---|---:|---:|---:|---:|\n"));  // no chunk rows

    // One delta chunk loses its base on the reference side.
    JsonArray& rows = json_as_array(json_at(reference, "chunk_plan"));
    // The row count stands for "nothing found yet", because it can't be a valid index.
    std::size_t changed = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!json_at(rows[i], "base_chunk_id").is_null()) {
            // Only the base is cleared and the method stays, so the chunk must be listed even
            // though both method cells read the same. The loop stops at the first chunk with a
            // base, which keeps the change to a single row.
            json_as_object(rows[i])["base_chunk_id"] = Json(nullptr);
            changed = i;
            break;
        }
    }
    // Ends the test if the fixture has no chunk with a base; rows[changed] below would otherwise
    // read past the end.
    ASSERT_LT(changed, rows.size());
    write_p4_selector_diff(native, reference, scratch.path());
    // With one differing chunk, its row is the last line of the file. A writer that added text
    // after the table would break this lookup.
    const auto lines = lines_of(read_text(scratch / P4_SELECTOR_DIFF_FILE));
    const std::string& row = lines.back();
    // The expected id comes from the row's own chunk_id and not from its index. The prefix covers
    // four of the seven cells and leaves the last three open.
    EXPECT_TRUE(row.starts_with("| " + std::to_string(json_as_u64(json_at(rows[changed], "chunk_id"))) +
                                " | DELTA_BASE_RESIDUAL | DELTA_BASE_RESIDUAL | null | "))
        << row;
}

// The reference plan is reloaded before the second and third case, so each error can only come
// from the edit just above it.
TEST(P4NativeSelector, OutsideNumbersAreRangeCheckedBeforeUse) {
    ScratchDir scratch;
    const Json native = frozen_plan();
    Json reference = frozen_plan();
    // 2.5 is a valid JSON number but not an integer. The message must name the array, the index
    // and the field that were edited here.
    json_as_object(json_as_array(json_at(reference, "probe_summary"))[3])["chunk_id"] = Json(2.5);
    EXPECT_EQ(testing::failure_of([&] { write_p4_probe_parity(native, reference, scratch.path()); }),
              "oracle plan requires a non-negative integer at probe_summary[3].chunk_id");

    reference = frozen_plan();
    // Equal hashes produce no chunk table, as the test above shows, so the hash must differ for
    // the chunk rows to come into play.
    set_hash(reference, std::string(64, 'c'));
    // 1e30 is whole but far above the largest 64-bit value, about 1.8e19. Converting such a double
    // to an integer is undefined in C++, so the range check has to come before the cast. The
    // message is the same as for a fraction.
    json_as_object(json_as_array(json_at(reference, "chunk_plan"))[5])["support_id"] = Json(1e30);
    EXPECT_EQ(testing::failure_of([&] { write_p4_selector_diff(native, reference, scratch.path()); }),
              "oracle plan requires a non-negative integer at chunk_plan[5].support_id");

    // Fewer reference probes than native chunks: the table keeps its rows up to the missing one.
    reference = frozen_plan();
    // Keeps probes 0 to 9, so the eleventh native chunk is the first one whose lookup on the
    // reference side fails.
    json_as_array(json_at(reference, "probe_summary")).resize(10);
    EXPECT_EQ(testing::failure_of([&] { write_p4_probe_parity(native, reference, scratch.path()); }),
              "invalid map<K, T> key");
    // One header line plus the ten rows written before the failed lookup.
    EXPECT_EQ(lines_of(read_text(scratch / P4_PROBE_PARITY_FILE)).size(), 11u);
}

TEST(P4NativeSelector, RunOnTheFixtureWritesEveryFileAndMatches) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    const testing::ProgramRun run = run_native(
        scratch,
        {"--run-p4-native-selector", "--input", "experiments/06_vurn_archive/fixture", "--output", output.string()});
    // Stops here on failure, since the checks below read files that only a finished run leaves;
    // the program's output is shown as the reason.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("phase4_p4_selector_match=true\n"));
    std::vector<std::string> names = {"support_cut_plan_native.json", "support_cut_plan_python_reference.json",
                                      "native_vurn_p4_probe_parity.csv", "native_vurn_p4_selector_diff.md",
                                      "nova_no_oracle_checkpointed_compact.vurn", "native_vurn_p4_schedule_matrix.csv",
                                      "native_vurn_p4_summary.md"};
    // These eight schedules leave a plan and an archive each, 16 names. With the seven above and
    // the five greedy archives below, 28 files are checked.
    for (const char* schedule : {"original_order", "reversed_order", "path_hash_order", "random_seed1", "random_seed2",
                                 "threads1", "threads4", "threads8"}) {
        names.push_back(std::string("support_cut_plan_native_") + schedule + ".json");
        names.push_back(std::string("p4_no_oracle_") + schedule + ".vurn");
    }
    // The greedy control runs only in the five visit orders, without the thread schedules, and the
    // list expects an archive but no plan from it.
    for (const char* schedule :
         {"original_order", "reversed_order", "path_hash_order", "random_seed1", "random_seed2"}) {
        names.push_back(std::string("p4_greedy_") + schedule + ".vurn");
    }
    for (const std::string& name : names) EXPECT_TRUE(fs::is_regular_file(output / name)) << name;

    // One search over the whole table is enough: a false flag after a comma in any row means a
    // probe that did not match.
    EXPECT_EQ(read_text(output / P4_PROBE_PARITY_FILE).find(",false"), std::string::npos);
    const auto matrix = lines_of(read_text(output / P4_SCHEDULE_MATRIX_FILE));
    // One header, eight checkpointed rows and five greedy rows. The fatal check protects the fixed
    // indexes below, which go up to 13.
    ASSERT_EQ(matrix.size(), 14u);
    EXPECT_NE(matrix[7].find(",threads4,4,"), std::string::npos);
    EXPECT_NE(matrix[8].find(",threads8,8,"), std::string::npos);
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_TRUE(matrix[i].ends_with(",true,true,native_selector_no_oracle"));
    // The greedy rows must say false in the second flag. A true there would mean that the negative
    // control no longer reacts to the visit order.
    for (std::size_t i = 9; i <= 13; ++i) EXPECT_TRUE(matrix[i].ends_with(",true,false,native_greedy_negative_control"));
    const std::string summary = read_text(output / P4_SUMMARY_FILE);
    EXPECT_NE(summary.find("plan_hash_match=true\n"), std::string::npos);
    // The exact archive size for this fixture. A change to the format or the selection that moves
    // the total by even one byte has to update it.
    EXPECT_NE(summary.find("no_oracle_total_archive_bytes=87985\n"), std::string::npos);
    // Eight schedules must collapse to one hash, while five greedy orders must give five different
    // ones.
    EXPECT_NE(summary.find("checkpointed_unique_plan_hashes=1\ngreedy_unique_plan_hashes=5\n"), std::string::npos);
}

}  // namespace
}  // namespace vurn
