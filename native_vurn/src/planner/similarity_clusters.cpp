// Similarity clusters and medoids. Bytes are compared only inside the fixed windows of passes 2
// and 3, and a pair already in one set is not compared again (its join would change nothing).
// The medoid is found without comparing every pair of members; see choose_cluster_medoid.
#include "planner/similarity_clusters.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>

#include "platform/error.hpp"
#include "planner/chunk_similarity.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

bool is_excluded_family(std::string_view family) {
    return family == "negative_control" || family == "high_entropy";
}

bool similar(const PlanChunk& a, const PlanChunk& b) {
    return chunk_byte_similarity(a.bytes, b.bytes) >= CLUSTER_SIMILARITY_MIN;
}

// Union-find over positions of the eligible list. Eligible positions ascend with chunk ids, so
// "the larger root goes under the smaller" is the same rule; the clusters are the connected
// sets either way.
class DenseUnionFind {
public:
    explicit DenseUnionFind(std::size_t size) : parent_(size) {
        for (std::size_t i = 0; i < size; ++i) parent_[i] = i;
    }
    std::size_t root(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    void join(std::size_t a, std::size_t b) {
        const std::size_t ra = root(a);
        const std::size_t rb = root(b);
        if (ra == rb) return;
        if (ra < rb) {
            parent_[rb] = ra;
        } else {
            parent_[ra] = rb;
        }
    }

private:
    std::vector<std::size_t> parent_;
};

struct EligibleChunk {
    const PlanChunk* chunk;
    std::size_t position;  // in the eligible list
};

// Compares each member with the next `window` members of its run; `same_run` marks where a
// run ends; `consider` filters pairs before any byte is compared.
template <typename SameRun, typename Consider>
void join_within_windows(const std::vector<EligibleChunk>& sorted, std::size_t window, DenseUnionFind& sets,
                         SameRun same_run, Consider consider) {
    for (std::size_t w = 0; w < sorted.size(); ++w) {
        for (std::size_t k = 1; k <= window && sorted.size() - w > k; ++k) {
            const EligibleChunk& a = sorted[w];
            const EligibleChunk& b = sorted[w + k];
            if (!same_run(a, b)) break;
            if (!consider(a, b)) continue;
            if (sets.root(a.position) == sets.root(b.position)) continue;
            if (similar(*a.chunk, *b.chunk)) sets.join(a.position, b.position);
        }
    }
}

bool digest_less(const PlanChunk* a, const PlanChunk* b) {
    return std::tie(a->sha256, a->key_hash, a->chunk_id) < std::tie(b->sha256, b->key_hash, b->chunk_id);
}

bool key_hash_less(const PlanChunk* a, const PlanChunk* b) {
    return std::tie(a->key_hash, a->sha256, a->chunk_id) < std::tie(b->key_hash, b->sha256, b->chunk_id);
}

}  // namespace

bool is_cluster_eligible(const PlanChunk& chunk) {
    return !is_excluded_family(chunk.content_family) && chunk.size >= CLUSTER_MIN_CHUNK_SIZE &&
           chunk.byte_entropy < CLUSTER_ENTROPY_LIMIT;
}

ClusterList cluster_similar_chunks(const std::vector<PlanChunk>& chunks) {
    std::vector<EligibleChunk> eligible;
    for (const PlanChunk& chunk : chunks) {
        if (is_cluster_eligible(chunk)) eligible.push_back(EligibleChunk{&chunk, eligible.size()});
    }
    DenseUnionFind sets(eligible.size());

    // Pass 1: equal digests, no bytes compared.
    std::vector<EligibleChunk> order = eligible;
    std::sort(order.begin(), order.end(), [](const EligibleChunk& a, const EligibleChunk& b) {
        return std::tie(a.chunk->sha256, a.position) < std::tie(b.chunk->sha256, b.position);
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (order[i].chunk->sha256 == order[i - 1].chunk->sha256) sets.join(order[i - 1].position, order[i].position);
    }

    // Pass 2: groups of one family and size, in digest order.
    std::sort(order.begin(), order.end(), [](const EligibleChunk& a, const EligibleChunk& b) {
        const PlanChunk& x = *a.chunk;
        const PlanChunk& y = *b.chunk;
        if (x.content_family != y.content_family) return x.content_family < y.content_family;
        if (x.size != y.size) return x.size < y.size;
        return digest_less(&x, &y);
    });
    join_within_windows(
        order, CLUSTER_GROUP_WINDOW, sets,
        [](const EligibleChunk& a, const EligibleChunk& b) {
            return a.chunk->content_family == b.chunk->content_family && a.chunk->size == b.chunk->size;
        },
        [](const EligibleChunk& a, const EligibleChunk& b) { return a.chunk->sha256 != b.chunk->sha256; });

    // Pass 3: each family in key-hash order, pairs of equal size only.
    std::sort(order.begin(), order.end(), [](const EligibleChunk& a, const EligibleChunk& b) {
        if (a.chunk->content_family != b.chunk->content_family) {
            return a.chunk->content_family < b.chunk->content_family;
        }
        return key_hash_less(a.chunk, b.chunk);
    });
    join_within_windows(
        order, CLUSTER_FAMILY_WINDOW, sets,
        [](const EligibleChunk& a, const EligibleChunk& b) {
            return a.chunk->content_family == b.chunk->content_family;
        },
        [](const EligibleChunk& a, const EligibleChunk& b) { return a.chunk->size == b.chunk->size; });

    // Collect in eligible order: a set's first member opens its cluster.
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> cluster_of_root(eligible.size(), NONE);
    ClusterList clusters;
    for (const EligibleChunk& item : eligible) {
        const std::size_t root = sets.root(item.position);
        if (cluster_of_root[root] == NONE) {
            cluster_of_root[root] = clusters.size();
            clusters.emplace_back();
        }
        clusters[cluster_of_root[root]].push_back(item.chunk->chunk_id);
    }
    ClusterList kept;
    for (auto& cluster : clusters) {
        if (cluster.size() < 2) continue;
        std::sort(cluster.begin(), cluster.end());
        kept.push_back(std::move(cluster));
    }
    return kept;
}

std::uint64_t union_find_root(UnionFindParents& parents, std::uint64_t id) {
    std::uint64_t x = id;
    while (parents.at(x) != x) {
        const std::uint64_t grandparent = parents.at(parents.at(x));
        parents[x] = grandparent;
        x = grandparent;
    }
    return x;
}

void sort_cluster_members_by_digest(std::vector<const PlanChunk*>& members) {
    std::sort(members.begin(), members.end(), digest_less);
}

void sort_cluster_members_by_key_hash(std::vector<const PlanChunk*>& members) {
    std::sort(members.begin(), members.end(), key_hash_less);
}

bool medoid_candidate_less(const MedoidCandidate& a, const MedoidCandidate& b) {
    if (a.score < b.score) return true;
    if (b.score < a.score) return false;
    if (a.key != b.key) return a.key < b.key;
    return a.chunk_id < b.chunk_id;
}

void sort_medoid_candidates(std::vector<MedoidCandidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(), medoid_candidate_less);
}

PlanChunkIndex index_plan_chunks(const std::vector<PlanChunk>& chunks) {
    PlanChunkIndex index;
    for (const PlanChunk& chunk : chunks) index.emplace(chunk.chunk_id, &chunk);
    return index;
}

// ---- medoid
//
// The defining rule: every member's score is minus (the floating-point sum, in list order, of
// its similarities to the other members) / (n - 1); the smallest (score, key, id) wins. Done
// literally that costs n * (n - 1) comparisons of whole chunks, and one file of zeros or many
// copies of one file makes clusters of thousands. The same winner is found thus:
//  1. Members with identical bytes form one content group; a group's members see the same
//     similarities, so only one comparison per pair of groups is ever needed.
//  2. All members of a cluster have one size L, so every similarity is e / L for an integer
//     count e, and a member's exact sum is E / L with E the total of its equal positions, found
//     from per-position byte histograms in time linear in the members' bytes.
//  3. When L is a power of two every e / L and every partial sum is exact, so the float sum is
//     E / L and the score follows from E alone.
//  4. Otherwise the float sum lies within (n + 1)^2 * 2^-52 of E / L. While L * (n + 1)^2 <= 2^50
//     that is under 1 / (4L), so a member whose E is below the largest cannot win (its score is
//     larger even after the division by n - 1); only the groups with the largest E remain, and
//     for them the float sums are replayed term by term in list order, exactly as the rule adds
//     them, with members whose running sums coincide carried as one.
// Step 4 is the one that can cost more than linear time: one comparison per pair of (tied group,
// any group) and one addition per member per tied group. It arises only for chunk sizes that are
// not powers of two (file tails) and only for groups whose exact totals tie for the top; a
// cluster of identical chunks is one group and costs one pass.
namespace {

struct ContentGroup {
    const PlanChunk* representative = nullptr;
    std::uint64_t count = 0;
    const PlanChunk* best = nullptr;  // smallest (key_hash, chunk_id) of the group
};

bool better_in_group(const PlanChunk* a, const PlanChunk* b) {
    return std::tie(a->key_hash, a->chunk_id) < std::tie(b->key_hash, b->chunk_id);
}

MedoidCandidate candidate_of(double score, const PlanChunk& chunk) {
    return MedoidCandidate{score, chunk.sha256 + chunk.key_hash, chunk.chunk_id};
}

// Totals over the other members of each group's equal positions (members of one size).
std::vector<std::uint64_t> equal_position_totals(const std::vector<ContentGroup>& groups, std::uint64_t size) {
    const std::size_t k = groups.size();
    std::vector<std::uint64_t> totals(k, 0);
    constexpr std::size_t PAIRWISE_GROUP_LIMIT = 64;
    if (k <= PAIRWISE_GROUP_LIMIT) {
        for (std::size_t g = 0; g < k; ++g) {
            totals[g] += (groups[g].count - 1) * size;
            for (std::size_t h = g + 1; h < k; ++h) {
                const std::uint64_t e = count_equal_bytes(groups[g].representative->bytes, groups[h].representative->bytes);
                totals[g] += groups[h].count * e;
                totals[h] += groups[g].count * e;
            }
        }
        return totals;
    }
    std::vector<std::uint64_t> histogram(static_cast<std::size_t>(size) * 256, 0);
    for (const ContentGroup& group : groups) {
        const Bytes& bytes = group.representative->bytes;
        for (std::size_t pos = 0; pos < size; ++pos) histogram[pos * 256 + bytes[pos]] += group.count;
    }
    for (std::size_t g = 0; g < k; ++g) {
        const Bytes& bytes = groups[g].representative->bytes;
        std::uint64_t total = 0;
        for (std::size_t pos = 0; pos < size; ++pos) total += histogram[pos * 256 + bytes[pos]];
        totals[g] = total - size;  // the member itself
    }
    return totals;
}

struct RunningSum {
    double sum;
    const PlanChunk* best;
};

// Replays the rule's float sums for the members of group g; returns one candidate per distinct
// final sum, carrying the group's best member among those that reach it.
void replay_group_sums(std::size_t g, const std::vector<ContentGroup>& groups,
                       const std::vector<std::size_t>& group_of_member, const std::vector<const PlanChunk*>& members,
                       std::uint64_t n, std::vector<MedoidCandidate>& out) {
    std::vector<double> row(groups.size());
    for (std::size_t h = 0; h < groups.size(); ++h) {
        row[h] = chunk_byte_similarity(groups[g].representative->bytes, groups[h].representative->bytes);
    }
    double prefix = 0.0;
    std::vector<RunningSum> active;  // ascending by sum, sums distinct
    for (std::size_t j = 0; j < members.size(); ++j) {
        const double term = row[group_of_member[j]];
        for (RunningSum& running : active) running.sum = running.sum + term;
        // Adding one term keeps the order; it may make neighbours equal.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < active.size(); ++i) {
            if (kept > 0 && active[kept - 1].sum == active[i].sum) {
                if (better_in_group(active[i].best, active[kept - 1].best)) active[kept - 1].best = active[i].best;
                continue;
            }
            active[kept++] = active[i];
        }
        active.resize(kept);
        if (group_of_member[j] == g) {
            // Member j skips its own term: its sum so far is the prefix before the term.
            auto at = std::lower_bound(active.begin(), active.end(), prefix,
                                       [](const RunningSum& r, double value) { return r.sum < value; });
            if (at != active.end() && at->sum == prefix) {
                if (better_in_group(members[j], at->best)) at->best = members[j];
            } else {
                active.insert(at, RunningSum{prefix, members[j]});
            }
        }
        prefix = prefix + term;
    }
    const double divisor = static_cast<double>(n - 1);
    for (const RunningSum& running : active) out.push_back(candidate_of(-(running.sum / divisor), *running.best));
}

}  // namespace

std::uint64_t choose_cluster_medoid(std::span<const std::uint64_t> cluster, const PlanChunkIndex& chunks) {
    const std::uint64_t n = cluster.size();
    std::vector<const PlanChunk*> members;
    members.reserve(cluster.size());
    for (const std::uint64_t id : cluster) {
        const auto found = chunks.find(id);
        if (found == chunks.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        members.push_back(found->second);
    }
    if (n == 0) fail(std::string(MSG_MEDOID_EMPTY_CLUSTER));
    if (n == 1) return members[0]->chunk_id;

    // Content groups, in order of first appearance.
    std::vector<ContentGroup> groups;
    std::vector<std::size_t> group_of_member(members.size());
    std::map<std::string_view, std::vector<std::size_t>> groups_by_digest;
    bool one_size = true;
    for (std::size_t j = 0; j < members.size(); ++j) {
        const PlanChunk* chunk = members[j];
        one_size = one_size && chunk->bytes.size() == members[0]->bytes.size();
        std::vector<std::size_t>& same_digest = groups_by_digest[chunk->sha256];
        std::size_t group = groups.size();
        for (const std::size_t candidate : same_digest) {
            if (groups[candidate].representative->bytes == chunk->bytes) {
                group = candidate;
                break;
            }
        }
        if (group == groups.size()) {
            same_digest.push_back(group);
            groups.push_back(ContentGroup{chunk, 0, chunk});
        }
        ContentGroup& target = groups[group];
        ++target.count;
        if (better_in_group(chunk, target.best)) target.best = chunk;
        group_of_member[j] = group;
    }

    const std::uint64_t size = members[0]->bytes.size();
    std::vector<MedoidCandidate> candidates;
    std::vector<std::size_t> replay;
    if (one_size && size > 0) {
        const std::vector<std::uint64_t> totals = equal_position_totals(groups, size);
        const bool exact_sums = std::has_single_bit(size) && n <= (std::uint64_t{1} << 53) / size;
        if (exact_sums) {
            const double divisor = static_cast<double>(n - 1);
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const double sum = static_cast<double>(totals[g]) / static_cast<double>(size);
                candidates.push_back(candidate_of(-(sum / divisor), *groups[g].best));
            }
        } else {
            const std::uint64_t top = *std::max_element(totals.begin(), totals.end());
            const std::uint64_t bound = std::uint64_t{1} << 50;
            const bool bounded = n + 1 <= (std::uint64_t{1} << 25) && (n + 1) * (n + 1) <= bound / size;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (!bounded || totals[g] == top) replay.push_back(g);
            }
        }
    } else {
        for (std::size_t g = 0; g < groups.size(); ++g) replay.push_back(g);
    }
    for (const std::size_t g : replay) replay_group_sums(g, groups, group_of_member, members, n, candidates);
    return std::min_element(candidates.begin(), candidates.end(), medoid_candidate_less)->chunk_id;
}

}  // namespace vurn
