// The many-small-files study: a whole run on the standard corpora through the program, the
// cached-pass guard over repeated runs, and a run that ends in attention.
#include "studies/p7b_small_files.hpp"

#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "corpora/corpus_lists.hpp"
#include "harness/cache_identity.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the study and returns what it printed. gtest allows one stdout capture at a time and aborts
// on a second, so the capture is ended on the failing path too; the text is then dropped and the
// exception goes on to the test.
std::string captured_run(const fs::path& output, const CorpusMaker& maker) {
    ::testing::internal::CaptureStdout();
    try {
        run_p7b_small_files_on(output, maker);
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

TEST(P7bSmallFiles, StandardCorporaPassWithEveryRowAndFile) {
    ScratchDir scratch;
    const ProgramRun run = run_native(scratch, {"--run-p7b-small-files", "--output", "out"}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"p7b_small_files_ok=true",
                                                           "matrix=out/native_vurn_p7b_small_files_matrix.csv",
                                                           "schedule_matrix=out/native_vurn_p7b_schedule_matrix.csv",
                                                           "summary=out/native_vurn_p7b_summary.md"}));
    const fs::path out = scratch / "out";
    // Four datasets with three thresholds (P7A, 3 bundle rows, ZIP, greedy); the 10000-file one
    // with one threshold.
    const std::vector<std::string> matrix = matrix_lines(out / P7B_SMALL_FILES_MATRIX_NAME);
    // One header line, 4 * 6 = 24 rows and the four rows of the large dataset make 29 lines.
    ASSERT_EQ(matrix.size(), 1u + 4 * 6 + 4);
    // The first 33 characters end inside the third column name. They pin the column order that
    // cells[0], cells[1] and cells[2] rely on below.
    EXPECT_EQ(matrix[0].substr(0, 33), "dataset_id,threshold_bytes,varian");
    const std::vector<std::string> schedules = matrix_lines(out / P7B_SCHEDULE_MATRIX_NAME);
    // This works out at three rows per threshold: 3 * 3 = 9 for each of the four datasets and 3
    // for the large one, 40 lines with the header.
    ASSERT_EQ(schedules.size(), 1u + 4 * 9 + 3);
    std::size_t large_rows = 0;
    for (std::size_t i = 1; i < matrix.size(); ++i) {
        const std::vector<std::string> cells = split(matrix[i], ',');
        // Cells are read by position, so a short row has to stop the test before cells[13] is
        // touched.
        ASSERT_GE(cells.size(), 21u) << matrix[i];
        EXPECT_EQ(cells[13], "true") << matrix[i];  // decoded_ok
        if (cells[0] == "many_small_files_10000") {
            ++large_rows;
            if (cells[2] == "vurn_p7b_small_file_bundle") {
                EXPECT_EQ(cells[1], "4096");
            }
        }
        if (cells[2] == "greedy_event_local") {
            // The end of the range is left out, so this takes the seven cells 6 to 12, right up to
            // the decoded_ok cell checked above.
            EXPECT_EQ(std::vector<std::string>(cells.begin() + 6, cells.begin() + 13),
                      (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0"}));
        }
    }
    // P7A, one bundle row, ZIP and greedy. A second threshold for this dataset would raise the
    // count.
    EXPECT_EQ(large_rows, 4u);
    const fs::path large_archives = out / P7B_ARCHIVES_DIR / "many_small_files_10000";
    EXPECT_TRUE(fs::exists(large_archives / "greedy_path_hash_order.vurn"));
    // The large dataset gets the path-hash greedy order but no archive for random seed 1, while
    // the 100-file dataset below does have one for a random seed. A file appearing here means that
    // the large dataset is packed under more orders than before.
    EXPECT_FALSE(fs::exists(large_archives / "greedy_random_seed1.vurn"));
    EXPECT_TRUE(fs::exists(out / P7B_ARCHIVES_DIR / "many_small_files_100" / "greedy_random_seed2.vurn"));
    EXPECT_TRUE(fs::exists(out / P7B_PLANS_DIR / "many_small_files_100" / "p7a_checkpointed_original.json"));
    EXPECT_TRUE(fs::is_directory(out / P7B_DECODED_DIR / "many_small_files_100" / "p7a_checkpointed"));
    EXPECT_TRUE(fs::exists(out / "p7a_baselines" / "many_small_files_100" / "baseline_zip_deflate.zip"));

    const std::string summary = read_text(out / P7B_SMALL_FILES_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`"));
    EXPECT_TRUE(contains(summary, "- checkpointed P7B profiles with stable semantic plan hash: `5/5`\n"));
    EXPECT_TRUE(contains(summary, "- negative/random small-file profiles kept STORE/pass-through-like: `5/5`\n"));
    EXPECT_TRUE(contains(summary, "cache_reason=fresh_p7b_small_files_run_completed\n"));
    EXPECT_FALSE(contains(summary, scratch.path().string())) << "no absolute path of the machine";
}

TEST(P7bSmallFiles, ThirdRunIsAnsweredFromTheCacheUntilAnOutputGoes) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const CorpusMaker maker = [](const fs::path& output) {
        return make_small_bundle_corpora(output, P7B_CORPORA_DIR);
    };
    const std::string first = captured_run(out, maker);
    EXPECT_FALSE(contains(first, "cached=true"));
    // The first run leaves the dataset hash as missing in its summary, so the next run has no hash
    // to match and is expected to do the full work again. The cache answers from the third run on.
    EXPECT_TRUE(contains(read_text(out / P7B_SMALL_FILES_SUMMARY_NAME), "dataset_hash=missing\n"));
    EXPECT_FALSE(contains(captured_run(out, maker), "cached=true"));
    // Taken after the second run, the last one before the cached answer. The cached run must leave
    // these bytes as they are.
    const std::string matrix = read_text(out / P7B_SMALL_FILES_MATRIX_NAME);
    const std::string schedules = read_text(out / P7B_SCHEDULE_MATRIX_NAME);

    const std::vector<std::string> cached = lines_of(captured_run(out, maker));
    // The two status lines are followed by three more. The size is asserted first because the
    // lines are then read by index.
    ASSERT_EQ(cached.size(), 5u);
    EXPECT_EQ(cached[0], "p7b_small_files_ok=true");
    EXPECT_EQ(cached[1], "cached=true");
    EXPECT_EQ(read_text(out / P7B_SMALL_FILES_MATRIX_NAME), matrix);
    EXPECT_EQ(read_text(out / P7B_SCHEDULE_MATRIX_NAME), schedules);
    EXPECT_TRUE(contains(read_text(out / CACHE_HYGIENE_SUMMARY_NAME),
                         "cache_reason=matched_existing_p7b_small_files_summary_and_matrices\n"));

    // A matching summary isn't enough for a cached answer: with one matrix deleted, the run has to
    // be fresh and write the file back.
    fs::remove(out / P7B_SCHEDULE_MATRIX_NAME);
    EXPECT_FALSE(contains(captured_run(out, maker), "cached=true"));
    EXPECT_TRUE(fs::exists(out / P7B_SCHEDULE_MATRIX_NAME));
}

TEST(P7bSmallFiles, NoBundleSmallerThanTheReferenceEndsInAttention) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    // A lone random file: the bundle archive carries more metadata than the compact reference.
    const CorpusMaker maker = [](const fs::path& output) {
        const fs::path root = output / P7B_CORPORA_DIR / "negative_single_blob";
        fs::remove_all(root);
        write_tree(root, DatasetFiles{{"negative/blob.bin", random_bytes(3000, 5)}});
        return std::vector<CorpusEntry>{{"negative_single_blob", "negative", root}};
    };
    ::testing::internal::CaptureStdout();
    // The capture encloses failure_of, which takes the exception and gives back its message, so
    // control still reaches the matching GetCapturedStdout below.
    EXPECT_EQ(failure_of([&] { run_p7b_small_files_on(out, maker); }), MSG_P7B_ACCEPTANCE_FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The summary exists although the run threw: the reports are written before the acceptance
    // failure is raised, so a failed run can still be studied.
    const std::string summary = read_text(out / P7B_SMALL_FILES_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `attention`"));
    EXPECT_TRUE(contains(summary, "- P7B best threshold smaller than P7A checkpointed compact on profiles: `0/1`\n"));
    // The single archive decodes well, 1 of 1, while the size goal is met on 0 of 1. The attention
    // status therefore doesn't come from a broken round trip.
    EXPECT_TRUE(contains(summary, "- checkpointed P7B profiles decoded OK: `1/1`\n"));
    EXPECT_TRUE(contains(summary, "cached=false\n"));
}

}  // namespace
}  // namespace vurn
