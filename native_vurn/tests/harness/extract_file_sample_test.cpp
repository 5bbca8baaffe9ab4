// The shared single-file restore proof: which entries are sampled, the flat names they are
// written under, the elapsed time, and that a sample never leaves its folder or writes through a
// link planted there.
#include "harness/extract_file_sample.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "harness/timing_gate.hpp"
#include "untimed_work_in_flight.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ScratchDir;

// One chunked file per (path, family) pair, each with bytes of its own; a family of "" leaves
// the entry without metadata flags.
LoadedArchive archive_of(const std::vector<std::pair<std::string, std::string>>& files) {
    ArchiveBuilder builder;
    for (std::size_t i = 0; i < files.size(); ++i)
        builder.add_file(files[i].first, testing::sample_bytes(300 + i * 17, static_cast<unsigned>(i)), "STORE");
    Json doc = builder.manifest();
    for (std::size_t i = 0; i < files.size(); ++i) {
        JsonObject& entry = testing::file_at(doc, i);
        if (files[i].second.empty())
            entry.erase("metadata_flags");
        else
            entry["metadata_flags"] = JsonObject{{"family", Json(files[i].second)}};
    }
    return builder.loaded_with(std::move(doc));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExtractFileSample, FlatNamesReplaceEverySeparatorAndReservedCharacter) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"docs/guide/a.md", "docs_guide_a.md"},
        {"top.txt", "top.txt"},
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {"dir/..name", "dir_..name"},
        {"\xc3\xa9t\xc3\xa9/caf\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9_caf\xc3\xa9.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(flat_sample_name(c.path), c.name) << c.path;
}

TEST(ExtractFileSample, EmptyFileTableIsTrueInNoTimeAndCreatesNothing) {
    ScratchDir scratch;
    const fs::path folder = scratch / "samples";
    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(archive_of({}), folder, &elapsed));
    EXPECT_EQ(elapsed, 0.0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ExtractFileSample, SamplesTheFirstEntryOfEachOfTheFirstSixFamilies) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> written;
    } cases[] = {
        {"one family: its first entry alone",
         {{"a/one.txt", "text"}, {"a/two.txt", "text"}, {"b/three.txt", "text"}},
         {"a_one.txt"}},
        {"families met as store, text, store, media",
         {{"s1.bin", "store"}, {"t1.txt", "text"}, {"s2.bin", "store"}, {"m1.jpg", "media"}},
         {"m1.jpg", "s1.bin", "t1.txt"}},
        {"eight families: the first six in manifest order",
         {{"f1", "a"}, {"f2", "b"}, {"f3", "c"}, {"f4", "d"}, {"f5", "e"}, {"f6", "f"}, {"f7", "g"}, {"f8", "h"}},
         {"f1", "f2", "f3", "f4", "f5", "f6"}},
        {"no metadata flags: one unknown family", {{"x/1", ""}, {"x/2", ""}}, {"x_1"}},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        const fs::path folder = scratch / "deep/samples";
        const LoadedArchive archive = archive_of(c.files);
        double elapsed = -1;
        EXPECT_TRUE(check_extract_file_sample(archive, folder, &elapsed)) << c.name;
        EXPECT_GE(elapsed, 0.0) << c.name;
        EXPECT_EQ(names_in(folder), c.written) << c.name;
        // Each written sample holds its own file's bytes.
        for (const Json& entry : json_as_array(json_at(archive.manifest, "file_table"))) {
            const fs::path written = folder / flat_sample_name(json_as_string(json_at(entry, "canonical_path")));
            if (fs::exists(written)) {
                EXPECT_EQ(sha256_hex_bytes(read_file_bytes(written)), json_as_string(json_at(entry, "file_sha256")))
                    << c.name;
            }
        }
    }
}

TEST(ExtractFileSample, TwoPathsFlatteningToOneNameAreEachCheckedAfterTheirOwnWrite) {
    ScratchDir scratch;
    const LoadedArchive archive = archive_of({{"a/b.txt", "first"}, {"a_b.txt", "second"}});
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples"));
    EXPECT_EQ(names_in(scratch / "samples"), std::vector<std::string>{"a_b.txt"});
    // The later sample is what stays.
    EXPECT_EQ(sha256_hex_bytes(read_file_bytes(scratch / "samples/a_b.txt")),
              json_as_string(json_at(json_as_array(json_at(archive.manifest, "file_table"))[1], "file_sha256")));
}

// A study's extract-file column once summed restores made while its other packs ran: a timed
// sample now waits for the untimed work in flight, and an untimed one runs beside it.
TEST(ExtractFileSample, TimedSamplesWaitForUntimedWorkInFlightAndUntimedOnesDoNot) {
    ScratchDir scratch;
    const LoadedArchive archive = archive_of({{"a.txt", "text"}, {"b.bin", "media"}});
    testing::UntimedWorkInFlight untimed_work;

    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "untimed"));

    std::atomic<bool> timed_done{false};
    double elapsed = -1;
    std::jthread timed([&] {
        EXPECT_TRUE(check_extract_file_sample(archive, scratch / "timed", &elapsed));
        timed_done = true;
    });
    while (timing_gate_state().spans_waiting == 0 && !timed_done) std::this_thread::yield();
    EXPECT_FALSE(timed_done) << "a timed sample ran beside untimed work";
    untimed_work.release();
    timed.join();
    EXPECT_GE(elapsed, 0.0);
}

TEST(ExtractFileSample, ALinkAtASampleNameIsReplacedNeverWrittenThrough) {
    ScratchDir scratch;
    const fs::path folder = scratch / "samples";
    fs::create_directories(folder / "elsewhere");
    write_file_from_string(scratch / "victim.txt", "keep me");
    fs::create_symlink(scratch / "victim.txt", folder / "docs_a.md");
    fs::create_directory_symlink(folder / "elsewhere", folder / "docs_b.md");

    const LoadedArchive archive = archive_of({{"docs/a.md", "text"}, {"docs/b.md", "other"}});
    EXPECT_TRUE(check_extract_file_sample(archive, folder));
    EXPECT_EQ(testing::read_text(scratch / "victim.txt"), "keep me");
    EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
    for (const char* name : {"docs_a.md", "docs_b.md"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"docs_a.md", "docs_b.md", "elsewhere"}));
}

TEST(ExtractFileSample, AFolderAtASampleNameFailsTheWriteAndLeavesNoTemporaryFile) {
    ScratchDir scratch;
    const fs::path folder = scratch / "samples";
    fs::create_directories(folder / "a.txt");
    const LoadedArchive archive = archive_of({{"a.txt", "text"}});
    EXPECT_EQ(testing::failure_of([&] { check_extract_file_sample(archive, folder); }),
              "cannot write file: " + (folder / "a.txt").generic_string());
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fs::is_empty(folder / "a.txt"));
}

TEST(ExtractFileSample, AFileNameThatWouldLeaveItsFolderIsRefused) {
    ScratchDir scratch;
    const fs::path folder = scratch / "samples";
    for (const char* name : {"", ".", "..", "a/b", "../up"}) {
        EXPECT_EQ(testing::failure_of([&] { write_file_in_folder(folder, name, testing::bytes_of("x")); }),
                  "cannot write file: " + (folder / name).generic_string())
            << name;
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{});
}

TEST(ExtractFileSample, RestoreFailuresArePassedOnAsRaised) {
    const struct {
        const char* name;
        std::function<void(Json&)> damage;
        std::string message;
    } cases[] = {
        {"path leaving the folder", [](Json& doc) { testing::file_at(doc, 0)["canonical_path"] = "../up.txt"; },
         "unsafe archive path component: ../up.txt"},
        {"no canonical path", [](Json& doc) { testing::file_at(doc, 0).erase("canonical_path"); },
         "missing JSON key: canonical_path"},
        {"wrong recorded digest",
         [](Json& doc) { testing::file_at(doc, 0)["file_sha256"] = std::string(64, '0'); },
         "file sha mismatch: a.txt"},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        ArchiveBuilder builder;
        builder.add_file("a.txt", testing::sample_bytes(500, 3), "STORE");
        Json doc = builder.manifest();
        c.damage(doc);
        const LoadedArchive archive = builder.loaded_with(std::move(doc));
        EXPECT_EQ(testing::failure_of([&] { check_extract_file_sample(archive, scratch / "samples"); }), c.message)
            << c.name;
        EXPECT_FALSE(fs::exists(scratch / "samples")) << c.name;
    }
}

}  // namespace
}  // namespace vurn
