// Tests of the checkpointed planner: the support-cut arithmetic, the stream assignment and
// checkpoint naming of a real plan, independence from schedule, thread count and folder name,
// the written file, and a pinned digest of a fixed dataset's whole plan (the same in every build).
#include "planner/support_cut_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/checkpoint_table.hpp"
#include "planner/chunk_table.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/plan_document.hpp"
#include "plan_test_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

using testing::bytes_of;
using testing::letters;
using testing::mutated;
using testing::ScratchDir;

// Returns a reference into the plan, so the plan must outlive it; the two helpers below return
// copies.
const JsonArray& array_of(const Json& plan, const std::string& key) { return json_as_array(json_at(plan, key)); }
std::uint64_t u64_of(const Json& row, const std::string& key) { return json_as_u64(json_at(row, key)); }
std::string text_of(const Json& row, const std::string& key) { return json_as_string(json_at(row, key)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Near-duplicate text files (clusters worth a delta), a unique file, an empty file, a log with
// a short tail and random bytes that no cluster may take.
void write_mixed_dataset(const std::filesystem::path& root) {
    // The base covers three stretches of 4096 bytes, and each copy changes one byte in each: 5,
    // 4100 and 9000 in one, 17, 5000 and 12000 in the other. Every stretch thus has three
    // near-identical versions, one per file.
    const Bytes base = letters(3 * 4096, 1);
    write_binary_file(root / "docs/base.txt", base);
    write_binary_file(root / "docs/copy1.txt", mutated(base, {5, 4100, 9000}));
    write_binary_file(root / "docs/copy2.txt", mutated(base, {17, 5000, 12000}));
    write_binary_file(root / "notes/unique.txt", letters(5000, 2));
    write_binary_file(root / "empty.txt", {});
    // The tail is 13 bytes, far below the 256 bytes a chunk needs to enter a cluster.
    write_binary_file(root / "logs/app.log", concat({bytes_of(std::string(4096, 'x')), bytes_of("tail 1,2\n3,4\n")}));
    Bytes noise(6000);
    std::mt19937 generator(3);
    for (auto& b : noise) b = static_cast<std::uint8_t>(generator());
    write_binary_file(root / "noise.bin", noise);
}

TEST(SupportCut, CostArithmetic) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> best;
        std::uint64_t medoid_best;
        std::vector<std::uint64_t> deltas;
        std::int64_t individual, delta, gain, pressure;
        bool selected;
    };
    // The rows fit 24 bytes per member stored alone and, for the delta form, 24 for the medoid
    // plus 32 per delta. In the first, 2000 + 48 = 2048 against 1100 + 56 = 1156 gives a gain of
    // 892. Decode and metadata costs for two members are 8 + 80 = 88, leaving a pressure of 804. A
    // gain of exactly 88 leaves 0, which is not enough: selection needs a pressure above zero.
    const std::vector<Case> cases = {
        {"worked example", {1000, 1000}, 1000, {100}, 2048, 1156, 892, 804, true},
        {"gain of exactly 88", {1000, 196}, 1000, {100}, 1244, 1156, 88, 0, false},
        {"gain of 89", {1000, 197}, 1000, {100}, 1245, 1156, 89, 1, true},
        {"deltas larger than best", {50, 60, 70}, 50, {200, 300}, 252, 638, -386, -386 - 12 - 88, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SupportCutCosts costs = support_cut_costs(c.best, c.medoid_best, c.deltas);
        EXPECT_EQ(costs.individual, c.individual);
        EXPECT_EQ(costs.delta, c.delta);
        EXPECT_EQ(costs.estimated_gain, c.gain);
        // The casts keep the arithmetic signed, like the costs, which can go below zero as in the
        // last case.
        EXPECT_EQ(costs.decode_complexity_cost, 4 * static_cast<std::int64_t>(c.best.size()));
        EXPECT_EQ(costs.metadata_cost, 8 * static_cast<std::int64_t>(c.best.size()) + 64);
        EXPECT_EQ(costs.pressure_score, c.pressure);
        EXPECT_EQ(costs.selected, c.selected);
    }
}

TEST(SupportCutPlan, EmptyFolderGivesEmptyPlan) {
    const ScratchDir folder;
    const Json plan = build_support_cut_plan(folder.path(), "original", 1, EPOCH_BYTE_BUDGET);
    // Pins the number of top-level members, so adding one to the plan means changing this count.
    // The tables are present and empty, not left out.
    EXPECT_EQ(json_as_object(plan).size(), 10u);
    for (const char* key : {"checkpoint_table", "chunk_plan", "file_table", "probe_summary", "support_cut_table"}) {
        EXPECT_TRUE(array_of(plan, key).empty()) << key;
    }
    EXPECT_EQ(u64_of(plan, "input_bytes"), 0u);
    EXPECT_EQ(text_of(plan, "dataset_id"), "vurn_qdx_p0_p1_fixture_native");
    EXPECT_EQ(text_of(plan, "original_sha256"), compute_dataset_sha256({}));
    // An empty plan still carries a plan hash, the one of five empty lists.
    EXPECT_EQ(json_serialize(json_at(plan, "canonical_archive")),
              json_serialize(make_canonical_archive(hash_checkpointed_plan({}, {}, {}, {}, {}))));
}

TEST(SupportCutPlan, StreamsSupportsAndCheckpointsOfAMixedDataset) {
    const ScratchDir folder;
    write_mixed_dataset(folder.path());
    PlanTimings timings = init_plan_timings();
    const Json plan = build_support_cut_plan(folder.path(), "original", 1, EPOCH_BYTE_BUDGET, &timings);
    EXPECT_GE(timings.total_ms, timings.selector_ms);

    const JsonArray& probes = array_of(plan, "probe_summary");
    const JsonArray& chunk_plan = array_of(plan, "chunk_plan");
    const JsonArray& supports = array_of(plan, "support_cut_table");
    const JsonArray& checkpoints = array_of(plan, "checkpoint_table");
    ASSERT_EQ(chunk_plan.size(), probes.size());

    std::map<std::pair<std::string, std::string>, std::uint64_t> checkpoint_ids;  // (type, key) -> id
    // Lets the checks below look a checkpoint up by what it covers. A scope the plan does not list
    // makes at() throw and fails the test.
    for (const Json& e : checkpoints) checkpoint_ids[{text_of(e, "scope_type"), text_of(e, "scope_key")}] = u64_of(e, "checkpoint_id");

    std::set<std::uint64_t> streams;
    for (std::size_t i = 0; i < chunk_plan.size(); ++i) {
        // Row i describes chunk i. The rest of the test depends on this, since it indexes
        // chunk_plan by chunk id.
        EXPECT_EQ(u64_of(chunk_plan[i], "chunk_id"), i);
        EXPECT_EQ(json_as_object(chunk_plan[i]).size(), 7u);
        streams.insert(u64_of(chunk_plan[i], "payload_stream_id"));
    }
    // As many distinct streams as rows, with the largest equal to the count less one, means the
    // ids are exactly 0 to n - 1 without a gap or repeat.
    ASSERT_EQ(streams.size(), chunk_plan.size());
    EXPECT_EQ(*streams.rbegin(), chunk_plan.size() - 1);

    // Selected clusters come first, medoid then members; all other chunks follow in key-hash order.
    std::uint64_t next_stream = 0;
    std::set<std::uint64_t> clustered;
    std::size_t selected_count = 0;
    for (std::size_t i = 0; i < supports.size(); ++i) {
        const Json& support = supports[i];
        const std::vector<std::uint64_t> members = json_to_u64s(json_at(support, "member_chunk_ids"));
        const std::int64_t n = static_cast<std::int64_t>(members.size());
        // A gain or pressure may be negative, so both are read as plain numbers and cast to a
        // signed type, not read through u64_of.
        const std::int64_t gain = static_cast<std::int64_t>(json_as_number(json_at(support, "estimated_gain")));
        const std::int64_t pressure = static_cast<std::int64_t>(json_as_number(json_at(support, "pressure_score")));
        EXPECT_EQ(u64_of(support, "support_id"), i);
        // For a cluster of three, 12 + 88 = 100 is taken off, so its gain has to exceed 100 before
        // it is selected.
        EXPECT_EQ(pressure, gain - 4 * n - (8 * n + 64));
        const bool selected = json_as_bool(json_at(support, "selected"));
        EXPECT_EQ(selected, pressure > 0);
        // A rejected cluster takes no stream ids. Its members are checked with the other leftover
        // chunks further down.
        if (!selected) continue;
        ++selected_count;
        const std::uint64_t medoid = u64_of(support, "canonical_medoid_chunk_id");
        // The scope is numbered by the position in the support table, counting rejected clusters
        // too, so it must not be taken from selected_count.
        const std::uint64_t cluster_checkpoint = checkpoint_ids.at({"similarity_cluster", checkpoint_scope_number("cluster_", i)});
        const Json& medoid_row = chunk_plan[medoid];
        // The medoid takes its stream before the members, so a base comes ahead of the deltas
        // built on it. The counter runs on across clusters and into the leftover chunks, so one
        // misplaced stream shows up in the checks after it.
        EXPECT_EQ(u64_of(medoid_row, "payload_stream_id"), next_stream++);
        EXPECT_EQ(text_of(medoid_row, "pressure_source"), "cluster_medoid_base");
        EXPECT_TRUE(json_at(medoid_row, "base_chunk_id").is_null());
        EXPECT_EQ(u64_of(medoid_row, "checkpoint_id"), cluster_checkpoint);
        for (const std::uint64_t member : members) {
            // The medoid is recorded as well, before it is skipped, because the leftover pass must
            // pass over it too.
            clustered.insert(member);
            if (member == medoid) continue;
            const Json& row = chunk_plan[member];
            EXPECT_EQ(u64_of(row, "payload_stream_id"), next_stream++);
            EXPECT_EQ(text_of(row, "method"), "DELTA_BASE_RESIDUAL");
            EXPECT_EQ(u64_of(row, "base_chunk_id"), medoid);
            EXPECT_EQ(u64_of(row, "support_id"), i);
            EXPECT_EQ(u64_of(row, "checkpoint_id"), cluster_checkpoint);
            EXPECT_EQ(text_of(row, "pressure_source"), "similarity_cluster_checkpoint");
        }
    }
    EXPECT_GE(selected_count, 3u);  // the three chunk positions of the near-duplicate files

    std::vector<std::pair<std::string, std::uint64_t>> remaining;
    for (const Json& probe : probes) {
        const std::uint64_t id = u64_of(probe, "chunk_id");
        // The support_id condition also holds medoids to account: one with a null support would
        // not be skipped here and would then fail on its pressure_source.
        if (clustered.count(id) && !json_at(chunk_plan[id], "support_id").is_null()) continue;
        // The key hash is worked out again from path and offset, so the expected order does not
        // rest on anything the plan says about streams.
        remaining.emplace_back(plan_chunk_key_hash(text_of(probe, "path"), u64_of(probe, "offset")), id);
        const Json& row = chunk_plan[id];
        EXPECT_TRUE(json_at(row, "base_chunk_id").is_null());
        EXPECT_TRUE(json_at(row, "support_id").is_null());
        EXPECT_EQ(text_of(row, "pressure_source"), "file_checkpoint_individual_best");
        EXPECT_EQ(u64_of(row, "checkpoint_id"), checkpoint_ids.at({"file", text_of(probe, "path")}));
    }
    // Pairs sort by key hash first and by chunk id if two hashes are equal. Numbering goes on from
    // where the selected clusters stopped.
    std::sort(remaining.begin(), remaining.end());
    for (const auto& [key, id] : remaining) EXPECT_EQ(u64_of(chunk_plan[id], "payload_stream_id"), next_stream++);

    // Document members that come from the dataset.
    EXPECT_EQ(text_of(plan, "original_sha256"), compute_dataset_sha256(read_dataset(folder.path())));
    std::uint64_t bytes = 0;
    for (const Json& file : array_of(plan, "file_table")) bytes += u64_of(file, "size");
    EXPECT_EQ(u64_of(plan, "input_bytes"), bytes);
    // Cuts the same folder again and hashes that table together with the plan's own supports,
    // checkpoints and rows. This ties the recorded hash to the rows the document really holds.
    const PlanTable table = chunk_and_probe_files(read_dataset_scheduled(folder.path(), "original"), PLAN_CHUNK_SIZE);
    EXPECT_EQ(text_of(json_at(plan, "canonical_archive"), "compression_plan_hash"),
              hash_checkpointed_plan(table.files, table.chunks, supports, checkpoints, chunk_plan));
    EXPECT_EQ(probes.size(), table.chunks.size());
}

TEST(SupportCutPlan, RandomBytesAloneGiveNoClustersAndKeyHashOrder) {
    const ScratchDir folder;
    std::mt19937 generator(4);
    for (int f = 0; f < 3; ++f) {
        Bytes noise(9000);
        for (auto& b : noise) b = static_cast<std::uint8_t>(generator());
        write_binary_file(folder / ("r" + std::to_string(f) + ".bin"), noise);
        write_binary_file(folder / ("s" + std::to_string(f) + ".bin"), noise);  // identical, yet high entropy
    }
    // A reversed reading order and four threads are used so that an order taken from reading or
    // from finishing times would not match the key-hash order expected below.
    const Json plan = build_support_cut_plan(folder.path(), "reversed", 4, EPOCH_BYTE_BUDGET);
    EXPECT_TRUE(array_of(plan, "support_cut_table").empty());
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const Json& probe : array_of(plan, "probe_summary")) {
        order.emplace_back(plan_chunk_key_hash(text_of(probe, "path"), u64_of(probe, "offset")), u64_of(probe, "chunk_id"));
    }
    std::sort(order.begin(), order.end());
    const JsonArray& chunk_plan = array_of(plan, "chunk_plan");
    for (std::size_t k = 0; k < order.size(); ++k) {
        // With no cluster selected, the leftover chunks start at stream 0, so the place in the
        // sorted list is the stream id itself.
        EXPECT_EQ(u64_of(chunk_plan[order[k].second], "payload_stream_id"), k);
        EXPECT_EQ(text_of(chunk_plan[order[k].second], "pressure_source"), "file_checkpoint_individual_best");
    }
}

// Takes the plan by value, so erasing the member changes a copy. dataset_dir depends on where the
// folder lies, so it must go before plans of differently named folders can be compared.
Json without_dataset_dir(Json plan) {
    json_as_object(plan).erase("dataset_dir");
    return plan;
}

TEST(SupportCutPlan, IdenticalUnderEverySchedulesThreadsAndFolderName) {
    const ScratchDir folder;
    const std::filesystem::path first = folder.path() / "first";
    const std::filesystem::path second = folder.path() / "renamed";
    write_mixed_dataset(first);
    // One thread in the original order sets the text that every listed schedule has to reproduce
    // byte for byte, dataset_dir included, as the folder is still the same.
    const std::string reference = json_serialize(build_support_cut_plan(first, "original", 1, EPOCH_BYTE_BUDGET));
    for (const PackSchedule& schedule : list_pack_schedules()) {
        SCOPED_TRACE(schedule.name);
        EXPECT_EQ(json_serialize(build_support_cut_plan(first, schedule.order_key,
                                                        static_cast<std::uint32_t>(schedule.threads), EPOCH_BYTE_BUDGET)),
                  reference);
    }
    // The folder is moved, not written anew, so the files are the very same and the name is the
    // one thing that changes.
    std::filesystem::rename(first, second);
    const Json renamed = build_support_cut_plan(second, "path_hash", 8, EPOCH_BYTE_BUDGET);
    EXPECT_EQ(text_of(renamed, "dataset_dir"), second.generic_string());
    // The reference exists as text, so it is parsed back before dataset_dir can be removed; both
    // sides are then serialised the same way.
    EXPECT_EQ(json_serialize(without_dataset_dir(renamed)), json_serialize(without_dataset_dir(parse_json_text(reference))));
}

TEST(SupportCutPlan, WritesTheDocumentAsOneLine) {
    const ScratchDir folder;
    write_mixed_dataset(folder.path() / "data");
    // Neither out nor deeper exists yet, so the write has to create them. They lie beside the data
    // folder, which keeps the result out of the dataset being planned.
    const std::filesystem::path output = folder.path() / "out" / "deeper" / "support_cut_plan.json";
    write_support_cut_plan(folder.path() / "data", output, "random_seed2", 1);
    const Bytes written = read_file_bytes(output);
    const std::string text(written.begin(), written.end());
    // The file was written under another schedule than the plan it is compared with, so the match
    // covers schedule independence as well as the exact text.
    EXPECT_EQ(text, json_serialize(build_support_cut_plan(folder.path() / "data", "original", 1, EPOCH_BYTE_BUDGET)));
    EXPECT_NE(text.back(), '\n');
}

TEST(SupportCutPlan, UnknownScheduleFailsAndWritesNothing) {
    const ScratchDir folder;
    write_binary_file(folder / "a.txt", bytes_of("a"));
    const std::filesystem::path output = folder.path() / "plan.json";
    // The failure must come before the output is created, so that a wrong schedule name leaves no
    // empty or partial plan behind.
    EXPECT_EQ(testing::failure_of([&] { write_support_cut_plan(folder.path(), output, "sideways", 1); }),
              unknown_schedule_message("sideways"));
    EXPECT_FALSE(std::filesystem::exists(output));
}

// The whole plan of a fixed dataset, pinned: features, clusters, medoids, methods and hash are
// the same in the AVX2 and the scalar build.
TEST(SupportCutPlan, PinnedPlanOfAFixedDataset) {
    const ScratchDir folder;
    // The data is the same everywhere because the C++ standard fixes the output of std::mt19937
    // and the bytes are taken from it with plain integer arithmetic. Changing this dataset or its
    // seeds changes both digests.
    write_mixed_dataset(folder.path());
    const Json plan = build_support_cut_plan(folder.path(), "original", 1, EPOCH_BYTE_BUDGET);
    // Covers what the plan hash takes in: files, chunks, supports, checkpoints and chunk_plan
    // rows. A change confined to other members, such as input_bytes, leaves this digest alone and
    // moves the next one.
    EXPECT_EQ(text_of(json_at(plan, "canonical_archive"), "compression_plan_hash"), "87e237500054f14f6e9a8b660f4cfba88f7b12f0c4d51217a607f5f80b147009");
    // dataset_dir is taken out first because it holds the path of the scratch folder, which is no
    // fixed part of the plan.
    EXPECT_EQ(sha256_hex_string(json_serialize(without_dataset_dir(plan))), "3eb0439a05d9a50c056f6c0380c243cd4bdabec7fbf3b4ee4456ccc250eab8f0");
}

}  // namespace
}  // namespace vurn
