// The sample single-file extraction check: one flat file per family in the folder (a link planted
// at a sample's name is replaced, never written through), and an empty file table that passes
// without writing anything.
#include "harness/extract_file_sample.hpp"

#include <gtest/gtest.h>

#include "../format/archive_fixtures.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ExtractFileSample, OneFlatFilePerFamilyAndNoLinkFollowed) {
    ScratchDir scratch;
    ArchiveBuilder builder;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"docs/guide/a.md", "text"}, {"docs/guide/b.md", "text"}, {"x/a*b?\"<>|.txt", "other"}, {"top.bin", "binary"}};
    for (const auto& [path, family] : files) builder.add_file(path, bytes_of("content of " + path), "STORE");
    Json doc = builder.manifest();
    for (std::size_t i = 0; i < files.size(); ++i)
        file_at(doc, i)["metadata_flags"] = JsonObject{{"family", Json(files[i].second)}};
    const LoadedArchive archive = builder.loaded_with(doc);

    const fs::path folder = scratch / "samples";
    fs::create_directories(folder);
    write_file_from_string(scratch / "victim.txt", "untouched");
    fs::create_symlink(scratch / "victim.txt", folder / "top.bin");

    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(archive, folder, &elapsed));
    EXPECT_GE(elapsed, 0.0);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"docs_guide_a.md", "top.bin", "x_a_b_____.txt"}));
    EXPECT_EQ(read_text(folder / "x_a_b_____.txt"), "content of x/a*b?\"<>|.txt");
    EXPECT_FALSE(fs::is_symlink(folder / "top.bin"));
    EXPECT_EQ(read_text(scratch / "victim.txt"), "untouched");
}

TEST(ExtractFileSample, AnEmptyFileTablePassesWithoutWriting) {
    ScratchDir scratch;
    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(ArchiveBuilder().loaded(), scratch / "samples", &elapsed));
    EXPECT_EQ(elapsed, 0.0);
    EXPECT_FALSE(fs::exists(scratch / "samples"));
}

}  // namespace
}  // namespace vurn
