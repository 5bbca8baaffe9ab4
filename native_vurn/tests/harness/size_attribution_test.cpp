// Archive size attribution: table estimates by manifest kind, the cap at the manifest, the exact
// totals of real archives (and the bytes appended after one was read), and the rankings.
#include "harness/size_attribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "commands/exit_codes.hpp"
#include "format/container.hpp"
#include "manifest_fixtures.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

using testing::FileSpec;
using testing::manifest_of;

// Runs the attribution twice. The probe passes a file size of 0 just to learn the attributed
// total, and the second call passes that total as the file size, so the error comes out as 0. This
// relies on the attributed total not depending on the file size.
ArchiveSizeAttribution attribute(const Json& manifest, std::uint64_t manifest_bytes, std::uint64_t payload_bytes = 0) {
    // The file is exactly the container that was read unless a test says otherwise.
    const ArchiveSizeAttribution probe =
        attribute_manifest_size("case", "a.vurn", manifest, manifest_bytes, payload_bytes, 0);
    return attribute_manifest_size("case", "a.vurn", manifest, manifest_bytes, payload_bytes,
                                   probe.attributed_bytes_total);
}

// Tables of path 20, file 40 (stored 45 minus 5 offset bytes), family 10 ("docs", "text"),
// offset 5, one bundle (24) and one stream (42): 141 bytes of estimates.
Json cap_example_manifest() {
    // Offsets 0 to 4 take one varint byte each, which gives the 5 offset bytes. Three files are
    // "text" and two are "docs", yet each name counts once at 4 + 1 bytes, which gives the 10.
    // Changing the number of files, their offsets or their family names shifts the expected values
    // of several tests.
    std::vector<FileSpec> files;
    for (std::uint64_t i = 0; i < 5; ++i) {
        files.push_back({.path = "f" + std::to_string(i), .size = 1, .stream = 0, .offset = i,
                         .family = i < 3 ? "text" : "docs"});
    }
    return manifest_of(files, {testing::stream_entry(0, "STORE", 5)},
                       {{"bundle_table", JsonArray{Json(JsonObject{})}},
                        {"p7b_tables", JsonObject{{"path_table_bytes_estimate", 20}, {"file_table_bytes_estimate", 45}}}});
}

// The estimates add up to 141, so a manifest of 141 bytes is the exact fit, a larger one leaves a
// remainder as unknown and a smaller one forces cuts. For 30 bytes the excess is 111: method gives
// 42, bundle 24 and file 40, and the last 5 come from path, which keeps 15. Family and offset are
// untouched until the tables before them are used up.
TEST(SizeAttribution, CapsTheTablesAtTheManifestInTheFixedOrder) {
    struct Case {
        std::uint64_t manifest_bytes;
        std::uint64_t path, file, family, offset, bundle, method, unknown;
    };
    const Case cases[] = {
        // The excess 91 comes from method (42), bundle (24) and file (25), in that order.
        {50, 20, 15, 10, 5, 0, 0, 0},
        {200, 20, 40, 10, 5, 24, 42, 59},
        {141, 20, 40, 10, 5, 24, 42, 0},
        {30, 15, 0, 10, 5, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    const Json manifest = cap_example_manifest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest_bytes);
        const ArchiveSizeAttribution a = attribute(manifest, c.manifest_bytes, 7);
        EXPECT_EQ(a.path_table_bytes, c.path);
        EXPECT_EQ(a.file_table_bytes, c.file);
        EXPECT_EQ(a.family_table_bytes, c.family);
        EXPECT_EQ(a.offset_table_bytes, c.offset);
        EXPECT_EQ(a.bundle_header_bytes, c.bundle);
        EXPECT_EQ(a.method_metadata_bytes, c.method);
        EXPECT_EQ(a.unknown_or_unattributed_bytes, c.unknown);
        EXPECT_EQ(a.alignment_padding_bytes, 0u);
        EXPECT_EQ(a.checksum_footer_bytes, 228u);
        // The tables are shares of the manifest bytes and are not added again: the total is the
        // manifest, the 228 footer bytes and the payload of 7, whatever was capped.
        EXPECT_EQ(a.attributed_bytes_total, c.manifest_bytes + 228 + 7);
        EXPECT_EQ(a.attribution_error_bytes, 0);
        EXPECT_EQ(a.total_input_bytes, 5u);
    }
}

// A file shorter than the container that was read (cut after the read) gives a negative error.
TEST(SizeAttribution, ErrorIsSignedWhenTheFileShrank) {
    // The parts come to 50 + 228 + 7 = 285 against a file of 200 bytes. The difference of -85 must
    // survive as a signed value; an unsigned subtraction would wrap to a huge number.
    const ArchiveSizeAttribution a =
        attribute_manifest_size("case", "a.vurn", cap_example_manifest(), 50, 7, 200);
    EXPECT_EQ(a.attributed_bytes_total, 285u);
    EXPECT_EQ(a.attribution_error_bytes, -85);
}

TEST(SizeAttribution, StoredEstimatesThatCannotBeAddedAreStillCapped) {
    // Path and file alone come to 2^64 - 5, and the other four tables add 81, so the true sum is
    // 2^64 + 76. A sum that wrapped would read 76, which is below the manifest's 100 bytes, and no
    // table would be cut at all.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    Json manifest = cap_example_manifest();
    // Path 3 x 2^62 and file 2^62 - 5 add up beyond 2^64.
    json_as_object(json_at(manifest, "p7b_tables")) =
        JsonObject{{"path_table_bytes_estimate", huge * 3}, {"file_table_bytes_estimate", huge}};
    const ArchiveSizeAttribution a = attribute(manifest, 100);
    EXPECT_EQ(a.offset_table_bytes, 5u);
    EXPECT_EQ(a.family_table_bytes, 10u);
    // What the manifest has left after the 5 offset bytes and 10 family bytes: 100 - 15 = 85. Path
    // is cut last of the large tables, so it keeps all of it.
    EXPECT_EQ(a.path_table_bytes, 85u);
    EXPECT_EQ(a.file_table_bytes + a.bundle_header_bytes + a.method_metadata_bytes, 0u);
    EXPECT_EQ(a.attributed_bytes_total, 100u + 228u);
}

// Without a bundle table, each file counts 16 bytes of path and 48 of file data. With a manifest
// of 1000 bytes, path stops at a quarter and file at a third: 5 files give 80 and 240, while 100
// files would give 1600 and 4800 and are held at 250 and 333.
TEST(SizeAttribution, JsonManifestTablesArePerFileEstimatesCappedByShareOfTheManifest) {
    struct Case {
        std::size_t files;
        std::uint64_t path, file;
    };
    for (const Case& c : {Case{5, 80, 240}, Case{100, 250, 333}, Case{0, 0, 0}}) {
        std::vector<FileSpec> files(c.files, FileSpec{.path = "p"});
        // The checkpoints are empty objects because only their number matters to the estimate.
        JsonArray checkpoints(3, Json(JsonObject{}));
        const ArchiveSizeAttribution a =
            attribute(manifest_of(files, {}, {{"checkpoint_table", checkpoints}, {"variant", "checkpointed_qdx"}}), 1000);
        EXPECT_EQ(a.path_table_bytes, c.path) << c.files;
        EXPECT_EQ(a.file_table_bytes, c.file) << c.files;
        EXPECT_EQ(a.offset_table_bytes, 0u);
        EXPECT_EQ(a.bundle_header_bytes, 36u);  // 12 per checkpoint
        EXPECT_EQ(a.selected_profile, "checkpointed_qdx");
    }
}

// Taking the offsets out of the stored file estimate keeps them from being counted twice, but it
// happens only if the estimate is larger. 300 minus 20 x 2 gives 260; an estimate of 40 stays 40
// against 40 offset bytes, and also against 50, where the unsigned subtraction would wrap.
TEST(SizeAttribution, BundleFileTableLosesTheOffsetsOnlyWhenLarger) {
    struct Case {
        std::uint64_t stored, offset_entries, expected_file, expected_offset;
    };
    // Offsets of 128 cost two varint bytes each.
    for (const Case& c : {Case{300, 20, 260, 40}, Case{40, 20, 40, 40}, Case{40, 25, 40, 50}}) {
        std::vector<FileSpec> files(c.offset_entries, FileSpec{.path = "p", .stream = 1, .offset = 128});
        const Json manifest =
            manifest_of(files, {}, {{"bundle_table", JsonArray{}},
                                    {"p7b_tables", JsonObject{{"file_table_bytes_estimate", c.stored}}}});
        // A manifest of 100000 bytes is far above the sum of the tables, so the cap plays no part
        // in these numbers.
        const ArchiveSizeAttribution a = attribute(manifest, 100000);
        EXPECT_EQ(a.file_table_bytes, c.expected_file) << c.stored;
        EXPECT_EQ(a.offset_table_bytes, c.expected_offset) << c.stored;
        // A path estimate that is absent from `p7b_tables` counts as zero and is not an error.
        EXPECT_EQ(a.path_table_bytes, 0u);
    }
}

TEST(SizeAttribution, FamilyTableCountsEachDistinctNameOnce) {
    const ArchiveSizeAttribution three = attribute(
        manifest_of({{.path = "a", .family = "text"}, {.path = "b", .family = "text"}, {.path = "c"}}), 1000);
    EXPECT_EQ(three.family_table_bytes, 13u);  // "text" 4 + 1, "unknown" 7 + 1
    // `selected_family` takes precedence over `family`, which would have given 5 bytes here. A
    // name of 128 bytes needs a length prefix of two varint bytes, hence 130.
    const ArchiveSizeAttribution selected = attribute(
        manifest_of({{.path = "a", .family = "text", .selected_family = std::string(128, 'x')}}), 1000);
    EXPECT_EQ(selected.family_table_bytes, 130u);
}

// The profile name is taken from `selected_profile` if present, then from `variant`, and is
// "unknown" if neither exists. A missing version likewise reads as 0 and does not fail.
TEST(SizeAttribution, ProfileNameAndVersion) {
    EXPECT_EQ(get_manifest_profile_name(manifest_of({}, {}, {{"variant", "checkpointed_qdx"}})), "checkpointed_qdx");
    EXPECT_EQ(get_manifest_profile_name(manifest_of({}, {}, {{"variant", "v"}, {"selected_profile", "auto-mixed"}})),
              "auto-mixed");
    EXPECT_EQ(get_manifest_profile_name(manifest_of({})), "unknown");
    EXPECT_EQ(attribute(manifest_of({}, {}, {{"version", 3}}), 10).manifest_version, 3u);
    EXPECT_EQ(attribute(manifest_of({}), 10).manifest_version, 0u);
}

TEST(SizeAttribution, MalformedManifestsFailWithTheReadersMessages) {
    using testing::failure_of;
    // The returned lambda holds its own copy of the manifest, so a temporary can be passed in and
    // the attribution still runs later, inside `failure_of`, where the exception is caught.
    const auto attribute_of = [](const Json& manifest) { return [manifest] { (void)attribute(manifest, 100); }; };
    Json no_tables = manifest_of({});
    json_as_object(no_tables).erase("checkpoint_table");
    EXPECT_EQ(failure_of(attribute_of(no_tables)), "missing JSON key: checkpoint_table");
    Json no_streams = manifest_of({});
    json_as_object(no_streams).erase("payload_stream_directory");
    EXPECT_EQ(failure_of(attribute_of(no_streams)), "missing JSON key: payload_stream_directory");
    // A size given as the text "12" is refused for its type; it is not parsed as a number.
    EXPECT_EQ(failure_of(attribute_of(manifest_of({{.path = "a", .size = "12"}}))), "bad variant access");
    EXPECT_EQ(failure_of(attribute_of(Json(JsonArray{}))), "bad variant access");
}

// Sizes, offsets and versions must be whole numbers from 0 to 2^64 - 1: anything else is a
// corrupt manifest (archive-corruption class), never a number wrapped into range.
TEST(SizeAttribution, ManifestNumbersOutOfRangeAreCorruption) {
    using testing::failure_of;
    // The third value is 2^64, the first whole number past the range. NaN needs a case of its own
    // because every ordered comparison with it is false, so a check written only as "below 0 or
    // too large" would let it through.
    const double bad_numbers[] = {-1.0, 0.5, 18446744073709551616.0, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity()};
    for (const double bad : bad_numbers) {
        SCOPED_TRACE(bad);
        const std::string size_failure =
            failure_of([&] { (void)attribute(manifest_of({{.path = "a", .size = bad}}), 100); });
        EXPECT_EQ(size_failure, "corrupt manifest number: original_file_size");
        // The exit code is derived from the message text, so rewording the message can change the
        // class of the failure.
        EXPECT_EQ(exit_code_for_error(size_failure), 2);
        Json bad_offset = cap_example_manifest();
        // Only the first file row is spoiled; the bundle manifest is used because its offsets are
        // read for the offset table.
        json_as_object(json_as_array(json_at(bad_offset, "file_table"))[0])["bundle_offset"] = bad;
        EXPECT_EQ(failure_of([&] { (void)attribute(bad_offset, 100); }), "corrupt manifest number: bundle_offset");
        EXPECT_EQ(failure_of([&] { (void)attribute(manifest_of({}, {}, {{"version", bad}}), 100); }),
                  "corrupt manifest number: version");
    }
    // Two sizes that each fit but whose total does not.
    const double big = 18446744073709549568.0;  // the largest double below 2^64
    // Each size passes the range check by itself, but the two together come to nearly 2^65. The
    // running total must therefore be checked as well, and it fails under the same key as a single
    // bad size.
    EXPECT_EQ(failure_of([&] {
                  (void)attribute(manifest_of({{.path = "a", .size = big}, {.path = "b", .size = big}}), 100);
              }),
              "corrupt manifest number: original_file_size");
}

TEST(SizeAttribution, RealArchivesAddUpAndAppendedBytesShowAsError) {
    testing::ScratchDir temp;
    std::vector<DatasetEntry> entries;
    // The texts are 40 to 51 bytes long, each a run of one letter, so they compress to very
    // little.
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string text(40 + i, static_cast<char>('a' + i));
        entries.push_back({"docs/page_" + std::to_string(i) + ".md", testing::bytes_of(text)});
    }
    // Pseudo-random bytes hardly compress, which keeps the payload far larger than any table and
    // makes the ranking below certain.
    entries.push_back({"media/blob.bin", testing::xorshift_bytes(50000)});
    const std::filesystem::path archive = temp / "auto.vurn";
    (void)pack_p7b_archive(entries, archive, make_pack_folder_options("auto-mixed"), false, nullptr,
                           MonotonicClock::now());
    const LoadedArchive loaded = read_archive(archive);
    const ArchiveSizeAttribution a = attribute_archive_size("auto", archive, loaded);
    EXPECT_EQ(a.attribution_error_bytes, 0);
    EXPECT_EQ(a.total_archive_bytes, std::filesystem::file_size(archive));
    EXPECT_EQ(a.attributed_bytes_total, a.total_archive_bytes);
    EXPECT_EQ(a.manifest_version, 3u);
    EXPECT_EQ(a.selected_profile, "checkpointed_qdx_p7b_small_file_bundle");  // the bundle manifest's variant
    // Twelve texts of at least 40 bytes, the extra 0 + 1 + ... + 11 = 66, and the binary file.
    EXPECT_EQ(a.total_input_bytes, 12u * 40u + 66u + 50000u);
    EXPECT_GT(a.path_table_bytes, 0u);
    EXPECT_EQ(largest_size_component(a), "payload");

    // The same manifest and payload as a JSON manifest: estimates per file, still exact totals.
    Json json_manifest = loaded.manifest;
    // Both bundle keys have to go, since a bundle table, even an empty one, selects the bundle
    // estimates. `checkpoint_table` must then exist, because the JSON estimates fail without it;
    // left empty, it makes the bundle header 0.
    json_as_object(json_manifest).erase("p7b_tables");
    json_as_object(json_manifest).erase("bundle_table");
    json_as_object(json_manifest)["checkpoint_table"] = JsonArray{};
    const std::filesystem::path resealed = reseal_archive_with_json_manifest(loaded, temp / "json.vurn", json_manifest);
    const LoadedArchive loaded_json = read_archive(resealed);
    const ArchiveSizeAttribution j = attribute_archive_size("json", resealed, loaded_json);
    EXPECT_EQ(j.attribution_error_bytes, 0);
    // All 13 files at 16 bytes each, so the quarter-of-the-manifest limit is not reached here.
    EXPECT_EQ(j.path_table_bytes, 13u * 16u);
    EXPECT_EQ(j.bundle_header_bytes, 0u);

    {
        // The inner scope closes the stream, so the ten bytes are in the file before it is read
        // again.
        std::ofstream tail(archive, std::ios::binary | std::ios::app);
        tail << "0123456789";
    }
    // The archive still reads with bytes after its end. They show up only as the error of 10,
    // because the attributed total counts the container and the error is measured against the size
    // of the file.
    const ArchiveSizeAttribution appended = attribute_archive_size("auto", archive, read_archive(archive));
    EXPECT_EQ(appended.attribution_error_bytes, 10);
    EXPECT_EQ(appended.attributed_bytes_total, a.attributed_bytes_total);
}

TEST(SizeAttribution, ComponentRankings) {
    // Ties are settled by the order of this list, so the checks below mean nothing unless it is
    // sorted; hence an assertion that stops the test.
    ASSERT_TRUE(std::is_sorted(SIZE_COMPONENT_NAMES.begin(), SIZE_COMPONENT_NAMES.end()));
    ArchiveSizeAttribution a;
    // With every component at zero the whole list is a tie, and the first name wins.
    EXPECT_EQ(largest_size_component(a), "bundle_header");
    a.payload_bytes = 10;
    a.unknown_or_unattributed_bytes = 10;
    a.path_table_bytes = 9;
    // Payload and the unattributed bytes tie at 10, and "payload" comes first by name.
    EXPECT_EQ(largest_size_component(a), "payload");
    a.alignment_padding_bytes = 99;
    EXPECT_EQ(size_component_bytes(a, "payload"), 10u);
    // Names must match exactly, including case. A name that is not a ranked component gives 0
    // without failing, and so does "alignment_padding", although its field holds 99.
    EXPECT_EQ(size_component_bytes(a, "Payload"), 0u);
    EXPECT_EQ(size_component_bytes(a, "alignment_padding"), 0u);

    std::vector<std::pair<std::string, std::uint64_t>> pairs = {
        {"checksum_footer", 228}, {"family_table", 228}, {"payload", 900}};
    // Larger sizes come first; the two entries of 228 bytes stay in name order.
    sort_components_by_bytes(pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"payload", 900}, {"checksum_footer", 228}, {"family_table", 228}}));
}

}  // namespace
}  // namespace vurn
