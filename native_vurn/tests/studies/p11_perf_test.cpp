// The performance study's measurements on two small corpora (the gates before them are other
// studies' matter): every matrix row, the number forms of each matrix, the restored tree that is
// replaced on every run, and a failing dataset that ends the study without a summary.
#include "studies/p11_perf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode_study_test_support.hpp"
#include "harness/report_helpers.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The prerequisites are named by flag, so this ties each name to a real position in the study
// table. A prerequisite listed after the study, or at its own position, fails.
TEST(P11Perf, ItsGatesAreStudiesOfTheTableThatRunBeforeIt) {
    const std::size_t p11 = study_index("--run-p11-perf");
    // This shows that the study's own flag was found; without it the comparisons with p11 would
    // mean nothing.
    ASSERT_LT(p11, STUDY_COUNT);
    for (const std::string_view flag : P11_PREREQUISITE_STUDIES) EXPECT_LT(study_index(flag), p11) << flag;
    // An unknown flag must end in an error that names it, so a misspelt prerequisite cannot pass
    // as a gate that ran.
    EXPECT_EQ(failure_of([] { run_listed_study("--run-no-such-study", {}); }),
              "study not in the table: --run-no-such-study");
}

// Both functions take milliseconds, so 50 items in 250 ms are 200 per second, and 3 MiB in 1500 ms
// are 2 MiB per second.
TEST(P11Perf, RatesAreZeroForElapsedTimesThatAreNotPositive) {
    // A power of two is exact as a double. The count 2^63 no longer fits a signed 64-bit integer,
    // so a conversion through one would turn the rate negative. The last case adds 2^20 bytes,
    // which is exactly one MiB more than 2^43 MiB.
    const double two_to_63 = 9223372036854775808.0;
    const struct {
        const char* name;
        double value;
        double expected;
    } cases[] = {
        {"files per second", bytes_per_second(50, 250.0), 200.0},
        {"zero time", bytes_per_second(50, 0.0), 0.0},
        {"negative time", bytes_per_second(50, -1.0), 0.0},
        {"MiB per second", throughput_mib_per_s(3 * 1048576ull, 1500.0), 2.0},
        {"MiB, zero time", throughput_mib_per_s(1048576, 0.0), 0.0},
        {"count of 2^63 stays positive", bytes_per_second(1ull << 63, 1000.0), two_to_63},
        {"bytes of 2^63 + 2^20 stay positive", throughput_mib_per_s((1ull << 63) + 1048576ull, 1000.0),
         two_to_63 / 1048576.0 + 1.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.name;
}

// A single run feeds all the checks: the pack rows come first, and the other matrices are then
// compared with them, with the archives and with the restored trees.
TEST(P11Perf, MeasuresEveryDatasetIntoFiveMatricesAndASummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // The result is asserted because everything below reads the files of a run that passed.
    ASSERT_TRUE(measure_p11_perf(out, [](const fs::path& o) { return make_decode_corpora(o); }));
    // Rows follow the order of the corpora, so a position in this list is also a row number in the
    // matrices with one row per dataset.
    const std::vector<std::string> ids = {"mixed_small", "negative_random"};

    const auto perf = matrix_rows(out / P11_PERF_MATRIX_NAME);
    ASSERT_EQ(perf.size(), 2u);
    const std::vector<std::string> perf_header = split(matrix_lines(out / P11_PERF_MATRIX_NAME)[0], ',');
    // The count guards the positions used below: a column added to the matrix fails here first,
    // and the range 6 to 26 then has to be looked at again.
    EXPECT_EQ(perf_header.size(), 28u);
    for (std::size_t i = 0; i < perf.size(); ++i) {
        const auto& row = perf[i];
        EXPECT_EQ(row.at("dataset_id"), ids[i]);
        EXPECT_EQ(row.at("decoded_ok"), "true");
        EXPECT_EQ(row.at("entropy_sample_ms"), "0.000");
        EXPECT_EQ(row.at("notes"), "p11_instrumented_auto_mixed_pack");
        // The times differ on each run, so only their form is checked, with three decimals.
        // Columns are addressed by position, taken from the header; the six before this range and
        // the last one are left out.
        for (std::size_t c = 6; c < 27; ++c) EXPECT_TRUE(is_fixed3(row.at(perf_header[c]))) << perf_header[c];
        // The reported size is compared with the file on disk, which is still there after the
        // measurement.
        EXPECT_EQ(row.at("archive_bytes"),
                  std::to_string(fs::file_size(out / P11_ARCHIVES_DIR / ids[i] / P11_ARCHIVE_NAME)));
    }
    // These two figures are known from the way the random corpus is built, and the store matrix
    // has to repeat the byte count.
    EXPECT_EQ(perf[1].at("file_count"), "5");
    EXPECT_EQ(perf[1].at("input_bytes"), "20000");

    // Family rows: byte order of family, files adding up to the dataset, reals in general form.
    const auto family = matrix_rows(out / P11_FAMILY_TIMING_MATRIX_NAME);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto rows = rows_of(family, ids[i]);
        ASSERT_FALSE(rows.empty());
        std::uint64_t files = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // Comparing neighbours with a strict less-than shows the order and also that no family
            // has two rows in a dataset.
            if (r > 0) {
                EXPECT_LT(rows[r - 1].at("family_name"), rows[r].at("family_name"));
            }
            files += std::stoull(rows[r].at("file_count"));
            for (const char* cell : {"elapsed_ms", "MBps", "files_per_second"}) {
                // The measured value is unknown, so the cell is parsed and formatted again: equal
                // text shows that it has the form that format_general writes.
                EXPECT_EQ(rows[r].at(cell), format_general(std::stod(rows[r].at(cell)))) << cell;
            }
            EXPECT_EQ(rows[r].at("notes"), "p11_per_family_pack_timing");
        }
        // The files of all family rows must add up to the dataset's count, so no file is lost or
        // counted under two families.
        EXPECT_EQ(std::to_string(files), perf[i].at("file_count"));
    }

    // The random dataset is all store-class; its store row carries every byte of it.
    const auto store = matrix_rows(out / P11_STORE_FASTPATH_MATRIX_NAME);
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store[1].at("store_family_input_bytes"), "20000");
    // The store measurement must rest on the same plan as the instrumented pack, or the times of
    // the two matrices would not describe the same work.
    EXPECT_EQ(store[1].at("semantic_plan_hash"), perf[1].at("semantic_plan_hash"));
    EXPECT_EQ(store[1].at("decoded_ok"), "true");
    EXPECT_EQ(store[0].at("store_family_input_bytes"), "40000") << "the photo";

    const auto threading = matrix_rows(out / P11_THREADING_MATRIX_NAME);
    ASSERT_EQ(threading.size(), 6u);
    for (std::size_t r = 0; r < threading.size(); ++r) {
        // Three thread counts for each dataset make six rows. For r = 4, r / 3 = 1 selects
        // negative_random and r % 3 = 1 selects 4 threads.
        EXPECT_EQ(threading[r].at("dataset_id"), ids[r / 3]);
        EXPECT_EQ(threading[r].at("threads"), std::vector<std::string>({"1", "4", "8"})[r % 3]);
        EXPECT_EQ(threading[r].at("matches_scalar"), "true");
        EXPECT_EQ(threading[r].at("decoded_sha_ok"), "true");
        // r - r % 3 is the first row of the same dataset, the one with a single thread: row 5 is
        // compared with row 3.
        EXPECT_EQ(threading[r].at("semantic_plan_hash"), threading[r - r % 3].at("semantic_plan_hash"));
    }

    // One full restore per dataset, then one single-file row per family in first-met order.
    const auto extract = matrix_rows(out / P11_EXTRACT_PERF_MATRIX_NAME);
    std::size_t expected_rows = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto rows = rows_of(extract, ids[i]);
        // The expected families are read from the archive itself, so the test needs no list of its
        // own that would have to follow the classifier.
        const std::vector<std::string> families =
            archive_families(out / P11_ARCHIVES_DIR / ids[i] / P11_ARCHIVE_NAME);
        // The extra row is the full restore. The assertion also protects families[r - 1] below,
        // where row 1 belongs to family 0.
        ASSERT_EQ(rows.size(), families.size() + 1) << ids[i];
        expected_rows += rows.size();
        EXPECT_EQ(rows[0].at("operation"), "full_extract");
        EXPECT_EQ(rows[0].at("path"), "*");
        EXPECT_EQ(rows[0].at("family"), "all");
        EXPECT_EQ(rows[0].at("input_bytes"), perf[i].at("input_bytes"));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r].at("sha_ok"), "true");
            if (r == 0) continue;
            EXPECT_EQ(rows[r].at("operation"), "extract-file");
            EXPECT_EQ(rows[r].at("family"), families[r - 1]);
            EXPECT_EQ(rows[r].at("notes"), "p11_single_file_latency");
        }
        // The sha_ok cells are the study's own verdict; this compares the restored tree with the
        // source folder independently of them.
        EXPECT_EQ(read_tree(out / P11_EXTRACT_DIR / ids[i] / "full"), read_tree(out / "decode_corpora" / ids[i]));
    }

    const std::string summary = read_text(out / P11_SUMMARY_NAME);
    // The number of extract rows depends on the families found, so the expected summary takes it
    // from the rows counted above.
    const std::string n = std::to_string(expected_rows);
    EXPECT_TRUE(contains(summary, "# Native VURN P11 Performance & Throughput\n\nStatus: `passed`\n\n"));
    EXPECT_TRUE(contains(summary, "## Acceptance\n\n- instrumented pack rows passed: `2/2`\n"
                                  "- deterministic threaded fact-reduce rows passed: `6/6`\n"
                                  "- extract performance rows passed: `" + n + "/" + n + "`\n"
                                  "- CI-fast, P9 auto-mixed, P9C inspect/extract, and P10 hardening gates: `passed`\n\n"
                                  "## Interpretation\n\n"));
    EXPECT_TRUE(ends_with_raw_outputs(summary, out,
                                      {P11_PERF_MATRIX_NAME, P11_FAMILY_TIMING_MATRIX_NAME,
                                       P11_STORE_FASTPATH_MATRIX_NAME, P11_THREADING_MATRIX_NAME,
                                       P11_EXTRACT_PERF_MATRIX_NAME}))
        << summary;
}

// The larger corpora are checked through the counts in the summary: five datasets give five pack
// rows and, with three thread counts each, fifteen threading rows.
TEST(P11Perf, TheStudysOwnDatasetsAllPass) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    ASSERT_TRUE(measure_p11_perf(out, make_p11_perf_corpora));
    const std::string summary = read_text(out / P11_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "- instrumented pack rows passed: `5/5`\n"
                                  "- deterministic threaded fact-reduce rows passed: `15/15`\n"));
    // Five full restores and one row per family of each archive.
    std::size_t families = 0;
    for (const auto& row : matrix_rows(out / P11_PERF_MATRIX_NAME))
        families += archive_families(out / P11_ARCHIVES_DIR / row.at("dataset_id") / P11_ARCHIVE_NAME).size();
    // An archive with three families, for example, adds three rows here besides its full restore.
    const std::string n = std::to_string(5 + families);
    EXPECT_TRUE(contains(summary, "- extract performance rows passed: `" + n + "/" + n + "`\n"));
    for (const auto& row : matrix_rows(out / P11_PERF_MATRIX_NAME)) EXPECT_EQ(row.at("entropy_sample_ms"), "0.000");
}

// Both runs use the same output folder and the same maker, so the only difference between them is
// the file planted in the restored tree.
TEST(P11Perf, ARerunReplacesTheRestoredTree) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    const auto corpora = [](const fs::path& o) { return make_decode_corpora(o); };
    ASSERT_TRUE(measure_p11_perf(out, corpora));
    const fs::path full = out / P11_EXTRACT_DIR / "negative_random" / "full";
    // The file is absent from the archive, so a restore that only wrote over the existing tree
    // would leave it in place.
    write_file_from_string(full / "stray.txt", "left by someone");
    ASSERT_TRUE(measure_p11_perf(out, corpora));
    EXPECT_FALSE(fs::exists(full / "stray.txt"));
    // The absence of the stray file alone would also hold for an empty folder, so the complete
    // tree is compared as well.
    EXPECT_EQ(read_tree(full), read_tree(out / "decode_corpora/negative_random"));
}

// The second dataset of this maker is missing, so the failure comes when the first has already
// been measured.
TEST(P11Perf, AFailingDatasetEndsTheStudyWithItsMessageAndNoSummary) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // The check is only that some failure was reported; its wording is left open.
    EXPECT_NE(failure_of([&] { measure_p11_perf(out, make_decode_corpora_second_missing); }), NO_FAILURE);
    EXPECT_FALSE(fs::exists(out / P11_SUMMARY_NAME));
    EXPECT_EQ(matrix_rows(out / P11_PERF_MATRIX_NAME).size(), 1u) << "the first dataset's row stays";
    // Three threading rows are the full share of one dataset, so the matrices are filled dataset
    // by dataset and not at the end.
    EXPECT_EQ(matrix_rows(out / P11_THREADING_MATRIX_NAME).size(), 3u);
}

}  // namespace
}  // namespace vurn
