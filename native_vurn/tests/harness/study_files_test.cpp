// Study matrices: header first, each row on disk as soon as it is added, escaped fields, and a
// link at the matrix path replaced, never followed.
#include "harness/study_files.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::read_text;

TEST(StudyFiles, RowsReachTheFileAsTheyAreAdded) {
    ScratchDir scratch;
    const fs::path path = scratch / "out/deeper/matrix.csv";
    write_file_from_string(path, "an old matrix with many rows\n");
    StudyCsv csv(path, "dataset_id,notes,ok");
    EXPECT_EQ(read_text(path), "dataset_id,notes,ok\n") << "truncated, header first";
    csv.add_row(csv_row({"set_1", "a, \"quoted\" note", bool_text(true)}));
    EXPECT_EQ(read_text(path), "dataset_id,notes,ok\nset_1,\"a, \"\"quoted\"\" note\",true\n");
    csv.add_row(csv_row({"set_2", "", bool_text(false)}));
    EXPECT_EQ(read_text(path), "dataset_id,notes,ok\nset_1,\"a, \"\"quoted\"\" note\",true\nset_2,,false\n");
}

// A matrix is a new file renamed over its name, as every side file is: a link there is replaced,
// never followed, and rows go on into the file put in place.
TEST(StudyFiles, LinkAtTheMatrixPathIsReplacedNotFollowed) {
    ScratchDir scratch;
    write_file_from_string(scratch / "elsewhere.txt", "keep me");
    fs::create_symlink(scratch / "elsewhere.txt", scratch / "matrix.csv");
    {
        StudyCsv csv(scratch / "matrix.csv", "h");
        csv.add_row("r");
    }
    EXPECT_EQ(read_text(scratch / "elsewhere.txt"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch / "matrix.csv")));
    EXPECT_EQ(read_text(scratch / "matrix.csv"), "h\nr\n");
}

}  // namespace
}  // namespace vurn
