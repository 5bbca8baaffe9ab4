// Tests of the small-file-bundle manifest: writer-to-reader round trips in every written version,
// exact bytes where the layout is fixed, hand-made manifests for what the writer never emits,
// and hostile or truncated bytes that must fail with the reader's own messages.
#include "format/bundle_manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// The compact layouts keep running ids and offsets as signed 64-bit values, and 2^63 - 1 is the
// last one they may reach.
constexpr std::uint64_t I64_MAX_AS_U64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using testing::failure_message;

std::string text(std::string_view message) { return std::string(message); }

// Only the low four bits of the argument choose the digit, and it is repeated 64 times, so the
// result is well-formed hex for a 32-byte digest. For example, 0xa gives 64 times "a".
std::string hex_of(std::uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 0x0f]); }

// ---------------------------------------------------------------- writer input fixture

P7BManifestFile make_file(std::uint64_t index, std::string path, std::string folder, std::string extension,
                          std::string family, std::string route, std::string reason, std::uint64_t size) {
    P7BManifestFile f;
    f.index = index;
    f.path = std::move(path);
    f.folder = std::move(folder);
    f.extension = std::move(extension);
    f.content_family = std::move(family);
    f.route = std::move(route);
    f.reason = std::move(reason);
    f.original_size = size;
    // The digest of the path takes the place of a digest of the data. It has the right form and
    // differs from file to file, so a record that came back with another file's digest would be
    // noticed.
    f.data_sha256 = sha256_hex_string(f.path);
    return f;
}

// With the path table a record stores folder and name apart, so the name of "docs/a.txt" is
// "a.txt". Without it the folder is written as "." and the name has to carry the whole path. A
// path with no slash is its own name in both cases.
std::string_view name_part(std::string_view path, bool path_string_table) {
    if (!path_string_table) return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Fills the string table as the packer does: every text a record refers to, sorted, unique.
void fill_string_table(P7BManifestInput& input) {
    const bool pst = input.options.path_string_table;
    // The set gives sorted, unique texts. The empty string is put in first, so it is in the table
    // whatever the records hold, and it sorts to index 0.
    std::set<std::string> texts = {""};
    for (const auto& f : input.files) {
        texts.insert(pst ? f.folder : ".");
        texts.insert(std::string(name_part(f.path, pst)));
        texts.insert(f.extension);
        texts.insert(f.content_family);
        texts.insert(f.route);
        texts.insert(f.reason);
    }
    for (const auto& s : input.streams) {
        texts.insert(s.route);
        texts.insert(s.scope_key);
        texts.insert(pst ? s.folder : ".");
        texts.insert(s.extension);
    }
    // The list and the map must describe the same order, because the writer stores indexes and the
    // reader turns them back into texts by position. Any later change to the options, files or
    // streams that brings in a new text needs another call.
    input.string_table.assign(texts.begin(), texts.end());
    input.string_index.clear();
    for (std::uint64_t i = 0; i < input.string_table.size(); ++i) input.string_index[input.string_table[i]] = i;
}

// Fills the lookup maps from the streams. The map by path holds a position in the stream list, not
// a stream's own index. Members are used directly as positions in the file list, so this works
// only when each file's index equals its position; input with gaps in its ids has to fill the maps
// by hand.
void finish_input(P7BManifestInput& input) {
    input.stream_of_path.clear();
    input.payload_stream_ids.clear();
    for (std::uint64_t s = 0; s < input.streams.size(); ++s) {
        input.payload_stream_ids[input.streams[s].index] = input.streams[s].index;
        for (std::uint64_t member : input.streams[s].members) input.stream_of_path[input.files[member].path] = s;
    }
    fill_string_table(input);
}

// Five files in three streams. The bundle's members are not in id order, its files' offsets
// in index order go 4, 9, 0 (a negative delta in the compact layouts), and a top-level file
// shares the bundle with files of a folder.
P7BManifestInput sample_input(const P7BManifestOptions& options) {
    // The sample spreads its values so that mixed-up fields show: each stream has another method,
    // other sizes and another digest, and the files differ in folder, extension and route. The
    // options decide only how this input is written, never what it contains, apart from the texts
    // in the string table.
    P7BManifestInput input;
    input.options = options;
    input.sha256_original = hex_of(0xa);
    input.compression_plan_hash = hex_of(0xb);
    input.path_table_bytes = 123;
    input.file_table_bytes = 456;
    input.files = {
        make_file(0, "docs/a.txt", "docs", ".txt", "text", "small_text_project_bundle",
                  "small_text_project_extension_below_threshold", 5),
        make_file(1, "top.md", ".", ".md", "source", "small_text_project_bundle",
                  "small_text_project_extension_below_threshold", 3),
        make_file(2, "docs/b.txt", "docs", ".txt", "text", "small_text_project_bundle",
                  "small_text_project_extension_below_threshold", 4),
        make_file(3, "img/deep/x.png", "img/deep", ".png", "binary", "already_compressed_or_media_store",
                  "precompressed_media_or_compound_extension", 300),
        make_file(4, "data/n.bin", "data", ".bin", "binary", "generic_qdx", "generic_qdx_fallback", 70000),
    };

    P7BManifestStream passthrough;
    passthrough.index = 0;
    passthrough.scope_key = "file_passthrough:" + sha256_hex_string("img/deep/x.png");
    passthrough.folder = "img/deep";
    passthrough.extension = ".png";
    passthrough.route = "small_file_passthrough";
    passthrough.members = {3};
    passthrough.member_offsets = {{"img/deep/x.png", 0}};
    passthrough.payload = {"STORE", 300, 300, hex_of(1)};

    P7BManifestStream bundle;
    bundle.index = 1;
    bundle.scope_key = "small_file_bundle:docs:.txt:0123456789ab";
    bundle.folder = "docs";
    bundle.extension = ".txt";
    bundle.route = "small_file_bundle";
    bundle.members = {2, 0, 1};
    // The offsets follow the member order and not the file ids: "docs/b.txt" takes 4 bytes from 0,
    // "docs/a.txt" 5 bytes from 4 and "top.md" 3 bytes from 9. That ends at 12, the unpacked size
    // of the stream.
    bundle.member_offsets = {{"docs/b.txt", 0}, {"docs/a.txt", 4}, {"top.md", 9}};
    // The fields are the method, the encoded size, the unpacked size and the digest of the
    // unpacked bytes. Here 12 bytes are stored in 10.
    bundle.payload = {"LZ_RANGE", 10, 12, hex_of(2)};

    P7BManifestStream planes;
    planes.index = 2;
    planes.scope_key = "file_passthrough:" + sha256_hex_string("data/n.bin");
    planes.folder = "data";
    planes.extension = ".bin";
    planes.route = "generic_qdx";
    planes.members = {4};
    planes.member_offsets = {{"data/n.bin", 0}};
    planes.payload = {"DELTA16_BYTEPLANE_RANGE", 900, 70000, hex_of(3)};

    input.streams = {passthrough, bundle, planes};
    finish_input(input);
    return input;
}

struct OptionCase {
    const char* label;
    P7BManifestOptions options;
    std::uint64_t version;
};

// Each argument switches one option, so that a table row shows the whole combination. The
// threshold of 32768 takes three varint bytes, so the fields after it would be misplaced if it
// were taken for a shorter number.
P7BManifestOptions opts(bool raw64, bool auto_mixed, bool compaction, bool prefix, bool path_table = true) {
    P7BManifestOptions o;
    o.small_file_threshold = 32768;
    o.raw64_offsets = raw64;
    o.auto_mixed_mode = auto_mixed;
    o.metadata_compaction = compaction;
    o.prefix_offset_metadata = prefix;
    o.path_string_table = path_table;
    return o;
}

// The version follows from the options by precedence: the prefix option gives 5 even together with
// the others, then compaction gives 4, then auto-mixed gives 3, and none of them gives 2. Raw
// offsets and the path table do not affect the version. Other tests pick rows by their label, so a
// label is more than a trace text.
const std::vector<OptionCase>& option_cases() {
    static const std::vector<OptionCase> cases = {
        {"v2 varint", opts(false, false, false, false), 2},
        {"v2 raw64", opts(true, false, false, false), 2},
        {"v2 no path table", opts(false, false, false, false, false), 2},
        {"v3 varint", opts(false, true, false, false), 3},
        {"v3 raw64", opts(true, true, false, false), 3},
        {"v4", opts(false, false, true, false), 4},
        {"v4 with auto-mixed", opts(false, true, true, false), 4},
        {"v4 raw64 flag", opts(true, false, true, false), 4},
        {"v5", opts(false, false, false, true), 5},
        {"v5 with compaction", opts(false, true, true, true), 5},
        {"v5 no path table", opts(false, false, false, true, false), 5},
    };
    return cases;
}

const JsonObject& obj(const Json& v) { return json_as_object(v); }
const Json& at(const Json& v, const char* key) { return json_at(v, key); }
std::string string_at(const Json& v, const char* key) { return json_as_string(json_at(v, key)); }
std::uint64_t num(const Json& v, const char* key) { return json_as_u64(json_at(v, key)); }
const JsonArray& arr(const Json& v, const char* key) { return json_as_array(json_at(v, key)); }

// Every entry of the read-back document must carry exactly what the input said.
void expect_round_trip(const P7BManifestInput& input, std::uint64_t version, std::uint64_t first_offset,
                       const Json& doc) {
    const bool pst = input.options.path_string_table;
    // The key count is checked as well as the values, so a field that is added to the document
    // fails here until this check names it. The same holds for the counts on the file, flag,
    // bundle and stream entries below.
    EXPECT_EQ(obj(doc).size(), 15u);
    EXPECT_EQ(num(doc, "version"), version);
    EXPECT_EQ(string_at(doc, "format"), "VURN-QDX");
    EXPECT_EQ(string_at(doc, "manifest_encoding"), "p7b-bundle-varint-v1");
    EXPECT_EQ(string_at(doc, "variant"), "checkpointed_qdx_p7b_small_file_bundle");
    EXPECT_EQ(string_at(doc, "sha256_original"), input.sha256_original);
    EXPECT_EQ(string_at(doc, "sha256_decoded"), input.sha256_original);
    EXPECT_EQ(string_at(doc, "compression_plan_hash"), input.compression_plan_hash);
    EXPECT_EQ(num(doc, "no_delta_estimated_payload_bytes"), 0u);
    EXPECT_TRUE(arr(doc, "chunk_table").empty());
    const Json& tables = at(doc, "p7b_tables");
    EXPECT_EQ(num(tables, "threshold_bytes"), input.options.small_file_threshold);
    EXPECT_EQ(num(tables, "path_table_bytes_estimate"), input.path_table_bytes);
    EXPECT_EQ(num(tables, "file_table_bytes_estimate"), input.file_table_bytes);

    const JsonArray& files = arr(doc, "file_table");
    ASSERT_EQ(files.size(), input.files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const P7BManifestFile& f = input.files[i];
        // The map gives the position of the stream in the input list; the ids expected below are
        // taken from the stream itself.
        const P7BManifestStream& s = input.streams[input.stream_of_path.at(f.path)];
        const Json& e = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_EQ(obj(e).size(), 11u);
        EXPECT_EQ(num(e, "file_id"), f.index);
        EXPECT_EQ(string_at(e, "canonical_path"), f.path);
        EXPECT_EQ(string_at(e, "path_hash"), sha256_hex_string(f.path));
        EXPECT_EQ(num(e, "original_file_size"), f.original_size);
        EXPECT_EQ(num(e, "bundle_size"), f.original_size);
        EXPECT_EQ(string_at(e, "file_sha256"), f.data_sha256);
        EXPECT_EQ(num(e, "bundle_id"), s.index);
        EXPECT_EQ(num(e, "bundle_payload_stream_id"), input.payload_stream_ids.at(s.index));
        EXPECT_EQ(num(e, "bundle_offset"), s.member_offsets.at(f.path));
        EXPECT_TRUE(arr(e, "chunk_ids").empty());
        const Json& flags = at(e, "metadata_flags");
        EXPECT_EQ(obj(flags).size(), 4u);
        EXPECT_EQ(string_at(flags, "folder_layer"), pst ? f.folder : ".");
        // Versions 4 and 5 do not store the content family, so the reader gives the route in its
        // place. Version 2 does not store the route, so there the content family fills both
        // fields. Version 3 alone carries the two separately.
        EXPECT_EQ(string_at(flags, "family"), version <= 3 ? f.content_family : f.route);
        EXPECT_EQ(string_at(flags, "selected_family"), version == 2 ? f.content_family : f.route);
        // Only versions 3 and 4 store the reason. Version 2 gets a fixed text, and version 5 gets
        // a text made from the route, so for these two the reason in the input is expected to be
        // lost.
        const std::string reason = version == 2   ? "legacy_manifest_no_selection_reason"
                                   : version == 5 ? "p9_v5_experimental_reason_elided:" + f.route
                                                  : f.reason;
        EXPECT_EQ(string_at(flags, "selection_reason"), reason);
    }

    const JsonArray& bundles = arr(doc, "bundle_table");
    const JsonArray& checkpoints = arr(doc, "checkpoint_table");
    const JsonArray& supports = arr(doc, "support_cut_table");
    const JsonArray& streams = arr(doc, "payload_stream_directory");
    ASSERT_EQ(bundles.size(), input.streams.size());
    ASSERT_EQ(checkpoints.size(), input.streams.size());
    ASSERT_EQ(streams.size(), input.streams.size());
    // Only bundle streams have a support entry, so supports are counted apart from streams. In the
    // sample the bundle is the second stream, yet its support has id 0.
    std::size_t support_count = 0;
    std::uint64_t offset = first_offset;
    for (std::size_t i = 0; i < input.streams.size(); ++i) {
        const P7BManifestStream& s = input.streams[i];
        SCOPED_TRACE(s.scope_key);
        // The writer sorts the members before storing them, so the input order 2, 0, 1 comes back
        // as 0, 1, 2. The offsets within the bundle still follow the input order.
        std::vector<std::uint64_t> sorted = s.members;
        std::sort(sorted.begin(), sorted.end());
        const Json& b = bundles[i];
        EXPECT_EQ(obj(b).size(), 7u);
        EXPECT_EQ(num(b, "bundle_id"), s.index);
        EXPECT_EQ(string_at(b, "scope_key"), s.scope_key);
        EXPECT_EQ(string_at(b, "folder_layer"), pst ? s.folder : ".");
        EXPECT_EQ(string_at(b, "extension"), s.extension);
        EXPECT_EQ(string_at(b, "support_family"), s.route);
        EXPECT_EQ(num(b, "payload_stream_id"), input.payload_stream_ids.at(s.index));
        EXPECT_EQ(json_to_u64s(at(b, "member_file_ids")), sorted);

        const Json& c = checkpoints[i];
        EXPECT_EQ(num(c, "checkpoint_id"), s.index);
        EXPECT_EQ(json_to_u64s(at(c, "member_file_ids")), sorted);
        EXPECT_EQ(string_at(c, "scope_key"), s.scope_key);
        EXPECT_EQ(string_at(c, "scope_type"), s.route == "small_file_bundle" ? "bundle" : "file");
        if (s.route == "small_file_bundle") {
            // This has to stop the test, because the next line would otherwise index past the end
            // of the support table.
            ASSERT_LT(support_count, supports.size());
            const Json& sup = supports[support_count];
            EXPECT_EQ(num(sup, "support_id"), support_count);
            // The support names the lowest member id, and its score is the number of members: 0
            // and 3 for the sample bundle.
            EXPECT_EQ(num(sup, "canonical_medoid_file_id"), sorted.front());
            EXPECT_EQ(num(sup, "pressure_score"), sorted.size());
            ++support_count;
        }

        const Json& p = streams[i];
        EXPECT_EQ(obj(p).size(), 9u);
        EXPECT_EQ(num(p, "payload_stream_id"), input.payload_stream_ids.at(s.index));
        EXPECT_EQ(string_at(p, "method_id"), s.payload.method);
        EXPECT_EQ(num(p, "uncompressed_logical_byte_count"), s.payload.original_size);
        EXPECT_EQ(num(p, "byte_length"), s.payload.encoded_size);
        EXPECT_EQ(num(p, "encoded_byte_count"), s.payload.encoded_size);
        EXPECT_EQ(string_at(p, "decoded_sha256"), s.payload.decoded_sha256);
        // Offsets are running sums of the encoded sizes, starting from the value given to the
        // writer. With 777 the sample streams start at 777, 777 + 300 = 1077 and 1077 + 10 = 1087.
        EXPECT_EQ(num(p, "byte_offset"), offset);
        EXPECT_TRUE(at(p, "base_chunk_id").is_null());
        offset += s.payload.encoded_size;
    }
    EXPECT_EQ(supports.size(), support_count);
}

TEST(BundleManifestRoundTrip, EveryVersionCarriesTheInputExactly) {
    for (const OptionCase& c : option_cases()) {
        SCOPED_TRACE(c.label);
        const P7BManifestInput input = sample_input(c.options);
        EXPECT_EQ(p7b_manifest_version(c.options), c.version);
        // A start other than 0 shows that the first offset is really carried through the manifest
        // and not assumed by the reader.
        const Bytes manifest = write_p7b_manifest(input, 777);
        // Byte 8 is the version varint.
        ASSERT_GT(manifest.size(), 8u);
        EXPECT_EQ(manifest[8], c.version);
        expect_round_trip(input, c.version, 777, read_p7b_manifest(manifest));
    }
}

TEST(BundleManifestRoundTrip, WritingAndReadingAreRepeatable) {
    for (const OptionCase& c : option_cases()) {
        SCOPED_TRACE(c.label);
        const P7BManifestInput input = sample_input(c.options);
        const Bytes first = write_p7b_manifest(input, 0);
        EXPECT_EQ(write_p7b_manifest(input, 0), first);
        EXPECT_EQ(read_p7b_manifest(first), read_p7b_manifest(first));
    }
}

// Offset of the flags varint: magic, version, two packed 32-byte digests and three varints.
std::size_t flags_position(const P7BManifestInput& input) {
    // Each digest takes 33 bytes, one for its length of 32 and 32 for the data, and the version
    // fits one byte. For the sample this gives 8 + 1 + 66 + 3 + 1 + 2 = 81, from the varints of
    // 32768, 123 and 456. A new field ahead of the flags has to be added here too.
    return 8 + 1 + 2 * 33 + varint_encoded_size(input.options.small_file_threshold) +
           varint_encoded_size(input.path_table_bytes) + varint_encoded_size(input.file_table_bytes);
}

TEST(BundleManifestRoundTrip, RawOffsetsTakeEightBytesOnlyInPlainLayouts) {
    for (const OptionCase& c : option_cases()) {
        SCOPED_TRACE(c.label);
        P7BManifestOptions varint_options = c.options;
        varint_options.raw64_offsets = false;
        P7BManifestOptions raw_options = c.options;
        raw_options.raw64_offsets = true;
        const P7BManifestInput varint_input = sample_input(varint_options);
        const P7BManifestInput raw_input = sample_input(raw_options);
        const Bytes varint_manifest = write_p7b_manifest(varint_input, 0);
        const Bytes raw_manifest = write_p7b_manifest(raw_input, 0);
        // The flag is written in each version, even where the offsets ignore it. In versions 4 and
        // 5 it is therefore the only thing that tells the two manifests apart, and their sizes
        // must be equal.
        EXPECT_EQ(raw_manifest[flags_position(raw_input)], 1u);
        EXPECT_EQ(varint_manifest[flags_position(varint_input)], 0u);

        std::size_t extra = 0;
        if (c.version <= 3) {
            for (const auto& f : raw_input.files) {
                const auto& s = raw_input.streams[raw_input.stream_of_path.at(f.path)];
                // A fixed offset takes 8 bytes where the varint takes fewer. The sample offsets 4,
                // 9, 0, 0 and 0 need one byte each as varints, so the raw manifest is 5 * 7 = 35
                // bytes longer.
                extra += 8 - varint_encoded_size(s.member_offsets.at(f.path));
            }
        }
        EXPECT_EQ(raw_manifest.size(), varint_manifest.size() + extra);
        expect_round_trip(raw_input, c.version, 0, read_p7b_manifest(raw_manifest));
    }
}

// Two files of one stream at offsets 0 and 100, in the compact layout.
P7BManifestInput two_file_input() {
    // Compaction selects version 4, whose records hold differences from the record before. Two
    // files are the least that shows one, and 100 as the second offset makes its stored difference
    // two bytes long.
    P7BManifestOptions o;
    o.metadata_compaction = true;
    P7BManifestInput input;
    input.options = o;
    input.sha256_original = hex_of(0);
    input.compression_plan_hash = hex_of(0);
    input.files = {make_file(0, "a", ".", "", "text", "r", "why", 100), make_file(1, "b", ".", "", "text", "r", "why", 1)};
    P7BManifestStream s;
    s.index = 0;
    s.scope_key = "k";
    s.folder = ".";
    s.route = "small_file_bundle";
    s.members = {0, 1};
    s.member_offsets = {{"a", 0}, {"b", 100}};
    s.payload = {"STORE", 101, 101, hex_of(4)};
    input.streams = {s};
    finish_input(input);
    return input;
}

TEST(BundleManifestWriter, CompactRecordsStoreDeltas) {
    const P7BManifestInput input = two_file_input();
    const Bytes manifest = write_p7b_manifest(input, 0);
    // The table of this input has nine texts, so each index fits a one-byte varint and the cast
    // loses nothing. An input with 128 texts or more could not be matched this way.
    const auto idx = [&](const char* t) { return static_cast<std::uint8_t>(input.string_index.at(t)); };
    Bytes digest_b = hex_to_bytes(input.files[1].data_sha256);
    // Second record: file id +1, folder, name, size 1, digest, stream +0, offset +100, bundle +0,
    // selected family, reason.
    Bytes second = {0x02, idx("."), idx("b"), 0x01};
    second.insert(second.end(), digest_b.begin(), digest_b.end());
    // Differences are zigzag coded, which doubles a positive value: the id step +1 becomes 0x02,
    // and the offset step +100 becomes 200, the varint C8 01. The unchanged stream and bundle ids
    // become 00.
    const Bytes tail = {0x00, 0xC8, 0x01, 0x00, idx("r"), idx("why")};
    second.insert(second.end(), tail.begin(), tail.end());
    EXPECT_NE(std::search(manifest.begin(), manifest.end(), second.begin(), second.end()), manifest.end());

    Bytes digest_a = hex_to_bytes(input.files[0].data_sha256);
    Bytes first = {0x00, idx("."), idx("a"), 0x64};
    first.insert(first.end(), digest_a.begin(), digest_a.end());
    // The running values start at 0, so the first record stores its own id, stream, offset and
    // bundle as differences from 0, all of them 00 here. The search stops before the two text
    // indexes, which the second record already covers.
    const Bytes first_tail = {0x00, 0x00, 0x00};
    first.insert(first.end(), first_tail.begin(), first_tail.end());
    EXPECT_NE(std::search(manifest.begin(), manifest.end(), first.begin(), first.end()), manifest.end());
}

TEST(BundleManifestWriter, MembersAreSortedIntoAnIdListAndOffsetsAccumulate) {
    P7BManifestInput input = two_file_input();
    input.options = P7BManifestOptions{};
    // The ids have gaps and do not match the positions in the list. For that reason the maps are
    // filled by hand further down: finish_input would use member 9 as a position in a list of
    // three files.
    input.files = {make_file(2, "f2", ".", "", "t", "r", "y", 1), make_file(5, "f5", ".", "", "t", "r", "y", 1),
                   make_file(9, "f9", ".", "", "t", "r", "y", 1)};
    P7BManifestStream s = input.streams[0];
    s.members = {9, 2, 5};
    s.member_offsets = {{"f2", 0}, {"f5", 1}, {"f9", 2}};
    // The encoded size is deliberately not the unpacked size, 10 against 3, so that offsets built
    // from the wrong one would give 503 instead of 510.
    s.payload = {"STORE", 10, 3, hex_of(5)};
    P7BManifestStream empty = s;
    empty.index = 1;
    empty.scope_key = "k1";
    empty.members = {};
    empty.payload = {"STORE", 0, 0, hex_of(6)};
    P7BManifestStream last = empty;
    last.index = 2;
    last.scope_key = "k2";
    last.payload = {"STORE", 7, 7, hex_of(7)};
    input.streams = {s, empty, last};
    input.stream_of_path = {{"f2", 0}, {"f5", 0}, {"f9", 0}};
    input.payload_stream_ids = {{0, 0}, {1, 1}, {2, 2}};
    fill_string_table(input);

    const Bytes manifest = write_p7b_manifest(input, 500);
    // The list is its count 3, the first id 2 as a plain varint, then zigzag differences: 5 - 2 =
    // 3 is stored as 6 and 9 - 5 = 4 as 8. Without sorting, the input order 9, 2, 5 would give
    // other bytes.
    const Bytes members = {0x03, 0x02, 0x06, 0x08};
    EXPECT_NE(std::search(manifest.begin(), manifest.end(), members.begin(), members.end()), manifest.end());
    const Json doc = read_p7b_manifest(manifest);
    const JsonArray& streams = arr(doc, "payload_stream_directory");
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(num(streams[0], "byte_offset"), 500u);
    EXPECT_EQ(num(streams[1], "byte_offset"), 510u);
    // The stream in the middle has no encoded bytes, so it leaves the running sum at 510 and the
    // last stream starts at the same offset.
    EXPECT_EQ(num(streams[2], "byte_offset"), 510u);
    EXPECT_EQ(json_to_u64s(at(arr(doc, "bundle_table")[0], "member_file_ids")), (std::vector<std::uint64_t>{2, 5, 9}));
}

TEST(BundleManifestWriter, RejectsInputThePackerNeverBuilds) {
    struct Case {
        const char* label;
        std::function<void(P7BManifestInput&)> spoil;
        std::string message;
    };
    // Each case breaks one thing in an otherwise valid input. Failed lookups share one message,
    // whichever map lacks the entry. A digest can fail in two steps: "abc" has an odd length and
    // cannot be decoded, while "abcd" decodes to two bytes and is refused for its length, with the
    // text quoted. The empty digest reaches the second step too and leaves nothing to quote.
    const std::vector<Case> cases = {
        {"path without stream", [](P7BManifestInput& in) { in.stream_of_path.erase("a"); }, text(MSG_INVALID_MAP_KEY)},
        {"stream position outside", [](P7BManifestInput& in) { in.stream_of_path["a"] = 7; },
         text(MSG_INVALID_MAP_KEY)},
        {"member without offset", [](P7BManifestInput& in) { in.streams[0].member_offsets.erase("b"); },
         text(MSG_INVALID_MAP_KEY)},
        {"stream without payload id", [](P7BManifestInput& in) { in.payload_stream_ids.clear(); },
         text(MSG_INVALID_MAP_KEY)},
        {"text outside the table", [](P7BManifestInput& in) { in.string_index.erase("why"); },
         text(MSG_INVALID_MAP_KEY)},
        {"method without code", [](P7BManifestInput& in) { in.streams[0].payload.method = "ZSTD"; },
         "unknown method id for compact manifest: ZSTD"},
        {"odd digest", [](P7BManifestInput& in) { in.files[0].data_sha256 = "abc"; }, text(MSG_BAD_HEX_LENGTH)},
        {"short file digest", [](P7BManifestInput& in) { in.files[1].data_sha256 = "abcd"; },
         text(MSG_P7B_DIGEST_LENGTH) + "abcd"},
        {"short stream digest", [](P7BManifestInput& in) { in.streams[0].payload.decoded_sha256 = ""; },
         text(MSG_P7B_DIGEST_LENGTH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new input for each case, since the spoiling function changes it in place.
        P7BManifestInput input = two_file_input();
        c.spoil(input);
        EXPECT_EQ(failure_message([&] { write_p7b_manifest(input, 0); }), c.message);
    }
}

// ---------------------------------------------------------------- hand-made manifests

// Appends manifest fields one by one, for manifests the writer never makes.
struct ManifestBytes {
    Bytes b;
    // Writes the characters as they are, with no length in front. That suits the magic and fields
    // that are cut short on purpose.
    ManifestBytes& raw(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    ManifestBytes& u(std::uint64_t v) {
        put_uvarint(b, v);
        return *this;
    }
    ManifestBytes& s(std::int64_t v) {
        put_svarint(b, v);
        return *this;
    }
    ManifestBytes& byte(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    ManifestBytes& u64(std::uint64_t v) {
        put_u64le(b, v);
        return *this;
    }
    // Writes the 32 bytes only. The digests in file and stream records have no length, but the two
    // in the header do, so there the caller writes 32 first.
    ManifestBytes& digest(std::uint8_t fill) {
        b.insert(b.end(), 32, fill);
        return *this;
    }
    // The count goes in front of the list, because put_id_list is given only the ids. An empty
    // list is just the count 0. Cases with a false count write the parts one by one instead.
    ManifestBytes& ids(std::vector<std::uint64_t> list) {
        u(list.size());
        put_id_list(b, list);
        return *this;
    }
};

// String table of the hand-made manifests.
enum Str : std::uint64_t { EMPTY, DOT, FOLDER, NAME, EXT, FAMILY, BUNDLE, PASSTHROUGH, REASON, SCOPE, STRING_COUNT };
// The order must match the enumerators, as these serve as indexes into the table. STRING_COUNT is
// 10, the size of the table, and so the first index that is out of range.
const std::vector<std::string> STRINGS = {"",     ".",    "a/b", "c.txt", ".txt", "text", "small_file_bundle",
                                          "small_file_passthrough", "why", "scope"};

ManifestBytes header(std::uint64_t version, std::uint64_t flags = 0) {
    ManifestBytes m;
    m.raw("VURNP7B1").u(version);
    m.u(32).digest(0x11).u(32).digest(0x22);
    m.u(4096).u(70).u(90);
    // Version 1 has no flags field. Writing one would make the reader take it for the string count
    // and shift everything after it.
    if (version >= 2) m.u(flags);
    m.u(STRINGS.size());
    for (const auto& t : STRINGS) put_packed_string(m.b, t);
    return m;
}

// A plain (version 1 to 3) file record.
void plain_file(ManifestBytes& m, std::uint64_t version, std::uint64_t id, std::uint64_t offset, bool raw64 = false,
                std::uint64_t stream = 0, std::uint64_t selected = BUNDLE, std::uint64_t reason = REASON) {
    // Texts are given by their index. The 5 is the file size, and the digest follows it without a
    // length. The extension and family are stored only in the plain versions.
    m.u(id).u(FOLDER).u(NAME).u(EXT).u(FAMILY).u(5).digest(0x33).u(stream);
    if (raw64) {
        m.u64(offset);
    } else {
        m.u(offset);
    }
    // The bundle id is set to the stream id, so a plain record made here belongs to the bundle of
    // the same number.
    m.u(stream);
    // The selected family and the reason exist only in version 3; in versions 1 and 2 the record
    // ends with the bundle id, and the next varint already belongs to the next record.
    if (version == 3) m.u(selected).u(reason);
}

// A compact (version 4 or 5) file record from its deltas.
void compact_file(ManifestBytes& m, std::uint64_t version, std::int64_t id_delta, std::int64_t stream_delta,
                  std::int64_t offset_delta, std::int64_t bundle_delta, std::uint64_t selected = BUNDLE) {
    // The id, stream and bundle differences are taken against the previous record, the offset
    // difference against the last offset in the same stream. The folder, name and size are stored
    // in full, and there is no extension or family.
    m.s(id_delta).u(FOLDER).u(NAME).u(5).digest(0x33).s(stream_delta).s(offset_delta).s(bundle_delta).u(selected);
    // Version 5 leaves the reason out, and the reader makes one from the selected family.
    if (version == 4) m.u(REASON);
}

// One stream record of the given method code.
void stream_record(ManifestBytes& m, std::uint64_t id, std::uint8_t method) {
    // The method is a single byte, not a varint. The unpacked size 12 comes before the encoded
    // size 10, and the record ends with one more varint, 0, after the digest.
    m.u(id).byte(method).u(12).u(10).digest(0x44).u(0);
}

// Ends a manifest after its file records with a bundle count and a stream count of 0. The file
// records may still name a stream: the reader gives back the ids without asking that the stream be
// listed. The argument is a copy, so the caller's bytes stay as they were.
ManifestBytes tail_without_bundles(ManifestBytes m) {
    m.u(0).u(0);
    return m;
}

TEST(BundleManifestReader, LegacyVersionsReadWithoutSelectionFields) {
    // The two versions have the same file record and differ only in the flags field of the header,
    // so both must give the same document apart from the version number.
    for (std::uint64_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        ManifestBytes m = header(version);
        m.u(1);
        plain_file(m, version, 7, 3);
        const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
        EXPECT_EQ(num(doc, "version"), version);
        const Json& file = arr(doc, "file_table").at(0);
        EXPECT_EQ(num(file, "file_id"), 7u);
        EXPECT_EQ(num(file, "bundle_offset"), 3u);
        EXPECT_EQ(string_at(file, "canonical_path"), "a/b/c.txt");
        const Json& flags = at(file, "metadata_flags");
        EXPECT_EQ(string_at(flags, "family"), "text");
        EXPECT_EQ(string_at(flags, "selected_family"), "text");
        EXPECT_EQ(string_at(flags, "selection_reason"), "legacy_manifest_no_selection_reason");
        EXPECT_EQ(string_at(flags, "folder_layer"), "a/b");
        EXPECT_EQ(string_at(doc, "sha256_original"), std::string(64, '1'));
        EXPECT_EQ(string_at(doc, "compression_plan_hash"), std::string(64, '2'));
    }
}

TEST(BundleManifestReader, FlagsChooseOffsetWidthOnlyInPlainVersions) {
    struct Case {
        std::uint64_t version;
        std::uint64_t flags;
        bool raw64;
    };
    // Bit 0 switches versions 2 and 3 to fixed offsets; other bits, and the bit in versions 4
    // and 5, change nothing.
    for (const Case c : {Case{2, 1, true}, Case{3, 3, true}, Case{2, 2, false}, Case{3, 0, false}}) {
        SCOPED_TRACE(c.version * 10 + c.flags);
        ManifestBytes m = header(c.version, c.flags);
        m.u(1);
        // The offset 300 takes two bytes as a varint and eight as a fixed value. A reader that
        // picks the wrong width gets a wrong offset and also reads the rest of the record out of
        // step.
        plain_file(m, c.version, 0, 300, c.raw64);
        const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
        EXPECT_EQ(num(arr(doc, "file_table").at(0), "bundle_offset"), 300u);
    }
    for (std::uint64_t version : {4u, 5u}) {
        // The flag is set here, but the offset is written as a signed difference. It must come
        // back as 300, which shows that the compact layouts do not look at the bit.
        ManifestBytes m = header(version, 1);
        m.u(1);
        compact_file(m, version, 0, 0, 300, 0);
        const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
        EXPECT_EQ(num(arr(doc, "file_table").at(0), "bundle_offset"), 300u);
    }
}

TEST(BundleManifestReader, CompactOffsetsRunPerStream) {
    // Files of streams A (0) and B (1) interleaved, offset deltas 0, 0, 100, 40.
    ManifestBytes m = header(4);
    // The third record returns to stream 0 and adds 100 to that stream's last offset, 0. The
    // fourth returns to stream 1 and gets 0 + 40 = 40. One running offset shared by all streams
    // would give 140 there.
    m.u(4);
    compact_file(m, 4, 0, 0, 0, 0);
    compact_file(m, 4, 1, 1, 0, 1);
    compact_file(m, 4, 1, -1, 100, -1);
    compact_file(m, 4, 1, 1, 40, 1);
    const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
    const JsonArray& files = arr(doc, "file_table");
    const std::vector<std::uint64_t> streams = {0, 1, 0, 1};
    const std::vector<std::uint64_t> offsets = {0, 0, 100, 40};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(num(files[i], "file_id"), i);
        EXPECT_EQ(num(files[i], "bundle_payload_stream_id"), streams[i]);
        EXPECT_EQ(num(files[i], "bundle_id"), streams[i]);
        EXPECT_EQ(num(files[i], "bundle_offset"), offsets[i]);
        EXPECT_EQ(string_at(at(files[i], "metadata_flags"), "selection_reason"), "why");
    }
}

TEST(BundleManifestReader, Version5DerivesTheReasonFromTheSelectedFamily) {
    ManifestBytes m = header(5);
    m.u(2);
    compact_file(m, 5, 0, 0, 0, 0, BUNDLE);
    // With an empty selected family the made-up reason is only its prefix. Version 5 does not fall
    // back to the legacy text, unlike version 3 with empty fields.
    compact_file(m, 5, 1, 0, 1, 0, EMPTY);
    const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
    const JsonArray& files = arr(doc, "file_table");
    EXPECT_EQ(string_at(at(files[0], "metadata_flags"), "selection_reason"),
              "p9_v5_experimental_reason_elided:small_file_bundle");
    EXPECT_EQ(string_at(at(files[0], "metadata_flags"), "family"), "small_file_bundle");
    EXPECT_EQ(string_at(at(files[1], "metadata_flags"), "selection_reason"), "p9_v5_experimental_reason_elided:");
    EXPECT_EQ(string_at(at(files[1], "metadata_flags"), "family"), "");
}

TEST(BundleManifestReader, TopLevelFolderGivesTheNameAsPath) {
    ManifestBytes m = header(3);
    // The record is written out because the helper always uses the folder "a/b". The folder "."
    // must not appear in the path, so the result is "c.txt" and not "./c.txt".
    m.u(1).u(0).u(DOT).u(NAME).u(EXT).u(FAMILY).u(5).digest(0).u(0).u(0).u(0).u(EMPTY).u(EMPTY);
    const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
    const Json& file = arr(doc, "file_table").at(0);
    EXPECT_EQ(string_at(file, "canonical_path"), "c.txt");
    EXPECT_EQ(string_at(at(file, "metadata_flags"), "folder_layer"), ".");
    // An empty selected family and reason in version 3 fall back like the legacy versions.
    EXPECT_EQ(string_at(at(file, "metadata_flags"), "selected_family"), "text");
    EXPECT_EQ(string_at(at(file, "metadata_flags"), "selection_reason"), "legacy_manifest_no_selection_reason");
}

TEST(BundleManifestReader, BundleRecordsBuildCheckpointsAndSupports) {
    ManifestBytes m = header(2);
    m.u(0).u(3);
    // Each record gives the bundle id, scope, folder, extension, family, stream id and member
    // list. The second is not a bundle by its family, so it gets a checkpoint of type "file" and
    // no support. The third is a bundle without members.
    m.u(0).u(SCOPE).u(FOLDER).u(EXT).u(BUNDLE).u(0).ids({3, 7});
    m.u(1).u(SCOPE).u(DOT).u(EXT).u(PASSTHROUGH).u(1).ids({4});
    m.u(2).u(SCOPE).u(FOLDER).u(EXT).u(BUNDLE).u(2).ids({});
    // No streams are listed, although the bundles name streams 0 to 2. The bundle records read
    // without them.
    m.u(0);
    const Json doc = read_p7b_manifest(m.b);

    const JsonArray& checkpoints = arr(doc, "checkpoint_table");
    ASSERT_EQ(checkpoints.size(), 3u);
    EXPECT_EQ(string_at(checkpoints[0], "scope_type"), "bundle");
    EXPECT_EQ(string_at(checkpoints[1], "scope_type"), "file");
    EXPECT_EQ(num(checkpoints[1], "checkpoint_id"), 1u);

    const JsonArray& supports = arr(doc, "support_cut_table");
    ASSERT_EQ(supports.size(), 2u);
    // The whole entry is compared, so a missing or additional key fails as well. The score 2 is
    // the number of members and 3 is the lowest member id.
    const Json expected_first = json_from_object({
        {"canonical_medoid_file_id", json_from_u64(3)},
        {"content_family", "small_file_bundle"},
        {"folder_layer", "a/b"},
        {"member_file_ids", json_array_from_u64s(std::vector<std::uint64_t>{3, 7})},
        {"pressure_score", json_from_u64(2)},
        {"selected", true},
        {"selected_method_candidate", "bundle_payload"},
        {"support_family_id", "small_file_bundle"},
        {"support_id", json_from_u64(0)},
    });
    EXPECT_EQ(supports[0], expected_first);
    // Supports are numbered by themselves: the bundle with id 2 gets support 1, because bundle 1
    // has none. With no members to choose from, its file id and its score are both 0.
    EXPECT_EQ(num(supports[1], "support_id"), 1u);
    EXPECT_EQ(num(supports[1], "canonical_medoid_file_id"), 0u);
    EXPECT_EQ(num(supports[1], "pressure_score"), 0u);

    const Json expected_bundle = json_from_object({
        {"bundle_id", json_from_u64(1)},
        {"extension", ".txt"},
        {"folder_layer", "."},
        {"member_file_ids", json_array_from_u64s(std::vector<std::uint64_t>{4})},
        {"payload_stream_id", json_from_u64(1)},
        {"scope_key", "scope"},
        {"support_family", "small_file_passthrough"},
    });
    EXPECT_EQ(arr(doc, "bundle_table").at(1), expected_bundle);
}

TEST(BundleManifestReader, MethodCodesBecomeNamesAndFlags) {
    struct Case {
        std::uint8_t code;
        std::string name;
        std::string flags;
    };
    // The codes have gaps between them in meaning as well as in number: some methods get an empty
    // flags object, others a backend and scope, and the byte-plane methods also a word size and
    // the unpacked size. That size, 12, is taken from the stream record. The flags are compared as
    // serialized text, so the key order counts too.
    const std::vector<Case> cases = {
        {0, "STORE", "{}"},
        {3, "LZ_RANGE", R"({"backend":"stdlib_deflate_raw","scope":"small_file_bundle"})"},
        {6, "BYTEPLANE2_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":12,"preconditioner":"byteplane2","scope":"small_file_bundle","word_size":2})"},
        {7, "DELTA16_BYTEPLANE_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":12,"preconditioner":"delta16_byteplane","scope":"small_file_bundle","word_size":2})"},
        {8, "ZIGZAG_DELTA16_BYTEPLANE_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":12,"preconditioner":"zigzag_delta16_byteplane","scope":"small_file_bundle","word_size":2})"},
        {5, "BYTE_SHUFFLE_RANGE", "{}"},
        {255, "individual_best", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestBytes m = header(2);
        m.u(0).u(0).u(1);
        stream_record(m, 0, c.code);
        const Json doc = read_p7b_manifest(m.b);
        const Json& stream = arr(doc, "payload_stream_directory").at(0);
        EXPECT_EQ(string_at(stream, "method_id"), c.name);
        EXPECT_EQ(json_serialize(at(stream, "method_specific_flags")), c.flags);
    }
}

TEST(BundleManifestReader, EmptyManifestGivesEmptyTables) {
    ManifestBytes m;
    // After the version come ten zeros: two digest lengths, the threshold, two table sizes, the
    // flags, and the counts of strings, files, bundles and streams. This is the shortest version 2
    // manifest that reads, and a digest of length 0 comes back as an empty text.
    m.raw("VURNP7B1").u(2).u(0).u(0).u(0).u(0).u(0).u(0).u(0).u(0).u(0).u(0);
    const Json doc = read_p7b_manifest(m.b);
    for (const char* key : {"bundle_table", "checkpoint_table", "chunk_table", "file_table", "payload_stream_directory",
                            "support_cut_table"}) {
        EXPECT_TRUE(arr(doc, key).empty()) << key;
    }
    EXPECT_EQ(string_at(doc, "sha256_original"), "");
}

// ---------------------------------------------------------------- hostile manifests

TEST(BundleManifestReader, HostileBytesFailWithTheirMessages) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::string message;
    };
    // Builds the header and lets the case add its own file records; the next helper closes the
    // result with the two zero counts. The reader therefore has well-formed bytes up to the field
    // a case spoils.
    const auto files_v = [](std::uint64_t version, const std::function<void(ManifestBytes&)>& records) {
        ManifestBytes m = header(version);
        records(m);
        return m;
    };
    const auto finish = [](ManifestBytes m) { return tail_without_bundles(std::move(m)).b; };
    std::vector<Case> cases;
    cases.push_back({"seven bytes", ManifestBytes().raw("VURNP7B").b, text(MSG_P7B_BAD_MAGIC)});
    cases.push_back({"eighth magic byte", ManifestBytes().raw("VURNP7B2").u(2).b, text(MSG_P7B_BAD_MAGIC)});
    cases.push_back({"empty", Bytes{}, text(MSG_P7B_BAD_MAGIC)});
    // With the magic in place, the reader goes on to the version varint and finds no byte, so the
    // message changes from magic to truncation.
    cases.push_back({"magic only", ManifestBytes().raw("VURNP7B1").b, text(MSG_TRUNCATED_VARINT)});
    for (std::uint64_t version : {0u, 6u, 99u}) {
        cases.push_back({"version", ManifestBytes().raw("VURNP7B1").u(version).b, text(MSG_P7B_UNSUPPORTED_VERSION)});
    }
    // Ten bytes with the continuation bit set carry more than 64 bits. The reader must report the
    // size, not wait for an eleventh byte and call the varint truncated.
    cases.push_back({"version varint too large", ManifestBytes().raw("VURNP7B1").raw(std::string(10, '\xff')).b,
                     text(MSG_VARINT_TOO_LARGE)});
    // The length is 2^64 - 1 with 32 bytes behind it. It has to be compared with what is left,
    // since adding it to the read position would wrap round to just before that position.
    cases.push_back({"huge digest length", ManifestBytes().raw("VURNP7B1").u(2).u(~0ull).digest(0).b,
                     text(MSG_TRUNCATED_PACKED_BYTES)});
    // The count claims 2^62 strings, but only one empty string follows. The expected message comes
    // from reading the second one, so the count must not be used to set aside memory first. The
    // huge file, bundle, stream and member counts below check the same for the other tables.
    cases.push_back({"huge string count", ManifestBytes().raw("VURNP7B1").u(2).u(0).u(0).u(0).u(0).u(0).u(0).u(1ull << 62).u(0).b,
                     text(MSG_TRUNCATED_VARINT)});
    cases.push_back({"huge file count", header(2).u(1ull << 62).u(0).b, text(MSG_TRUNCATED_VARINT)});
    cases.push_back({"huge bundle count", header(2).u(0).u(1ull << 62).b, text(MSG_TRUNCATED_VARINT)});
    cases.push_back({"huge stream count", header(2).u(0).u(0).u(1ull << 62).u(0).byte(0).b,
                     text(MSG_TRUNCATED_VARINT)});
    cases.push_back({"huge member count", header(2).u(0).u(1).u(0).u(SCOPE).u(DOT).u(EXT).u(BUNDLE).u(0).u(~0ull >> 1).u(1).b,
                     text(MSG_TRUNCATED_VARINT)});

    cases.push_back({"v4 file id -1", finish(files_v(4, [](ManifestBytes& m) {
                         m.u(1);
                         compact_file(m, 4, -1, 0, 0, 0);
                     })),
                     text(MSG_P7B_INVALID_V4_FILE_ID)});
    // The first record brings the running id to 2^63 - 1 and the second adds 1. The sum has to be
    // checked before it is formed, because signed overflow is undefined in C++.
    cases.push_back({"v4 file id past 2^63-1", finish(files_v(4, [](ManifestBytes& m) {
                         m.u(2);
                         compact_file(m, 4, std::numeric_limits<std::int64_t>::max(), 0, 0, 0);
                         compact_file(m, 4, 1, 0, 0, 0);
                     })),
                     text(MSG_P7B_INVALID_V4_FILE_ID)});
    cases.push_back({"v5 file id most negative", finish(files_v(5, [](ManifestBytes& m) {
                         m.u(1);
                         compact_file(m, 5, std::numeric_limits<std::int64_t>::min(), 0, 0, 0);
                     })),
                     text(MSG_P7B_INVALID_V4_FILE_ID)});
    cases.push_back({"v4 stream id -1", finish(files_v(4, [](ManifestBytes& m) {
                         m.u(1);
                         compact_file(m, 4, 0, -1, 0, 0);
                     })),
                     text(MSG_P7B_INVALID_V4_STREAM_ID)});
    // A negative step is valid in itself, as the sample input shows; the result below 0 is what
    // fails. Stream 0 stands at 10, so -11 leads to -1. A running offset shared with stream 1
    // would be 10 + 5 - 11 = 4 and would pass.
    cases.push_back({"v4 offset below its stream's last", finish(files_v(4, [](ManifestBytes& m) {
                         m.u(3);
                         compact_file(m, 4, 0, 0, 10, 0);
                         compact_file(m, 4, 1, 1, 5, 1);
                         compact_file(m, 4, 1, -1, -11, -1);
                     })),
                     text(MSG_P7B_INVALID_V4_BUNDLE_OFFSET)});
    cases.push_back({"v5 bundle id -1", finish(files_v(5, [](ManifestBytes& m) {
                         m.u(1);
                         compact_file(m, 5, 0, 0, 0, -1);
                     })),
                     text(MSG_P7B_INVALID_V4_BUNDLE_ID)});

    {
        ManifestBytes m = header(2);
        // The record ends one byte short of its digest and nothing follows, so no later byte can
        // be taken for the missing one.
        m.u(1).u(0).u(FOLDER).u(NAME).u(EXT).u(FAMILY).u(5).raw(std::string(31, 'x'));
        cases.push_back({"file digest cut to 31", m.b, text(MSG_P7B_TRUNCATED_FILE_SHA)});
    }
    {
        ManifestBytes m = header(2, 1);
        // Bit 0 of the flags selects the eight-byte offset, and only seven bytes are left.
        m.u(1).u(0).u(FOLDER).u(NAME).u(EXT).u(FAMILY).u(5).digest(0).u(0).raw("1234567");
        cases.push_back({"raw offset cut to 7", m.b, text(MSG_TRUNCATED_U64)});
    }

    struct IndexCase {
        const char* label;
        std::uint64_t version;
        int field;  // 0 folder, 1 name, 2 extension, 3 family, 4 selected family, 5 reason
    };
    for (const IndexCase ic : {IndexCase{"folder", 2, 0}, IndexCase{"name", 2, 1}, IndexCase{"extension", 1, 2},
                               IndexCase{"family", 2, 3}, IndexCase{"selected family", 3, 4},
                               IndexCase{"reason", 3, 5}, IndexCase{"v5 selected", 5, 4}, IndexCase{"v4 name", 4, 1}}) {
        // All indexes start valid and one is replaced by the first index past the table, so the
        // message can only come from that field. The record is complete and the tail is added,
        // which rules out a truncation.
        std::uint64_t idx[6] = {FOLDER, NAME, EXT, FAMILY, BUNDLE, REASON};
        idx[ic.field] = STRING_COUNT;
        ManifestBytes m = header(ic.version);
        m.u(1);
        if (ic.version <= 3) {
            m.u(0).u(idx[0]).u(idx[1]).u(idx[2]).u(idx[3]).u(5).digest(0).u(0).u(0).u(0);
            if (ic.version == 3) m.u(idx[4]).u(idx[5]);
        } else {
            m.s(0).u(idx[0]).u(idx[1]).u(5).digest(0).s(0).s(0).s(0).u(idx[4]);
            if (ic.version == 4) m.u(idx[5]);
        }
        cases.push_back({ic.label, finish(m), text(MSG_P7B_STRING_INDEX)});
    }
    // The scope, folder, extension and family of a bundle record are checked in turn in the same
    // way, with a valid member list and a stream count of 0 after them.
    for (int field = 0; field < 4; ++field) {
        std::uint64_t idx[4] = {SCOPE, FOLDER, EXT, BUNDLE};
        idx[field] = STRING_COUNT;
        ManifestBytes m = header(2);
        m.u(0).u(1).u(0).u(idx[0]).u(idx[1]).u(idx[2]).u(idx[3]).u(0).ids({1}).u(0);
        cases.push_back({"bundle index", m.b, text(MSG_P7B_STRING_INDEX)});
    }
    // The two members are the id 1 and a difference of -2, which leads to -1. The first id is
    // unsigned and cannot be negative, so a second one is needed to get there.
    cases.push_back({"negative member id", header(2).u(0).u(1).u(0).u(SCOPE).u(DOT).u(EXT).u(BUNDLE).u(0).u(2).u(1).s(-2).u(0).b,
                     text(MSG_NEGATIVE_DELTA_ID)});
    cases.push_back({"stream ends after its id", header(2).u(0).u(0).u(1).u(0).b,
                     text(MSG_P7B_TRUNCATED_PAYLOAD_METHOD)});
    // The code is refused with its number in the message. 254 is tested because its neighbour 255
    // is a valid code, so a check for large values alone would not do.
    cases.push_back({"method 9", header(2).u(0).u(0).u(1).u(0).byte(9).u(1).u(1).digest(0).u(0).b,
                     "unknown compact method id: 9"});
    cases.push_back({"method 254", header(2).u(0).u(0).u(1).u(0).byte(254).u(1).u(1).digest(0).u(0).b,
                     "unknown compact method id: 254"});
    cases.push_back({"stream digest cut", header(2).u(0).u(0).u(1).u(0).byte(0).u(1).u(1).raw("short").b,
                     text(MSG_P7B_TRUNCATED_PAYLOAD_SHA)});
    {
        ManifestBytes m = header(2);
        m.u(0).u(0).u(1);
        stream_record(m, 0, 0);
        // The manifest is complete before this byte, so the reader has to compare its end position
        // with the size of the input; no field is left to fail.
        m.byte(0);
        cases.push_back({"one trailing byte", m.b, text(MSG_P7B_TRAILING_BYTES)});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failure_message([&] { read_p7b_manifest(c.bytes); }), c.message);
    }
}

TEST(BundleManifestReader, RunningValuesMayReachTheLargestSignedValue) {
    ManifestBytes m = header(4);
    m.u(1);
    // Starting from 0, one step of the largest signed value lands exactly on the limit in all four
    // running values, and that is still accepted. One more is refused, as the case with two
    // records above shows.
    compact_file(m, 4, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                 std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max());
    const Json doc = read_p7b_manifest(tail_without_bundles(m).b);
    // Json numbers are doubles: the nearest one to 2^63 - 1 is 2^63.
    EXPECT_EQ(json_as_number(at(arr(doc, "file_table").at(0), "file_id")), static_cast<double>(I64_MAX_AS_U64));
}

// Regression: a long string referred to by every record must not rebuild into a document many
// times the manifest's size (nor hash a long path once per record).
TEST(BundleManifestReader, LongStringsReferencedByEveryRecordFailWithinBudget) {
    // The folder is stored once and named by 2000 records, so the paths alone would come to more
    // than 200 million bytes, out of a manifest of about 184 KB.
    const std::string long_folder(100000, 'f');
    ManifestBytes m;
    m.raw("VURNP7B1").u(2).u(0).u(0).u(0).u(0).u(0).u(0).u(2);
    put_packed_string(m.b, long_folder);
    put_packed_string(m.b, "n");
    const std::uint64_t files = 2000;
    m.u(files);
    // Text index 0 is the long folder and 1 is the name "n", which also serves as extension and
    // family. Each record costs only 41 or 42 bytes.
    for (std::uint64_t i = 0; i < files; ++i) m.u(i).u(0).u(1).u(1).u(1).u(0).digest(0).u(0).u(0).u(0);
    m.u(0).u(0);
    EXPECT_EQ(failure_message([&] { read_p7b_manifest(m.b); }), text(MSG_P7B_TEXT_BUDGET));
}

TEST(BundleManifestReader, LongestLegitimatePathsStayWithinBudget) {
    // Paths of 240 bytes (the longest an archive path may be) shared by many small records.
    ManifestBytes m;
    m.raw("VURNP7B1").u(5).u(0).u(0).u(0).u(0).u(0).u(0).u(3);
    // 238 bytes of folder, the slash and the one-byte name make 240. The 5000 paths come to 1.2
    // million bytes from a manifest of about 200 KB, so a budget set too close to the manifest's
    // size would refuse ordinary archives.
    put_packed_string(m.b, std::string(238, 'f'));
    put_packed_string(m.b, "n");
    put_packed_string(m.b, "small_text_project_bundle");
    const std::uint64_t files = 5000;
    m.u(files);
    // The first record has the id 0 and each later one adds 1; the offset grows by 1 in each
    // record. The last field is the selected family, index 2, and version 5 stores no reason after
    // it.
    for (std::uint64_t i = 0; i < files; ++i) m.s(i == 0 ? 0 : 1).u(0).u(1).u(0).digest(0).s(0).s(1).s(0).u(2);
    m.u(0).u(0);
    const Json doc = read_p7b_manifest(m.b);
    EXPECT_EQ(arr(doc, "file_table").size(), files);
}

// Every cut of a written manifest fails with a truncation or magic message, and every single
// byte changed either reads or fails with a VurnError (any other exception fails the test).
TEST(BundleManifestReader, TruncatedAndMutatedManifestsFailCleanly) {
    // Messages about bad indexes, ids, methods or trailing bytes are left out on purpose. A cut
    // changes no byte before it, so the reader must run out of data and never report a field as
    // wrong.
    const std::set<std::string> truncation_messages = {
        text(MSG_P7B_BAD_MAGIC),          text(MSG_TRUNCATED_VARINT),          text(MSG_TRUNCATED_PACKED_BYTES),
        text(MSG_P7B_TRUNCATED_FILE_SHA), text(MSG_TRUNCATED_U64),             text(MSG_P7B_TRUNCATED_PAYLOAD_METHOD),
        text(MSG_P7B_TRUNCATED_PAYLOAD_SHA)};
    for (const OptionCase& c : option_cases()) {
        SCOPED_TRACE(c.label);
        const Bytes manifest = write_p7b_manifest(sample_input(c.options), 125);
        for (std::size_t length = 0; length < manifest.size(); ++length) {
            const ByteView cut(manifest.data(), length);
            const auto message = failure_message([&] { read_p7b_manifest(cut); });
            // This has to stop the test, since the next line reads the message.
            ASSERT_TRUE(message.has_value()) << "length " << length;
            EXPECT_TRUE(truncation_messages.count(*message)) << "length " << length << ": " << *message;
        }
        // One layout of each version is enough for the byte changes.
        const std::string label = c.label;
        // Rows are picked by label, so renaming one in the table of option cases would drop its
        // byte changes without any failure. The choice covers versions 2 to 5 and has both raw and
        // varint offsets.
        if (label != "v2 raw64" && label != "v3 varint" && label != "v4" && label != "v5") continue;
        for (std::size_t pos = 0; pos < manifest.size(); ++pos) {
            // 0x00 ends a varint and makes counts and lengths zero, 0x80 asks for another byte
            // while adding no value, and 0xff asks for another and sets all seven value bits. Some
            // changes leave the byte as it was, and the manifest then simply reads.
            for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
                Bytes mutated = manifest;
                mutated[pos] = value;
                failure_message([&] { read_p7b_manifest(mutated); });
            }
        }
    }
}

// Reading without the bundle records checks the same bytes: every cut and every changed byte
// fails with the same message, and a manifest that reads gives the same files and streams.
TEST(BundleManifestReader, TablesWithoutBundlesCheckEveryByteAlike) {
    // Turns a read into one text, either the failure message or a summary of the files and
    // streams, so that two reads can be compared with a single check. On failure the message wins
    // over a summary that is only partly built.
    const auto outcome = [](ByteView bytes, bool keep_bundles) {
        std::string summary;
        const auto message = failure_message([&] {
            // The paths are also built inside the guarded call, so a failure that comes only while
            // putting a path together is compared as well.
            const P7BManifest tables = read_p7b_tables(bytes, nullptr, keep_bundles);
            summary = std::to_string(tables.files.size()) + "/" + std::to_string(tables.streams.size());
            for (const P7BFileRecord& file : tables.files)
                summary += " " + tables.canonical_path(file) + ":" + std::to_string(file.bundle_offset);
            for (const P7BStreamRecord& stream : tables.streams)
                summary += " " + stream.method + ":" + std::to_string(stream.encoded_size);
            // Without this check, a reader that ignored the argument and kept the bundles would
            // still give equal summaries, because the summary does not mention them.
            if (!keep_bundles) {
                EXPECT_TRUE(tables.bundles.empty() && tables.member_file_ids.empty());
            }
        });
        return message.value_or(summary);
    };
    for (const OptionCase& c : option_cases()) {
        SCOPED_TRACE(c.label);
        const Bytes manifest = write_p7b_manifest(sample_input(c.options), 125);
        // The unchanged manifest comes first, to show that both ways of reading agree on the files
        // and streams before damage is compared.
        EXPECT_EQ(outcome(manifest, false), outcome(manifest, true));
        for (std::size_t length = 0; length < manifest.size(); ++length) {
            const ByteView cut(manifest.data(), length);
            EXPECT_EQ(outcome(cut, false), outcome(cut, true)) << "length " << length;
        }
        for (std::size_t pos = 0; pos < manifest.size(); ++pos) {
            Bytes mutated = manifest;
            // A changed byte inside the bundle records matters most here: the reader that drops
            // them still has to check their indexes and member ids, or it would accept what the
            // other refuses.
            mutated[pos] = 0xff;
            EXPECT_EQ(outcome(mutated, false), outcome(mutated, true)) << "pos " << pos;
        }
    }
}

}  // namespace
}  // namespace vurn
