// Tests of the plan document's rows and of the compression plan hash: the streamed hash against
// the hash of the same document built whole, numeric chunk order, what the hash ignores, and the
// failures of malformed chunk_plan rows.
#include "planner/plan_document.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "plan_test_support.hpp"

namespace vurn {
namespace {

using testing::letters;
using testing::make_plan_chunk;

// The hash document built whole, as the plain rule describes it.
std::string reference_hash(const std::vector<PlanFile>& files, std::vector<PlanChunk> chunks,
                           const JsonArray& supports, const JsonArray& checkpoints, JsonArray chunk_plan) {
    // File rows keep the order the caller gave, and so do the ids in each chunk_ids list. A row
    // carries just these four fields, so anything else held in PlanFile has no part in the
    // expected hash.
    JsonArray file_rows;
    for (const PlanFile& f : files) {
        file_rows.push_back(Json(JsonObject{{"chunk_ids", json_array_from_u64s(f.chunk_ids)},
                                            {"path", Json(f.path)},
                                            {"sha256", Json(f.sha256)},
                                            {"size", json_from_u64(f.size)}}));
    }
    // chunks arrives by value, so this sort touches a copy and leaves the caller's fixture in its
    // own order. Sorting here is what lets one reference hash stand for both the forward and the
    // reversed input of a test.
    sort_plan_chunks_by_id(chunks);
    JsonArray chunk_rows;
    for (const PlanChunk& c : chunks) {
        chunk_rows.push_back(Json(JsonObject{{"chunk_id", json_from_u64(c.chunk_id)},
                                             {"family", Json(c.content_family)},
                                             {"offset", json_from_u64(c.offset)},
                                             {"path", Json(c.path)},
                                             {"sha256", Json(c.sha256)},
                                             {"size", json_from_u64(c.size)}}));
    }
    // The order must be numeric: as text, "10" would come before "2" and give another document.
    // Rows are sorted whole, so their remaining keys travel with the id.
    sort_chunk_rows_by_chunk_id(chunk_plan);
    // supports and checkpoints go in as given, without a sort, so their row order is part of the
    // hash. The variant text is part of it too, even when all five lists are empty.
    const Json document(JsonObject{{"checkpoints", Json(checkpoints)},
                                   {"chunk_plan", Json(std::move(chunk_plan))},
                                   {"chunks", Json(std::move(chunk_rows))},
                                   {"files", Json(std::move(file_rows))},
                                   {"supports", Json(supports)},
                                   {"variant", Json("checkpointed_qdx")}});
    return sha256_hex_string(json_serialize(document));
}

// Holds the five inputs of hash_checkpointed_plan by value, so a test can reorder or edit its own
// copy and hash again.
struct HashFixture {
    std::vector<PlanFile> files;
    std::vector<PlanChunk> chunks;
    JsonArray supports, checkpoints, chunk_plan;
};

// Eleven chunks over two files, one with a path that needs escaping; chunk_plan rows in the
// order 2, 10, 9, ... so text order and numeric order differ.
HashFixture hash_fixture() {
    HashFixture f;
    // The first path holds a quote, a backslash and the two-byte UTF-8 sequence C3 A9. The
    // streamed hash has to write these exactly as json_serialize does, or the two digests part.
    const std::vector<std::string> paths = {"dir/qu\"ote\\\xC3\xA9.txt", "b.log"};
    // Even ids go to the first path and odd ids to the second, at offsets in steps of 4096. Id 7,
    // for example, lands in b.log at 4096 * 3 = 12288. Contents are 100 to 110 bytes long, so size
    // and digest differ from row to row.
    for (std::uint64_t id = 0; id < 11; ++id) {
        f.chunks.push_back(make_plan_chunk(id, letters(100 + id, static_cast<std::uint32_t>(id)), "text",
                                           paths[id % 2], 4096 * (id / 2)));
    }
    for (std::uint64_t i = 0; i < 2; ++i) {
        PlanFile file;
        file.file_id = i;
        file.path = paths[i];
        file.size = 12345 + i;
        file.sha256 = sha256_hex_string(paths[i]);
        // Steps of two mirror paths[id % 2] above: the first file lists 0, 2, ..., 10 and the
        // second 1, 3, ..., 9. Change both places together, or files and chunks disagree about who
        // owns an id.
        for (std::uint64_t id = i; id < 11; id += 2) file.chunk_ids.push_back(id);
        f.files.push_back(file);
    }
    // Gain and pressure are negative so that signed numbers pass through the hashed text as well.
    SupportRowFigures support;
    support.medoid_chunk_id = 3;
    support.member_chunk_ids = {3, 5};
    support.estimated_gain = -40;
    support.pressure_score = -152;
    support.decode_complexity_cost = 8;
    support.metadata_cost = 80;
    f.supports.push_back(make_support_row(support));
    // scope_key repeats the path that needs escaping, so the escaping is also exercised in a row
    // that is handed over as ready-made Json.
    f.checkpoints.push_back(Json(JsonObject{{"checkpoint_id", Json(0)},
                                            {"member_chunk_ids", json_array_from_u64s(std::vector<std::uint64_t>{0, 2})},
                                            {"scope_key", Json(paths[0])},
                                            {"scope_type", Json("file")}}));
    for (const std::uint64_t id : {2, 10, 9, 0, 1, 3, 4, 5, 6, 7, 8}) {
        // Stream ids run against the chunk ids: chunk 10 gets stream 0 and chunk 0 gets stream 10,
        // so sorting by the wrong field would show. The subtraction is unsigned and stays in range
        // because no id exceeds 10. The last argument is the base chunk, set for chunk 5 alone, so
        // both a number and a null are hashed.
        f.chunk_plan.push_back(make_chunk_plan_row(id, "STORE", 10 - id, 0, PRESSURE_FILE_INDIVIDUAL, std::nullopt,
                                                   id == 5 ? std::optional<std::uint64_t>(3) : std::nullopt));
    }
    return f;
}

TEST(PlanDocument, StreamedHashEqualsHashOfTheWholeDocument) {
    HashFixture f = hash_fixture();
    const std::string hash = hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash, reference_hash(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan));

    // Rows are ordered by numeric id, whatever order they come in.
    std::reverse(f.chunk_plan.begin(), f.chunk_plan.end());
    // Chunks and plan rows are reversed together, while files stay put: reference_hash keeps the
    // file order, so swapping the two files would describe another document.
    std::reverse(f.chunks.begin(), f.chunks.end());
    EXPECT_EQ(hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan), hash);

    // With nothing to list, the document still has its five empty arrays and the variant, so this
    // compares a real digest and checks the separators around empty arrays.
    EXPECT_EQ(hash_checkpointed_plan({}, {}, {}, {}, {}), reference_hash({}, {}, {}, {}, {}));
}

TEST(PlanDocument, LargePlanHashCrossesTheStreamingBuffer) {
    HashFixture f;
    // Each chunk row carries a 64-digit sha256, so the chunk digests alone come to 3000 * 64 =
    // 192,000 characters. The contents are equal on purpose; ids and paths tell the rows apart.
    for (std::uint64_t id = 0; id < 3000; ++id) {
        f.chunks.push_back(make_plan_chunk(id, letters(10, 1), "text", "p/" + std::to_string(id)));
        f.chunk_plan.push_back(make_chunk_plan_row(id, "RLE", id, 1, PRESSURE_FILE_INDIVIDUAL, std::nullopt, std::nullopt));
    }
    EXPECT_EQ(hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan),
              reference_hash(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan));
}

TEST(PlanDocument, HashIgnoresProbeFeaturesAndFileIdentityExtras) {
    HashFixture f = hash_fixture();
    const std::string hash = hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan);
    // These edits touch fields that reference_hash leaves out of its rows, so the digest must hold
    // still. file_id is among them, since a file row is known by its path.
    f.chunks[4].byte_entropy = 5.5;
    f.chunks[4].key_hash = "x";
    f.chunks[4].cross_file_similarity = 0.25;
    f.files[0].path_hash = "y";
    f.files[0].family = "binary";
    f.files[1].file_id = 9;
    EXPECT_EQ(hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan), hash);
    // The counter-check: content_family is hashed as "family", so changing it on the same chunk
    // must move the digest. Without this, a hash that skipped chunk 4 altogether would pass.
    f.chunks[4].content_family = "source";
    EXPECT_NE(hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, f.chunk_plan), hash);
}

TEST(PlanDocument, MalformedChunkPlanRowsFail) {
    const HashFixture f = hash_fixture();
    struct Case {
        const char* name;
        Json row;
        std::string message;
    };
    // The two rows fail at different steps: the first has no key to look up, and the second has
    // the key but holds text. "7" is not converted to a number, so it fails on its type.
    const std::vector<Case> cases = {
        {"no chunk_id", Json(JsonObject{{"method", Json("STORE")}}), std::string(MSG_MISSING_JSON_KEY) + "chunk_id"},
        {"text chunk_id", Json(JsonObject{{"chunk_id", Json("7")}}), std::string(MSG_BAD_VARIANT_ACCESS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the eleven good rows and adds one bad row at the
        // end, so a failure comes from that row and does not carry into the next case.
        JsonArray rows = f.chunk_plan;
        rows.push_back(c.row);
        const auto hash = [&] { hash_checkpointed_plan(f.files, f.chunks, f.supports, f.checkpoints, rows); };
        EXPECT_EQ(testing::failure_of(hash), c.message);
    }
}

TEST(PlanDocument, RowShapes) {
    // An absent support or base must appear as a JSON null; the key is not dropped, so each row
    // has the same seven keys.
    const Json plain_row = make_chunk_plan_row(4, "LZ_RANGE", 7, 2, PRESSURE_FILE_INDIVIDUAL, std::nullopt, std::nullopt);
    EXPECT_EQ(json_serialize(plain_row),
              R"({"base_chunk_id":null,"checkpoint_id":2,"chunk_id":4,"method":"LZ_RANGE","payload_stream_id":7,)"
              R"("pressure_source":"file_checkpoint_individual_best","support_id":null})");
    // Support id 0 is a real id and must come out as the number 0, not as null. Giving support and
    // base different values also catches the two optional arguments being swapped.
    const Json delta_row = make_chunk_plan_row(5, "DELTA_BASE_RESIDUAL", 1, 9, PRESSURE_CLUSTER_MEMBER, 0, 3);
    EXPECT_EQ(json_as_u64(json_at(delta_row, "base_chunk_id")), 3u);
    EXPECT_EQ(json_as_u64(json_at(delta_row, "support_id")), 0u);

    // The figures agree with the support-cut arithmetic for two members: decode cost 4 * 2 = 8,
    // metadata 8 * 2 + 64 = 80, pressure -12 - 8 - 80 = -100. make_support_row is given them
    // ready-made.
    SupportRowFigures figures;
    figures.support_id = 2;
    figures.medoid_chunk_id = 6;
    figures.content_family = "text";
    figures.folder_layer = ".";
    figures.member_chunk_ids = {6, 8};
    figures.decode_complexity_cost = 8;
    figures.estimated_gain = -12;
    figures.metadata_cost = 80;
    figures.pressure_score = -100;
    EXPECT_EQ(json_serialize(make_support_row(figures)),
              R"({"canonical_medoid_chunk_id":6,"content_family":"text","decode_complexity_cost":8,)"
              R"("estimated_gain":-12,"folder_layer":".","member_chunk_ids":[6,8],"metadata_cost":80,)"
              R"("pressure_score":-100,"selected":false,"selected_method_candidate":"individual_best",)"
              R"("support_family_id":"delta_similar_chunks","support_id":2})");
    // The method candidate follows the selected flag, so flipping the flag alone turns
    // individual_best into the delta method.
    figures.selected = true;
    EXPECT_EQ(json_as_string(json_at(make_support_row(figures), "selected_method_candidate")), "DELTA_BASE_RESIDUAL");

    EXPECT_EQ(json_serialize(make_canonical_archive("ab")),
              R"({"compressed_bytes":0,"compression_plan_hash":"ab","manifest_bytes":0,"payload_bytes":0})");

    const PlanChunk chunk = make_plan_chunk(3, letters(10, 1), "text", "d/e.txt", 8192);
    // Checked by key count, so adding or dropping a probe field means updating this number.
    EXPECT_EQ(json_as_object(make_plan_probe_row(chunk)).size(), 15u);
    PlanFile file;
    file.path = "d/e.txt";
    file.family = "text";
    file.folder_layer = "d";
    // family and folder_layer sit inside metadata_flags, so they do not count among the seven
    // top-level keys checked next.
    EXPECT_EQ(json_serialize(json_at(make_plan_file_row(file), "metadata_flags")), R"({"family":"text","folder_layer":"d"})");
    EXPECT_EQ(json_as_object(make_plan_file_row(file)).size(), 7u);
}

TEST(PlanDocument, SortsOrderByNumericChunkId) {
    std::vector<Json> rows;
    // 2, 10, 9 tells the two orders apart: numeric gives 2, 9, 10, while text would give 10, 2, 9.
    for (const std::uint64_t id : {2, 10, 9}) rows.push_back(Json(JsonObject{{"chunk_id", json_from_u64(id)}}));
    sort_chunk_rows_by_chunk_id(rows);
    std::vector<std::uint64_t> ids;
    for (const Json& row : rows) ids.push_back(json_as_u64(json_at(row, "chunk_id")));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 9, 10}));
    // After the sort these are ids 9 and 10. The comparison holds for numbers but would be false
    // for text, where "9" follows "10".
    EXPECT_TRUE(chunk_rows_by_chunk_id_less(rows[1], rows[2]));

    std::vector<PlanChunk> chunks = {make_plan_chunk(10, {}), make_plan_chunk(2, {}), make_plan_chunk(9, {})};
    sort_plan_chunks_by_id(chunks);
    EXPECT_EQ(chunks[0].chunk_id, 2u);
    EXPECT_EQ(chunks[2].chunk_id, 10u);
    swap_plan_chunks(chunks[0], chunks[2]);
    EXPECT_EQ(chunks[0].chunk_id, 10u);
}

}  // namespace
}  // namespace vurn
