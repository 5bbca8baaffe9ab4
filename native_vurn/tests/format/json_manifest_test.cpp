// Tests of the JSON manifest writers (checkpointed and greedy), their method-flag helpers and the
// offset rounds shared by every manifest encoding.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../test_support.hpp"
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

// Pins the JSON text that the checkpointed and greedy writers produce, and the loop that settles
// payload offsets inside it. The checkpointed cases start from a fixture plan, sometimes damaged
// or edited, and pass it through this helper with fixed streams and digests; the greedy cases do
// the same with GreedyFixture and write_greedy. Most checks parse the text back and look at single
// members, while one case compares the whole text. The start offset given to a writer is where the
// first payload stream begins, and it is written into the manifest itself, which is why the last
// cases encode repeatedly until offset and length agree.
std::string write_fixture_manifest(const Json& plan, std::uint64_t start_offset = 0) {
    const std::vector<PayloadStreamRecord> streams = make_manifest_streams();
    return write_json_manifest(plan, streams, start_offset, testing::FIXTURE_DATASET_DIGEST,
                               testing::FIXTURE_PLAN_HASH);
}

// One file, one chunk, one stream: the whole text, so key order, number forms and every
// fixed member are pinned at once.
TEST(JsonManifest, TinyPlanWritesTheExactText) {
    // The short marks "ph", "fs" and "cs" differ from each other so that each can be followed to
    // its place in the output: the file row's sha256 becomes file_sha256, and the probe row's
    // sha256 becomes stable_chunk_hash. The writer copies them as they are and does not check that
    // they are real digests.
    const Json plan(JsonObject{
        {"checkpoint_table", Json(JsonArray{testing::checkpoint_row(0, testing::ids({0}), "a.txt", "file")})},
        {"chunk_plan", Json(JsonArray{testing::chunk_plan_row(0, "STORE", 0, 0, Json(), Json())})},
        {"file_table", Json(JsonArray{Json(JsonObject{
                           {"chunk_ids", testing::ids({0})},
                           {"file_id", Json(0)},
                           {"metadata_flags", Json(JsonObject{{"family", Json("text")}, {"folder_layer", Json(".")}})},
                           {"path", Json("a.txt")},
                           {"path_hash", Json("ph")},
                           {"sha256", Json("fs")},
                           {"size", Json(5)}})})},
        {"probe_summary", Json(JsonArray{Json(JsonObject{{"ascii_utf8_score", Json(1)},
                                                         {"byte_entropy", Json(2.5)},
                                                         {"chunk_id", Json(0)},
                                                         {"content_family", Json("text")},
                                                         {"cross_file_similarity", Json(0)},
                                                         {"folder_layer", Json(".")},
                                                         {"metadata_cost_estimate", Json(3)},
                                                         {"numeric_csv_like_score", Json(0)},
                                                         {"offset", Json(0)},
                                                         {"path", Json("a.txt")},
                                                         {"repetition_score", Json(0.25)},
                                                         {"sha256", Json("cs")},
                                                         {"similarity_to_previous_chunks", Json(0)},
                                                         {"size", Json(5)},
                                                         {"zero_run_score", Json(0)}})})},
        {"support_cut_table", Json(JsonArray{})}});
    // Five encoded and five decoded bytes match the chunk size of 5 in the plan. The digest is
    // replaced by a short mark so that the expected text below stays readable.
    PayloadStreamRecord stream = testing::stream_record(0, "STORE", 5, 5);
    stream.decoded_sha256 = "ds";
    const std::vector<PayloadStreamRecord> streams{stream};

    // The start offset of 300 must come back as byte_offset of the one stream.
    const std::string text = write_json_manifest(plan, streams, 300, "D", "H");

    // Keys stand in sorted order at each level and there is no white space between tokens. A new,
    // renamed or reordered member breaks this comparison, so a change of the format has to be made
    // here too. The probe row's chunk_id, path, offset, sha256 and size feed the chunk row itself,
    // and its other members go into probe_feature_summary.
    EXPECT_EQ(text,
              R"({"checkpoint_table":[{"checkpoint_id":0,"member_chunk_ids":[0],"scope_key":"a.txt","scope_type":"file"}],)"
              R"("chunk_table":[{"base_chunk_id":null,"chunk_id":0,"chunk_size":5,"file_id":0,"file_offset":0,)"
              R"("payload_stream_id":0,"probe_feature_summary":{"ascii_utf8_score":1,"byte_entropy":2.5,)"
              R"("content_family":"text","cross_file_similarity":0,"folder_layer":".","metadata_cost_estimate":3,)"
              R"("numeric_csv_like_score":0,"repetition_score":0.25,"similarity_to_previous_chunks":0,"zero_run_score":0},)"
              R"("selected_checkpoint_id":0,"selected_method_id":"STORE","selected_support_id":null,"stable_chunk_hash":"cs"}],)"
              R"("compression_plan_hash":"H","file_table":[{"canonical_path":"a.txt","chunk_ids":[0],"chunk_range":[0,0],)"
              R"("file_id":0,"file_sha256":"fs","metadata_flags":{"family":"text","folder_layer":"."},)"
              R"("original_file_size":5,"path_hash":"ph"}],"format":"VURN-QDX","no_delta_estimated_payload_bytes":0,)"
              R"("payload_stream_directory":[{"base_chunk_id":null,"byte_length":5,"byte_offset":300,)"
              R"("decoded_sha256":"ds","encoded_byte_count":5,"method_id":"STORE","method_specific_flags":{},)"
              R"("payload_stream_id":0,"uncompressed_logical_byte_count":5}],"sha256_decoded":"",)"
              R"("sha256_original":"D","support_cut_table":[],"variant":"checkpointed_qdx","version":1})");
}

TEST(JsonManifest, ParsedAndReserialisedTextIsUnchanged) {
    // The writer's text must already be in the form json_serialize gives, with the same key order,
    // escapes and number forms. Otherwise a parsed and rewritten manifest would differ in its
    // bytes, and so could differ in length and hash.
    const std::string text = write_fixture_manifest(make_manifest_plan(), 4242);
    EXPECT_EQ(json_serialize(parse_json_text(text)), text);
}

TEST(JsonManifest, DocumentCarriesThePlanAndTheStreams) {
    const Json plan = make_manifest_plan();
    const Json document = parse_json_text(write_fixture_manifest(plan, 200));

    // These two tables pass from the plan to the document unchanged; the chunk, file and stream
    // tables checked further down are built with other member names.
    EXPECT_EQ(json_at(document, "checkpoint_table"), json_at(plan, "checkpoint_table"));
    EXPECT_EQ(json_at(document, "support_cut_table"), json_at(plan, "support_cut_table"));
    EXPECT_EQ(json_as_string(json_at(document, "sha256_original")), testing::FIXTURE_DATASET_DIGEST);
    EXPECT_EQ(json_as_string(json_at(document, "compression_plan_hash")), testing::FIXTURE_PLAN_HASH);

    // Chunks of files 0, 0, 1, 0: probe rows find their file by the unescaped quoted path.
    const JsonArray& chunks = json_as_array(json_at(document, "chunk_table"));
    // The size is asserted, not just expected, because the loop below indexes the expected lists
    // by chunk position.
    ASSERT_EQ(chunks.size(), 4u);
    const std::vector<std::uint64_t> expected_files{0, 0, 1, 0};
    // Offsets count within a file, not over the whole data set: chunk 2 starts file 1 at 0, and
    // chunk 3 continues file 0 at 8192.
    const std::vector<std::uint64_t> expected_offsets{0, 4096, 0, 8192};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(json_as_u64(json_at(chunks[i], "file_id")), expected_files[i]) << i;
        EXPECT_EQ(json_as_u64(json_at(chunks[i], "file_offset")), expected_offsets[i]) << i;
    }
    // A null base is written null; base chunk 0 is written 0, not null.
    EXPECT_TRUE(json_at(chunks[0], "base_chunk_id").is_null());
    // Id 0 is a real chunk, so a writer that treated 0 as "no base" would lose this link. The
    // support id 0 of chunk 1 is checked for the same reason.
    EXPECT_EQ(json_at(chunks[2], "base_chunk_id"), Json(0));
    EXPECT_TRUE(json_at(chunks[0], "selected_support_id").is_null());
    EXPECT_EQ(json_at(chunks[1], "selected_support_id"), Json(0));
    EXPECT_EQ(json_as_string(json_at(chunks[2], "selected_method_id")), "DELTA_BASE_RESIDUAL");

    const JsonArray& files = json_as_array(json_at(document, "file_table"));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(json_as_string(json_at(files[0], "canonical_path")), testing::QUOTED_PATH);
    // The range holds the first and last id and need not be free of gaps: it spans 0 to 3 here
    // although chunk 2 belongs to file 1. The exact members are in chunk_ids.
    EXPECT_EQ(json_at(files[0], "chunk_range"), testing::ids({0, 3}));
    EXPECT_EQ(json_at(files[2], "chunk_ids"), testing::ids({}));
    // An empty file also gets the range 0 to 0, the same as a file made of chunk 0 alone, so an
    // empty chunk_ids list is what tells the two apart.
    EXPECT_EQ(json_at(files[2], "chunk_range"), testing::ids({0, 0}));

    const JsonArray& streams = json_as_array(json_at(document, "payload_stream_directory"));
    ASSERT_EQ(streams.size(), 4u);
    // Each offset is the start offset plus the encoded lengths before it: 200, then 200 + 10 =
    // 210, then 210 again because stream 1 has no encoded bytes, then 210 + 5 = 215.
    const std::vector<std::uint64_t> expected_stream_offsets{200, 210, 210, 215};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(json_as_u64(json_at(streams[i], "byte_offset")), expected_stream_offsets[i]) << i;
        EXPECT_EQ(json_at(streams[i], "byte_length"), json_at(streams[i], "encoded_byte_count")) << i;
    }
    EXPECT_TRUE(json_at(streams[0], "base_chunk_id").is_null());
    EXPECT_EQ(json_at(streams[2], "base_chunk_id"), Json(0));
}

TEST(JsonManifest, ProbeFeaturesKeepTheirNumberForms) {
    Json plan = make_manifest_plan();
    // The reference points into plan, so the assignments below change the plan that is written.
    Json& probe = json_as_array(json_at(plan, "probe_summary"))[0];
    json_at(probe, "metadata_cost_estimate") = Json(12.9);
    json_at(probe, "byte_entropy") = Json(7.25);
    json_at(probe, "repetition_score") = Json(1.00000001);

    const std::string text = write_fixture_manifest(plan);
    // The comma after the number belongs to the search. Without it, looking for 12 would also
    // match an estimate written as 12.9.
    EXPECT_NE(text.find(R"("byte_entropy":7.25,)"), std::string::npos);
    // The cost estimate is cut to a whole number, not rounded: 12.9 gives 12. The other two
    // features may keep a fraction, but 1.00000001 loses its tiny one and is written as 1.
    EXPECT_NE(text.find(R"("metadata_cost_estimate":12,)"), std::string::npos);
    EXPECT_NE(text.find(R"("repetition_score":1,)"), std::string::npos);
    EXPECT_NE(text.find(R"("canonical_path":"src/a \"q\".txt")"), std::string::npos);
}

TEST(JsonManifest, EmptyPlanGivesEmptyTables) {
    const Json plan(JsonObject{{"checkpoint_table", Json(JsonArray{})},
                               {"chunk_plan", Json(JsonArray{})},
                               {"file_table", Json(JsonArray{})},
                               {"probe_summary", Json(JsonArray{})},
                               {"support_cut_table", Json(JsonArray{})}});
    // Empty tables must still be written as empty arrays. A member left out would make json_at
    // fail instead of comparing equal.
    const Json document = parse_json_text(write_json_manifest(plan, {}, 125, "D", "H"));
    EXPECT_EQ(json_at(document, "chunk_table"), Json(JsonArray{}));
    EXPECT_EQ(json_at(document, "payload_stream_directory"), Json(JsonArray{}));
    EXPECT_EQ(json_at(document, "file_table"), Json(JsonArray{}));
}

TEST(JsonManifest, PlanFaultsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        std::string expected;
    };
    // The written-out return type makes this give a reference to row 1 inside the plan. A copy
    // would take the damage and leave the plan whole.
    auto chunk_plan_row = [](Json& plan) -> JsonObject& {
        return json_as_object(json_as_array(json_at(plan, "chunk_plan"))[1]);
    };
    // Each case does one piece of damage and names the exact error text. Absent members, ids or
    // paths that match no row, and values of the wrong type give three different messages, so a
    // case also shows which lookup failed.
    const std::vector<Case> cases{
        {"plan is not an object", [](Json& plan) { plan = Json(JsonArray{}); }, std::string(MSG_BAD_VARIANT_ACCESS)},
        {"probe summary missing", [](Json& plan) { json_as_object(plan).erase("probe_summary"); },
         std::string(MSG_MISSING_JSON_KEY) + "probe_summary"},
        {"chunk without chunk-plan row",
         [](Json& plan) { json_as_array(json_at(plan, "chunk_plan")).pop_back(); }, std::string(MSG_INVALID_MAP_KEY)},
        {"probe path without file row",
         [](Json& plan) { json_at(json_as_array(json_at(plan, "probe_summary"))[2], "path") = Json("nowhere"); },
         std::string(MSG_INVALID_MAP_KEY)},
        {"chunk-plan row without base", [&](Json& plan) { chunk_plan_row(plan).erase("base_chunk_id"); },
         std::string(MSG_MISSING_JSON_KEY) + "base_chunk_id"},
        {"chunk-plan row without support", [&](Json& plan) { chunk_plan_row(plan).erase("support_id"); },
         std::string(MSG_MISSING_JSON_KEY) + "support_id"},
        {"text in chunk ids",
         [](Json& plan) { json_at(json_as_array(json_at(plan, "file_table"))[0], "chunk_ids") = Json(JsonArray{Json("1")}); },
         std::string(MSG_BAD_VARIANT_ACCESS)},
        {"method not a text", [&](Json& plan) { chunk_plan_row(plan)["method"] = Json(3); },
         std::string(MSG_BAD_VARIANT_ACCESS)},
        {"cost estimate not a number",
         [](Json& plan) {
             json_at(json_as_array(json_at(plan, "probe_summary"))[0], "metadata_cost_estimate") = Json("12");
         },
         std::string(MSG_BAD_VARIANT_ACCESS)},
    };
    for (const Case& c : cases) {
        // A fresh plan for each case keeps the damage of one from reaching the next.
        Json plan = make_manifest_plan();
        c.spoil(plan);
        EXPECT_EQ(failure_of([&] { write_fixture_manifest(plan); }), c.expected) << c.name;
    }
}

TEST(JsonManifest, MethodFlagsPerMethod) {
    struct Case {
        const char* method;
        const char* checkpointed;
        const char* greedy;
    };
    // The two writers differ for DELTA_BASE_RESIDUAL alone in this table, because each names its
    // own delta encoding; a reader has to go by that flag and not by the method name. An unknown
    // method gives an empty object, not an error.
    const Case cases[] = {
        {"RANGE0", R"({"backend":"stdlib_deflate_huffman_only"})", R"({"backend":"stdlib_deflate_huffman_only"})"},
        {"LZ_RANGE", R"({"backend":"stdlib_deflate_raw"})", R"({"backend":"stdlib_deflate_raw"})"},
        {"BYTE_SHUFFLE_RANGE", R"({"original_size":4096,"word_size":4})", R"({"original_size":4096,"word_size":4})"},
        {"DELTA_BASE_RESIDUAL", R"({"delta_encoding":"xor_position_value_v1"})",
         R"({"delta_encoding":"greedy_visit_order_v1"})"},
        {"STORE", "{}", "{}"},
        {"RLE", "{}", "{}"},
        {"BYTEPLANE2_RANGE", "{}", "{}"},
        {"ZIGZAG_DELTA16_BYTEPLANE_RANGE", "{}", "{}"},
        {"no such method", "{}", "{}"},
    };
    for (const Case& c : cases) {
        PayloadStreamRecord record;
        record.method = c.method;
        // This size reappears as original_size in the BYTE_SHUFFLE_RANGE flags, and the greedy
        // helper gets the same number as an argument.
        record.uncompressed_logical_byte_count = 4096;
        EXPECT_EQ(method_flags_json(record), c.checkpointed) << c.method;
        EXPECT_EQ(greedy_method_flags_json(c.method, 4096), c.greedy) << c.method;
    }
}

// ---- greedy manifest

struct GreedyFixture {
    std::vector<GreedyFile> files;
    std::vector<GreedyChunk> chunks;
    std::vector<PayloadStreamRecord> streams;
    std::vector<CheckpointEntry> checkpoints;
    std::vector<Json> supports;
    // Maps a chunk id to its support id. A chunk without an entry is written with a null support.
    std::map<std::uint64_t, std::uint64_t> support_ids;
};

// "a.txt" of two 4-byte chunks (the second a delta of the first) and the empty file "e".
GreedyFixture make_greedy_fixture() {
    GreedyFixture f;
    // Cut every 4 bytes this gives "abcd" and "abce", which differ in their last byte, so the
    // second chunk suits a delta against the first.
    const Bytes content{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'e'};
    f.files.push_back(GreedyFile{0, "a.txt", content, {0, 1}});
    f.files.push_back(GreedyFile{1, "e", {}, {}});
    // The id also gives the position: chunk 1 covers bytes 4 to 7 and has file offset 4. The hash
    // is taken from the same bytes, so chunk and digest agree.
    for (std::uint64_t id = 0; id < 2; ++id) {
        Bytes bytes(content.begin() + static_cast<std::ptrdiff_t>(4 * id),
                    content.begin() + static_cast<std::ptrdiff_t>(4 * id + 4));
        f.chunks.push_back(GreedyChunk{id, 0, "a.txt", 4 * id, bytes, sha256_hex_bytes(bytes)});
    }
    f.streams.push_back(testing::stream_record(0, "STORE", 4, 4));
    // Three encoded bytes stand for four decoded ones, and the last argument makes chunk 0 the
    // base. Stream ids follow the chunk ids, one stream for each chunk.
    f.streams.push_back(testing::stream_record(1, "DELTA_BASE_RESIDUAL", 3, 4, 0));
    f.checkpoints.push_back(testing::checkpoint_row(0, testing::ids({0, 1}), "a.txt", "file"));
    f.checkpoints.push_back(testing::checkpoint_row(1, testing::ids({}), "e", "file"));
    f.supports.push_back(Json(JsonObject{{"canonical_medoid_chunk_id", Json(0)},
                                         {"member_chunk_ids", testing::ids({0, 1})},
                                         {"pressure_score", Json(750.0)},
                                         {"support_id", Json(0)}}));
    // Chunk 0 is left out on purpose of the map, though the support row lists it as a member, so
    // that both the null and the numbered form are covered.
    f.support_ids[1] = 0;
    return f;
}

std::string write_greedy(const GreedyFixture& f, std::uint64_t start_offset) {
    // The writer takes these lists in another order than the fixture declares them, so match them
    // by name when either side changes.
    return write_greedy_manifest_json(f.checkpoints, f.chunks, f.streams, f.support_ids, "H", f.files, "D",
                                      f.supports, start_offset);
}

TEST(GreedyManifest, DocumentFollowsTheVisitRecords) {
    const GreedyFixture f = make_greedy_fixture();
    const std::string text = write_greedy(f, 500);
    EXPECT_EQ(json_serialize(parse_json_text(text)), text);
    const Json document = parse_json_text(text);

    EXPECT_EQ(json_as_string(json_at(document, "variant")), "greedy_event_local");
    EXPECT_EQ(json_at(document, "checkpoint_table"), Json(JsonArray(f.checkpoints)));
    EXPECT_EQ(json_at(document, "support_cut_table"), Json(JsonArray(f.supports)));

    const JsonArray& chunks = json_as_array(json_at(document, "chunk_table"));
    ASSERT_EQ(chunks.size(), 2u);
    // Greedy chunks carry no probe results, so the summary is the same fixed pair of labels and
    // has none of the score members of the checkpointed form.
    EXPECT_EQ(json_serialize(json_at(chunks[0], "probe_feature_summary")),
              R"({"content_family":"greedy_visit_order","folder_layer":"visit_order"})");
    EXPECT_TRUE(json_at(chunks[0], "selected_support_id").is_null());
    EXPECT_EQ(json_at(chunks[1], "selected_support_id"), Json(0));
    EXPECT_EQ(json_at(chunks[1], "base_chunk_id"), Json(0));
    EXPECT_EQ(json_at(chunks[1], "file_offset"), Json(4));
    EXPECT_EQ(json_at(chunks[1], "chunk_size"), Json(4));
    EXPECT_EQ(json_as_string(json_at(chunks[1], "stable_chunk_hash")), f.chunks[1].sha256);

    const JsonArray& files = json_as_array(json_at(document, "file_table"));
    ASSERT_EQ(files.size(), 2u);
    // The fixture supplies no file or path digest. The writer computes both, the first from the
    // file's bytes and the second from the path text.
    EXPECT_EQ(json_as_string(json_at(files[0], "file_sha256")), sha256_hex_bytes(f.files[0].bytes));
    EXPECT_EQ(json_as_string(json_at(files[0], "path_hash")), sha256_hex_string("a.txt"));
    EXPECT_EQ(json_at(files[0], "chunk_range"), testing::ids({0, 1}));
    EXPECT_EQ(json_serialize(json_at(files[0], "metadata_flags")),
              R"({"family":"greedy_fixture","folder_layer":"visit_order"})");
    EXPECT_EQ(json_at(files[1], "chunk_ids"), testing::ids({}));
    EXPECT_EQ(json_at(files[1], "chunk_range"), testing::ids({0, 0}));
    EXPECT_EQ(json_at(files[1], "original_file_size"), Json(0));

    const JsonArray& streams = json_as_array(json_at(document, "payload_stream_directory"));
    ASSERT_EQ(streams.size(), 2u);
    // The first stream is 4 encoded bytes long, so the second starts at 500 + 4 = 504.
    EXPECT_EQ(json_at(streams[1], "byte_offset"), Json(504));
    EXPECT_EQ(json_serialize(json_at(streams[1], "method_specific_flags")),
              R"({"delta_encoding":"greedy_visit_order_v1"})");
}

TEST(GreedyManifest, ChunkWithoutStreamRecordFailsInsteadOfReadingPastTheList) {
    GreedyFixture f = make_greedy_fixture();
    // Two chunks now face one stream, so chunk 1 has no record and the error has to name its id.
    f.streams.pop_back();
    EXPECT_EQ(failure_of([&] { write_greedy(f, 0); }), std::string(MSG_GREEDY_CHUNK_WITHOUT_STREAM) + "1");
}

// ---- offset rounds

TEST(ManifestOffsetRounds, JsonManifestSettlesOnItsOwnPosition) {
    const Json plan = make_manifest_plan();
    // The offsets are part of the manifest, so a larger offset can need more digits, which
    // lengthens the manifest and moves the payload again. The callback therefore has to encode the
    // whole document anew for each offset it is given.
    const auto rounds = converge_manifest_offsets(
        [&](std::uint64_t start_offset) { return write_fixture_manifest(plan, start_offset); });
    ASSERT_TRUE(rounds.converged);
    const Json document = parse_json_text(rounds.manifest);
    const JsonArray& streams = json_as_array(json_at(document, "payload_stream_directory"));
    // Payload begins right after the header and the manifest, so the offset written in the text
    // must equal the header size plus the length of that same text.
    EXPECT_EQ(json_as_u64(json_at(streams[0], "byte_offset")), CONTAINER_HEADER_SIZE + rounds.manifest.size());
}

TEST(ManifestOffsetRounds, StopAtAgreementOrAfterTheLastRound) {
    // Lengths that agree on the third encoding: offsets 0, 125 + 1, 125 + 2.
    std::vector<std::uint64_t> offsets;
    // The lengths are 1, 2, 2. The second and third encodings both lead to 127, so the loop stops
    // there and keeps "xx".
    const auto settles = converge_manifest_offsets([&](std::uint64_t start_offset) {
        offsets.push_back(start_offset);
        return std::string(std::min<std::size_t>(offsets.size(), 2), 'x');
    });
    EXPECT_TRUE(settles.converged);
    EXPECT_EQ(settles.manifest, "xx");
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 126, 127}));

    // A length that grows every time: the first encoding and eight re-encodings, the last kept.
    int calls = 0;
    // Returning Bytes shows that the loop also serves binary encodings. As the length equals the
    // call number, the size of the result tells which encoding was kept.
    const auto never = converge_manifest_offsets([&](std::uint64_t) { return Bytes(static_cast<std::size_t>(++calls)); });
    // Running out of rounds is reported through the flag and not as an error, so a caller has to
    // test converged before using the manifest.
    EXPECT_FALSE(never.converged);
    EXPECT_EQ(calls, 1 + MANIFEST_OFFSET_MAX_ROUNDS);
    EXPECT_EQ(never.manifest.size(), static_cast<std::size_t>(calls));
}

}  // namespace
}  // namespace vurn
