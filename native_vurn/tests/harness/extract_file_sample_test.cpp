// The sample extraction check: the first file of each family (at most six) restored under a flat
// name inside the folder, read back against its digest; nothing for an empty archive, and a link
// planted at a sample's name is replaced, never written through.
#include "harness/extract_file_sample.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "corpora/corpus_primitives.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::bytes_of;
using testing::read_text;

LoadedArchive pack_and_read(const fs::path& archive, std::vector<DatasetEntry> entries) {
    pack_p7b_archive(std::move(entries), archive, make_pack_folder_options("auto-mixed"), false, nullptr,
                     MonotonicClock::now());
    return read_archive(archive);
}

TEST(ExtractFileSample, FirstFileOfEachFamilyLandsFlatInTheFolder) {
    ScratchDir scratch;
    const LoadedArchive archive = pack_and_read(scratch / "a.vurn", {{"docs/guide/a.md", bytes_of("guide text")},
                                                                     {"media/photo.jpg", random_bytes(3000, 9)}});
    double elapsed = -1.0;
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples", &elapsed));
    EXPECT_GE(elapsed, 0.0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch / "samples")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docs_guide_a.md", "media_photo.jpg"}));
    EXPECT_EQ(read_text(scratch / "samples/docs_guide_a.md"), "guide text");
}

TEST(ExtractFileSample, EmptyArchiveWritesNothing) {
    ScratchDir scratch;
    const LoadedArchive archive = pack_and_read(scratch / "empty.vurn", {});
    double elapsed = -1.0;
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples", &elapsed));
    EXPECT_EQ(elapsed, 0.0);
    EXPECT_FALSE(fs::exists(scratch / "samples"));
}

TEST(ExtractFileSample, LinkAtTheSampleNameIsReplacedNotFollowed) {
    ScratchDir scratch;
    const LoadedArchive archive = pack_and_read(scratch / "a.vurn", {{"notes.txt", bytes_of("sample")}});
    write_file_from_string(scratch / "outside.txt", "keep me");
    fs::create_directories(scratch / "samples");
    fs::create_symlink(scratch / "outside.txt", scratch / "samples/notes.txt");
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples"));
    EXPECT_EQ(read_text(scratch / "outside.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(scratch / "samples/notes.txt"));
    EXPECT_EQ(read_text(scratch / "samples/notes.txt"), "sample");
}

}  // namespace
}  // namespace vurn
