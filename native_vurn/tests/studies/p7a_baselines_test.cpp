// The P7A baselines study on two tiny corpora: six rows per dataset in the order of the study,
// where the outside archivers leave their files, and the row format of a result that has none.
#include "studies/p7a_baselines.hpp"

#include <gtest/gtest.h>

#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::matrix_rows;
using testing::read_text;
using testing::run_capturing;
using testing::ScratchDir;

// Walks all rows in order and splits them into three kinds: the checkpointed pack, the greedy
// control and the outside archivers. What is expected of the outside archivers depends on the
// tools installed on the machine, so the test passes with or without them.
TEST(P7aBaselines, FreshRunComparesOwnPacksWithTheOutsideArchivers) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const std::vector<std::string> lines =
        run_capturing([&] { run_p7a_baselines_on(out, testing::make_tiny_corpora); });
    EXPECT_EQ(lines, (std::vector<std::string>{"p7a_baseline_ok=true",
                                               "matrix=" + (out / P7A_MATRIX_NAME).generic_string(),
                                               "summary=" + (out / P7A_SUMMARY_NAME).generic_string()}));

    const auto rows = matrix_rows(out / P7A_MATRIX_NAME);
    // Two datasets with six baselines each. A missing tool still gets its row, so the count
    // doesn't depend on the machine.
    ASSERT_EQ(rows.size(), 12u);
    const std::vector<std::string> order = {"VURN_checkpointed_compact", "VURN_greedy_event_local", "ZIP_deflate",
                                            "tar_zstd", "tar_brotli", "7z"};
    // The tar rows need two programs each, tar and the compressor. ZIP is expected to be available
    // without looking for a tool.
    const std::map<std::string, bool> available = {{"ZIP_deflate", true},
                                                   {"tar_zstd", is_tool_available("zstd") && is_tool_available("tar")},
                                                   {"tar_brotli", is_tool_available("brotli") && is_tool_available("tar")},
                                                   {"7z", is_tool_available("7z")}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string& name = row.at("baseline");
        SCOPED_TRACE(row.at("dataset_id") + " " + name);
        EXPECT_EQ(row.at("dataset_id"), i < 6 ? "tiny_text" : "tiny_negative_random");
        // The six names repeat per dataset: row 8 gives 8 % 6 = 2, the ZIP_deflate row of the
        // second dataset.
        EXPECT_EQ(name, order[i % 6]);
        EXPECT_EQ(row.at("phase"), "P7A");
        if (name == "VURN_checkpointed_compact") {
            EXPECT_EQ(row.at("deterministic_schedule_ok"), "true") << "eight schedules, one plan hash";
            EXPECT_EQ(row.at("decoded_sha256_ok"), "true");
            EXPECT_EQ(row.at("archive_path"),
                      (out / P7A_ARCHIVES_DIR / row.at("dataset_id") / "checkpointed_compact.vurn").generic_string());
            EXPECT_EQ(row.at("notes"), "native_no_oracle_checkpointed_compact_no_verify_pack");
        } else if (name == "VURN_greedy_event_local") {
            EXPECT_EQ(row.at("deterministic_schedule_ok"), "false") << "the negative control follows the visit order";
            EXPECT_EQ(row.at("decoded_sha256_ok"), "true");
            EXPECT_EQ(row.at("archive_path"),
                      (out / P7A_ARCHIVES_DIR / row.at("dataset_id") / "greedy_original_order.vurn").generic_string());
        } else {
            // A tool that is not installed must show up as available=false and not as a failed
            // run.
            EXPECT_EQ(row.at("available"), available.at(name) ? "true" : "false");
            EXPECT_EQ(row.at("deterministic_schedule_ok"), "true");
            // Without the tool there is no archive to look at. This also skips the decimal checks
            // at the end of the loop; the format of such a row is covered by the last test in this
            // file.
            if (!available.at(name)) continue;
            EXPECT_EQ(row.at("decoded_sha256_ok"), "true");
            const fs::path archive = row.at("archive_path");
            EXPECT_EQ(archive.parent_path(), out / P7A_BASELINES_FOLDER / row.at("dataset_id"));
            // Compares the size on disk with the reported one, so the row can't describe some
            // other file.
            EXPECT_EQ(std::to_string(fs::file_size(archive)), row.at("archive_bytes"));
        }
        // For "2.500000" the size is 8 and the dot is at 1, which leaves 7: the dot and six
        // digits.
        EXPECT_EQ(row.at("compression_ratio").size() - row.at("compression_ratio").find('.'), 7u) << "six decimals";
        EXPECT_EQ(row.at("decode_ms").size() - row.at("decode_ms").find('.'), 7u);
    }
    // No outside archiver writes into the datasets it packs.
    for (const auto& entry : fs::recursive_directory_iterator(out / P5_CORPORA_DIR)) {
        // Takes only the last part of the path, so a parent folder with that word in its name
        // can't cause a failure.
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("baseline"), std::string::npos) << entry.path();
    }
    // The two own packs are decoded into separate folders, so one can't hide files that the other
    // failed to restore.
    for (const char* restore : {"p7a_decoded/tiny_text/checkpointed", "p7a_decoded/tiny_text/greedy"})
        EXPECT_TRUE(fs::is_directory(out / restore)) << restore;
    // Checks two of the eight schedules as a sample, one visit order and one with threads.
    for (const char* schedule : {"original_order", "threads8"})
        EXPECT_TRUE(fs::is_regular_file(out / P7A_PLANS_DIR / "tiny_text" / ("schedule_" + std::string(schedule) + ".json")));

    const std::string summary = read_text(out / P7A_SUMMARY_NAME);
    EXPECT_EQ(summary.rfind("# Native VURN P7A Fair Baseline Harness\n\nStatus: `passed`\n\nP7A compares", 0), 0u);
    // Only one of the two datasets may count here: the line leaves out negative profiles and asks
    // for an archive smaller than the input.
    EXPECT_NE(summary.find("- promising non-negative profiles with VURN archive smaller than input: `1`\n\n"
                           "Output matrix: `" +
                           (out / P7A_MATRIX_NAME).generic_string() + "`\n"),
              std::string::npos);
}

// A relative output folder with a colon before its first "/" once reached tar as host:file: the
// tar rows held no archive, and the study still passed.
TEST(P7aBaselines, RelativeOutputFolderWithAColonKeepsTheTarRows) {
    // The skip comes before anything is created, and it returns from the test at once.
    if (!is_tool_available("tar") || !is_tool_available("zstd")) GTEST_SKIP() << "tar and zstd are needed";
    ScratchDir scratch;
    const fs::path out = "q:z";
    {
        // The member initializer stores the current folder when in_scratch is built, which must
        // happen before the change below. The destructor puts it back at the end of the block,
        // also when the study throws.
        struct InFolder {
            fs::path before = fs::current_path();
            ~InFolder() { fs::current_path(before); }
        } in_scratch;
        // The output path has to stay relative for this case, since an absolute one would have its
        // first slash before the colon. Hence the scratch folder becomes the current one.
        fs::current_path(scratch.path());
        run_capturing([&] { run_p7a_baselines_on(out, testing::make_tiny_corpora); });
    }

    // The loop can only judge rows that exist, so the count proves that both datasets kept their
    // tar row.
    std::size_t tar_rows = 0;
    for (const auto& row : matrix_rows(scratch / out / P7A_MATRIX_NAME)) {
        if (row.at("baseline") != "tar_zstd") continue;
        ++tar_rows;
        // A lost archive shows up as zero bytes in a row that is otherwise complete, so the size
        // is checked as well as the decode result.
        EXPECT_NE(row.at("archive_bytes"), "0") << row.at("dataset_id");
        EXPECT_EQ(row.at("decoded_sha256_ok"), "true") << row.at("dataset_id");
    }
    EXPECT_EQ(tar_rows, 2u);
}

// Formats rows from hand-made results without running a study, so it gives the same outcome
// whichever archivers are installed.
TEST(P7aBaselines, RowOfAResultWithoutArchive) {
    const CorpusEntry entry{"d", "L", "/nowhere"};
    BaselineResult missing;
    missing.name = "7z";
    missing.notes = "7z_not_available";
    // With no archive, the size and path cells are empty, while the ratio and both times are
    // printed as zeros. The last argument fills the schedule column, which comes before the decode
    // result, hence "true,false".
    EXPECT_EQ(p7a_matrix_row(entry, 1000, missing, true),
              "P7A,d,7z,false,1000,,0.000000,0.000000,0.000000,true,false,,7z_not_available");

    BaselineResult packed;
    packed.name = "tar_zstd";
    packed.available = true;
    packed.archive_path = "o/p7a_baselines/d/baseline.tar.zst";
    packed.archive_bytes = 400;
    packed.pack_ms = 1.5;
    packed.decode_ms = 0.25;
    packed.decoded_ok = true;
    // Holds a comma and quotes, so the field must be quoted and its inner quotes doubled: a,"b"
    // becomes "a,""b""".
    packed.notes = "a,\"b\"";
    // The ratio is input over archive size, 1000 / 400 = 2.5, so a larger number means a smaller
    // archive.
    EXPECT_EQ(p7a_matrix_row(entry, 1000, packed, false),
              "P7A,d,tar_zstd,true,1000,400,2.500000,1.500000,0.250000,false,true,o/p7a_baselines/d/baseline.tar.zst,"
              "\"a,\"\"b\"\"\"");
}

}  // namespace
}  // namespace vurn
