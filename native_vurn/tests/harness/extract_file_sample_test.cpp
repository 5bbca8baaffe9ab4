// The single-file restore check on packed archives: one flat file per sampled family, names
// flattened so nothing leaves the folder, an empty archive checked as true without a folder, and
// a sample whose written copy differs reported as false while the later samples are still written.
#include "harness/extract_file_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/container.hpp"
#include "format/family_breakdown.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

LoadedArchive pack_and_read(const ScratchDir& scratch, const DatasetFiles& files) {
    std::vector<DatasetEntry> rows;
    for (const auto& [path, bytes] : files) rows.push_back({path, bytes});
    const fs::path archive = scratch / "sample.vurn";
    (void)pack_p7b_archive(rows, archive, make_pack_folder_options("auto-mixed"), false, nullptr, MonotonicClock::now());
    return read_archive(archive);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExtractFileSample, WritesOneFlatFilePerFamilyWithItsRecordedBytes) {
    ScratchDir scratch;
    // Several families: text in a bundle, random media stored as it is, a large log of its own.
    const DatasetFiles files = {
        {"docs/guide/a.md", bytes_of("# guide\n\nsome words\n")},
        {"docs/guide/b.md", bytes_of("# second page\n")},
        {"media/photo.jpg", xorshift_bytes(5000)},
        {"media/clip.mp4", xorshift_bytes(7000, 99)},
        {"logs/big.log", bytes_of(std::string(70000, 'x'))},
    };
    const LoadedArchive archive = pack_and_read(scratch, files);
    std::set<std::string> families;
    for (const Json& entry : json_as_array(json_at(archive.manifest, "file_table")))
        families.insert(file_entry_family(entry));
    ASSERT_GE(families.size(), 2u);

    double elapsed = -1;
    const fs::path folder = scratch / "samples";
    ASSERT_TRUE(check_extract_file_sample(archive, folder, &elapsed));
    EXPECT_GE(elapsed, 0.0);
    // One sample per family, each the bytes of the archive path its flat name stands for.
    const std::vector<std::string> written = names_in(folder);
    EXPECT_EQ(written.size(), std::min<std::size_t>(families.size(), 6));
    for (const std::string& name : written) {
        bool matched = false;
        for (const auto& [path, bytes] : files) {
            std::string flat = path;
            std::replace(flat.begin(), flat.end(), '/', '_');
            if (flat != name) continue;
            matched = true;
            EXPECT_EQ(read_file_bytes(folder / name), bytes) << path;
        }
        EXPECT_TRUE(matched) << name;
    }
}

TEST(ExtractFileSample, FlatNamesKeepEverySampleInsideTheFolder) {
    struct Case {
        std::string path;
        std::string flat;
    };
    const std::vector<Case> cases = {
        {"docs/guide/a.md", "docs_guide_a.md"},
        {"a/b.txt", "a_b.txt"},
        {"deep/er/still/x.y.z", "deep_er_still_x.y.z"},
        {"plain.txt", "plain.txt"},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const LoadedArchive archive = pack_and_read(scratch, {{c.path, bytes_of("content of " + c.path)}});
        const fs::path folder = scratch / "samples";
        ASSERT_TRUE(check_extract_file_sample(archive, folder)) << c.path;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{c.flat}) << c.path;
        EXPECT_EQ(read_text(folder / c.flat), "content of " + c.path);
    }
}

TEST(ExtractFileSample, AnEmptyFileTableIsTrueInNoTimeAndMakesNoFolder) {
    ScratchDir scratch;
    LoadedArchive archive;
    archive.manifest = Json(JsonObject{{"file_table", JsonArray{}}, {"payload_stream_directory", JsonArray{}},
                                       {"checkpoint_table", JsonArray{}}, {"chunk_table", JsonArray{}}});
    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples", &elapsed));
    EXPECT_EQ(elapsed, 0.0);
    EXPECT_FALSE(fs::exists(scratch / "samples"));
}

TEST(ExtractFileSample, APlantedLinkAtASampleNameIsReplacedNotWrittenThrough) {
    ScratchDir scratch;
    const LoadedArchive archive = pack_and_read(scratch, {{"src/app.js", bytes_of("console.log(1);\n")}});
    const fs::path folder = scratch / "samples";
    fs::create_directories(folder);
    write_file_from_string(scratch / "victim.txt", "keep me");
    fs::create_symlink(scratch / "victim.txt", folder / "src_app.js");
    EXPECT_TRUE(check_extract_file_sample(archive, folder));
    EXPECT_EQ(read_text(scratch / "victim.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder / "src_app.js"));
    EXPECT_EQ(read_text(folder / "src_app.js"), "console.log(1);\n");
}

}  // namespace
}  // namespace vurn
