// Tests of the compact manifest: writer and reader round trips against the JSON manifest of the
// same plan, the exact bytes of the parts the format pins down, writer refusals, and hostile
// bytes (hand-made cases, every truncation, byte flips) that must fail cleanly with a known text.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "manifest_plan_fixture.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

using testing::failure_of;
using testing::make_manifest_plan;
using testing::make_manifest_streams;

// Fixes both header digests so that callers vary only the plan, the streams and the offset at
// which the first payload stream is said to start. The round-trip test hands the same 777 to the
// JSON writer, because the stream offsets of both documents are compared.
Bytes write_fixture(const Json& plan, const std::vector<PayloadStreamRecord>& streams, std::uint64_t start = 777) {
    return write_compact_manifest(plan, streams, start, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH);
}

// All five tables are present but empty. Tests take a reference to one of them with json_at and
// push rows into it, so a table left out here would break them before the writer is reached.
Json empty_plan() {
    return Json(JsonObject{{"checkpoint_table", Json(JsonArray{})},
                           {"chunk_plan", Json(JsonArray{})},
                           {"file_table", Json(JsonArray{})},
                           {"probe_summary", Json(JsonArray{})},
                           {"support_cut_table", Json(JsonArray{})}});
}

// A plan of one support row and nothing else.
Json plan_with_support(Json support_row) {
    Json plan = empty_plan();
    // The push goes through a reference into plan, so the returned plan holds the row.
    json_as_array(json_at(plan, "support_cut_table")).push_back(std::move(support_row));
    return plan;
}

// ---- round trips

// The compact document equals the JSON manifest's document of the same pack, except where the
// format defines a difference: two probe features, nine support keys, compact delta flags, and
// the encoding name and decoded digest it adds.
TEST(CompactManifest, RoundTripMatchesTheJsonManifestDocument) {
    const Json plan = make_manifest_plan();
    const std::vector<PayloadStreamRecord> streams = make_manifest_streams();
    // The expected document is derived from the JSON writer's output and not spelled out, so a
    // field added to only one of the two formats shows up as a difference here.
    Json expected = parse_json_text(
        write_json_manifest(plan, streams, 777, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH));
    // A reference into expected: each change below edits the document that is compared at the end.
    JsonObject& top = json_as_object(expected);
    top["manifest_encoding"] = Json(COMPACT_MANIFEST_ENCODING);
    top["sha256_decoded"] = Json(testing::FIXTURE_DATASET_DIGEST);
    for (Json& chunk : json_as_array(top["chunk_table"])) {
        JsonObject& features = json_as_object(json_at(chunk, "probe_feature_summary"));
        // The object on the right is complete, with its own copies of the two values, before the
        // assignment replaces what features held. Every other probe feature is dropped.
        features = JsonObject{{"content_family", features["content_family"]}, {"folder_layer", features["folder_layer"]}};
    }
    for (Json& stream : json_as_array(top["payload_stream_directory"])) {
        // Only delta streams differ in their flags, so those of all other methods have to match
        // the JSON manifest as they stand.
        if (json_as_string(json_at(stream, "method_id")) == "DELTA_BASE_RESIDUAL") {
            json_at(stream, "method_specific_flags") = Json(JsonObject{{"delta_encoding", Json("compact_manifest_v1")}});
        }
    }
    for (Json& support : json_as_array(top["support_cut_table"])) {
        // Once these keys are gone the nine support keys are left that the compact reader
        // produces.
        for (const char* dropped : {"decode_complexity_cost", "estimated_gain", "metadata_cost"}) {
            json_as_object(support).erase(dropped);
        }
    }

    const Bytes manifest = write_fixture(plan, streams);
    // Compares whole documents, so an extra key fails the test just as a missing or changed one
    // does.
    EXPECT_EQ(read_compact_manifest(manifest), expected);
    // Writing is deterministic, and reading twice gives the same document.
    EXPECT_EQ(write_fixture(plan, streams), manifest);
    EXPECT_EQ(read_compact_manifest(manifest), read_compact_manifest(manifest));
}

// Pins the smallest manifest byte by byte: 8 bytes of magic, version 1, two digests of 32 bytes
// each behind a length byte, and 8 closing bytes, 83 in all. A change to the header layout has to
// show up here.
TEST(CompactManifest, EmptyPlanIsHeaderEmptyTextAndFiveZeroCounts) {
    const Bytes manifest = write_compact_manifest(empty_plan(), {}, 0, testing::FIXTURE_DATASET_DIGEST,
                                                  testing::FIXTURE_PLAN_HASH);
    Bytes expected{'V', 'U', 'R', 'N', 'C', 'M', 'P', '1', 1, 32};
    const Bytes dataset = hex_to_bytes(testing::FIXTURE_DATASET_DIGEST);
    const Bytes plan_hash = hex_to_bytes(testing::FIXTURE_PLAN_HASH);
    expected.insert(expected.end(), dataset.begin(), dataset.end());
    expected.push_back(32);
    expected.insert(expected.end(), plan_hash.begin(), plan_hash.end());
    // The first 0 ends the header. Then 1 and 0 are a string table of one text of length zero, and
    // the last five zeros are the record counts of files, chunks, supports, checkpoints and
    // streams. The empty text is in the table even when no record refers to it.
    expected.insert(expected.end(), {0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(manifest, expected);

    const Json document = read_compact_manifest(manifest);
    for (const char* table :
         {"checkpoint_table", "chunk_table", "file_table", "payload_stream_directory", "support_cut_table"}) {
        EXPECT_EQ(json_at(document, table), Json(JsonArray{})) << table;
    }
    // Five tables and eight other top-level keys. The reader supplies all of them even when every
    // table is empty.
    EXPECT_EQ(json_as_object(document).size(), 13u);
}

TEST(CompactManifest, ChunkIdsAreCountFirstIdThenDeltas) {
    Json plan = empty_plan();
    json_as_array(json_at(plan, "file_table"))
        .push_back(testing::plan_file_row(0, "f", 3, testing::ids({10, 11, 12}), "text", "."));
    const Bytes manifest =
        write_compact_manifest(plan, {}, 0, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH);

    // The file's digest serves as a landmark: the chunk id list starts right behind its 32 bytes,
    // so the test needs no fixed offset into the manifest.
    const Bytes digest = hex_to_bytes(testing::fixture_digest("file:f"));
    const auto at = std::search(manifest.begin(), manifest.end(), digest.begin(), digest.end());
    // Has to stop the test when the digest is not found, since the next line would otherwise step
    // past the end of the manifest.
    ASSERT_NE(at, manifest.end());
    // Count 3, then the first id 10 as an unsigned varint (a signed one would be 20), then two
    // signed deltas of +1, each of which zigzag encoding turns into 2.
    EXPECT_EQ(Bytes(at + 32, at + 36), (Bytes{3, 10, 2, 2}));

    const Json document = read_compact_manifest(manifest);
    const Json& file = json_as_array(json_at(document, "file_table"))[0];
    // The document gives the first and the last id of the list, so 10, 11, 12 reads back as 10 and
    // 12.
    EXPECT_EQ(json_at(file, "chunk_range"), testing::ids({10, 12}));
}

TEST(CompactManifest, SupportPressureAndDefaults) {
    struct Case {
        const char* name;
        Json row;
        // Pressure is stored in thousandths. For -3.25 that is -3250, zigzag 6499, which is 50 *
        // 128 + 99: the low group 99 with the continuation bit is 0xE3, and the high group 50 is
        // 0x32. For 0.0125 it is 12.5, rounded to 13, zigzag 26, and it reads back as 0.013.
        Bytes record_tail;  // pressure svarint, selected byte, candidate byte
        double pressure;
        bool selected;
        // The last tail byte is the method code of this name: 255 stands for "individual_best",
        // also when the row names no candidate, and 4 for DELTA_BASE_RESIDUAL.
        const char* candidate;
    };
    // The smallest support row these cases write. What else the reader returns for it comes from
    // defaults, as the first case shows.
    const JsonObject required{{"canonical_medoid_chunk_id", Json(0)},
                              {"member_chunk_ids", Json(JsonArray{})},
                              {"support_id", Json(0)}};
    auto row = [&](JsonObject extra) {
        JsonObject members = required;
        // merge leaves a key alone that is already there, so a case can add keys but cannot
        // override one of the three required ones.
        members.merge(extra);
        return Json(std::move(members));
    };
    const std::vector<Case> cases{
        {"optional keys absent", row({}), {0, 0, 255}, 0.0, false, "individual_best"},
        {"negative pressure", row({{"pressure_score", Json(-3.25)}, {"selected", Json(true)}}), {0xE3, 0x32, 1, 255}, -3.25,
         true, "individual_best"},
        {"pressure half rounds away from zero", row({{"pressure_score", Json(0.0125)}}), {26, 0, 255}, 0.013, false,
         "individual_best"},
        {"named candidate", row({{"selected_method_candidate", Json("DELTA_BASE_RESIDUAL")}}), {0, 0, 4}, 0.0, false,
         "DELTA_BASE_RESIDUAL"},
    };
    for (const Case& c : cases) {
        const Bytes manifest = write_compact_manifest(plan_with_support(c.row), {}, 0, testing::FIXTURE_DATASET_DIGEST,
                                                      testing::FIXTURE_PLAN_HASH);
        // The support record is followed by the zero checkpoint and stream counts.
        Bytes tail = c.record_tail;
        // With no checkpoints and no streams the record ends two bytes before the end of the
        // manifest, so it can be checked from the back without knowing where the support table
        // starts.
        tail.insert(tail.end(), {0, 0});
        // Guards the subtraction from end() in the next line.
        ASSERT_GE(manifest.size(), tail.size()) << c.name;
        EXPECT_EQ(Bytes(manifest.end() - static_cast<std::ptrdiff_t>(tail.size()), manifest.end()), tail) << c.name;

        const Json document = read_compact_manifest(manifest);
        const Json& support = json_as_array(json_at(document, "support_cut_table"))[0];
        // Nine keys in every case: a key the plan's row left out comes back with its default.
        EXPECT_EQ(json_as_object(support).size(), 9u) << c.name;
        // The doubles are compared exactly, so the reader has to return the very double that the
        // literal 0.013 denotes and not one close to it.
        EXPECT_EQ(json_as_number(json_at(support, "pressure_score")), c.pressure) << c.name;
        EXPECT_EQ(json_as_bool(json_at(support, "selected")), c.selected) << c.name;
        EXPECT_EQ(json_as_string(json_at(support, "selected_method_candidate")), c.candidate) << c.name;
        EXPECT_EQ(json_as_string(json_at(support, "support_family_id")), "") << c.name;
    }
}

// A stream takes its parameters from the chunk that names it.
TEST(CompactManifest, StreamFlagsFollowTheChunkMethod) {
    struct Case {
        const char* method;
        const char* flags;
    };
    // The flags are compared as serialized text, so the order of the keys inside each string
    // matters.
    const Case cases[] = {
        {"STORE", "{}"},
        {"RLE", "{}"},
        {"RANGE0", R"({"backend":"stdlib_deflate_huffman_only"})"},
        {"LZ_RANGE", R"({"backend":"stdlib_deflate_raw"})"},
        {"DELTA_BASE_RESIDUAL", R"({"delta_encoding":"compact_manifest_v1"})"},
        {"BYTE_SHUFFLE_RANGE", R"({"original_size":100,"word_size":4})"},
        {"BYTEPLANE2_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":100,"preconditioner":"byteplane2","word_size":2})"},
        {"DELTA16_BYTEPLANE_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":100,"preconditioner":"delta16_byteplane","word_size":2})"},
        {"ZIGZAG_DELTA16_BYTEPLANE_RANGE",
         R"({"backend":"stdlib_deflate_raw","original_size":100,"preconditioner":"zigzag_delta16_byteplane","word_size":2})"},
    };
    for (const Case& c : cases) {
        Json plan = empty_plan();
        json_as_array(json_at(plan, "file_table")).push_back(testing::plan_file_row(0, "f", 100, testing::ids({0}), "t", "."));
        json_as_array(json_at(plan, "probe_summary")).push_back(testing::probe_row(0, "f", 0, 100, "t", "."));
        // Makes chunk 0 name stream 5 and use the method under test. This link is what gives
        // stream 5 its flags.
        json_as_array(json_at(plan, "chunk_plan")).push_back(testing::chunk_plan_row(0, c.method, 5, 0, Json(), Json()));
        // Stream 6 is named by no chunk.
        const std::vector<PayloadStreamRecord> streams{testing::stream_record(5, c.method, 3, 100),
                                                       testing::stream_record(6, "LZ_RANGE", 3, 100)};
        const Json document = read_compact_manifest(write_fixture(plan, streams));
        const JsonArray& directory = json_as_array(json_at(document, "payload_stream_directory"));
        EXPECT_EQ(json_serialize(json_at(directory[0], "method_specific_flags")), c.flags) << c.method;
        // The method alone yields no flags: LZ_RANGE has a backend entry when a chunk names the
        // stream, as in the case above, but here it stays empty.
        EXPECT_EQ(json_serialize(json_at(directory[1], "method_specific_flags")), "{}") << c.method;
    }
}

// The first stream's offset depends on the manifest's length, and that length depends on how many
// varint bytes the offsets take. The converged writer has to find a length at which both agree,
// and the test checks this against the finished bytes.
TEST(CompactManifest, ConvergedManifestPlacesTheFirstStreamBehindItself) {
    const Json plan = make_manifest_plan();
    const std::vector<PayloadStreamRecord> streams = make_manifest_streams();
    const Bytes manifest =
        write_compact_manifest_converged(plan, streams, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH);
    const Json document = read_compact_manifest(manifest);
    const JsonArray& directory = json_as_array(json_at(document, "payload_stream_directory"));
    // The payload starts directly after the container header and the manifest, with nothing in
    // between.
    EXPECT_EQ(json_as_u64(json_at(directory[0], "byte_offset")), CONTAINER_HEADER_SIZE + manifest.size());
    EXPECT_EQ(json_as_u64(json_at(directory[3], "byte_offset")), CONTAINER_HEADER_SIZE + manifest.size() + 15);
}

// Offsets of one-byte streams lined up just below a varint boundary: every round pushes one more
// across, so every re-encoding is one byte longer and the lengths never agree.
TEST(CompactManifest, OffsetsThatNeverSettleFail) {
    const Json plan = empty_plan();
    // Stream 0 is the spacer. The loop below changes only its length, and this moves the 24
    // streams behind it together.
    std::vector<PayloadStreamRecord> streams{testing::stream_record(0, "STORE", 0, 0)};
    // One-byte streams get consecutive offsets. Say one starts at 2097152 and the one before it at
    // 2097151, which still fits in three varint bytes. A manifest one byte longer moves the
    // earlier one to 2097152 too, which costs a fourth byte and moves the next one across in the
    // following round.
    for (std::uint64_t id = 1; id <= 24; ++id) streams.push_back(testing::stream_record(id, "STORE", 1, 1));
    // Captures streams by reference, so each call sees the spacer at its current length.
    auto encode_at = [&](std::uint64_t start_offset) {
        return write_compact_manifest(plan, streams, start_offset, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH);
    };
    bool found = false;
    // A varint carries 7 bits per byte, so three bytes reach 2097151 and 2^21 is the first offset
    // that needs four.
    const std::size_t boundary = std::size_t{1} << 21;
    // The real offsets also include the header and the manifest's own length, so the right gap is
    // searched for and not computed. The loop has to stop at the first hit, because streams must
    // still hold that gap for the check below.
    for (std::size_t gap = boundary - 2000; gap < boundary && !found; gap += 1) {
        streams[0].encoded_bytes.resize(gap);
        found = !converge_manifest_offsets(encode_at).converged;
    }
    // Without a hit the streams would hold just the last gap tried, and the check below would
    // prove nothing.
    ASSERT_TRUE(found);
    // The same streams now go through the public writer, which has to turn the missing agreement
    // into a failure and not return a manifest with wrong offsets.
    EXPECT_EQ(failure_of([&] {
                  write_compact_manifest_converged(plan, streams, testing::FIXTURE_DATASET_DIGEST, testing::FIXTURE_PLAN_HASH);
              }),
              MSG_COMPACT_OFFSETS_DID_NOT_CONVERGE);
}

// ---- writer refusals

TEST(CompactManifest, WriterFaultsFailWithTheirTexts) {
    struct Case {
        const char* name;
        // Damages one thing in a valid plan, its streams or the dataset digest. Whatever it leaves
        // alone stays valid, so the expected text can only come from that one change.
        std::function<void(Json&, std::vector<PayloadStreamRecord>&, std::string&)> spoil;
        std::string expected;
    };
    // The return type has to be spelled out as a reference. With a deduced type the lambda would
    // return a copy, and a case would spoil that copy and leave the plan intact.
    auto row = [](Json& plan, const char* table, std::size_t i) -> Json& {
        return json_as_array(json_at(plan, table))[i];
    };
    // The right length and valid hex digits, but in upper case. The manifest stores a digest as
    // raw bytes, which cannot keep the letter case, so such a digest would not read back as it was
    // written.
    const std::string upper_digest = [] {
        std::string hex = testing::fixture_digest("x");
        std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        return hex;
    }();
    using Streams = std::vector<PayloadStreamRecord>;
    // The digest cases show an order of checks: an odd length ("abc") and a non-hex digit have
    // their own texts, and hex that decodes but is not 64 lower-case digits gets the SHA-256 text
    // with the value appended. "individual_best" is fine as a support candidate but refused as a
    // stream method. A missing support key is named in the message, while a failed lookup of a
    // path, a chunk or "family" gives only the map text.
    const std::vector<Case> cases{
        {"unknown chunk method", [&](Json& p, Streams&, std::string&) { json_at(row(p, "chunk_plan", 0), "method") = Json("ZSTD"); },
         std::string(MSG_UNKNOWN_METHOD_FOR_COMPACT) + "ZSTD"},
        {"individual_best as a stream method", [](Json&, Streams& s, std::string&) { s[0].method = "individual_best"; },
         std::string(MSG_UNKNOWN_METHOD_FOR_COMPACT) + "individual_best"},
        {"unknown support candidate",
         [&](Json& p, Streams&, std::string&) { json_at(row(p, "support_cut_table", 0), "selected_method_candidate") = Json("best"); },
         std::string(MSG_UNKNOWN_METHOD_FOR_COMPACT) + "best"},
        {"unknown scope", [&](Json& p, Streams&, std::string&) { json_at(row(p, "checkpoint_table", 1), "scope_type") = Json("disk"); },
         std::string(MSG_UNKNOWN_CHECKPOINT_SCOPE) + "disk"},
        {"flags without family",
         [&](Json& p, Streams&, std::string&) { json_as_object(json_at(row(p, "file_table", 1), "metadata_flags")).erase("family"); },
         std::string(MSG_INVALID_MAP_KEY)},
        {"chunk without chunk-plan row", [](Json& p, Streams&, std::string&) { json_as_array(json_at(p, "chunk_plan")).pop_back(); },
         std::string(MSG_INVALID_MAP_KEY)},
        {"probe path without file row",
         [&](Json& p, Streams&, std::string&) { json_at(row(p, "probe_summary", 0), "path") = Json("elsewhere"); },
         std::string(MSG_INVALID_MAP_KEY)},
        {"support without id", [&](Json& p, Streams&, std::string&) { json_as_object(row(p, "support_cut_table", 0)).erase("support_id"); },
         std::string(MSG_MISSING_JSON_KEY) + "support_id"},
        {"support row not an object",
         [](Json& p, Streams&, std::string&) { json_as_array(json_at(p, "support_cut_table"))[0] = Json(JsonArray{}); },
         std::string(MSG_BAD_VARIANT_ACCESS)},
        {"checkpoint id a text", [&](Json& p, Streams&, std::string&) { json_at(row(p, "checkpoint_table", 0), "checkpoint_id") = Json("0"); },
         std::string(MSG_BAD_VARIANT_ACCESS)},
        {"odd-length file digest", [&](Json& p, Streams&, std::string&) { json_at(row(p, "file_table", 0), "sha256") = Json("abc"); },
         std::string(MSG_BAD_HEX_LENGTH)},
        {"non-hex chunk digest", [&](Json& p, Streams&, std::string&) { json_at(row(p, "probe_summary", 0), "sha256") = Json(std::string(64, 'z')); },
         std::string(MSG_INVALID_STOUL_ARGUMENT)},
        {"short file digest", [&](Json& p, Streams&, std::string&) { json_at(row(p, "file_table", 0), "sha256") = Json("abcd"); },
         std::string(MSG_COMPACT_DIGEST_NOT_SHA256) + "abcd"},
        {"upper-case chunk digest", [&](Json& p, Streams&, std::string&) { json_at(row(p, "probe_summary", 1), "sha256") = Json(upper_digest); },
         std::string(MSG_COMPACT_DIGEST_NOT_SHA256) + upper_digest},
        {"long stream digest", [](Json&, Streams& s, std::string&) { s[2].decoded_sha256 += "00"; },
         std::string(MSG_COMPACT_DIGEST_NOT_SHA256) + testing::fixture_digest("stream:2") + "00"},
        {"empty header digest", [](Json&, Streams&, std::string& dataset) { dataset.clear(); },
         std::string(MSG_COMPACT_DIGEST_NOT_SHA256)},
    };
    for (const Case& c : cases) {
        // Plan, streams and digest are built anew for each case, so the damage of one cannot reach
        // the next.
        Json plan = make_manifest_plan();
        std::vector<PayloadStreamRecord> streams = make_manifest_streams();
        std::string dataset = testing::FIXTURE_DATASET_DIGEST;
        c.spoil(plan, streams, dataset);
        EXPECT_EQ(failure_of([&] { write_compact_manifest(plan, streams, 0, dataset, testing::FIXTURE_PLAN_HASH); }),
                  c.expected)
            << c.name;
    }
}

TEST(CompactManifest, CodeConversions) {
    // The position in this array is the code stored in the manifest, so reordering the names would
    // change the meaning of bytes already written.
    const char* names[] = {"STORE",
                           "RLE",
                           "RANGE0",
                           "LZ_RANGE",
                           "DELTA_BASE_RESIDUAL",
                           "BYTE_SHUFFLE_RANGE",
                           "BYTEPLANE2_RANGE",
                           "DELTA16_BYTEPLANE_RANGE",
                           "ZIGZAG_DELTA16_BYTEPLANE_RANGE"};
    for (std::uint8_t code = 0; code < 9; ++code) {
        EXPECT_EQ(compact_method_code(names[code]), code);
        EXPECT_EQ(compact_method_name(code), names[code]);
    }
    EXPECT_EQ(compact_method_name(255), "individual_best");
    // 9 and 254 are the two ends of the gap between the last real method and 255. The message
    // carries the code as a decimal number.
    EXPECT_EQ(failure_of([] { compact_method_name(9); }), std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "9");
    EXPECT_EQ(failure_of([] { compact_method_name(254); }), std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "254");
    // Names are matched with their case, so "store" is not STORE.
    EXPECT_EQ(failure_of([] { compact_method_code("store"); }), std::string(MSG_UNKNOWN_METHOD_FOR_COMPACT) + "store");

    // As with the methods, the position is the stored code.
    const char* scopes[] = {"file", "folder", "epoch", "similarity_cluster"};
    for (std::uint8_t code = 0; code < 4; ++code) {
        EXPECT_EQ(compact_scope_code(scopes[code]), code);
        EXPECT_EQ(compact_scope_name(code), scopes[code]);
    }
    EXPECT_EQ(failure_of([] { compact_scope_name(4); }), std::string(MSG_UNKNOWN_COMPACT_SCOPE_ID) + "4");
}

// ---- hostile bytes, made by hand

// Records with every field valid; each case replaces or cuts one part. The string table is
// {"", "a"}, chunk 7 belongs to file 0.
struct Hand {
    // Grows with every call. The methods return *this, so a case can chain calls on a temporary
    // Hand and copy this field out before the temporary is destroyed at the end of the full
    // expression.
    Bytes bytes;

    // Writes the values as they are, for one-byte fields such as method codes and for varints that
    // are broken on purpose.
    Hand& raw(std::initializer_list<std::uint8_t> values) {
        bytes.insert(bytes.end(), values);
        return *this;
    }
    Hand& u(std::uint64_t value) {
        put_uvarint(bytes, value);
        return *this;
    }
    Hand& s(std::int64_t value) {
        put_svarint(bytes, value);
        return *this;
    }
    // Writes no length. The two header digests need u(32) in front of them, while the digests
    // inside records have none. A smaller length produces a cut digest.
    Hand& digest(std::size_t length = 32) {
        bytes.insert(bytes.end(), length, 0x5A);
        return *this;
    }
    Hand& magic() {
        bytes.insert(bytes.end(), {'V', 'U', 'R', 'N', 'C', 'M', 'P', '1'});
        return *this;
    }
    // The argument changes only the announced count. The two strings "" and "a" follow in any
    // case, so a larger count sends the reader past them.
    Hand& header(std::uint64_t string_count = 2) {
        magic().u(1).u(32).digest().u(32).digest().u(0).u(string_count).u(0).u(1).raw({'a'});
        return *this;
    }
    // id, path, size, digest, one chunk id, family, folder layer.
    Hand& file(std::uint64_t path_index = 1) { return u(0).u(path_index).u(4).digest().u(1).u(7).u(0).u(0); }
    // Stops right before the method byte, so a case can leave that byte out or choose it. File id
    // and offset are signed differences from the chunk before, starting from zero, so -1 in a
    // first chunk is already below zero.
    Hand& chunk_head(std::int64_t file_delta = 0, std::int64_t offset_delta = 0) {
        return u(7).s(file_delta).s(offset_delta).u(4).digest().u(0).u(0);
    }
    Hand& chunk_tail() { return u(0).u(0).u(0).u(0); }  // stream, support, checkpoint, base
    Hand& chunk() { return chunk_head().raw({0}).chunk_tail(); }
    // An id, three string indexes, chunk 7, a list of one member (7 again) and a pressure of 0. It
    // stops before the selected and candidate bytes.
    Hand& support_head() { return u(0).u(0).u(0).u(0).u(7).u(1).u(7).s(0); }
    Hand& support() { return support_head().raw({1, 255}); }
    // An id, the scope byte, the string index of "a" and a list holding chunk 7.
    Hand& checkpoint(std::uint8_t scope = 0) { return u(0).raw({scope}).u(1).u(1).u(7); }
    Hand& stream_head() { return u(0); }
    Hand& stream_tail() { return u(4).u(4).digest().u(0).u(0); }
    Hand& stream(std::uint8_t method = 0) { return stream_head().raw({method}).stream_tail(); }
    // The tables before the given one, each with one valid record.
    Hand& up_to_chunks() { return header().u(1).file(); }
    // Each of these stops before the record count of the table it is named after, so the caller
    // has to write that count first, as in up_to_supports().u(1).support().
    Hand& up_to_supports() { return up_to_chunks().u(1).chunk(); }
    Hand& up_to_checkpoints() { return up_to_supports().u(1).support(); }
    Hand& up_to_streams() { return up_to_checkpoints().u(1).checkpoint(); }
};

// The control for the cases below: the unspoiled records read without a failure, so a case that
// fails does so because of the part it changed.
TEST(CompactManifestReader, HandMadeManifestReads) {
    const Json document = read_compact_manifest(Hand().up_to_streams().u(1).stream().bytes);
    EXPECT_EQ(json_as_array(json_at(document, "file_table")).size(), 1u);
    EXPECT_EQ(json_as_string(json_at(json_as_array(json_at(document, "file_table"))[0], "canonical_path")), "a");
    EXPECT_EQ(json_as_array(json_at(document, "chunk_table")).size(), 1u);
    EXPECT_EQ(json_as_array(json_at(document, "payload_stream_directory")).size(), 1u);
    EXPECT_EQ(json_as_string(json_at(document, "sha256_decoded")), to_hex_vector(Bytes(32, 0x5A)));
}

TEST(CompactManifestReader, HostileBytesFailWithTheirTexts) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // No real manifest holds 2^60 records. The reader must not reserve memory for an announced
    // count but has to run out of bytes while reading, which gives the truncated varint text.
    const std::uint64_t huge = std::uint64_t{1} << 60;
    // The cases follow the order of the format. Some at the edges: ids 1 and then -2 give -1; a
    // file id of 2^63 - 1 plus 1 no longer fits a signed 64-bit value and is reported like a
    // negative one; a digest length of 2^64 - 1 must not wrap around when it is checked against
    // the bytes left; index 2 is the first one outside a table of two strings.
    const std::vector<Case> cases{
        {"seven bytes", Bytes{'V', 'U', 'R', 'N', 'C', 'M', 'P'}, std::string(MSG_BAD_COMPACT_MAGIC)},
        {"eighth magic byte", Hand().raw({'V', 'U', 'R', 'N', 'C', 'M', 'P', '2'}).u(1).bytes, std::string(MSG_BAD_COMPACT_MAGIC)},
        {"bundle magic", Hand().raw({'V', 'U', 'R', 'N', 'P', '7', 'B', '1'}).u(1).bytes, std::string(MSG_BAD_COMPACT_MAGIC)},
        {"version 2", Hand().magic().u(2).bytes, std::string(MSG_UNSUPPORTED_COMPACT_VERSION)},
        {"version cut", Hand().magic().raw({0x80}).bytes, std::string(MSG_TRUNCATED_VARINT)},
        {"version too large", Hand().magic().raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).bytes,
         std::string(MSG_VARINT_TOO_LARGE)},
        {"header digest longer than the bytes", Hand().magic().u(1).u(~std::uint64_t{0}).digest().bytes,
         std::string(MSG_TRUNCATED_PACKED_BYTES)},
        {"string count beyond the bytes", Hand().header(huge).bytes, std::string(MSG_TRUNCATED_VARINT)},
        {"file count beyond the bytes", Hand().header().u(huge).bytes, std::string(MSG_TRUNCATED_VARINT)},
        {"file digest cut", Hand().header().u(1).u(0).u(1).u(4).digest(31).bytes, std::string(MSG_TRUNCATED_COMPACT_FILE_SHA)},
        {"chunk id count beyond the bytes", Hand().header().u(1).u(0).u(1).u(4).digest().u(huge).u(1).bytes,
         std::string(MSG_TRUNCATED_VARINT)},
        {"chunk id below zero", Hand().header().u(1).u(0).u(1).u(4).digest().u(2).u(1).s(-2).bytes,
         std::string(MSG_NEGATIVE_DELTA_ID)},
        {"path index at table size", Hand().header().u(1).file(2).bytes, std::string(MSG_COMPACT_STRING_INDEX)},
        {"file id below zero", Hand().header().u(0).u(1).chunk_head(-1).bytes, std::string(MSG_NEGATIVE_COMPACT_FILE_ID)},
        {"file id past 2^63 - 1",
         Hand().header().u(0).u(2).chunk_head(std::numeric_limits<std::int64_t>::max()).raw({0}).chunk_tail().chunk_head(1).bytes,
         std::string(MSG_NEGATIVE_COMPACT_FILE_ID)},
        {"file offset below zero", Hand().header().u(0).u(1).chunk_head(0, -1).bytes,
         std::string(MSG_NEGATIVE_COMPACT_FILE_OFFSET)},
        {"chunk digest cut", Hand().header().u(0).u(1).u(7).s(0).s(0).u(4).digest(5).bytes,
         std::string(MSG_TRUNCATED_COMPACT_CHUNK_SHA)},
        {"chunk method missing", Hand().header().u(0).u(1).chunk_head().bytes, std::string(MSG_TRUNCATED_COMPACT_CHUNK_METHOD)},
        {"chunk method 9", Hand().header().u(0).u(1).chunk_head().raw({9}).chunk_tail().bytes,
         std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "9"},
        {"chunk content family index at table size", Hand().header().u(0).u(1).u(7).s(0).s(0).u(4).digest().u(2).u(0).raw({0}).chunk_tail().bytes,
         std::string(MSG_COMPACT_STRING_INDEX)},
        {"support without its two bytes", Hand().up_to_supports().u(1).support_head().raw({1}).bytes,
         std::string(MSG_TRUNCATED_COMPACT_SUPPORT)},
        {"support candidate 200", Hand().up_to_supports().u(1).support_head().raw({1, 200}).bytes,
         std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "200"},
        {"checkpoint scope missing", Hand().up_to_checkpoints().u(1).u(0).bytes, std::string(MSG_TRUNCATED_COMPACT_CHECKPOINT)},
        {"checkpoint scope 4", Hand().up_to_checkpoints().u(1).checkpoint(4).bytes,
         std::string(MSG_UNKNOWN_COMPACT_SCOPE_ID) + "4"},
        {"stream method missing", Hand().up_to_streams().u(1).stream_head().bytes,
         std::string(MSG_TRUNCATED_COMPACT_PAYLOAD_METHOD)},
        {"stream method 9", Hand().up_to_streams().u(1).stream(9).bytes, std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "9"},
        {"stream digest cut", Hand().up_to_streams().u(1).stream_head().raw({0}).u(4).u(4).digest(31).bytes,
         std::string(MSG_TRUNCATED_COMPACT_PAYLOAD_SHA)},
        {"stream count beyond the bytes", Hand().up_to_streams().u(huge).stream().bytes, std::string(MSG_TRUNCATED_VARINT)},
        {"one byte behind the last stream", Hand().up_to_streams().u(1).stream().raw({0}).bytes,
         std::string(MSG_COMPACT_TRAILING_BYTES)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { read_compact_manifest(c.bytes); }), c.expected) << c.name;
    }
}

TEST(CompactManifestReader, OddBytesThatStillRead) {
    // Method 255 reads as "individual_best" in chunk and stream records; a selected byte of 2
    // reads as false.
    Hand hand;
    // No files and one chunk. The chunk names file 0 although the file table is empty, and the
    // reader accepts that.
    hand.header().u(0).u(1).chunk_head().raw({255}).chunk_tail();
    // One support with selected byte 2 and candidate 0, no checkpoints, then one stream. Of the
    // selected bytes these tests use, only 1 reads as true.
    hand.u(1).support_head().raw({2, 0}).u(0).u(1).stream(255);
    const Json document = read_compact_manifest(hand.bytes);
    const Json& chunk = json_as_array(json_at(document, "chunk_table"))[0];
    EXPECT_EQ(json_as_string(json_at(chunk, "selected_method_id")), "individual_best");
    const Json& support = json_as_array(json_at(document, "support_cut_table"))[0];
    EXPECT_FALSE(json_as_bool(json_at(support, "selected")));
    EXPECT_EQ(json_as_string(json_at(support, "selected_method_candidate")), "STORE");
    const Json& stream = json_as_array(json_at(document, "payload_stream_directory"))[0];
    EXPECT_EQ(json_as_string(json_at(stream, "method_id")), "individual_best");
    EXPECT_EQ(json_at(stream, "method_specific_flags"), Json(JsonObject{}));
}

// Regression: one 200 KB string used as path, family and folder layer by 2,000 file records
// rebuilt into a document of over a gigabyte (20,000 records ended in bad_alloc). Like the bundle
// reader, the compact reader charges every text a record copies against the manifest's size and
// refuses, as corruption, at once; so it does for each kind of record that copies a text.
TEST(CompactManifestReader, LongStringsReferencedByEveryRecordFailWithinBudget) {
    // Stored once but copied for each reference. 2,000 file records with three references each
    // would come to 1.2 GB of text from a manifest of under 300 KB.
    const std::string long_text(200000, 'p');
    constexpr std::uint64_t records = 2000;
    // A manifest whose string table is {"", long_text}; the records of one table refer to it.
    const auto manifest_with = [&](std::uint64_t table, const std::function<void(Hand&)>& record) {
        Hand hand;
        hand.magic().u(1).u(32).digest().u(32).digest().u(0).u(2).u(0);
        put_packed_string(hand.bytes, long_text);
        // The tables in the order of the format: 0 files, 1 chunks, 2 supports, 3 checkpoints, 4
        // streams. All but the chosen one get a count of 0, so the refusal can only come from that
        // kind of record.
        for (std::uint64_t t = 0; t < 5; ++t) {
            if (t != table) {
                hand.u(0);
                continue;
            }
            hand.u(records);
            for (std::uint64_t i = 0; i < records; ++i) record(hand);
        }
        return hand.bytes;
    };
    const struct {
        const char* name;
        std::uint64_t table;
        std::function<void(Hand&)> record;
    } cases[] = {
        // id, path, size, digest, no chunk ids, family, folder layer
        {"file", 0, [](Hand& h) { h.u(0).u(1).u(4).digest().u(0).u(1).u(1); }},
        {"chunk", 1, [](Hand& h) { h.u(7).s(0).s(0).u(4).digest().u(1).u(1).raw({0}).chunk_tail(); }},
        {"support", 2, [](Hand& h) { h.u(0).u(1).u(1).u(1).u(7).u(0).s(0).raw({1, 255}); }},
        {"checkpoint", 3, [](Hand& h) { h.u(0).raw({0}).u(1).u(0); }},
    };
    for (const auto& c : cases) {
        const Bytes manifest = manifest_with(c.table, c.record);
        // Keeps the cases honest: the manifest itself is small, so it is refused for what its
        // records would expand to and not for its own size.
        EXPECT_LT(manifest.size(), 300000u) << c.name;
        EXPECT_EQ(failure_of([&] { read_compact_manifest(manifest); }), MSG_COMPACT_TEXT_BUDGET) << c.name;
    }
    EXPECT_EQ(exit_code_for_error(std::string(MSG_COMPACT_TEXT_BUDGET)), 2);
}

// The records that copy the most text per byte in a manifest the writer makes: supports of the
// smallest size naming a folder layer as long as an archive path's folder can be.
TEST(CompactManifestReader, LongestLegitimateTextsStayWithinBudget) {
    // The counterpart of the test above, so that the budget cannot be tightened until it refuses
    // manifests the writer makes.
    Hand hand;
    hand.magic().u(1).u(32).digest().u(32).digest().u(0).u(3).u(0);
    put_packed_string(hand.bytes, std::string(238, 'f'));
    put_packed_string(hand.bytes, "delta_similar_support_family");
    constexpr std::uint64_t supports = 20000;
    hand.u(0).u(0).u(supports);
    // A record of 9 to 11 bytes, depending on the id, copies texts of 28, 28 and 238 bytes. For
    // 20,000 records that is 5.88 MB from about 204 KB, a factor of nearly 29, while the refused
    // cases above reach well over a thousand.
    for (std::uint64_t i = 0; i < supports; ++i) hand.u(i).u(2).u(2).u(1).u(7).u(0).s(0).raw({1, 255});
    hand.u(0).u(0);
    const Json document = read_compact_manifest(hand.bytes);
    EXPECT_EQ(json_as_array(json_at(document, "support_cut_table")).size(), supports);
}

// ---- every truncation and byte flips of a written manifest

bool is_reader_failure_text(const std::string& message) {
    // Compared in full. Texts from the writer, the JSON code or the standard library are not
    // listed, so one of them escaping from the reader fails the tests. The list is static because
    // it is consulted for each truncation and each flip. A new reader text has to be added here.
    static const std::vector<std::string_view> whole{
        MSG_BAD_COMPACT_MAGIC,           MSG_UNSUPPORTED_COMPACT_VERSION,    MSG_TRUNCATED_VARINT,
        MSG_VARINT_TOO_LARGE,            MSG_TRUNCATED_PACKED_BYTES,         MSG_NEGATIVE_DELTA_ID,
        MSG_NEGATIVE_COMPACT_FILE_ID,    MSG_NEGATIVE_COMPACT_FILE_OFFSET,   MSG_TRUNCATED_COMPACT_CHUNK_METHOD,
        MSG_TRUNCATED_COMPACT_SUPPORT,   MSG_TRUNCATED_COMPACT_CHECKPOINT,   MSG_TRUNCATED_COMPACT_PAYLOAD_METHOD,
        MSG_TRUNCATED_COMPACT_FILE_SHA,  MSG_TRUNCATED_COMPACT_CHUNK_SHA,    MSG_TRUNCATED_COMPACT_PAYLOAD_SHA,
        MSG_COMPACT_TRAILING_BYTES,      MSG_COMPACT_STRING_INDEX,           MSG_COMPACT_TEXT_BUDGET,
    };
    if (std::find(whole.begin(), whole.end(), message) != whole.end()) return true;
    // These two messages end with the offending code, so only their beginning can be compared.
    for (std::string_view prefix : {MSG_UNKNOWN_COMPACT_METHOD_ID, MSG_UNKNOWN_COMPACT_SCOPE_ID}) {
        if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(CompactManifestReader, EveryTruncationFailsWithAReaderText) {
    const Bytes manifest = write_fixture(make_manifest_plan(), make_manifest_streams());
    // Runs from the empty prefix to one byte short of the whole. None of these can be valid,
    // because the counts come before the records they announce and the last record is always
    // incomplete.
    for (std::size_t length = 0; length < manifest.size(); ++length) {
        const Bytes prefix(manifest.begin(), manifest.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string message = failure_of([&] { read_compact_manifest(prefix); });
        EXPECT_TRUE(is_reader_failure_text(message)) << "length " << length << ": " << message;
    }
}

TEST(CompactManifestReader, ByteFlipsReadOrFailWithAReaderText) {
    const Bytes manifest = write_fixture(make_manifest_plan(), make_manifest_streams());
    for (std::size_t position = 0; position < manifest.size(); ++position) {
        // Zero, the largest one-byte varint, a bare continuation bit, all bits set, and the
        // smallest change to the byte that is there. Between them they shorten, lengthen and alter
        // varints, counts, indexes and codes.
        for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0xFF},
                                   static_cast<std::uint8_t>(manifest[position] ^ 0x01)}) {
            Bytes spoiled = manifest;
            spoiled[position] = value;
            // Reading without a failure is allowed, since a changed digest or text byte can still
            // form a valid manifest. Only VurnError is caught, so any other exception, such as
            // bad_alloc, fails the test.
            try {
                read_compact_manifest(spoiled);
            } catch (const VurnError& error) {
                EXPECT_TRUE(is_reader_failure_text(error.what())) << "byte " << position << ": " << error.what();
            }
        }
    }
}

// The command line classes these texts by substrings: a newer version is an unsupported format,
// a bad magic or a cut record is archive corruption, every other fault of the bytes is internal.
TEST(CompactManifestReader, FailureTextsFallIntoTheirExitClasses) {
    struct Case {
        std::string message;
        int exit_code;
    };
    // Because the class is found from the wording, rewording a message can change the exit code of
    // the program. This table catches that. Messages that carry a value are listed with a sample
    // value, as they look when they are raised.
    const std::vector<Case> cases{
        {std::string(MSG_UNSUPPORTED_COMPACT_VERSION), 4},
        {std::string(MSG_BAD_COMPACT_MAGIC), 2},
        {std::string(MSG_TRUNCATED_VARINT), 2},
        {std::string(MSG_TRUNCATED_PACKED_BYTES), 2},
        {std::string(MSG_TRUNCATED_COMPACT_CHUNK_METHOD), 2},
        {std::string(MSG_TRUNCATED_COMPACT_SUPPORT), 2},
        {std::string(MSG_TRUNCATED_COMPACT_CHECKPOINT), 2},
        {std::string(MSG_TRUNCATED_COMPACT_PAYLOAD_METHOD), 2},
        {std::string(MSG_TRUNCATED_COMPACT_FILE_SHA), 2},
        {std::string(MSG_TRUNCATED_COMPACT_CHUNK_SHA), 2},
        {std::string(MSG_TRUNCATED_COMPACT_PAYLOAD_SHA), 2},
        {std::string(MSG_VARINT_TOO_LARGE), 5},
        {std::string(MSG_NEGATIVE_DELTA_ID), 5},
        {std::string(MSG_NEGATIVE_COMPACT_FILE_ID), 5},
        {std::string(MSG_NEGATIVE_COMPACT_FILE_OFFSET), 5},
        {std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + "9", 5},
        {std::string(MSG_UNKNOWN_COMPACT_SCOPE_ID) + "4", 5},
        {std::string(MSG_COMPACT_STRING_INDEX), 5},
        {std::string(MSG_COMPACT_TRAILING_BYTES), 5},
        // Writer faults: a method the format cannot name is an unsupported format; the text of
        // the offset rounds names the payload and so reads as corruption.
        {std::string(MSG_COMPACT_DIGEST_NOT_SHA256) + "abcd", 5},
        {std::string(MSG_UNKNOWN_METHOD_FOR_COMPACT) + "ZSTD", 4},
        {std::string(MSG_GREEDY_CHUNK_WITHOUT_STREAM) + "1", 5},
        {std::string(MSG_COMPACT_OFFSETS_DID_NOT_CONVERGE), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_code_for_error(c.message), c.exit_code) << c.message;
}

}  // namespace
}  // namespace vurn
