// Greedy event-local packer: restores byte for byte under every schedule, plan hashes that follow
// the schedule, the delta-base choice (window, ties, threshold), the stored-or-deflated rule,
// empty files, and a long drifting file whose delta chain runs through every chunk.
#include "planner/greedy_packer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "format/archive_decoders.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "packer_test_support.hpp"
#include "planner/dataset_walk.hpp"

namespace vurn {
namespace {

using namespace vurn::test;

// The digest is taken before the vector is moved into the chunk; the other way round it would be
// the digest of a moved-from vector, not of the chunk's contents.
GreedyChunk chunk_of(std::uint64_t id, Bytes bytes) {
    GreedyChunk chunk;
    chunk.chunk_id = id;
    chunk.sha256 = sha256_hex_bytes(bytes);
    chunk.bytes = std::move(bytes);
    return chunk;
}

// Methods of the chunk table in chunk order, and their delta bases (-1 for none).
struct PackedChunks {
    std::vector<std::string> methods;
    std::vector<std::int64_t> bases;
};

// Reads the methods and bases back through the archive reader, so the tests judge what was written
// to disk and not what the packer reports in its result.
PackedChunks packed_chunks(const fs::path& archive) {
    const LoadedArchive loaded = read_archive(archive);
    PackedChunks packed;
    for (const Json& entry : json_as_array(json_at(loaded.manifest, "chunk_table"))) {
        packed.methods.push_back(json_as_string(json_at(entry, "selected_method_id")));
        const Json& base = json_at(entry, "base_chunk_id");
        // The manifest marks a chunk without a base by null. Ids are read as unsigned numbers, so
        // -1 cannot be mistaken for a base, and chunk 0 stays distinct from "no base".
        packed.bases.push_back(base.is_null() ? -1 : static_cast<std::int64_t>(json_as_u64(base)));
    }
    return packed;
}

TEST(GreedyPack, OneSmallFileIsOneStoredChunkWithTheDocumentedPlanHash) {
    PackTempFolder temp("greedy_hello");
    write_bytes(temp.root() / "in" / "hello.txt", text_bytes("hello"));
    const fs::path archive = temp.root() / "hello.vurn";
    const GreedyPackResult result = pack_greedy_event_local(temp.root() / "in", archive, "original", false);

    // The exact text behind the plan hash: the variant name and a line break, the schedule key
    // with no separator after it, then one record per chunk ended by a line break. The record of
    // this single chunk holds 0, the method, 2^64 - 1 and the digest of its bytes. Changing any
    // separator changes every plan hash.
    const std::string hashed = "greedy_event_local\noriginal0:STORE:18446744073709551615:" +
                               sha256_hex_string("hello") + "\n";
    EXPECT_EQ(result.semantic_plan_hash, sha256_hex_string(hashed));
    EXPECT_EQ(result.decoded_sha256, compute_dataset_sha256(read_dataset(temp.root() / "in")));
    // Five bytes of input give five bytes of payload, so a stored chunk carries no header of its
    // own inside the payload.
    EXPECT_EQ(result.payload_bytes, 5u);
    EXPECT_EQ(result.support_count, 0u);
    EXPECT_EQ(result.checkpoint_count, 1u);
    const Bytes image = read_file_bytes(archive);
    EXPECT_EQ(result.container_bytes_hash, sha256_hex_bytes(image));
    EXPECT_EQ(result.total_archive_bytes, image.size());
    // What is neither manifest nor payload has a fixed size, MIN_ARCHIVE_SIZE, so the reported
    // sizes must add up to the file exactly.
    EXPECT_EQ(result.manifest_bytes + result.payload_bytes + MIN_ARCHIVE_SIZE, image.size());

    const LoadedArchive loaded = read_archive(archive);
    EXPECT_EQ(loaded.compression_plan_hash, result.semantic_plan_hash);
    EXPECT_EQ(json_as_string(json_at(loaded.manifest, "variant")), "greedy_event_local");
    // The last argument of the pack was false, so no verify folder may appear beside the archive.
    EXPECT_FALSE(fs::exists(temp.root() / "greedy_verify_original"));
}

TEST(GreedyPack, RepeatedHalvesBecomeADeltaWithASupportRow) {
    PackTempFolder temp("greedy_halves");
    // Random bytes do not shrink, so the first half has to be stored. The second half is an exact
    // copy and fills the second 4096-byte chunk. It becomes a delta on chunk 0 and is not merged
    // with it: the chunk table keeps two rows.
    Bytes file = random_bytes(4096, 1);
    file.insert(file.end(), file.begin(), file.end());
    write_bytes(temp.root() / "in" / "twice.bin", file);
    const fs::path archive = temp.root() / "twice.vurn";
    const GreedyPackResult result = pack_greedy_event_local(temp.root() / "in", archive, "original", true);

    EXPECT_EQ(result.support_count, 1u);
    const PackedChunks packed = packed_chunks(archive);
    EXPECT_EQ(packed.methods, (std::vector<std::string>{"STORE", "DELTA_BASE_RESIDUAL"}));
    EXPECT_EQ(packed.bases, (std::vector<std::int64_t>{-1, 0}));

    const LoadedArchive loaded = read_archive(archive);
    const JsonArray& supports = json_as_array(json_at(loaded.manifest, "support_cut_table"));
    ASSERT_EQ(supports.size(), 1u);
    // Compares the whole support row as text, which pins its keys, their sorted order and the
    // number format. Identical chunks have similarity 1, hence a pressure score of 1000, written
    // without a decimal point.
    EXPECT_EQ(json_serialize(supports[0]),
              "{\"canonical_medoid_chunk_id\":0,\"content_family\":\"greedy_visit_order\",\"folder_layer\":"
              "\"visit_order\",\"member_chunk_ids\":[0,1],\"pressure_score\":1000,\"selected\":true,"
              "\"selected_method_candidate\":\"DELTA_BASE_RESIDUAL\",\"support_family_id\":"
              "\"greedy_event_local_delta\",\"support_id\":0}");
    EXPECT_EQ(read_dataset(temp.root() / "greedy_verify_original"), read_dataset(temp.root() / "in"));
}

// Regression: the verify folder was removed and then restored into by name, so a link planted at
// its name led the restore into the link's target, and the copy was readable by everyone.
TEST(GreedyPack, RestoreVerifyNeverWritesThroughALinkAtItsFolderAndKeepsTheCopyPrivate) {
    PackTempFolder temp("greedy_link");
    write_bytes(temp.root() / "in" / "a.txt", letters(3000, 2));
    // The link's target holds a file with the same name as the packed one, so a restore that
    // followed the link would overwrite "mine" and show up in the last check.
    write_bytes(temp.root() / "victim" / "a.txt", text_bytes("mine"));
    const fs::path folder = temp.root() / "greedy_verify_original";
    fs::create_directory_symlink(temp.root() / "victim", folder);
    pack_greedy_event_local(temp.root() / "in", temp.root() / "a.vurn", "original", true);
    // Must stop the test on failure: the two checks after it read through this path and would look
    // at the target if it were still a link.
    ASSERT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(read_dataset(folder), read_dataset(temp.root() / "in"));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_dataset(temp.root() / "victim"), (DatasetFiles{{"a.txt", text_bytes("mine")}}));
}

TEST(GreedyPack, EverySchedulesRestoresAndNamesItsOwnPlan) {
    PackTempFolder temp("greedy_schedules");
    const fs::path input = temp.root() / "in";
    const Bytes base = letters(6000, 4);
    // The tree mixes related texts in different folders, random data, zeros and an empty file, so
    // a change of visit order also changes which chunks are near enough to serve as a delta base.
    write_bytes(input / "a/one.txt", base);
    write_bytes(input / "a/two.txt", drifted(base, 5, 300));
    write_bytes(input / "b/three.bin", random_bytes(9000, 5));
    write_bytes(input / "b/zeros.bin", Bytes(5000, 0));
    write_bytes(input / "c/empty.txt", Bytes{});
    write_bytes(input / "d.txt", drifted(base, 17, 700));
    const DatasetFiles original = read_dataset(input);

    std::set<std::string> plan_hashes;
    std::set<std::string> digests;
    for (const std::string_view key_view : PACK_SCHEDULE_NAMES) {
        const std::string key(key_view);
        SCOPED_TRACE(key);
        const fs::path archive = temp.root() / "out" / (key + ".vurn");
        const GreedyPackResult result = pack_greedy_event_local(input, archive, key, true);
        EXPECT_EQ(read_dataset(temp.root() / "out" / ("greedy_verify_" + key)), original);
        const fs::path restored = temp.root() / "restored" / key;
        // A second restore through the ordinary extraction call, independent of the verify copy
        // the packer made itself.
        extract_archive_to_dir(archive, restored);
        EXPECT_EQ(read_dataset(restored), original);
        // There is one checkpoint for each input file, six here, whatever order the schedule
        // visits them in.
        EXPECT_EQ(result.checkpoint_count, original.size());
        plan_hashes.insert(result.semantic_plan_hash);
        digests.insert(result.decoded_sha256);
    }
    // The set drops duplicates, so its size equals the number of schedules only if no two of them
    // share a plan hash. The digest set must shrink to one entry, because the restored contents do
    // not depend on the schedule.
    EXPECT_EQ(plan_hashes.size(), PACK_SCHEDULE_NAMES.size());
    EXPECT_EQ(digests.size(), 1u);

    // The empty file has a checkpoint of its own and no chunk.
    const LoadedArchive loaded = read_archive(temp.root() / "out" / "original.vurn");
    bool empty_seen = false;
    for (const Json& row : json_as_array(json_at(loaded.manifest, "checkpoint_table"))) {
        if (json_as_string(json_at(row, "scope_key")) != "c/empty.txt") continue;
        empty_seen = true;
        EXPECT_TRUE(json_as_array(json_at(row, "member_chunk_ids")).empty());
    }
    // Without this check the loop above would pass even if the empty file had no checkpoint row at
    // all.
    EXPECT_TRUE(empty_seen);

    // The key is checked before output starts, so an unknown schedule leaves no archive behind.
    EXPECT_EQ(error_of([&] { pack_greedy_event_local(input, temp.root() / "x.vurn", "sideways", false); }),
              "unknown schedule: sideways");
    EXPECT_FALSE(fs::exists(temp.root() / "x.vurn"));
}

TEST(GreedyPack, SchedulesWithTheSameOrderDifferOnlyByTheKey) {
    PackTempFolder temp("greedy_threads");
    write_bytes(temp.root() / "in" / "a.bin", random_bytes(7000, 2));
    write_bytes(temp.root() / "in" / "b.bin", Bytes(3000, 'x'));
    const GreedyPackResult original = pack_greedy_event_local(temp.root() / "in", temp.root() / "o.vurn", "original", false);
    const GreedyPackResult threads = pack_greedy_event_local(temp.root() / "in", temp.root() / "t.vurn", "threads4", false);
    // The key is part of the hashed plan text, so the hashes differ although the payload size and
    // the methods agree.
    EXPECT_NE(original.semantic_plan_hash, threads.semantic_plan_hash);
    EXPECT_EQ(original.payload_bytes, threads.payload_bytes);
    EXPECT_EQ(packed_chunks(temp.root() / "o.vurn").methods, packed_chunks(temp.root() / "t.vurn").methods);
}

TEST(GreedyPack, SimilarityThresholdDecidesTheDelta) {
    // Two single-chunk files in path order; the second shares `equal` positions with the first.
    const struct {
        // Both sizes stay below 4096 so that each file is one chunk. The pairs bracket the limit:
        // 74/100 = 0.74 is accepted and 73/100 is not; 3031/4095 is about 0.74017 and accepted,
        // 3030/4095 about 0.73993 and refused.
        std::size_t size;
        std::size_t equal;
        bool delta;
    } cases[] = {{100, 74, true}, {100, 73, false}, {4095, 3031, true}, {4095, 3030, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.equal) + "/" + std::to_string(c.size));
        PackTempFolder temp("greedy_threshold");
        const Bytes first = random_bytes(c.size, 11);
        Bytes second = first;
        // XOR with a nonzero constant changes the byte at every position from c.equal on, so
        // exactly c.equal positions match. Fresh random bytes would match now and then by chance
        // and blur the limit.
        for (std::size_t i = c.equal; i < c.size; ++i) second[i] = static_cast<std::uint8_t>(first[i] ^ 0xA5);
        write_bytes(temp.root() / "in" / "1.bin", first);
        write_bytes(temp.root() / "in" / "2.bin", second);
        const fs::path archive = temp.root() / "t.vurn";
        const GreedyPackResult result = pack_greedy_event_local(temp.root() / "in", archive, "original", true);
        const PackedChunks packed = packed_chunks(archive);
        EXPECT_EQ(packed.methods[1] == "DELTA_BASE_RESIDUAL", c.delta);
        EXPECT_EQ(result.support_count, c.delta ? 1u : 0u);
        if (c.delta) {
            // The pressure score is the similarity times 1000, unrounded (the manifest text keeps
            // 12 significant digits).
            const LoadedArchive loaded = read_archive(archive);
            const JsonArray& supports = json_as_array(json_at(loaded.manifest, "support_cut_table"));
            // Both sides go through the same number formatting, since the parsed score has already
            // lost digits. For 3031/4095 the score 740.17094017094... is kept as 740.170940171.
            EXPECT_EQ(json_number_text(json_as_number(json_at(supports.at(0), "pressure_score"))),
                      json_number_text(static_cast<double>(c.equal) / static_cast<double>(c.size) * 1000.0));
        }
    }
}

TEST(GreedyPack, CompressibleChunksDeflateAndIncompressibleOnesAreStored) {
    PackTempFolder temp("greedy_methods");
    // The a_ and b_ prefixes fix the visit order, so the expected list can name the zeros first.
    // Random bytes seldom equal zero, which keeps the second file far below the similarity a delta
    // needs.
    write_bytes(temp.root() / "in" / "a_zeros.bin", Bytes(4096, 0));
    write_bytes(temp.root() / "in" / "b_random.bin", random_bytes(100, 3));
    const fs::path archive = temp.root() / "m.vurn";
    pack_greedy_event_local(temp.root() / "in", archive, "original", true);
    EXPECT_EQ(packed_chunks(archive).methods, (std::vector<std::string>{"LZ_RANGE", "STORE"}));
}

TEST(GreedyDeltaBase, WindowTiesAndZeroSimilarity) {
    const Bytes target = random_bytes(256, 20);
    Bytes half = target;
    // Only positions 128 to 255 change, so 128 of 256 bytes still match the target and the
    // similarity is exactly 0.5.
    for (std::size_t i = 128; i < half.size(); ++i) half[i] = static_cast<std::uint8_t>(half[i] ^ 1);
    Bytes disjoint = target;
    // Flipping all bits changes every byte, so this chunk matches the target nowhere. It matches
    // `half` nowhere either, which the zero-similarity check below relies on.
    for (auto& b : disjoint) b = static_cast<std::uint8_t>(b ^ 0xFF);

    // Ties go to the earlier chunk.
    std::vector<GreedyChunk> chunks;
    chunks.push_back(chunk_of(0, disjoint));
    chunks.push_back(chunk_of(1, half));
    chunks.push_back(chunk_of(2, half));
    chunks.push_back(chunk_of(3, target));
    // The search returns the best base even at 0.5, below what the packer accepts for a delta. The
    // threshold is therefore applied by the packer, not in this function.
    GreedyBaseChoice choice = find_greedy_delta_base(chunks, 3);
    EXPECT_TRUE(choice.found);
    EXPECT_EQ(choice.chunk_id, 1u);
    EXPECT_EQ(choice.similarity, 0.5);

    // Similarity 0 is never a candidate; the first chunk has no window.
    EXPECT_FALSE(find_greedy_delta_base(std::span(chunks).first(2), 1).found);
    EXPECT_FALSE(find_greedy_delta_base(chunks, 0).found);

    // Chunk 65 looks at chunks 1 .. 64 only: its twin at 0 is out of reach.
    std::vector<GreedyChunk> window;
    window.push_back(chunk_of(0, target));
    // Fills the 64 places between the twins. Chunk 40 is the single one with a nonzero similarity,
    // so it wins as soon as chunk 0 is outside the window; a window one chunk wider would return 0
    // instead.
    for (std::uint64_t id = 1; id <= 64; ++id) window.push_back(chunk_of(id, id == 40 ? half : disjoint));
    window.push_back(chunk_of(65, target));
    choice = find_greedy_delta_base(window, 65);
    EXPECT_TRUE(choice.found);
    EXPECT_EQ(choice.chunk_id, 40u);
}

TEST(GreedyPack, LongDriftingFileRestoresThroughItsDeltaChain) {
    // Every 4 KiB block differs from the one before it in one byte: each chunk's base is the chunk
    // just before it, so restoring the last chunk walks the whole chain.
    PackTempFolder temp("greedy_drift");
    const std::size_t blocks = 768;  // 3 MiB
    Bytes block = random_bytes(GREEDY_CHUNK_SIZE, 30);
    Bytes file;
    file.reserve(blocks * GREEDY_CHUNK_SIZE);
    for (std::size_t i = 0; i < blocks; ++i) {
        // 7919 is odd and so shares no factor with 4096: the positions 0, 3823, 3550, ... do not
        // repeat within 768 blocks. Block i thus differs from block i-1 in one byte and from block
        // i-2 in two, which makes the previous chunk the strict best. A repeated position could
        // create a tie, and ties go to the earlier chunk.
        block[(i * 7919) % GREEDY_CHUNK_SIZE] ^= 0x3C;
        file.insert(file.end(), block.begin(), block.end());
    }
    write_bytes(temp.root() / "in" / "drift.bin", file);
    const fs::path archive = temp.root() / "drift.vurn";
    const GreedyPackResult result = pack_greedy_event_local(temp.root() / "in", archive, "original", true);
    EXPECT_EQ(result.support_count, blocks - 1);
    const PackedChunks packed = packed_chunks(archive);
    // The assertion stops at the first wrong link and prints its index, instead of reporting
    // hundreds of failures that follow from it.
    for (std::size_t i = 1; i < blocks; ++i) ASSERT_EQ(packed.bases[i], static_cast<std::int64_t>(i - 1)) << i;
    EXPECT_EQ(read_file_bytes(temp.root() / "greedy_verify_original" / "drift.bin"), file);
    // The limit is 62914 bytes. The random first block takes about 4096 of them, which leaves
    // roughly 76 bytes for each of the 767 deltas.
    EXPECT_LT(result.payload_bytes, file.size() / 50);
}

}  // namespace
}  // namespace vurn

namespace vurn {
namespace {

using namespace vurn::test;

// Regression: names the readers refuse were packed, so the pack reported success for an
// archive that no command could restore.
TEST(GreedyPack, RefusesNamesThatNoReaderWouldRestoreBeforeWriting) {
    PackTempFolder temp("greedy_unsafe");
    write_bytes(temp.root() / "in" / "ok.txt", text_bytes("fine"));
    // One refused name is enough to fail the whole pack, even though ok.txt beside it is
    // acceptable.
    write_bytes(temp.root() / "in" / "trail.", text_bytes("dot"));
    const fs::path archive = temp.root() / "unsafe.vurn";
    try {
        pack_greedy_event_local(temp.root() / "in", archive, "original", false);
        FAIL() << "pack succeeded";
    } catch (const VurnError& e) {
        // Looks for the reason within the message, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(std::string(e.what()).find("trailing dot"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
}  // namespace vurn
