// Tests of the bundle packer: byte-exact round trips under every pack-folder profile and manifest
// version, pinned sizes of empty archives, the plan text and plan hash, the string table and
// table-size counts, path refusals before anything is written, and schedule independence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_archive_writer.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/bundle_plan_text.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::failure_of;
using testing::ScratchDir;
using testing::write_tree;

// Readable text of an exact size: numbered lines with a little variety.
Bytes text_of_size(std::size_t size, unsigned seed) {
    // Lines are appended until the text reaches at least the wanted size, so the last one may be
    // cut in half below. A size of 0 skips the loop and gives empty bytes.
    std::string text;
    // The seed enters both numbers of each line, so files of equal size differ in content. With
    // seed 14 the first line carries 14 and 14, the second 21 and 45.
    for (unsigned line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line * 7 + seed) + ": the quick brown fox jumps over dog " +
                std::to_string((line * 31 + seed) % 97) + "\n";
    }
    // The loop never stops short of the size, so this can only cut, never pad with zero bytes.
    // That exactness is what lets a test tell 4096 from 4097.
    text.resize(size);
    return bytes_of(text);
}

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform and the tests stay repeatable. Each draw supplies one byte, its top eight bits.
Bytes seeded_random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 24);
    return out;
}

// Structured binary of low entropy: little-endian counters.
Bytes counter_bytes(std::size_t size) {
    Bytes out(size);
    // Only the first byte of each group of four is set, giving 0,0,0,0,1,0,0,0,2 and so on. The
    // mask wraps the counter: offset 1024 would hold 256 and becomes 0 again.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i % 4 == 0) ? (i / 4) & 0xFF : 0);
    return out;
}

// Nested folders, empty files, text and binary, random and compressed-looking data, and files at
// both thresholds (4096 and 32768) and one byte above them.
DatasetFiles varied_dataset() {
    // Several tests pin counts that follow from these exact paths and sizes, such as seven bundled
    // files and 1921 bundled bytes under "small-files". Adding, moving or resizing an entry means
    // working those numbers out again.
    DatasetFiles files;
    files["README.md"] = text_of_size(2000, 1);
    files["src/main.cpp"] = text_of_size(5000, 2);
    files["src/util/helpers.hpp"] = text_of_size(1000, 3);
    files["src/util/strings.hpp"] = text_of_size(900, 4);
    // The four docs files share a folder and an extension, yet only this one is within the 4096
    // limit. Under "small-files" it therefore finds no partner and ends up as a passthrough
    // stream.
    files["docs/at_small.txt"] = text_of_size(4096, 5);
    files["docs/above_small.txt"] = text_of_size(4097, 6);
    files["docs/at_auto.txt"] = text_of_size(32768, 7);
    files["docs/above_auto.txt"] = text_of_size(32769, 8);
    files["empty.txt"] = {};
    // These two empty files share a folder and an extension, so they form a bundle whose members
    // add no input bytes at all.
    files["deep/a/b/c/empty.dat"] = {};
    files["deep/a/b/c/also_empty.dat"] = {};
    files["logs/app.log"] = text_of_size(200000, 9);
    files["data/table.csv"] = text_of_size(10000, 10);
    files["bin/counters.bin"] = counter_bytes(3000);
    files["bin/random.bin"] = seeded_random_bytes(50000, 11);
    files["media/photo.jpg"] = seeded_random_bytes(20000, 12);
    files["media/bundle.gz"] = seeded_random_bytes(10000, 13);
    // Short readable text that size alone would make eligible for a bundle. The placement test
    // expects it as a stored negative_passthrough instead, so it covers the negative rule with
    // data that would otherwise compress well.
    files["negative/sample.txt"] = text_of_size(300, 14);
    // Each of the three JSON files is 7 bytes long, which is where the 3 * 7 in the bundled byte
    // count comes from.
    files["small/a.json"] = bytes_of("{\"a\":1}");
    files["small/b.json"] = bytes_of("{\"b\":2}");
    files["small/c.json"] = bytes_of("{\"c\":3}");
    files["solo/only.yml"] = bytes_of("key: value\n");
    return files;
}

// Lets a test hand files to the packer straight from memory, without writing a tree to disk and
// walking it first.
std::vector<DatasetEntry> dataset_entries_of(const DatasetFiles& files) {
    std::vector<DatasetEntry> entries;
    for (const auto& [path, bytes] : files) entries.push_back(DatasetEntry{path, bytes});
    return entries;
}

// The clock is read at the moment of the call, so the time the pack reports starts here and not
// when the test began. Verification is off by default, which leaves restoring and comparing to the
// test.
PackResult pack_entries(const DatasetFiles& files, const fs::path& archive, const BundleOptions& options,
                        bool verify = false, PackTiming* timing = nullptr) {
    return pack_p7b_archive(dataset_entries_of(files), archive, options, verify, timing, MonotonicClock::now());
}

// The manifest is read back from the archive on disk, so assertions on it cover what was really
// written and not the packer's state in memory. Call it after the pack whose result is wanted.
Json manifest_of(const fs::path& archive) { return read_archive(archive).manifest; }

// The result refers into the object passed in, so that document has to outlive every use of it.
// This is why the tests keep the manifest in a named local first.
const JsonArray& array_at(const Json& object, const std::string& key) { return json_as_array(json_at(object, key)); }

std::string string_at(const Json& object, const std::string& key) { return json_as_string(json_at(object, key)); }

std::uint64_t u64_at(const Json& object, const std::string& key) { return json_as_u64(json_at(object, key)); }

// The file entry of a path in a manifest document.
const Json& file_entry(const Json& manifest, const std::string& path) {
    for (const Json& entry : array_at(manifest, "file_table")) {
        if (string_at(entry, "canonical_path") == path) return entry;
    }
    // A missing path marks the test as failed without ending it. The static null value gives the
    // function something to refer to that still exists after it returns.
    ADD_FAILURE() << "no file entry for " << path;
    static const Json none;
    return none;
}

// The bundle_id is used directly as a position in bundle_table, so this relies on bundles being
// listed in the order of their ids.
const Json& bundle_of(const Json& manifest, const std::string& path) {
    return array_at(manifest, "bundle_table")[u64_at(file_entry(manifest, path), "bundle_id")];
}

// Goes from the file entry to its stream id and from there to the stream directory. The method
// belongs to the stream, so all members of one bundle report the same one.
std::string method_of(const Json& manifest, const std::string& path) {
    const std::uint64_t stream = u64_at(file_entry(manifest, path), "bundle_payload_stream_id");
    return string_at(array_at(manifest, "payload_stream_directory")[stream], "method_id");
}

// The two switches choose the manifest version: prefix offsets give 5, compaction gives 4, and
// with both off the version depends on the profile. The name only goes into traces and archive
// file names.
struct ManifestVariant {
    const char* name;
    bool metadata_compaction;
    bool prefix_offset_metadata;
};

constexpr ManifestVariant MANIFEST_VARIANTS[] = {
    {"default", false, false}, {"p9-v4-experimental", true, false}, {"p9-v5-experimental", false, true}};

// The round-trip test crosses these five profiles with the three manifest variants, which makes
// fifteen packs.
constexpr const char* PROFILES[] = {"auto-mixed", "generic", "small-files", "p7b-solid", "store"};

// ---- round trips

TEST(BundlePackerRoundTrip, EveryProfileAndManifestVersionRestoresByteForByte) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    write_tree(temp.path() / "in", dataset);
    // Folders without files must leave no mark on the pack: the file count and the dataset digest
    // checked below are those of the files alone.
    fs::create_directories(temp.path() / "in" / "empty_dir" / "nested");

    for (const char* profile : PROFILES) {
        for (const ManifestVariant& variant : MANIFEST_VARIANTS) {
            SCOPED_TRACE(std::string(profile) + " / " + variant.name);
            BundleOptions options = make_pack_folder_options(profile);
            options.metadata_compaction = variant.metadata_compaction;
            options.prefix_offset_metadata = variant.prefix_offset_metadata;
            const fs::path archive = temp.path() / "out" / (std::string(profile) + "_" + variant.name + ".vurn");

            // The pack's own self-check is switched off here, so the proof of the round trip is
            // the separate extraction further down.
            const PackResult result =
                pack_p7b_archive_scheduled(temp.path() / "in", archive, options, "original", false, nullptr);
            EXPECT_EQ(result.decoded_sha256, compute_dataset_sha256(dataset));
            EXPECT_EQ(result.file_count, dataset.size());
            EXPECT_TRUE(result.decoded_ok);
            EXPECT_TRUE(result.negative_clean);
            EXPECT_EQ(result.archive_bytes, fs::file_size(archive));
            // The header is a fixed 125 bytes and the footer a fixed 103, so manifest and payload
            // must account for everything else in the file, with no padding between the parts.
            EXPECT_EQ(result.archive_bytes, 125 + result.manifest_bytes + result.payload_bytes + 103);
            // The reported hash covers the whole file, header and footer included, so it can be
            // checked against the archive without parsing it.
            EXPECT_EQ(result.container_bytes_hash, sha256_hex_bytes(read_file_bytes(archive)));

            // The order of these choices matters. An auto-mixed pack with compaction expects 4 and
            // not 3, because the manifest switches are looked at before the profile's mode.
            const std::uint64_t expected_version = variant.prefix_offset_metadata ? 5
                                                   : variant.metadata_compaction  ? 4
                                                   : options.auto_mixed_mode      ? 3
                                                                                  : 2;
            const Json manifest = manifest_of(archive);
            EXPECT_EQ(u64_at(manifest, "version"), expected_version);
            EXPECT_EQ(string_at(manifest, "compression_plan_hash"), result.semantic_plan_hash);

            const fs::path restored = temp.path() / "restored";
            std::string restored_digest;
            // Extraction computes its own digest of what it restored. Comparing that with the
            // pack's digest and then comparing the files themselves checks both the hash and the
            // content.
            extract_archive_to_dir(archive, restored, &restored_digest);
            EXPECT_EQ(restored_digest, result.decoded_sha256);
            EXPECT_TRUE(read_dataset(restored) == dataset);
        }
    }
}

TEST(BundlePackerRoundTrip, ThresholdAndNegativeGuardDecidePlacement) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "a.vurn";
    {
        // At the threshold a file joins its group's bundle; one byte more and it stands alone.
        DatasetFiles dataset;
        // Two files of exactly 4096 bytes are still eligible, so the limit is inclusive and the
        // bundle takes 4096 + 4096 = 8192 input bytes. The third file, at 4097, must not join them
        // although folder and extension match.
        dataset["t/a.txt"] = text_of_size(4096, 1);
        dataset["t/b.txt"] = text_of_size(4096, 2);
        dataset["t/c.txt"] = text_of_size(4097, 3);
        const PackResult result = pack_entries(dataset, archive, make_pack_folder_options("small-files"));
        const Json manifest = manifest_of(archive);
        EXPECT_EQ(string_at(bundle_of(manifest, "t/a.txt"), "support_family"), "small_file_bundle");
        EXPECT_EQ(array_at(bundle_of(manifest, "t/a.txt"), "member_file_ids").size(), 2u);
        EXPECT_EQ(string_at(bundle_of(manifest, "t/c.txt"), "support_family"), "small_file_passthrough");
        // bundle_file_count covers only files that share a bundle, here a.txt and b.txt, while
        // bundle_count below also counts the stream of the lone c.txt. That is why both are 2 for
        // different reasons.
        EXPECT_EQ(result.bundle_file_count, 2u);
        EXPECT_EQ(result.bundle_input_bytes, 8192u);
        EXPECT_EQ(result.bundle_count, 2u);
    }

    // From here on the full dataset is packed to the same path, which replaces the archive of the
    // block above. Each manifest therefore has to be read before the next pack starts.
    const DatasetFiles dataset = varied_dataset();
    const PackResult result = pack_entries(dataset, archive, make_pack_folder_options("small-files"));
    const Json manifest = manifest_of(archive);
    // Eligible but alone in its folder and extension: a passthrough stream.
    EXPECT_EQ(string_at(bundle_of(manifest, "docs/at_small.txt"), "support_family"), "small_file_passthrough");
    EXPECT_EQ(string_at(bundle_of(manifest, "solo/only.yml"), "support_family"), "small_file_passthrough");
    // Negative files never bundle and are always stored.
    for (const char* path : {"bin/random.bin", "media/photo.jpg", "negative/sample.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(string_at(bundle_of(manifest, path), "support_family"), "negative_passthrough");
        EXPECT_EQ(method_of(manifest, path), "STORE");
    }
    // Bundles: the two .hpp files, the two empty .dat files, the three .json files.
    EXPECT_EQ(array_at(bundle_of(manifest, "deep/a/b/c/empty.dat"), "member_file_ids").size(), 2u);
    // Two .hpp, two .dat and three .json files make seven. Their input is 1000 + 900 + 21 = 1921
    // bytes, since the empty .dat files add nothing.
    EXPECT_EQ(result.bundle_file_count, 7u);
    EXPECT_EQ(result.bundle_input_bytes, 1000u + 900u + 3u * 7u);

    // Forcing deflate and the preconditioners leaves negative files stored.
    BundleOptions forced = make_pack_folder_options("small-files");
    // Both switches push streams away from plain storage, so this is the hardest case for the rule
    // that negative files stay stored.
    forced.lz_range_forced = true;
    forced.payload_preconditioners = true;
    const PackResult forced_result = pack_entries(dataset, archive, forced);
    EXPECT_TRUE(forced_result.negative_clean);
    const Json forced_manifest = manifest_of(archive);
    EXPECT_EQ(method_of(forced_manifest, "bin/random.bin"), "STORE");
    EXPECT_EQ(method_of(forced_manifest, "negative/sample.txt"), "STORE");
    // This file is not negative, so it shows that the forcing really took effect. Without it, the
    // STORE results above would also fit a switch that did nothing.
    EXPECT_EQ(method_of(forced_manifest, "docs/above_small.txt"), "LZ_RANGE");
}

TEST(BundlePackerRoundTrip, EmptyFilesBundleUnderZeroThresholdAndLaterEntriesWin) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "a.vurn";
    // The "store" profile has a threshold of 0, so only the two empty files are eligible and share
    // a bundle. The path given twice counts once, which turns four entries into three files.
    std::vector<DatasetEntry> entries = {{"x/one.txt", {}}, {"x/two.txt", {}}, {"x/three.txt", bytes_of("old")},
                                         {"x/three.txt", bytes_of("new")}};
    const PackResult result = pack_p7b_archive(entries, archive, make_pack_folder_options("store"), false, nullptr,
                                               MonotonicClock::now());
    EXPECT_EQ(result.file_count, 3u);
    // One bundle for the two empty files and one stream for three.txt, whose 3 bytes exceed the
    // threshold of 0.
    EXPECT_EQ(result.bundle_count, 2u);
    EXPECT_EQ(result.bundle_file_count, 2u);
    EXPECT_EQ(result.bundle_input_bytes, 0u);
    // The archive is loaded once and serves both the manifest checks and the decoding, so both
    // look at the same bytes.
    const LoadedArchive loaded = read_archive(archive);
    const Json& zero_bundle = bundle_of(loaded.manifest, "x/one.txt");
    EXPECT_EQ(array_at(zero_bundle, "member_file_ids").size(), 2u);
    const std::string restored = decode_loaded_archive(loaded, temp.path() / "out");
    EXPECT_EQ(restored, result.decoded_sha256);
    // Equal digests alone would not tell which of the two entries was kept. The restored content
    // does: the later one replaced the earlier.
    EXPECT_EQ(read_file_bytes(temp.path() / "out" / "x" / "three.txt"), bytes_of("new"));
}

TEST(BundlePackerRoundTrip, AutoMixedFamiliesNeverShareABundle) {
    ScratchDir temp;
    DatasetFiles dataset;
    // Same folder and extension, but one small (project text bundle) and one large text.
    dataset["t/a.txt"] = text_of_size(100, 1);
    // Grouping by folder and extension alone would put all four .txt files in one bundle. The
    // sizes of 100 and 200 bytes lie below the 32768 limit, 40000 and 50000 above it, so the
    // family has to keep the pairs apart.
    dataset["t/b.txt"] = text_of_size(200, 2);
    dataset["t/c.txt"] = text_of_size(40000, 3);
    dataset["t/d.txt"] = text_of_size(50000, 4);
    dataset["t/e.log"] = text_of_size(100, 5);  // generic_qdx below the threshold
    const fs::path archive = temp.path() / "a.vurn";
    pack_entries(dataset, archive, make_pack_folder_options("auto-mixed"));
    const Json manifest = manifest_of(archive);
    EXPECT_EQ(string_at(bundle_of(manifest, "t/a.txt"), "support_family"), "small_text_project_bundle");
    // Comparing ids proves that the two files share one bundle. The family name alone would not,
    // since two separate bundles could carry the same one.
    EXPECT_EQ(u64_at(file_entry(manifest, "t/a.txt"), "bundle_id"), u64_at(file_entry(manifest, "t/b.txt"), "bundle_id"));
    EXPECT_EQ(string_at(bundle_of(manifest, "t/c.txt"), "support_family"), "large_text_solid");
    EXPECT_EQ(u64_at(file_entry(manifest, "t/c.txt"), "bundle_id"), u64_at(file_entry(manifest, "t/d.txt"), "bundle_id"));
    EXPECT_NE(u64_at(file_entry(manifest, "t/a.txt"), "bundle_id"), u64_at(file_entry(manifest, "t/c.txt"), "bundle_id"));
    // Alone in its family: a passthrough stream carrying its own family.
    EXPECT_EQ(string_at(bundle_of(manifest, "t/e.log"), "support_family"), "generic_qdx");
    EXPECT_EQ(array_at(bundle_of(manifest, "t/e.log"), "member_file_ids").size(), 1u);
}

TEST(BundlePackerRoundTrip, TextOnlyBundlesStillPackBinaryFilesAlone) {
    ScratchDir temp;
    DatasetFiles dataset;
    dataset["g/a.txt"] = text_of_size(100, 1);
    dataset["g/b.txt"] = text_of_size(100, 2);
    // The two .dat files match in folder and extension and are as small as the text files, so only
    // the text-only setting of this variant keeps them from being bundled.
    dataset["g/c.dat"] = counter_bytes(100);
    dataset["g/d.dat"] = counter_bytes(120);
    BundleOptions options = p7b_solid_variant_options("set", "P7B_solid_global_text");
    const fs::path archive = temp.path() / "a.vurn";
    const PackResult result = pack_entries(dataset, archive, options);
    EXPECT_EQ(result.bundle_file_count, 2u);
    // One bundle holds the two text files and each .dat file has a stream of its own, which makes
    // three. The digest check below confirms that the files left out of bundles are still in the
    // archive.
    EXPECT_EQ(result.bundle_count, 3u);
    std::string restored;
    extract_archive_to_dir(archive, temp.path() / "out", &restored);
    EXPECT_EQ(restored, result.decoded_sha256);
}

// ---- sizes of empty archives: header, footer and a manifest of the option fields alone

TEST(BundlePackerEmpty, EmptyFolderArchiveSizesArePinned) {
    // 125 + 103 + manifest (83 bytes + the threshold's varint: 3 for 32768, 2 for 4096, 1 for 0).
    const struct {
        // For "auto-mixed" the sum is 125 + 103 + 83 + 3 = 314. A varint holds 7 bits per byte, so
        // 32768, which needs 16 bits, takes three bytes and 4096, which needs 13, takes two.
        const char* profile;
        std::uint64_t archive_bytes;
    } cases[] = {{"auto-mixed", 314}, {"auto", 314}, {"p7b-solid", 314}, {"small-files", 313},
                 {"store", 312},      {"generic", 312}};
    ScratchDir temp;
    // The input folder exists but holds only another folder, so the walk succeeds and finds no
    // files. This is a valid pack and not an error.
    fs::create_directories(temp.path() / "in" / "only_folders");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const fs::path archive = temp.path() / (std::string(c.profile) + ".vurn");
        const PackResult result = pack_p7b_archive_scheduled(temp.path() / "in", archive,
                                                             make_pack_folder_options(c.profile), "original", false,
                                                             nullptr);
        EXPECT_EQ(result.archive_bytes, c.archive_bytes);
        EXPECT_EQ(fs::file_size(archive), c.archive_bytes);
        EXPECT_EQ(result.payload_bytes, 0u);
        EXPECT_EQ(result.bundle_count, 0u);
        EXPECT_EQ(result.input_bytes, 0u);
        // Even without files the string table takes two bytes in the manifest. The file and offset
        // tables consist only of rows for each file and drop to 0.
        EXPECT_EQ(result.path_table_bytes, 2u);
        EXPECT_EQ(result.file_table_bytes, 0u);
        EXPECT_EQ(result.offset_table_bytes, 0u);
        EXPECT_TRUE(result.method_counts.empty());
        // An empty dataset still has a well-defined digest, and the pack reports that one instead
        // of leaving the field blank.
        EXPECT_EQ(result.decoded_sha256, compute_dataset_sha256({}));
    }
}

// ---- plan text

TEST(BundlePlanText, OptionLinesFollowTheSwitches) {
    // The text is pinned to the byte, line order and final newline included, because the plan hash
    // is a digest of it. Any change here changes the plan hash of every pack.
    const std::string base =
        "variant=checkpointed_qdx_p7b_small_file_bundle\nthreshold=4096\ngrouping=folder_ext_pathhash\n"
        "ablation=P7B_full\nselected_profile=small-files\npath_string_table=true\noffset_encoding=varint\n"
        "text_only_bundle=false\nauto_mixed_mode=false\n";
    const std::string preconditioners =
        "experimental_payload_preconditioners=byteplane2,delta16_byteplane,zigzag_delta16_byteplane\n";

    BundleOptions defaults = init_bundle_options();
    BundleOptions with_pre = defaults;
    with_pre.payload_preconditioners = true;
    BundleOptions both_forced = defaults;
    // With both methods forced, the expected line names only the stored mode, so store_forced
    // takes precedence over lz_range_forced.
    both_forced.show_backend_mode = both_forced.store_forced = both_forced.lz_range_forced = true;
    BundleOptions lz_forced = defaults;
    lz_forced.show_backend_mode = lz_forced.lz_range_forced = true;
    BundleOptions adaptive = defaults;
    // Showing the mode without forcing a method yields the adaptive line. The line thus depends on
    // three switches, of which show_backend_mode decides whether it appears at all.
    adaptive.show_backend_mode = true;
    BundleOptions raw = defaults;
    // Raw offsets change the value of an existing line instead of adding one, so the case below
    // spells out the whole text rather than extending the base.
    raw.raw64_offsets = true;
    BundleOptions store_hidden = defaults;
    store_hidden.store_forced = true;  // no line without show_backend_mode
    const struct {
        const char* name;
        BundleOptions options;
        std::string expected;
    } cases[] = {
        {"defaults", defaults, base},
        {"preconditioners", with_pre, base + preconditioners},
        {"store wins over lz", both_forced, base + "bundle_backend_mode=STORE_FORCED\n"},
        {"lz forced", lz_forced, base + "bundle_backend_mode=ZLIB_DEFLATE_FORCED\n"},
        {"adaptive", adaptive, base + "bundle_backend_mode=ADAPTIVE_STORE_OR_LZ_RANGE\n"},
        {"raw offsets", raw,
         "variant=checkpointed_qdx_p7b_small_file_bundle\nthreshold=4096\ngrouping=folder_ext_pathhash\n"
         "ablation=P7B_full\nselected_profile=small-files\npath_string_table=true\noffset_encoding=raw64\n"
         "text_only_bundle=false\nauto_mixed_mode=false\n"},
        {"store hidden", store_hidden, base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p7b_plan_option_lines(c.options), c.expected);
        // Without member rows the plan text is nothing but the option lines, so both functions
        // must agree here.
        EXPECT_EQ(build_p7b_plan_text({}, DatasetFiles{}, c.options), c.expected);
    }
}

TEST(BundlePlanText, MemberRowsSortByStreamThenPathAndCarryFileDigests) {
    DatasetFiles dataset;
    dataset["b/z.txt"] = bytes_of("zz");
    dataset["b/a.txt"] = bytes_of("a");
    dataset["big.bin"] = bytes_of("0123456789");
    // The rows start out of order on purpose: stream 1 comes before stream 0, and z.txt before
    // a.txt.
    std::vector<BundleMemberRow> rows = {
        make_bundle_member_row(1, "big.bin", 0, 10, "STORE", "small_file_passthrough"),
        make_bundle_member_row(0, "b/z.txt", 0, 2, "LZ_RANGE", "small_file_bundle"),
        make_bundle_member_row(0, "b/a.txt", 2, 1, "LZ_RANGE", "small_file_bundle"),
    };
    // Within a stream the path decides and not the offset, so a.txt at offset 2 comes before z.txt
    // at offset 0. The plan hash needs one fixed order, whatever order the rows were made in.
    sort_member_rows_by_stream_then_path(rows);
    const std::string text = build_p7b_plan_text(rows, dataset, init_bundle_options());
    // A row holds the stream, path, offset, size, method and family, and ends with the digest of
    // the file's content. The plan hash therefore changes when a file's bytes change, even if its
    // placement does not.
    const std::string expected_rows = "0|b/a.txt|2|1|LZ_RANGE|small_file_bundle|" + sha256_hex_string("a") + "\n" +
                                      "0|b/z.txt|0|2|LZ_RANGE|small_file_bundle|" + sha256_hex_string("zz") + "\n" +
                                      "1|big.bin|0|10|STORE|small_file_passthrough|" +
                                      sha256_hex_string("0123456789") + "\n";
    EXPECT_EQ(text, p7b_plan_option_lines(init_bundle_options()) + expected_rows);

    // The digest in each row is taken from the dataset, so a row whose path is not in it makes the
    // lookup fail instead of producing a row without a digest.
    rows.push_back(make_bundle_member_row(2, "missing", 0, 0, "STORE", "x"));
    EXPECT_EQ(failure_of([&] { build_p7b_plan_text(rows, dataset, init_bundle_options()); }), "invalid map<K, T> key");
}

// The plan hash of a pack must be the digest of a plan text that the manifest alone can rebuild.
TEST(BundlePlanText, PlanHashMatchesTheTextRebuiltFromTheManifest) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    const fs::path archive = temp.path() / "a.vurn";
    const PackResult result = pack_entries(dataset, archive, make_pack_folder_options("small-files"));
    const Json manifest = manifest_of(archive);

    // Placement is spread over the manifest: offset and size are in the file entry, the method is
    // in the stream directory and the family in the bundle table. The file contents still come
    // from the dataset, for the digests.
    std::vector<BundleMemberRow> rows;
    for (const Json& entry : array_at(manifest, "file_table")) {
        const std::string path = string_at(entry, "canonical_path");
        rows.push_back(make_bundle_member_row(u64_at(entry, "bundle_payload_stream_id"), path,
                                              u64_at(entry, "bundle_offset"), u64_at(entry, "original_file_size"),
                                              method_of(manifest, path),
                                              string_at(bundle_of(manifest, path), "support_family")));
    }
    sort_member_rows_by_stream_then_path(rows);
    // Written out as a literal because the packer and this test build their text with the same
    // functions. The hash comparison alone would still pass if the option lines changed on both
    // sides at once.
    const std::string option_lines =
        "variant=checkpointed_qdx_p7b_small_file_bundle\nthreshold=4096\ngrouping=folder_ext_pathhash\n"
        "ablation=pack_folder_small_files\nselected_profile=small-files\npath_string_table=true\n"
        "offset_encoding=varint\ntext_only_bundle=false\nauto_mixed_mode=false\n"
        "bundle_backend_mode=ADAPTIVE_STORE_OR_LZ_RANGE\n";
    const std::string text = build_p7b_plan_text(rows, dataset, make_pack_folder_options("small-files"));
    ASSERT_EQ(text.substr(0, option_lines.size()), option_lines);
    EXPECT_EQ(sha256_hex_string(text), result.semantic_plan_hash);
}

TEST(BundlePlanText, ManifestSwitchesKeepThePlanHashWhileLabelsChangeIt) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    const BundleOptions base = make_pack_folder_options("small-files");
    const PackResult reference = pack_entries(dataset, temp.path() / "base.vurn", base);
    // Kept in memory so that the packs with other labels below can be compared with the payload
    // itself and not only with its size.
    const Bytes reference_payload = read_archive(temp.path() / "base.vurn").payload_bytes;

    BundleOptions compaction = base;
    compaction.metadata_compaction = true;
    BundleOptions prefix = base;
    prefix.prefix_offset_metadata = true;
    // These switches alter only how the manifest is encoded. They have no line in the plan text,
    // so the hash stays the same while the manifest's size must change, which proves the switch
    // was applied.
    for (const BundleOptions& options : {compaction, prefix}) {
        const PackResult result = pack_entries(dataset, temp.path() / "m.vurn", options);
        EXPECT_EQ(result.semantic_plan_hash, reference.semantic_plan_hash);
        EXPECT_NE(result.manifest_bytes, reference.manifest_bytes);
    }

    BundleOptions ablation = base;
    ablation.ablation = "another_label";
    BundleOptions profile = base;
    profile.selected_profile = "another_profile";
    // Both labels are lines of the plan text, so changing either changes the hash. They decide
    // nothing about placement or compression, so the payload must stay byte for byte the same.
    for (const BundleOptions& options : {ablation, profile}) {
        const PackResult result = pack_entries(dataset, temp.path() / "l.vurn", options);
        EXPECT_NE(result.semantic_plan_hash, reference.semantic_plan_hash);
        EXPECT_EQ(read_archive(temp.path() / "l.vurn").payload_bytes, reference_payload);
    }
}

// ---- string table and table-size counts

struct TableFixture {
    // A small routing result written by hand, with three files in two streams, so that string
    // tables and record sizes can be worked out on paper without running the router or packing
    // anything.
    std::vector<RoutedFile> files;
    std::vector<BundleStream> streams;

    TableFixture() {
        const auto file = [](std::uint64_t index, std::string path, std::string folder, std::string extension,
                             std::string family, std::uint64_t size) {
            RoutedFile f;
            f.index = index;
            f.path = std::move(path);
            f.folder = std::move(folder);
            f.extension = std::move(extension);
            f.content_family = std::move(family);
            // Every file gets the same route here, the one in the passthrough stream too. The
            // route of that stream is a different text, so the string table must hold both.
            f.route = "small_file_bundle";
            f.reason = "p7b_small_file_threshold";
            f.size = size;
            return f;
        };
        // The sizes 5, 300 and 70000 take one, two and three varint bytes, so a row count that
        // ignored the length of the size field would show up.
        files.push_back(file(0, "d/a.txt", "d", ".txt", "text", 5));
        files.push_back(file(1, "d/b.txt", "d", ".txt", "text", 300));
        files.push_back(file(2, "top.bin", ".", ".bin", "binary", 70000));
        BundleStream bundle;
        bundle.index = 0;
        bundle.scope_key = "small_file_bundle:d:.txt:abc";
        bundle.folder = "d";
        bundle.extension = ".txt";
        bundle.route = "small_file_bundle";
        // Members are file indexes and run parallel to member_offsets. File 1 comes first at
        // offset 0 and fills 300 bytes, so file 0 starts at 300. The reversed order shows whether
        // offsets are matched by member or wrongly by file index.
        bundle.members = {1, 0};
        bundle.member_offsets = {0, 300};
        bundle.is_bundle = true;
        BundleStream alone;
        alone.index = 1;
        alone.scope_key = "file_passthrough:xyz";
        alone.folder = ".";
        alone.extension = ".bin";
        alone.route = "small_file_passthrough";
        alone.members = {2};
        alone.member_offsets = {0};
        streams = {bundle, alone};
    }
};

TEST(BundleArchiveWriter, StringTableHoldsTheDistinctTextsInByteOrder) {
    const TableFixture fixture;
    BundleOptions options = init_bundle_options();
    // Texts used several times, such as ".txt" and "d", appear once. Paths are split into folder
    // and name, and a text that is the beginning of another sorts before it, as
    // "small_file_bundle" does.
    const std::vector<std::string> full = {"",        ".",      ".bin",
                                           ".txt",    "a.txt",  "b.txt",
                                           "binary",  "d",      "file_passthrough:xyz",
                                           "p7b_small_file_threshold", "small_file_bundle",
                                           "small_file_bundle:d:.txt:abc", "small_file_passthrough",
                                           "text",    "top.bin"};
    const P7BStringTable table = build_p7b_string_table(fixture.files, fixture.streams, options);
    EXPECT_EQ(table.strings, full);
    // The index is the inverse of the list: it maps each text to its position.
    for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(table.index.at(full[i]), i);

    options.metadata_compaction = true;  // families leave the table
    std::vector<std::string> compact = full;
    std::erase(compact, "binary");
    std::erase(compact, "text");
    EXPECT_EQ(build_p7b_string_table(fixture.files, fixture.streams, options).strings, compact);

    // Compaction stays on here, so this case has both switches set and loses the families as well
    // as the reason.
    options.prefix_offset_metadata = true;  // reasons too
    std::erase(compact, "p7b_small_file_threshold");
    EXPECT_EQ(build_p7b_string_table(fixture.files, fixture.streams, options).strings, compact);

    BundleOptions flat = init_bundle_options();
    // Without the split, the name entry holds the full path. "d/a.txt" appears in the table while
    // "d" and "a.txt" no longer do.
    flat.path_string_table = false;  // folders become ".", names whole paths
    const P7BStringTable flat_table = build_p7b_string_table(fixture.files, fixture.streams, flat);
    EXPECT_EQ(flat_table.index.count("d"), 0u);
    EXPECT_EQ(flat_table.index.count("a.txt"), 0u);
    EXPECT_EQ(flat_table.index.count("d/a.txt"), 1u);
    EXPECT_EQ(flat_table.index.count("."), 1u);
}

TEST(BundleArchiveWriter, TableSizeCountsMatchTheRecordLayouts) {
    const TableFixture fixture;
    // 15 strings of 148 text bytes: 1 (count) + 15 (lengths) + 148.
    // Offsets 300, 0, 0 take 2 + 1 + 1 varint bytes; sizes 5, 300, 70000 take 1, 2, 3.
    const struct {
        const char* name;
        bool compaction;
        bool prefix;
        bool raw64;
        // Holds the expected path, file and offset table bytes, in that order. The sums in the
        // rows keep one term for each file, so a mismatch can be traced to a single record.
        P7BTableSizes expected;
    } cases[] = {
        // plain rows: 32 + family + extension + name + folder + id + size + offset + 2 stream ids
        {"plain", false, false, false, {164, 42 + 42 + 43, 4}},
        {"plain raw64", false, false, true, {164, 48 + 49 + 50, 24}},
        // compact rows: 35 + size + folder + name + route + reason + offset; the table loses "binary"
        // and "text" (1 + 6 and 1 + 4 bytes), and without reasons "p7b_small_file_threshold" (1 + 24)
        {"compact", true, false, false, {164 - 7 - 5, 42 + 42 + 43, 4}},
        {"prefix", false, true, false, {164 - 7 - 5 - 25, 41 + 41 + 42, 4}},
    };
    // As a worked row, plain a.txt takes 32 bytes, five one-byte varints, 1 for size 5, 2 for
    // offset 300 and 2 for the stream ids: 42. With raw offsets the 2 becomes 8, giving 48; sizes
    // stay varints.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleOptions options = init_bundle_options();
        options.metadata_compaction = c.compaction;
        options.prefix_offset_metadata = c.prefix;
        options.raw64_offsets = c.raw64;
        const P7BStringTable table = build_p7b_string_table(fixture.files, fixture.streams, options);
        const P7BTableSizes sizes = count_p7b_table_sizes(table, fixture.files, fixture.streams, options);
        EXPECT_EQ(sizes.path_table_bytes, c.expected.path_table_bytes);
        EXPECT_EQ(sizes.file_table_bytes, c.expected.file_table_bytes);
        EXPECT_EQ(sizes.offset_table_bytes, c.expected.offset_table_bytes);
    }
}

// In version 2 the file-table count is exact: the manifest grows by exactly the rows' bytes.
TEST(BundleArchiveWriter, PlainFileTableCountIsTheExactRecordSize) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    const PackResult result = pack_entries(dataset, temp.path() / "a.vurn", init_bundle_options());
    const LoadedArchive archive = read_archive(temp.path() / "a.vurn");
    const Json& tables = json_at(archive.manifest, "p7b_tables");
    // The manifest carries the same counts that the pack returns, so a reader of either one sees
    // equal numbers.
    EXPECT_EQ(u64_at(tables, "file_table_bytes_estimate"), result.file_table_bytes);
    EXPECT_EQ(u64_at(tables, "path_table_bytes_estimate"), result.path_table_bytes);

    // Locate the file records: they follow the string table and the file count.
    const Bytes& manifest = archive.manifest_bytes;
    // The bytes before the string table are a fixed part of 8 + 1 + 33 + 33 = 75 bytes and then
    // four varints. The varints have no fixed length, so they must be read one by one to move the
    // cursor on.
    std::uint64_t cursor = 8 + 1 + 33 + 33;
    for (int field = 0; field < 4; ++field) read_uvarint(manifest, cursor);
    const std::uint64_t string_table_start = cursor;
    const std::uint64_t strings = read_uvarint(manifest, cursor);
    // Packed strings vary in length too, so the end of the table can only be found by reading each
    // one. The distance covered must equal the path table count.
    for (std::uint64_t i = 0; i < strings; ++i) read_packed_string(manifest, cursor);
    EXPECT_EQ(cursor - string_table_start, result.path_table_bytes);
    const std::uint64_t file_count = read_uvarint(manifest, cursor);
    // The jump below makes sense only if the cursor really stands at the file count, so a mismatch
    // ends the test here.
    ASSERT_EQ(file_count, dataset.size());
    const std::uint64_t records_start = cursor;
    // The bundle count follows the file records.
    const std::uint64_t records_end = records_start + result.file_table_bytes;
    // The cursor jumps by the reported count instead of parsing the records. If the count were off
    // by even one byte, the varint read next would come from the wrong place instead of from the
    // bundle count.
    cursor = records_end;
    EXPECT_EQ(read_uvarint(manifest, cursor), result.bundle_count);
}

// ---- verification folder and self-check

TEST(BundleArchiveWriter, VerifyFolderClimbsTwoLevelsButNotIntoTheRoot) {
    // Folder names use the first 16 hex digits of the digest, taken over the archive path as it is
    // spelled.
    const auto hash16 = [](const std::string& text) { return sha256_hex_string(text).substr(0, 16); };
    const struct {
        const char* archive;
        // In "out/x/y/z/a.vurn" the archive's folder is out/x/y/z, and two levels up is out/x. For
        // "/srv/x/a.vurn" two levels up would be the root, so the base stays /srv/x. An archive
        // that lies in the root itself has no other choice.
        const char* base;
    } cases[] = {
        {"a.vurn", ""},
        {"out/a.vurn", "out"},
        {"out/x/a.vurn", "out"},
        {"out/x/y/a.vurn", "out"},
        {"out/x/y/z/a.vurn", "out/x"},
        {"/srv/a.vurn", "/srv"},
        {"/srv/x/a.vurn", "/srv/x"},
        {"/srv/x/y/a.vurn", "/srv"},
        {"/a.vurn", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(p7b_verify_folder(c.archive), fs::path(c.base) / "p7b_vd" / hash16(c.archive));
    }
    // A backslash hashes as "/" so both spellings share one folder name.
    EXPECT_EQ(p7b_verify_folder("out/a\\b.vurn").filename(), fs::path(hash16("out/a/b.vurn")));
}

TEST(BundleArchiveWriter, SelfCheckRestoresIntoItsFolderAndClearsItFirst) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    // The archive's folder is two levels below the scratch folder, so the verification folder
    // lands directly under the scratch folder, beside "out".
    const fs::path archive = temp.path() / "out" / "set" / "a.vurn";
    const fs::path folder = p7b_verify_folder(archive);
    ASSERT_EQ(folder.parent_path(), temp.path() / "p7b_vd");
    // A file from an earlier run is planted in the folder. If the self-check only wrote over what
    // was there, this file would survive and the copy would no longer equal the dataset.
    write_binary_file(folder / "stale.txt", bytes_of("left over"));

    PackTiming timing;
    const PackResult result = pack_entries(dataset, archive, make_pack_folder_options("auto-mixed"), true, &timing);
    EXPECT_TRUE(result.decoded_ok);
    EXPECT_GT(result.decode_ms, 0.0);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    // The restored copy stays in place after the pack, so it can be compared file by file.
    EXPECT_TRUE(read_dataset(folder) == dataset);
    // The verify time includes the decode time, so it can never be the smaller of the two.
    EXPECT_GE(timing.verify_ms, timing.decode_ms);
    EXPECT_EQ(timing.decode_ms, result.decode_ms);
    EXPECT_DOUBLE_EQ(timing.total_pack_ms_no_verify, timing.total_pack_ms_full_verify - timing.verify_ms);

    const PackResult unchecked = pack_entries(dataset, archive, make_pack_folder_options("auto-mixed"));
    // decoded_ok is also true when no self-check was asked for. Only a decode time of 0 tells such
    // a pack from a checked one.
    EXPECT_TRUE(unchecked.decoded_ok);
    EXPECT_EQ(unchecked.decode_ms, 0.0);
}

// Regression: a link toggled at the self-check's folder while packs ran was followed and a user's
// files overwritten. Each pack now succeeds or fails with its own line, and none writes through.
TEST(BundleArchiveWriter, ALinkToggledAtTheCopysFolderIsNeverWrittenThrough) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    const fs::path archive = temp.path() / "out" / "set" / "a.vurn";
    const fs::path folder = p7b_verify_folder(archive);
    const fs::path victim = temp.path() / "victim";
    // The target folder has a file at each path the self-check restores, so a single write that
    // followed the link would replace known content and be noticed at the end.
    DatasetFiles victims;
    for (const auto& [path, bytes] : dataset) victims[path] = bytes_of("the victim's own");
    write_tree(victim, victims);
    // The parent must exist before the thread starts, or the link could not be created and the
    // packs would run undisturbed.
    fs::create_directories(folder.parent_path());
    std::atomic<bool> stop{false};
    // Either call may fail, for instance when a real folder stands at the path at that moment. The
    // results are ignored, because only the constant change matters.
    std::thread toggler([&] {
        while (!stop.load()) {
            ::symlink(victim.c_str(), folder.c_str());
            ::unlink(folder.c_str());
        }
    });
    for (int round = 0; round < 12; ++round) {
        // Which outcome a round has depends on timing, so both are accepted. A failure must carry
        // exactly the verification folder's message; any other text fails the test.
        const std::string message = failure_of([&] {
            const PackResult result = pack_entries(dataset, archive, make_pack_folder_options("small-files"), true);
            EXPECT_TRUE(result.decoded_ok);
        });
        if (message != testing::NO_FAILURE) {
            EXPECT_EQ(message, std::string(MSG_UNSAFE_VERIFY_FOLDER) + folder.generic_string());
        }
    }
    // The thread must have ended before its captured variables go out of scope, and joining it
    // here also means that nothing is still changing when the target folder is compared.
    stop.store(true);
    toggler.join();
    EXPECT_TRUE(read_dataset(victim) == victims);
}

TEST(BundlePackerTiming, ScheduledPackFillsTheTimingRecord) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    write_tree(temp.path() / "in", dataset);
    PackTiming timing;
    const PackResult result = pack_p7b_archive_scheduled(temp.path() / "in", temp.path() / "a.vurn",
                                                         make_pack_folder_options("auto-mixed"), "reversed", false,
                                                         &timing);
    EXPECT_GT(timing.scan_ms, 0.0);
    // One measured span fills both fields, so they must be exactly equal and must not be added
    // together.
    EXPECT_EQ(timing.scan_ms, timing.file_read_ms);
    EXPECT_GT(timing.payload_encode_ms, 0.0);
    EXPECT_GT(timing.autodetect_ms, 0.0);
    EXPECT_EQ(timing.entropy_sample_ms, 0.0);
    EXPECT_EQ(timing.extract_file_ms, 0.0);
    // With verification off this span is exactly 0, so the totals with and without it are the same
    // number.
    EXPECT_EQ(timing.verify_ms, 0.0);
    EXPECT_EQ(timing.total_pack_ms_no_verify, timing.total_pack_ms_full_verify);
    EXPECT_GE(result.pack_ms, timing.total_pack_ms_full_verify);
    EXPECT_GT(timing.peak_memory_mb, 0.0);

    // Each file belongs to exactly one route, so the three maps must add up to the totals of the
    // pack. A file counted twice or left out would break at least one sum.
    std::uint64_t files = 0, bytes = 0, archive_bytes = 0;
    for (const auto& [route, count] : timing.family_file_count) files += count;
    for (const auto& [route, size] : timing.family_input_bytes) bytes += size;
    for (const auto& [route, size] : timing.family_archive_bytes) archive_bytes += size;
    EXPECT_EQ(files, dataset.size());
    EXPECT_EQ(bytes, result.input_bytes);
    // The archive bytes of the routes are shares of the payload only; header, manifest and footer
    // belong to no route.
    EXPECT_EQ(archive_bytes, result.payload_bytes);
    EXPECT_EQ(timing.family_file_count.at("already_compressed_or_media_store"), 2u);
}

// ---- path refusals

TEST(BundlePackerPaths, NamesTheArchiveRulesRefuseFailBeforeAnythingIsWritten) {
    // The prefix adds 5 bytes to the 236 of the name. The name stays below the 255 bytes that
    // common Linux file systems allow, so the same path can also be created as a real file below.
    const std::string too_long = "deep/" + std::string(236, 'n');  // 241 bytes
    ASSERT_EQ(too_long.size(), 241u);
    const struct {
        std::string path;
        std::string_view message;
    } cases[] = {
        {"CON.txt", MSG_UNSAFE_COMPONENT_RESERVED},   {"dir/a:b", MSG_UNSAFE_COMPONENT_COLON},
        {"trailing.", MSG_UNSAFE_COMPONENT_TRAILING}, {"dir/trailing ", MSG_UNSAFE_COMPONENT_TRAILING},
        {"a\\b.txt", MSG_UNSAFE_PATH_BACKSLASH},      {too_long, MSG_UNSAFE_PATH_TOO_LONG},
    };
    ScratchDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The bad name sits among many valid files, so the refusal must come from checking all
        // paths first and not from packing until the bad one is reached.
        DatasetFiles dataset = varied_dataset();
        dataset[c.path] = bytes_of("x");

        // From entries, with an older archive at the path that must survive.
        const fs::path existing = temp.path() / "kept" / "a.vurn";
        write_binary_file(existing, bytes_of("older archive"));
        EXPECT_EQ(failure_of([&] { pack_entries(dataset, existing, init_bundle_options(), true); }), c.message);
        EXPECT_EQ(read_file_bytes(existing), bytes_of("older archive"));
        // Counting the folder's entries also catches temporary files left beside the older
        // archive, which the content check alone would miss.
        EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "kept"), fs::directory_iterator()), 1);

        // From a real folder: every one of these names is legal here.
        const fs::path root = temp.path() / "tree";
        // The tree is rebuilt for each case. Otherwise the bad name of an earlier case would still
        // be there and could be the one reported.
        fs::remove_all(root);
        write_tree(root, dataset);
        // The archive's folder does not exist yet, so the check at the end can show that a refused
        // pack does not even create it.
        const fs::path fresh = temp.path() / "fresh" / "a.vurn";
        EXPECT_EQ(failure_of([&] {
                      pack_p7b_archive_scheduled(root, fresh, make_pack_folder_options("auto-mixed"), "original",
                                                 false, nullptr);
                  }),
                  c.message);
        EXPECT_FALSE(fs::exists(temp.path() / "fresh"));
    }
}

TEST(BundlePackerPaths, TheFirstBadPathInByteOrderIsReported) {
    ScratchDir temp;
    // Both z/NUL and b/x:y are refused, for different reasons. The first entry is the later one in
    // byte order, so the colon message proves that paths are checked in sorted order and not as
    // they were given.
    std::vector<DatasetEntry> entries = {{"z/NUL", bytes_of("1")}, {"b/x:y", bytes_of("2")}, {"ok.txt", {}}};
    EXPECT_EQ(failure_of([&] {
                  pack_p7b_archive(entries, temp.path() / "a.vurn", init_bundle_options(), false, nullptr,
                                   MonotonicClock::now());
              }),
              MSG_UNSAFE_COMPONENT_COLON);
}

TEST(BundlePackerPaths, ContainerWriteFailureLeavesNoArchive) {
    ScratchDir temp;
    // An ordinary file takes the place of the archive's folder, so neither the folder nor the
    // archive can be created there, whatever rights the test runs with.
    write_binary_file(temp.path() / "blocker", bytes_of("a file where a folder should be"));
    const fs::path archive = temp.path() / "blocker" / "a.vurn";
    const std::string message = failure_of([&] { pack_entries(varied_dataset(), archive, init_bundle_options()); });
    // The text of this failure is not pinned; it only matters that the error reaches the caller.
    EXPECT_NE(message, testing::NO_FAILURE);
    EXPECT_FALSE(fs::exists(archive));
    // Only the blocking file may remain in the scratch folder, so a failed write leaves no
    // temporary file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// ---- schedule independence

TEST(BundlePackerSchedules, EverySchedulePacksTheSameBytes) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    write_tree(temp.path() / "in", dataset);
    for (const char* profile : {"auto-mixed", "small-files"}) {
        SCOPED_TRACE(profile);
        // Declared inside the profile loop because the two profiles produce different archives;
        // only schedules of the same profile are comparable.
        Bytes reference;
        std::string plan_hash;
        for (const PackSchedule& schedule : list_pack_schedules()) {
            SCOPED_TRACE(schedule.name);
            const fs::path archive = temp.path() / (schedule.name + ".vurn");
            const PackResult result = pack_p7b_archive_scheduled(temp.path() / "in", archive,
                                                                 make_pack_folder_options(profile),
                                                                 schedule.order_key, false, nullptr);
            const Bytes bytes = read_file_bytes(archive);
            // The first schedule supplies the reference and every later one must match it, so no
            // schedule is singled out as the right one and no fixed hash has to be kept up to
            // date.
            if (reference.empty()) {
                reference = bytes;
                plan_hash = result.semantic_plan_hash;
            }
            EXPECT_TRUE(bytes == reference);
            EXPECT_EQ(result.semantic_plan_hash, plan_hash);
            EXPECT_EQ(result.container_bytes_hash, sha256_hex_bytes(reference));
        }
    }
}

// ---- the plan report of a pack

// The report made from the pack's own routing is the one a fresh walk of the folder makes, so
// pack-folder reads the folder once.
TEST(BundlePackerPlan, PlanOfThePackEqualsThePlanOfAWalk) {
    ScratchDir temp;
    const DatasetFiles dataset = varied_dataset();
    write_tree(temp.path() / "in", dataset);
    // The pack reads in "reversed" order while the walk below uses "original", so equal plans also
    // show that the reading order leaves no trace in the report.
    const PackResult result = pack_p7b_archive_scheduled(temp.path() / "in", temp.path() / "a.vurn",
                                                         make_pack_folder_options("auto-mixed"), "reversed", false,
                                                         nullptr);
    ASSERT_EQ(result.routed_files.size(), dataset.size());
    const AutoMixedPlan from_pack = auto_mixed_plan_of_pack(result);
    // The walk needs the same threshold as the profile used for the pack, or files near the limit
    // would be routed differently and the plans could not match.
    const AutoMixedPlan from_walk = build_auto_mixed_plan(temp.path() / "in", "original", AUTO_MIXED_THRESHOLD);
    // Comparing the serialized text covers the whole document at once, including the order of its
    // entries.
    EXPECT_EQ(json_serialize(from_pack.plan), json_serialize(from_walk.plan));
    EXPECT_EQ(from_pack.semantic_plan_hash, from_walk.semantic_plan_hash);
    EXPECT_EQ(from_pack.family_method, from_walk.family_method);
    EXPECT_EQ(from_pack.dataset_sha256, result.decoded_sha256);
}

}  // namespace
}  // namespace vurn
