// Tests of the similarity clusters and medoids: eligibility bounds, the join threshold, the
// cluster order, and both the clustering and the medoid against plain reference versions that
// compare every pair the rules name (the medoid one sums every pair in list order).
#include "planner/similarity_clusters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/error.hpp"
#include "planner/byte_probes.hpp"
#include "plan_test_support.hpp"

namespace vurn {
namespace {

using testing::letters;
using testing::make_plan_chunk;
using testing::mutated;

// ---- plain references

std::uint64_t plain_medoid(const std::vector<std::uint64_t>& ids, const PlanChunkIndex& index) {
    // Compares each member with all the others, so the cost grows with the square of the list. It
    // needs two or more ids: a single id would divide 0.0 by zero, and an empty list would leave
    // front() without an element.
    std::vector<MedoidCandidate> candidates;
    for (const std::uint64_t m : ids) {
        double sum = 0.0;
        for (const std::uint64_t other : ids) {
            if (other == m) continue;
            // The sum is built in list order on purpose. Adding doubles in another order can
            // change the last bits, and those bits can decide between members whose exact means
            // are equal.
            sum += byte_similarity(index.at(m)->bytes, index.at(other)->bytes);
        }
        const double mean = sum / static_cast<double>(ids.size() - 1);
        // The mean is negated so that the highest similarity sorts first. Ties fall to the joined
        // text: the digest has a fixed length, so it is compared before the key hash appended to
        // it.
        candidates.push_back(MedoidCandidate{-mean, index.at(m)->sha256 + index.at(m)->key_hash, m});
    }
    sort_medoid_candidates(candidates);
    return candidates.front().chunk_id;
}

// Starts each eligible chunk as its own set and joins sets in three passes: equal digests, near
// neighbours of the same family and size, then near neighbours of the whole family. Joins are
// transitive, so two chunks can share a cluster without being similar to each other.
ClusterList plain_clusters(const std::vector<PlanChunk>& chunks) {
    std::vector<const PlanChunk*> eligible;
    UnionFindParents parents;
    for (const PlanChunk& c : chunks) {
        if (is_cluster_eligible(c)) {
            eligible.push_back(&c);
            parents[c.chunk_id] = c.chunk_id;
        }
    }
    const auto join = [&](const PlanChunk* a, const PlanChunk* b) {
        const std::uint64_t ra = union_find_root(parents, a->chunk_id);
        const std::uint64_t rb = union_find_root(parents, b->chunk_id);
        // The smaller root becomes the parent, so the root of a set is its smallest id, whatever
        // order the joins come in.
        if (ra != rb) parents[std::max(ra, rb)] = std::min(ra, rb);
    };
    const auto similar = [](const PlanChunk* a, const PlanChunk* b) {
        return byte_similarity(a->bytes, b->bytes) >= CLUSTER_SIMILARITY_MIN;
    };
    // This pass has no window and ignores the family. It is what brings together equal chunks of
    // different families, since both later passes stay within one family.
    for (std::size_t i = 0; i < eligible.size(); ++i) {
        for (std::size_t j = i + 1; j < eligible.size(); ++j) {
            if (eligible[i]->sha256 == eligible[j]->sha256) join(eligible[i], eligible[j]);
        }
    }
    std::map<std::pair<std::string, std::uint64_t>, std::vector<const PlanChunk*>> groups;
    std::map<std::string, std::vector<const PlanChunk*>> families;
    for (const PlanChunk* c : eligible) {
        groups[{c->content_family, c->size}].push_back(c);
        families[c->content_family].push_back(c);
    }
    for (auto& [key, group] : groups) {
        sort_cluster_members_by_digest(group);
        for (std::size_t w = 0; w < group.size(); ++w) {
            // Each member is compared with at most CLUSTER_GROUP_WINDOW members after it in digest
            // order. A similar pair further apart stays unjoined unless another pass or a chain of
            // joins connects it, so widening the window can change the clusters.
            for (std::size_t k = w + 1; k <= w + CLUSTER_GROUP_WINDOW && k < group.size(); ++k) {
                // Equal digests were joined in the first pass, so their bytes need no comparison.
                // Such pairs still take up places in the window.
                if (group[w]->sha256 != group[k]->sha256 && similar(group[w], group[k])) join(group[w], group[k]);
            }
        }
    }
    for (auto& [family, list] : families) {
        sort_cluster_members_by_key_hash(list);
        for (std::size_t w = 0; w < list.size(); ++w) {
            for (std::size_t k = w + 1; k <= w + CLUSTER_FAMILY_WINDOW && k < list.size(); ++k) {
                // The list mixes sizes here, and a neighbour of another size uses up a window
                // place even though it is then skipped. Filtering by size before windowing would
                // compare other pairs and so could give other clusters.
                if (list[w]->size == list[k]->size && similar(list[w], list[k])) join(list[w], list[k]);
            }
        }
    }
    std::map<std::uint64_t, std::size_t> cluster_of_root;
    ClusterList clusters;
    for (const PlanChunk* c : eligible) {
        const std::uint64_t root = union_find_root(parents, c->chunk_id);
        // clusters.size() is read before the new slot is added, so a new root maps to the slot
        // created on the next line, and a known root keeps its old one. Clusters thus appear in
        // the order of their first eligible chunk.
        auto [it, inserted] = cluster_of_root.emplace(root, clusters.size());
        if (inserted) clusters.emplace_back();
        clusters[it->second].push_back(c->chunk_id);
    }
    ClusterList kept;
    for (auto& cluster : clusters) {
        std::sort(cluster.begin(), cluster.end());
        // A chunk that joined nothing forms a set of one and is dropped, so each cluster kept has
        // at least two ids.
        if (cluster.size() >= 2) kept.push_back(cluster);
    }
    return kept;
}

std::vector<std::uint64_t> all_ids(const std::vector<PlanChunk>& chunks) {
    std::vector<std::uint64_t> ids;
    for (const PlanChunk& c : chunks) ids.push_back(c.chunk_id);
    return ids;
}

// ---- clustering

TEST(SimilarityClusters, NothingEligibleGivesNoClusters) {
    // Both pairs hold identical bytes and would join at once if eligible. The first pair is a byte
    // short of the 256 minimum, and the second is long enough but its families are shut out.
    std::vector<PlanChunk> chunks;
    chunks.push_back(make_plan_chunk(0, letters(255, 1)));
    chunks.push_back(make_plan_chunk(1, letters(255, 1)));
    chunks.push_back(make_plan_chunk(2, letters(300, 2), "negative_control"));
    chunks.push_back(make_plan_chunk(3, letters(300, 2), "high_entropy"));
    EXPECT_TRUE(cluster_similar_chunks(chunks).empty());
}

TEST(SimilarityClusters, EligibilityBoundaries) {
    struct Case {
        const char* name;
        std::size_t size;
        double entropy;
        bool clustered;
    };
    for (const Case c : {Case{"255 bytes", 255, 4.0, false}, Case{"256 bytes", 256, 4.0, true},
                         Case{"entropy 7.7", 256, 7.7, false}, Case{"entropy 7.699999", 256, 7.699999, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<PlanChunk> chunks;
        for (std::uint64_t id = 0; id < 2; ++id) {
            chunks.push_back(make_plan_chunk(id, letters(c.size, 9)));
            // The entropy is overwritten after the chunk is built, which puts it exactly on the
            // bound without having to find bytes that measure so. Both chunks use seed 9 and are
            // identical, so eligibility alone decides: 256 bytes is in, entropy 7.7 is out.
            chunks.back().byte_entropy = c.entropy;
        }
        EXPECT_EQ(cluster_similar_chunks(chunks).size(), c.clustered ? 1u : 0u);
    }
}

TEST(SimilarityClusters, JoinsAtSimilarityOfExactlyPointFiftyTwo) {
    // 300-byte chunks: 156 equal positions give 0.52 exactly, 155 fall short.
    const Bytes base = letters(300, 3);
    for (const std::size_t equal : {156u, 155u}) {
        SCOPED_TRACE(equal);
        Bytes other = base;
        // The base is all lower-case, so the capital written here differs at every position from
        // `equal` onwards, and the count of equal positions is exactly the one asked for.
        for (std::size_t i = equal; i < 300; ++i) other[i] = static_cast<std::uint8_t>(base[i] == 'A' ? 'B' : 'A');
        // Checks the fixture before the clustering: 156 / 300 must compare as at least 0.52 in
        // floating point too, or the expectation below would test something else.
        ASSERT_EQ(byte_similarity(base, other) >= 0.52, equal == 156);
        const std::vector<PlanChunk> chunks = {make_plan_chunk(0, base), make_plan_chunk(1, other)};
        EXPECT_EQ(cluster_similar_chunks(chunks).size(), equal == 156 ? 1u : 0u);
    }
}

TEST(SimilarityClusters, IdenticalBytesJoinAcrossFamiliesButSizesNeverMix) {
    const Bytes bytes = letters(1000, 4);
    // Chunk 2 is the first 999 bytes of chunk 1, equal wherever both have a byte, yet it must stay
    // out because the sizes differ. Chunk 3 has the same bytes as chunk 1 under another family and
    // must join it. Chunk 0 shifts the ids, so that an id cannot be mistaken for a position in the
    // cluster.
    std::vector<PlanChunk> chunks = {make_plan_chunk(0, letters(500, 77)), make_plan_chunk(1, bytes, "text"),
                                     make_plan_chunk(2, Bytes(bytes.begin(), bytes.begin() + 999), "text"),
                                     make_plan_chunk(3, bytes, "source")};
    const ClusterList clusters = cluster_similar_chunks(chunks);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0], (std::vector<std::uint64_t>{1, 3}));
}

TEST(SimilarityClusters, ClustersOrderedBySmallestIdWithAscendingIds) {
    const Bytes a = letters(400, 5), b = letters(400, 6);
    std::vector<PlanChunk> chunks;
    // The two contents alternate, so ids 0, 2, 4 share one and 1, 3 the other. The clusters
    // interleave, and their order has to come from the smallest id, not from the digests.
    const std::vector<const Bytes*> layout = {&b, &a, &b, &a, &b};
    for (std::uint64_t id = 0; id < layout.size(); ++id) chunks.push_back(make_plan_chunk(id, *layout[id]));
    const ClusterList clusters = cluster_similar_chunks(chunks);
    EXPECT_EQ(clusters, (ClusterList{{0, 2, 4}, {1, 3}}));
}

TEST(SimilarityClusters, EqualsPlainReferenceOnNearDuplicates) {
    // Families of near-duplicates with many members, so the windows matter and chains form.
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 generator(seed);
        std::vector<PlanChunk> chunks;
        const std::vector<std::string> families = {"text", "source", "text_log"};
        for (std::uint64_t id = 0; id < 260; ++id) {
            const std::size_t size = (generator() % 3 == 0) ? 256 : 512;
            const std::uint32_t base_seed = generator() % 4;
            Bytes bytes = letters(size, base_seed);
            // Mutate between 0% and 70% of the positions.
            const std::size_t changes = generator() % (size * 7 / 10);
            // Capitals cannot occur in the lower-case base, so a written position is certain to
            // differ from it.
            for (std::size_t k = 0; k < changes; ++k) bytes[generator() % size] = static_cast<std::uint8_t>('A' + k % 26);
            chunks.push_back(make_plan_chunk(id, std::move(bytes), families[generator() % families.size()]));
        }
        EXPECT_EQ(cluster_similar_chunks(chunks), plain_clusters(chunks));
    }
}

TEST(SimilarityClusters, UnionFindRootHalvesThePath) {
    // One chain, 4 to 3 to 2 to 1 to 0. Starting at 4, the walk points 4 at its grandparent 2 and
    // steps there, then points 2 at its grandparent 0 and steps to the root. Node 3 is passed over
    // and keeps its parent.
    UnionFindParents parents = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
    EXPECT_EQ(union_find_root(parents, 4), 0u);
    EXPECT_EQ(parents.at(4), 2u);
    EXPECT_EQ(parents.at(2), 0u);
    EXPECT_EQ(parents.at(3), 2u);  // skipped by the halving
}

// ---- medoid

TEST(ClusterMedoid, TwoMembersGoToTheSmallerDigestThenKeyHash) {
    // With two members each mean is the same single similarity, so the tie-break decides every
    // time. The expected id is worked out from the digests rather than written down.
    std::vector<PlanChunk> chunks = {make_plan_chunk(0, letters(300, 1)), make_plan_chunk(1, letters(300, 2))};
    PlanChunkIndex index = index_plan_chunks(chunks);
    const std::uint64_t expected = chunks[0].sha256 < chunks[1].sha256 ? 0 : 1;
    EXPECT_EQ(choose_cluster_medoid(std::vector<std::uint64_t>{0, 1}, index), expected);

    // The same bytes give the same digest, which leaves the key hash. It differs because
    // make_plan_chunk gives each id its own path.
    std::vector<PlanChunk> twins = {make_plan_chunk(0, letters(300, 1)), make_plan_chunk(1, letters(300, 1))};
    index = index_plan_chunks(twins);
    EXPECT_EQ(choose_cluster_medoid(std::vector<std::uint64_t>{0, 1}, index),
              twins[0].key_hash < twins[1].key_hash ? 0u : 1u);
}

TEST(ClusterMedoid, MissingMemberOrEmptyListFails) {
    const std::vector<PlanChunk> chunks = {make_plan_chunk(0, letters(300, 1))};
    const PlanChunkIndex index = index_plan_chunks(chunks);
    // Id 7 is not in the index. The expected text is the one MSVC's library uses when map::at
    // finds no key.
    EXPECT_EQ(testing::failure_of([&] { choose_cluster_medoid(std::vector<std::uint64_t>{0, 7}, index); }),
              "invalid map<K, T> key");
    EXPECT_EQ(testing::failure_of([&] { choose_cluster_medoid(std::vector<std::uint64_t>{}, index); }),
              std::string(MSG_MEDOID_EMPTY_CLUSTER));
    // A lone member is its own medoid, though there is no other member to average over.
    EXPECT_EQ(choose_cluster_medoid(std::vector<std::uint64_t>{0}, index), 0u);
}

// Clusters built to stress the float sums: copies of a few bases, one-byte variants at distinct
// positions (their exact means tie), sizes that are and are not powers of two.
std::vector<PlanChunk> medoid_fixture(std::size_t size, std::size_t copies, std::size_t variants,
                                      std::size_t noisy, std::uint32_t seed) {
    std::mt19937 generator(seed);
    const Bytes base = letters(size, seed);
    std::vector<Bytes> contents;
    for (std::size_t i = 0; i < copies; ++i) contents.push_back(base);
    // Steps of 37 give each variant its own position; in 300 bytes, variant 9 changes 333 % 300 =
    // 33. Two variants therefore differ from each other at two places and from a plain copy at
    // one, which makes their exact means equal. A size that is a multiple of 37 would repeat
    // positions sooner.
    for (std::size_t i = 0; i < variants; ++i) contents.push_back(mutated(base, {(i * 37) % size}));
    for (std::size_t i = 0; i < noisy; ++i) {
        std::vector<std::size_t> positions;
        // Positions may repeat. A second hit turns 'Z' into 'Y', which still differs from the
        // lower-case base, so a repeat lowers the number of changes but does not undo one.
        for (std::size_t k = 0; k < size / 4; ++k) positions.push_back(generator() % size);
        contents.push_back(mutated(base, positions));
    }
    // Ids are given out after the shuffle, so copies, variants and noisy chunks are mixed through
    // the list and the float sums meet their terms in mixed order.
    std::shuffle(contents.begin(), contents.end(), generator);
    std::vector<PlanChunk> chunks;
    for (std::uint64_t id = 0; id < contents.size(); ++id) chunks.push_back(make_plan_chunk(id, contents[id]));
    return chunks;
}

TEST(ClusterMedoid, EqualsPlainReference) {
    struct Case {
        std::size_t size, copies, variants, noisy;
    };
    // With 4096 or 256 bytes a similarity is a fraction over a power of two, which a double holds
    // exactly, while sizes such as 300 or 999 bring rounding in. The mix also covers copies alone,
    // variants alone, noise alone and clusters of just two.
    const std::vector<Case> cases = {
        {4096, 5, 0, 0},  {4096, 0, 40, 0}, {4096, 7, 30, 10}, {256, 0, 3, 3},   {300, 0, 40, 0},
        {300, 9, 31, 5},  {1000, 1, 60, 0}, {1000, 0, 0, 50},  {999, 25, 0, 1},  {2000, 3, 90, 2},
        {257, 2, 2, 0},   {3000, 0, 2, 0},  {4095, 70, 0, 0},  {300, 0, 0, 2},   {768, 12, 12, 12},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const std::uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE("case " + std::to_string(i) + " seed " + std::to_string(seed));
            const std::vector<PlanChunk> chunks = medoid_fixture(c.size, c.copies, c.variants, c.noisy, seed);
            const PlanChunkIndex index = index_plan_chunks(chunks);
            const std::vector<std::uint64_t> ids = all_ids(chunks);
            EXPECT_EQ(choose_cluster_medoid(ids, index), plain_medoid(ids, index));
        }
    }
}

// Fixtures where rounding in the float sums splits members whose exact means tie, so ranking by
// the exact means alone would name another medoid than the rule does.
TEST(ClusterMedoid, RoundingOfTheFloatSumsDecidesExactTies) {
    struct Case {
        std::size_t size, copies;
        std::uint32_t seed;
    };
    for (const Case c : {Case{300, 9, 4}, Case{300, 9, 5}, Case{300, 3, 7}}) {
        SCOPED_TRACE(c.seed);
        const std::vector<PlanChunk> chunks = medoid_fixture(c.size, c.copies, 31, 0, c.seed);
        const PlanChunkIndex index = index_plan_chunks(chunks);
        std::vector<MedoidCandidate> by_exact_mean;
        for (const PlanChunk& m : chunks) {
            // Counts equal positions as an integer, so nothing is rounded. All members share one
            // divisor, the size times the number of other members (300 * 39 for the first
            // fixture), so ranking by the count is ranking by the exact mean.
            std::uint64_t equal = 0;
            for (const PlanChunk& o : chunks) {
                if (&o == &m) continue;
                for (std::size_t k = 0; k < c.size; ++k) equal += m.bytes[k] == o.bytes[k];
            }
            by_exact_mean.push_back(MedoidCandidate{-static_cast<double>(equal), m.sha256 + m.key_hash, m.chunk_id});
        }
        sort_medoid_candidates(by_exact_mean);
        const std::uint64_t expected = plain_medoid(all_ids(chunks), index);
        // Proves that the fixture still does its job: if both rankings named the same member, the
        // check below would say nothing about rounding. The order from std::shuffle depends on the
        // standard library, so other seeds may be needed with another one.
        ASSERT_NE(by_exact_mean.front().chunk_id, expected);
        EXPECT_EQ(choose_cluster_medoid(all_ids(chunks), index), expected);
    }
}

TEST(ClusterMedoid, MixedSizesAndUnsortedListsEqualPlainReference) {
    std::vector<PlanChunk> chunks;
    // Sizes cycle through 300, 350, 400 and 450 while seeds cycle through five values, so the pair
    // repeats after 20 ids: chunks 20 to 29 have the bytes of 0 to 9. The cluster thus holds both
    // mixed sizes and exact twins.
    for (std::uint64_t id = 0; id < 30; ++id) chunks.push_back(make_plan_chunk(id, letters(300 + (id % 4) * 50, static_cast<std::uint32_t>(id % 5))));
    const PlanChunkIndex index = index_plan_chunks(chunks);
    std::vector<std::uint64_t> ids = all_ids(chunks);
    std::mt19937 generator(3);
    // The ids no longer ascend. The sums must follow the list as handed over, so sorting it first
    // could change the rounding.
    std::shuffle(ids.begin(), ids.end(), generator);
    EXPECT_EQ(choose_cluster_medoid(ids, index), plain_medoid(ids, index));
}

TEST(ClusterMedoid, LargeClustersOfIdenticalChunksAreSettledAtOnce) {
    // Thousands of equal chunks: the medoid is the member with the smallest key hash.
    for (const std::size_t size : {4096u, 1000u}) {
        SCOPED_TRACE(size);
        std::vector<PlanChunk> chunks;
        // Comparing every pair of 20,001 chunks would take about 200 million byte comparisons of
        // whole chunks, so plain_medoid is not used here and the answer is reasoned out instead.
        for (std::uint64_t id = 0; id < 20000; ++id) chunks.push_back(make_plan_chunk(id, Bytes(size, 0)));
        chunks.push_back(make_plan_chunk(20000, mutated(Bytes(size, 0), {5})));
        const PlanChunkIndex index = index_plan_chunks(chunks);
        // Each zero chunk has 19,999 perfect partners and one that differs in a single byte, so
        // they all tie on mean and digest, and the key hash decides. The odd chunk has no perfect
        // partner and cannot win, so the search stops before it.
        const auto smallest = std::min_element(chunks.begin(), chunks.end() - 1, [](const PlanChunk& a, const PlanChunk& b) {
            return a.key_hash < b.key_hash;
        });
        EXPECT_EQ(choose_cluster_medoid(all_ids(chunks), index), smallest->chunk_id);
    }
}

}  // namespace
}  // namespace vurn
