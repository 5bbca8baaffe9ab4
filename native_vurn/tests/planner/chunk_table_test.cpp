// Tests of the chunk table: cutting and identifiers, the probe features with their six-decimal
// rounding, the two similarity windows, independence from the caller's order, and the vector
// equal-position counter against the plain byte_similarity.
#include "planner/chunk_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "format/sha256.hpp"
#include "planner/byte_probes.hpp"
#include "planner/chunk_similarity.hpp"
#include "plan_test_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

using testing::bytes_of;
using testing::letters;

// The list is taken by value, so moving the bytes out empties only this function's own copy.
std::vector<DatasetEntry> chunk_entries_of(std::vector<std::pair<std::string, Bytes>> files) {
    std::vector<DatasetEntry> entries;
    for (auto& [path, bytes] : files) entries.push_back(DatasetEntry{path, std::move(bytes)});
    return entries;
}

// No files means no chunks at all, unlike an empty file, which still gets one chunk.
TEST(ChunkTable, EmptyDatasetGivesEmptyTable) {
    const PlanTable table = chunk_and_probe_files({}, PLAN_CHUNK_SIZE);
    EXPECT_TRUE(table.files.empty());
    EXPECT_TRUE(table.chunks.empty());
}

TEST(ChunkTable, CutsFilesIntoChunksWithContiguousIdsInPathHashOrder) {
    // The sizes sit at the cutting edge: 0 bytes give one empty chunk, 4096 give exactly one with
    // no empty chunk after it, and 4097 give 4096 + 1. That makes four chunks for three files.
    const std::vector<DatasetEntry> entries =
        chunk_entries_of({{"empty.txt", {}}, {"dir/exact.txt", letters(4096, 1)}, {"over.txt", letters(4097, 2)}});
    const PlanTable table = chunk_and_probe_files(entries, PLAN_CHUNK_SIZE);

    ASSERT_EQ(table.files.size(), 3u);
    ASSERT_EQ(table.chunks.size(), 4u);
    // The expected order is built on a copy, so `entries` keeps the order in which it was passed
    // in.
    std::vector<DatasetEntry> expected_order = entries;
    sort_dataset_entries_by_path_hash(expected_order);
    // The counter is not reset between files, so the ids must continue from one file to the next
    // without gaps and double as indexes into `table.chunks`.
    std::uint64_t next_chunk = 0;
    for (std::size_t i = 0; i < table.files.size(); ++i) {
        const PlanFile& file = table.files[i];
        EXPECT_EQ(file.file_id, i);
        EXPECT_EQ(file.path, expected_order[i].path);
        EXPECT_EQ(file.path_hash, sha256_hex_string(file.path));
        EXPECT_EQ(file.sha256, sha256_hex_bytes(expected_order[i].bytes));
        EXPECT_EQ(file.size, expected_order[i].bytes.size());
        for (const std::uint64_t id : file.chunk_ids) {
            EXPECT_EQ(id, next_chunk++);
            const PlanChunk& chunk = table.chunks[id];
            EXPECT_EQ(chunk.file_id, file.file_id);
            EXPECT_EQ(chunk.path, file.path);
            EXPECT_EQ(chunk.content_family, file.family);
            EXPECT_EQ(chunk.folder_layer, file.folder_layer);
            // The key covers the path, a zero byte and the decimal offset. Without the separator,
            // path "a1" at offset 0 and path "a" at offset 10 would both hash "a10". The zero byte
            // needs the count constructor, because appending the literal "\0" would add nothing.
            EXPECT_EQ(chunk.key_hash, sha256_hex_string(file.path + std::string(1, '\0') + std::to_string(chunk.offset)));
            // The slice is taken from the input and compared with the chunk's own bytes, so offset
            // and size are checked against real content and not only against each other.
            const Bytes& source = expected_order[i].bytes;
            EXPECT_EQ(chunk.bytes, Bytes(source.begin() + static_cast<std::ptrdiff_t>(chunk.offset),
                                         source.begin() + static_cast<std::ptrdiff_t>(chunk.offset + chunk.size)));
            EXPECT_EQ(chunk.sha256, sha256_hex_bytes(chunk.bytes));
        }
        if (file.path == "over.txt") {
            ASSERT_EQ(file.chunk_ids.size(), 2u);
            EXPECT_EQ(table.chunks[file.chunk_ids[1]].offset, 4096u);
            EXPECT_EQ(table.chunks[file.chunk_ids[1]].size, 1u);
        } else {
            EXPECT_EQ(file.chunk_ids.size(), 1u);
        }
        EXPECT_EQ(file.folder_layer, file.path == "dir/exact.txt" ? "dir" : ".");
    }
    // Together with the id check in the loop, this shows that no chunk in the table is left
    // without an owning file.
    EXPECT_EQ(next_chunk, table.chunks.size());
}

TEST(ChunkTable, EmptyFileHasOneEmptyChunkWithOnlyMetadataCost) {
    // The path is exactly ten characters long, which the metadata cost at the end relies on.
    const PlanTable table = chunk_and_probe_files(chunk_entries_of({{"ten_bytes_", {}}}), PLAN_CHUNK_SIZE);
    ASSERT_EQ(table.chunks.size(), 1u);
    const PlanChunk& chunk = table.chunks[0];
    EXPECT_EQ(table.files[0].chunk_ids, std::vector<std::uint64_t>{0});
    EXPECT_EQ(chunk.size, 0u);
    EXPECT_EQ(chunk.offset, 0u);
    EXPECT_EQ(chunk.sha256, sha256_hex_bytes({}));
    for (const double feature : {chunk.byte_entropy, chunk.repetition_score, chunk.zero_run_score,
                                 chunk.ascii_utf8_score, chunk.numeric_csv_like_score,
                                 chunk.similarity_to_previous_chunks, chunk.cross_file_similarity}) {
        EXPECT_EQ(feature, 0.0);
    }
    // Integer division makes this 2 + 48 = 50, so the content adds nothing to the cost of an empty
    // chunk.
    EXPECT_EQ(chunk.metadata_cost_estimate, 10u / 4 + 48);
}

struct FeatureCase {
    const char* name;
    Bytes bytes;
    // Only entropy, repetition and ascii may be left open with -1. The zero run and numeric scores
    // are compared in every case, so they need real values.
    double entropy, repetition, zero_run, ascii, numeric;
};

TEST(ChunkTable, ProbeFeaturesOfSingleChunks) {
    Bytes three_zeros = bytes_of("abcdefgh");
    three_zeros[2] = three_zeros[3] = three_zeros[4] = 0;
    Bytes four_zeros = bytes_of("abcdefgh");
    // One more zero than in the case above crosses the threshold: a run of three scores 0, while a
    // run of four in eight bytes scores 4/8 = 0.5.
    four_zeros[2] = four_zeros[3] = four_zeros[4] = four_zeros[5] = 0;
    // For the zeros, all bytes and all neighbours are alike, so repetition is 0.35 + 0.65 = 1.
    // They are valid UTF-8 without text bytes, so ascii is only 0.1. The single byte has no
    // neighbouring pair, which leaves 0.65 of the repetition score.
    const std::vector<FeatureCase> cases = {
        {"zeros", Bytes(4096, 0), 0.0, 1.0, 1.0, 0.1, 0.0},
        {"csv", bytes_of("1,2\n3,4\n"), -1, -1, 0.0, 1.0, 1.0},
        {"one_byte", bytes_of("x"), 0.0, 0.65, 0.0, 1.0, 0.0},
        {"three_zero_run", three_zeros, -1, -1, 0.0, -1, 0.0},
        {"four_zero_run", four_zeros, -1, -1, 0.5, -1, 0.0},
        // 8 numeric-like bytes of 10, but one line feed only: no bonus.
        {"numeric_without_bonus", bytes_of("12,34\n56xy"), -1, -1, 0.0, 1.0, 0.8},
    };
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanTable table = chunk_and_probe_files(chunk_entries_of({{"a.bin", c.bytes}}), PLAN_CHUNK_SIZE);
        const PlanChunk& chunk = table.chunks.at(0);
        // A negative expectation means the case does not pin that feature.
        if (c.entropy >= 0) {
            EXPECT_EQ(chunk.byte_entropy, c.entropy);
        }
        if (c.repetition >= 0) {
            EXPECT_EQ(chunk.repetition_score, c.repetition);
        }
        EXPECT_EQ(chunk.zero_run_score, c.zero_run);
        if (c.ascii >= 0) {
            EXPECT_EQ(chunk.ascii_utf8_score, c.ascii);
        }
        EXPECT_EQ(chunk.numeric_csv_like_score, c.numeric);
        // This runs for every case, so chunks whose entropy is left open above are still held to
        // the rounded value of the plain probe.
        EXPECT_EQ(chunk.byte_entropy, round_plan_feature(byte_entropy(c.bytes)));
    }
}

TEST(ChunkTable, RepetitionScoreFollowsItsFormula) {
    // "aab": two of three bytes alike (m = 2), one adjacent repeat of two pairs.
    EXPECT_EQ(chunk_repetition_score(bytes_of("aab")), round_plan_feature(0.35 * 1 / 2 + 0.65 * 2 / 3));
    // With no adjacent repeat the first term is zero, and the commonest byte fills one place in
    // four, so the score is 0.65 / 4 = 0.1625. The expression starts from a double, so its
    // division is not an integer one.
    EXPECT_EQ(chunk_repetition_score(bytes_of("abcd")), round_plan_feature(0.65 * 1 / 4));
}

TEST(ChunkTable, MetadataCostEstimate) {
    EXPECT_EQ(chunk_metadata_cost_estimate("0123456789", 127), 50u);
    // A path of ten characters adds 10 / 4 = 2 in integer division. Between sizes 127 and 128 the
    // fixed part falls from 48 to 32, so the pair pins that boundary from both sides.
    EXPECT_EQ(chunk_metadata_cost_estimate("0123456789", 128), 34u);
    EXPECT_EQ(chunk_metadata_cost_estimate("", 0), 48u);
}

TEST(ChunkTable, RoundingIsToSixDecimalsWithTiesToEven) {
    // 1/128 and 3/128 times 10^6 are exactly 7812.5 and 23437.5.
    EXPECT_EQ(round_plan_feature(1.0 / 128), 0.007812);
    // Both ties are needed. Rounding halves upwards would also give 23438 here but would turn
    // 7812.5 into 7813, while cutting the fraction off would pass the first check and fail this
    // one.
    EXPECT_EQ(round_plan_feature(3.0 / 128), 0.023438);
    EXPECT_EQ(round_plan_feature(0.1234564), 0.123456);
    EXPECT_EQ(round_plan_feature(7.99999999), 8.0);
}

TEST(ChunkTable, SimilarityToEarlierChunks) {
    {
        SCOPED_TRACE("one file of two chunks");
        // The first part fills exactly one chunk, so the appended bytes begin at the chunk
        // boundary and become the second chunk unmixed.
        Bytes bytes = letters(4096, 7);
        const Bytes second = testing::mutated(Bytes(bytes.begin(), bytes.begin() + 1000), {0, 10, 999});
        bytes.insert(bytes.end(), second.begin(), second.end());
        const PlanTable table = chunk_and_probe_files(chunk_entries_of({{"one.txt", bytes}}), PLAN_CHUNK_SIZE);
        ASSERT_EQ(table.chunks.size(), 2u);
        EXPECT_EQ(table.chunks[0].similarity_to_previous_chunks, 0.0);
        EXPECT_EQ(table.chunks[0].cross_file_similarity, 0.0);
        // The only earlier chunk comes from the same file, so it counts for the similarity to
        // previous chunks but not for the cross-file one.
        EXPECT_EQ(table.chunks[1].cross_file_similarity, 0.0);
        // The score divides by the longer length, so a second chunk of 1000 bytes can reach at
        // most 1000 / 4096, about 0.244, however well it matches.
        EXPECT_EQ(table.chunks[1].similarity_to_previous_chunks,
                  round_plan_feature(byte_similarity(table.chunks[0].bytes, table.chunks[1].bytes)));
    }
    {
        SCOPED_TRACE("two identical files");
        const Bytes bytes = letters(3000, 8);
        const PlanTable table = chunk_and_probe_files(chunk_entries_of({{"x.txt", bytes}, {"y.txt", bytes}}), PLAN_CHUNK_SIZE);
        EXPECT_EQ(table.chunks[0].sha256, table.chunks[1].sha256);
        // Equal contents share a digest, but the key hash includes the path and so still tells the
        // two chunks apart.
        EXPECT_NE(table.chunks[0].key_hash, table.chunks[1].key_hash);
        // The contents are identical, so it does not matter which path sorts first: the chunk at
        // index 1 is the later one and finds its twin at index 0.
        EXPECT_EQ(table.chunks[1].cross_file_similarity, 1.0);
        EXPECT_EQ(table.chunks[1].similarity_to_previous_chunks, 1.0);
    }
}

// Two files of one family: the first holds a pattern chunk then `fillers` unlike chunks, the
// second is the pattern alone, so the windows see the pattern only while it is recent enough.
TEST(ChunkTable, WindowsReachBackThirtyTwoInFamilyAndSixtyFourOverall) {
    struct Case {
        std::size_t fillers;
        bool cross_sees_pattern;
        bool family_sees_pattern;
    };
    const Bytes pattern = letters(4096, 100);
    // The pattern lies `fillers` + 1 chunks before the last one. With 31 fillers it is 32 back and
    // still in the family window, and with 32 it is 33 back and out. The overall window behaves
    // the same way at 63 and 64 fillers, where the distance is 64 and 65.
    for (const Case c : {Case{31, true, true}, Case{32, true, false}, Case{63, true, false}, Case{64, false, false}}) {
        SCOPED_TRACE(c.fillers);
        // Pick the names so that the long file comes first in path-hash order.
        std::string first = "a.txt", second = "b.txt";
        if (sha256_hex_string(first) > sha256_hex_string(second)) std::swap(first, second);
        Bytes long_file = pattern;
        for (std::size_t i = 0; i < c.fillers; ++i) {
            // Each filler is a full 4096 bytes, so it takes up exactly one chunk and one place in
            // the window. The seeds start at 200 to stay clear of the pattern's 100.
            const Bytes filler = letters(4096, 200 + static_cast<std::uint32_t>(i));
            long_file.insert(long_file.end(), filler.begin(), filler.end());
        }
        const PlanTable table =
            chunk_and_probe_files(chunk_entries_of({{second, pattern}, {first, long_file}}), PLAN_CHUNK_SIZE);
        const PlanChunk& last = table.chunks.back();
        // The window distances hold only if the lone pattern is the last chunk, so the test stops
        // here if the files came out in the other order.
        ASSERT_EQ(last.path, second);
        // A score of exactly 1.0 stands for the pattern being in reach, since an unlike filler
        // scores lower.
        EXPECT_EQ(last.cross_file_similarity == 1.0, c.cross_sees_pattern);
        EXPECT_EQ(last.similarity_to_previous_chunks == 1.0, c.family_sees_pattern);
    }
}

TEST(ChunkTable, CallerOrderDoesNotReachTheTable) {
    std::vector<DatasetEntry> entries;
    // Sizes grow from 1500 to 9200 bytes, so the files have between one and three chunks and
    // spread over three folders.
    for (int i = 0; i < 12; ++i) entries.push_back(DatasetEntry{"d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".log",
                                                                letters(1500 + 700 * static_cast<std::size_t>(i), 40)});
    const PlanTable reference = chunk_and_probe_files(entries, PLAN_CHUNK_SIZE);
    std::mt19937 generator(5);
    std::shuffle(entries.begin(), entries.end(), generator);
    // The copy is made after the shuffle, so the loop below checks that the call did not sort the
    // caller's list in place.
    const std::vector<DatasetEntry> before = entries;
    const PlanTable shuffled = chunk_and_probe_files(entries, PLAN_CHUNK_SIZE);
    ASSERT_EQ(entries.size(), before.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].path, before[i].path);  // left as given

    // This call takes over the entries, so it has to come after every other use of them.
    const PlanTable owned = chunk_and_probe_owned_files(std::move(entries), PLAN_CHUNK_SIZE);
    for (const PlanTable* table : {&shuffled, &owned}) {
        ASSERT_EQ(table->chunks.size(), reference.chunks.size());
        for (std::size_t i = 0; i < reference.chunks.size(); ++i) {
            const PlanChunk& a = reference.chunks[i];
            const PlanChunk& b = table->chunks[i];
            EXPECT_EQ(a.path, b.path);
            EXPECT_EQ(a.offset, b.offset);
            EXPECT_EQ(a.sha256, b.sha256);
            // The similarities depend on which chunks came earlier, so they would show a
            // difference in processing order even where each chunk's own data agrees. Exact
            // equality is intended.
            EXPECT_EQ(a.similarity_to_previous_chunks, b.similarity_to_previous_chunks);
            EXPECT_EQ(a.cross_file_similarity, b.cross_file_similarity);
            EXPECT_EQ(a.bytes, b.bytes);
        }
    }
}

TEST(ChunkSimilarity, EqualsByteSimilarityForAllLengths) {
    std::mt19937 generator(11);
    // The lengths fall just below, on and above 16 and 32 to cover a tail alone, whole blocks and
    // blocks with a tail. 8200 is past 255 blocks of 32 bytes, which is 8160. Unequal pairs check
    // that only the shared length is compared.
    for (const std::size_t size_a : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 4095u, 4096u, 8200u}) {
        for (const std::size_t size_b : {0u, 1u, 16u, 33u, 4096u, 8200u}) {
            Bytes a(size_a), b(size_b);
            // Few distinct values, so many positions agree.
            for (auto& v : a) v = static_cast<std::uint8_t>(generator() % 3);
            for (auto& v : b) v = static_cast<std::uint8_t>(generator() % 3);
            SCOPED_TRACE(std::to_string(size_a) + "x" + std::to_string(size_b));
            // The doubles are compared exactly, so both functions must arrive at the same
            // quotient, including for two empty inputs.
            EXPECT_EQ(chunk_byte_similarity(a, b), byte_similarity(a, b));
            // The count is checked by itself against a plain loop, so a wrong count is told apart
            // from a wrong division.
            std::uint64_t equal = 0;
            for (std::size_t i = 0; i < std::min(size_a, size_b); ++i) equal += a[i] == b[i];
            EXPECT_EQ(count_equal_bytes(a, b), equal);
        }
    }
    // Long equal runs overflow an 8-bit lane counter unless it is folded in time.
    const Bytes same(70000, 9);
    // At 32 bytes a block this is 2187 blocks and a 16-byte tail, far past 255. The total is also
    // above 65535, so a 16-bit sum would show too.
    EXPECT_EQ(count_equal_bytes(same, same), 70000u);
}

}  // namespace
}  // namespace vurn
