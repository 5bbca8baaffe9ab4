// Tests of the checkpoint table: scope order and contiguous ids, folder order by digest, epochs
// closing at the byte budget, scope-key numbering, and the indexed chunk lookup against the
// plain scan of the table.
#include "planner/checkpoint_table.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "format/sha256.hpp"
#include "plan_test_support.hpp"

namespace vurn {
namespace {

using testing::letters;
using testing::make_plan_chunk;

std::string scope_type(const Json& entry) { return json_as_string(json_at(entry, "scope_type")); }
std::string scope_key(const Json& entry) { return json_as_string(json_at(entry, "scope_key")); }
std::vector<std::uint64_t> members(const Json& entry) { return json_to_u64s(json_at(entry, "member_chunk_ids")); }

// Files and chunk rows shaped as the chunk table makes them (one chunk per `sizes` entry, files
// of consecutive chunks, all in the given folders).
struct PlanFixture {
    // A chunk's id equals its index in `chunks`, and `PlanFile::chunk_ids` refers to chunks by
    // that id. Tests that reorder the rows must renumber them to keep this true.
    std::vector<PlanFile> files;
    std::vector<PlanChunk> chunks;
};

// Files keep the order given here and are not sorted by path hash, so a test that expects digest
// order has to work it out itself. A file with an empty size list gets a file row but no chunks.
PlanFixture fixture(const std::vector<std::pair<std::string, std::vector<std::size_t>>>& files) {
    PlanFixture plan;
    for (const auto& [path, sizes] : files) {
        PlanFile file;
        file.file_id = plan.files.size();
        file.path = path;
        file.path_hash = sha256_hex_string(path);
        std::uint64_t offset = 0;
        for (const std::size_t size : sizes) {
            // The id is taken before the push, so it matches the index the chunk is about to get.
            // It also seeds `letters`, which gives each chunk its own seed.
            const std::uint64_t id = plan.chunks.size();
            plan.chunks.push_back(make_plan_chunk(id, letters(size, static_cast<std::uint32_t>(id)), "text", path, offset));
            // `make_plan_chunk` is not given the file id, so it is filled in afterwards to link
            // the chunk back to its file.
            plan.chunks.back().file_id = file.file_id;
            file.chunk_ids.push_back(id);
            offset += size;
        }
        plan.files.push_back(std::move(file));
    }
    return plan;
}

TEST(CheckpointTable, EmptyPlanGivesEmptyTable) {
    const Json table = build_checkpoint_table({}, {}, {}, 1048576);
    EXPECT_TRUE(json_as_array(table).empty());
}

TEST(CheckpointTable, ScopesInOrderWithContiguousIds) {
    // Chunk ids run across the files: `top.txt` owns 0 and 1, `a/b.txt` 2, `a/c.txt` 3 and
    // `z/d.txt` 4. The expected members below rest on this numbering.
    const PlanFixture plan = fixture({{"top.txt", {300, 300}}, {"a/b.txt", {300}}, {"a/c.txt", {300}}, {"z/d.txt", {300}}});
    const ClusterList clusters = {{1, 3}, {2, 4}};
    // The array is kept by value because the table it is read from is a temporary that ends with
    // this statement.
    const JsonArray table = json_as_array(build_checkpoint_table(plan.files, plan.chunks, clusters, 900));

    std::vector<std::string> types;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(json_as_u64(json_at(table[i], "checkpoint_id")), i);
        EXPECT_EQ(json_as_object(table[i]).size(), 4u);
        types.push_back(scope_type(table[i]));
    }
    // 4 files, 3 folders, 2 epochs (900 bytes reached after 3 chunks, then 2 left), 2 clusters.
    EXPECT_EQ(types, (std::vector<std::string>{"file", "file", "file", "file", "folder", "folder", "folder", "epoch",
                                               "epoch", "similarity_cluster", "similarity_cluster"}));

    // Pointers are sorted instead of the files themselves, so `plan.files` stays in fixture order
    // while the expected row order follows `path_hash`.
    std::vector<const PlanFile*> files;
    for (const PlanFile& f : plan.files) files.push_back(&f);
    std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path_hash < b->path_hash; });
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scope_key(table[i]), files[i]->path);
        EXPECT_EQ(members(table[i]), files[i]->chunk_ids);
    }

    // A path without a slash belongs to the folder ".". The folder rows follow the four file rows,
    // hence the offset of 4.
    std::vector<std::string> folders = {".", "a", "z"};
    sort_folders_by_sha256(folders);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(scope_key(table[4 + i]), folders[i]);
    // Members are looked up by folder name because the row order depends on digests. Folder "a"
    // gathers the chunks of both its files, and `at` throws if a row names an unexpected folder.
    const std::map<std::string, std::vector<std::uint64_t>> folder_members = {{".", {0, 1}}, {"a", {2, 3}}, {"z", {4}}};
    for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(members(table[i]), folder_members.at(scope_key(table[i])));

    EXPECT_EQ(scope_key(table[7]), "epoch_0000");
    // Only the counts are pinned, since key hashes decide which chunks share an epoch. With
    // 300-byte chunks and a budget of 900, the third chunk reaches the budget exactly and closes
    // the epoch, leaving two.
    EXPECT_EQ(members(table[7]).size() + members(table[8]).size(), 5u);
    EXPECT_EQ(members(table[7]).size(), 3u);
    EXPECT_EQ(scope_key(table[9]), "cluster_0000");
    EXPECT_EQ(members(table[10]), (std::vector<std::uint64_t>{2, 4}));
}

// Epoch member counts for chunk sizes laid out in key-hash order.
std::vector<std::size_t> epoch_sizes(const std::vector<std::size_t>& sizes_in_key_order, std::uint64_t budget) {
    // One file per chunk; rows are then renumbered so the key-hash order is the given order.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> files;
    // Each file starts with one zero-length chunk; the size under test is written in later, after
    // sorting.
    for (std::size_t i = 0; i < sizes_in_key_order.size(); ++i) files.push_back({"f" + std::to_string(i), {0}});
    PlanFixture plan = fixture(files);
    std::sort(plan.chunks.begin(), plan.chunks.end(),
              [](const PlanChunk& a, const PlanChunk& b) { return a.key_hash < b.key_hash; });
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        // Sorting broke the match between id and index, so ids are reassigned. The key hashes are
        // left alone, which keeps the rows in the order just established.
        plan.chunks[i].chunk_id = i;
        // Only the size field changes, so 600 chunks of 4096 bytes can be tested without building
        // their contents.
        plan.chunks[i].size = sizes_in_key_order[i];
    }
    std::vector<std::size_t> counts;
    const Json table = build_checkpoint_table({}, plan.chunks, {}, budget);
    for (const Json& entry : json_as_array(table)) {
        // Rows of other scopes are skipped, so the result holds epoch member counts alone, in
        // table order.
        if (scope_type(entry) == "epoch") counts.push_back(members(entry).size());
    }
    return counts;
}

TEST(CheckpointTable, EpochsCloseWhenTheByteSumReachesTheBudget) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::uint64_t budget;
        std::vector<std::size_t> epochs;
    };
    // Each expectation follows from adding sizes and closing once the sum is at least the budget.
    // For example, 4096 + 100 + 4000 = 8196 passes 8192 at the third chunk, so the fourth starts a
    // new epoch. With budget 0 even an empty chunk closes its epoch. After {100} closes, two empty
    // chunks still form a last epoch, so leftover members matter and not leftover bytes.
    const std::vector<Case> cases = {
        {"full chunks fill 256 per MiB", std::vector<std::size_t>(600, 4096), 1048576, {256, 256, 88}},
        {"budget 0 closes after every chunk", {10, 0, 20}, 0, {1, 1, 1}},
        {"short chunks delay the close", {4096, 100, 4000, 4096}, 8192, {3, 1}},
        {"empty chunk joins the open epoch", {0, 50, 0, 50}, 100, {4}},
        {"empty chunks after the last close", {100, 0, 0}, 100, {1, 2}},
        {"last epoch below the budget", {1, 1}, 1048576, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(epoch_sizes(c.sizes, c.budget), c.epochs);
    }
}

TEST(CheckpointTable, ScopeNumbersHaveAtLeastFourDigits) {
    EXPECT_EQ(checkpoint_scope_number("epoch_", 0), "epoch_0000");
    EXPECT_EQ(checkpoint_scope_number("cluster_", 11), "cluster_0011");
    EXPECT_EQ(checkpoint_scope_number("epoch_", 9999), "epoch_9999");
    // The width is a minimum, so a fifth digit is kept. From here on the keys no longer sort as
    // text in numeric order.
    EXPECT_EQ(checkpoint_scope_number("epoch_", 10000), "epoch_10000");
}

TEST(CheckpointTable, ChunkLookupPrefersClusterOnlyWhenAsked) {
    const PlanFixture plan = fixture({{"x.txt", {300, 300, 300}}, {"y/z.txt", {300, 300}}, {"w.txt", {}}});
    const ClusterList clusters = {{0, 3}, {1, 4}};
    const Json table = build_checkpoint_table(plan.files, plan.chunks, clusters, 700);
    const CheckpointIndex index = build_checkpoint_index(table);
    const JsonArray& entries = json_as_array(table);
    // Ids are found by type and key because file rows are placed by digest. The fallback 999 is
    // larger than any id in this small table, so a missing row fails the comparison.
    const auto id_of = [&](std::string_view type, std::string_view key) {
        for (const Json& e : entries) {
            if (scope_type(e) == type && scope_key(e) == key) return json_as_u64(json_at(e, "checkpoint_id"));
        }
        return std::uint64_t{999};
    };
    // Chunk 2 is in neither cluster, so the lookup falls back to its file row even when a cluster
    // is preferred.
    EXPECT_EQ(find_checkpoint_for_chunk(table, 2, true), id_of("file", "x.txt"));
    EXPECT_EQ(find_checkpoint_for_chunk(table, 3, false), id_of("file", "y/z.txt"));
    EXPECT_EQ(find_checkpoint_for_chunk(table, 3, true), id_of("similarity_cluster", "cluster_0000"));
    EXPECT_EQ(find_checkpoint_for_chunk(table, 99, true), 0u);
    // The range runs past the last chunk, 4, so that ids 5 and 6 also compare the two lookups on a
    // miss.
    for (std::uint64_t chunk = 0; chunk < 7; ++chunk) {
        for (const bool prefer : {false, true}) {
            EXPECT_EQ(find_checkpoint_in_index(index, chunk, prefer), find_checkpoint_for_chunk(table, chunk, prefer));
        }
    }
}

TEST(CheckpointTable, IndexAgreesWithScanWhenChunksRepeatAcrossEntries) {
    // Hand-made rows where a chunk stands in two entries of a scope: the first one answers.
    const auto entry = [](std::uint64_t id, std::vector<std::uint64_t> ids, const char* type) {
        return Json(JsonObject{{"checkpoint_id", json_from_u64(id)},
                               {"member_chunk_ids", json_array_from_u64s(ids)},
                               {"scope_key", Json("k")},
                               {"scope_type", Json(type)}});
    };
    // Checkpoint ids start at 5 so that they differ from row positions. Chunk 2 stands in file
    // rows 5 and 6, and chunk 1 in clusters 8 and 9. Chunk 3 is also in an epoch row, while chunks
    // 0 and 4 are in no row.
    const Json table(JsonArray{entry(5, {1, 2}, "file"), entry(6, {2, 3}, "file"), entry(7, {3}, "epoch"),
                               entry(8, {3, 1}, "similarity_cluster"), entry(9, {1}, "similarity_cluster")});
    const CheckpointIndex index = build_checkpoint_index(table);
    for (std::uint64_t chunk = 0; chunk < 5; ++chunk) {
        for (const bool prefer : {false, true}) {
            SCOPED_TRACE(std::to_string(chunk) + (prefer ? " prefer" : ""));
            EXPECT_EQ(find_checkpoint_in_index(index, chunk, prefer), find_checkpoint_for_chunk(table, chunk, prefer));
        }
    }
}

TEST(CheckpointTable, ScanOfMalformedEntriesFailsWithJsonMessages) {
    // The entry lacks `member_chunk_ids` as well, so a message naming `scope_type` shows that the
    // scope is read first.
    const Json no_scope(JsonArray{Json(JsonObject{{"checkpoint_id", Json(0)}})});
    EXPECT_EQ(testing::failure_of([&] { find_checkpoint_for_chunk(no_scope, 0, false); }),
              std::string(MSG_MISSING_JSON_KEY) + "scope_type");
    // The scope matches here, so the scan goes on to the members and fails on a string where an
    // array is needed. The absent `checkpoint_id` is not reached.
    const Json bad_members(JsonArray{Json(JsonObject{{"member_chunk_ids", Json("x")}, {"scope_type", Json("file")}})});
    EXPECT_EQ(testing::failure_of([&] { find_checkpoint_for_chunk(bad_members, 0, false); }),
              std::string(MSG_BAD_VARIANT_ACCESS));
}

}  // namespace
}  // namespace vurn
