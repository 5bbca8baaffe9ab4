// What the experimental-writer studies share: the single-file sample check, the future-version
// copy of a golden bundle archive, the store-like count behind the negative guard, and parallel
// item work whose rows and failure follow item order.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "../test_support.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/experimental_smoke.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/future_manifest_archive.hpp"
#include "harness/metadata_compaction.hpp"
#include "harness/ordered_rows.hpp"
#include "harness/report_helpers.hpp"
#include "manifest_fixtures.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// An auto-mixed (p9-v3) bundle archive of a small folder with text, code and random files.
fs::path pack_small_archive(const ScratchDir& scratch, const DatasetFiles& files) {
    const fs::path root = scratch / "corpus";
    write_tree(root, files);
    const fs::path archive = scratch / "small.vurn";
    pack_p7b_archive_scheduled(root, archive, make_pack_folder_options("auto-mixed"), "original", false, nullptr);
    return archive;
}

DatasetFiles small_dataset() {
    return {{"docs/guide/a.md", bytes_of("# guide\n\nsome words about the guide\n")},
            {"src/main.cpp", bytes_of("int main() { return 0; }\n")},
            {"media/photo.jpg", xorshift_bytes(5000)},
            {"logs/app.log", bytes_of("2024-01-01 level=info started\n2024-01-01 level=info stopped\n")}};
}

TEST(ExtractFileSample, RestoresOneFlatFilePerFamilyAndReadsItBack) {
    ScratchDir scratch;
    const LoadedArchive archive = read_archive(pack_small_archive(scratch, small_dataset()));
    const fs::path folder = scratch / "samples" / "deep";
    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(archive, folder, &elapsed));
    EXPECT_GE(elapsed, 0.0);

    std::set<std::string> written;
    for (const auto& item : fs::directory_iterator(folder)) written.insert(item.path().filename().string());
    // Every sample lands directly in the folder under its flattened path, byte for byte.
    EXPECT_TRUE(written.count("docs_guide_a.md"));
    for (const std::string& name : written) {
        EXPECT_EQ(name.find('/'), std::string::npos);
        bool matched = false;
        for (const auto& [path, bytes] : small_dataset()) {
            if (sanitize_file_name(path) == name) {
                EXPECT_EQ(read_file_bytes(folder / name), bytes) << name;
                matched = true;
            }
        }
        EXPECT_TRUE(matched) << name;
    }
    EXPECT_LE(written.size(), EXTRACT_FILE_SAMPLE_LIMIT);
}

TEST(ExtractFileSample, EmptyFileTablePassesWithoutWritingOrTime) {
    ScratchDir scratch;
    LoadedArchive archive;
    archive.manifest = manifest_of({}, {}, {{"chunk_table", JsonArray{}}});
    double elapsed = -1;
    EXPECT_TRUE(check_extract_file_sample(archive, scratch / "samples", &elapsed));
    EXPECT_EQ(elapsed, 0.0);
    EXPECT_FALSE(fs::exists(scratch / "samples"));
}

TEST(ExtractFileSample, ReplacesALinkAtTheSampleNameInsteadOfWritingThroughIt) {
    ScratchDir scratch;
    const LoadedArchive archive = read_archive(pack_small_archive(scratch, small_dataset()));
    const fs::path folder = scratch / "samples";
    fs::create_directories(folder);
    write_file_from_string(scratch / "outside.txt", "keep");
    fs::create_symlink(scratch / "outside.txt", folder / "docs_guide_a.md");
    EXPECT_TRUE(check_extract_file_sample(archive, folder));
    EXPECT_EQ(read_text(scratch / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "docs_guide_a.md"));
}

TEST(FutureManifestArchive, VersionVarintIsReplacedAndEveryOtherByteKept) {
    struct Case {
        Bytes version_varint;
        std::uint64_t new_version;
        Bytes expected_varint;
    };
    const Case cases[] = {{{0x03}, 99, {0x63}}, {{0xC8, 0x01}, 99, {0x63}}, {{0x05}, 300, {0xAC, 0x02}}};
    for (const Case& c : cases) {
        Bytes manifest = bytes_of(P7B_MANIFEST_MAGIC);
        manifest.insert(manifest.end(), c.version_varint.begin(), c.version_varint.end());
        const Bytes rest = {0x00, 0x7F, 0x80};
        manifest.insert(manifest.end(), rest.begin(), rest.end());

        Bytes expected = bytes_of(P7B_MANIFEST_MAGIC);
        expected.insert(expected.end(), c.expected_varint.begin(), c.expected_varint.end());
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(with_bundle_manifest_version(manifest, c.new_version), expected);
    }
    // Nothing after the magic: the varint reader refuses it.
    EXPECT_NE(failure_of([] { with_bundle_manifest_version(bytes_of(P7B_MANIFEST_MAGIC), 99); }), NO_FAILURE);
}

TEST(FutureManifestArchive, ReaderRefusesTheFutureCopyAsUnsupported) {
    ScratchDir scratch;
    const fs::path golden = pack_small_archive(scratch, small_dataset());
    const fs::path future = scratch / "archives" / FUTURE_MANIFEST_ARCHIVE_NAME;
    EXPECT_TRUE(future_manifest_version_refused(golden, future));
    // The copy has the golden size (one varint byte for another) and claims version 99.
    EXPECT_EQ(fs::file_size(future), fs::file_size(golden));
    EXPECT_EQ(failure_of([&] { read_archive(future); }), "unsupported P7B bundle manifest version");
}

TEST(FutureManifestArchive, MissingOrUnsuitableGoldenIsNotARefusal) {
    ScratchDir scratch;
    // A missing golden archive fails in the user-input class, not as unsupported.
    EXPECT_FALSE(future_manifest_version_refused(scratch / "missing.vurn", scratch / "future.vurn"));
    EXPECT_FALSE(fs::exists(scratch / "future.vurn"));
    // A golden that is not a bundle archive (a JSON manifest) gives a copy that fails otherwise.
    write_file_from_string(scratch / "not_an_archive.vurn", "plain text");
    EXPECT_FALSE(future_manifest_version_refused(scratch / "not_an_archive.vurn", scratch / "future2.vurn"));
}

TEST(NegativeGuard, CountsStoreLikeFamiliesAndJudgesOnlyNegativeCorpora) {
    const Json manifest = manifest_of({{.path = "a.jpg", .family = "store_media"},
                                       {.path = "b.bin", .family = "text", .selected_family = "high_entropy"},
                                       {.path = "c.gz", .selected_family = "compressed_archive"},
                                       {.path = "d.txt", .family = "store_media", .selected_family = "text"},
                                       {.path = "e.txt"}});
    EXPECT_EQ(count_store_class_files(manifest), 3u);
    EXPECT_FALSE(all_files_store_class(manifest));
    EXPECT_EQ(count_store_class_files(manifest_of({})), 0u);

    struct Case {
        std::string_view id;
        std::uint64_t store_like, files;
        bool holds;
    };
    const Case cases[] = {{"negative_mixed_precompressed_random", 180, 180, true},
                          {"negative_mixed_precompressed_random", 179, 180, false},
                          {"docs_config_like", 0, 25, true}};
    for (const Case& c : cases) EXPECT_EQ(negative_guard_holds(c.id, c.store_like, c.files), c.holds) << c.id;
}

TEST(OrderedRows, RowsStopBeforeTheLowestFailureWhateverTheWorkers) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        ScopedWorkerLimit limit(workers);
        std::vector<int> results(6);
        std::vector<std::size_t> emitted;
        const std::string failure = failure_of([&] {
            run_then_emit_in_order(
                results.size(),
                [&](std::size_t i) {
                    if (i == 2 || i == 4) fail("item " + std::to_string(i));
                    results[i] = static_cast<int>(i * 10);
                },
                [&](std::size_t i) { emitted.push_back(i); });
        });
        EXPECT_EQ(failure, "item 2");
        EXPECT_EQ(emitted, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(results[5], 50);  // later items still ran
    }
}

}  // namespace
}  // namespace vurn
