// The committed golden fixture is exactly what the generator writes, its digest and frozen plan
// are the ones the build constants name, and the planner still makes that plan under every
// schedule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../test_support.hpp"
#include "corpora/golden_fixture.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

namespace vurn {
namespace {

// Ties together the committed fixture, the code that generates it, the frozen plan and the digests
// built into the program. The first two tests compare generated files, in memory and on disk, with
// the committed tree or its digest. The last one plans the committed tree anew under each listed
// schedule, so a change in either the fixture or the planner shows up here. These paths are built
// from one another, so their order matters.
const std::filesystem::path REPOSITORY_TOP = std::filesystem::path(VURN_SOURCE_DIR).parent_path();
const std::filesystem::path COMMITTED_FIXTURE = REPOSITORY_TOP / GOLDEN_FIXTURE_DIR;
const std::filesystem::path COMMITTED_PLAN = REPOSITORY_TOP / "experiments/06_vurn_archive/raw/support_cut_plan.json";

// Returns a copy, so the hash stays valid after the plan it was read from is gone.
std::string plan_hash_of(const Json& plan) {
    return json_as_string_ref(json_at(json_at(plan, "canonical_archive"), "compression_plan_hash"));
}

TEST(GoldenFixture, GeneratorReproducesTheCommittedFilesByteForByte) {
    DatasetFiles generated;
    for (GoldenFixtureFile& file : golden_fixture_files()) generated.emplace(file.path, std::move(file.bytes));
    const DatasetFiles committed = testing::read_tree(COMMITTED_FIXTURE);
    // Equal sizes, plus finding each generated path below, also rule out an extra committed file.
    ASSERT_EQ(generated.size(), committed.size());
    for (const auto& [path, bytes] : generated) {
        const auto found = committed.find(path);
        ASSERT_NE(found, committed.end()) << path;
        // A plain truth check keeps whole file contents out of the failure message.
        EXPECT_TRUE(found->second == bytes) << path;
    }
    EXPECT_EQ(compute_dataset_sha256(generated), FIXTURE_DATASET_DIGEST);
    EXPECT_EQ(compute_dataset_sha256(committed), FIXTURE_DATASET_DIGEST);
}

TEST(GoldenFixture, WrittenTreeMatchesTheGeneratedFiles) {
    testing::ScratchDir scratch;
    write_golden_fixture(scratch / "fixture");
    EXPECT_EQ(compute_dataset_sha256(testing::read_tree(scratch / "fixture")), FIXTURE_DATASET_DIGEST);
}

TEST(GoldenFixture, FrozenPlanBelongsToTheFixtureAndEverySchedulePlansIt) {
    const Json frozen = load_json_file(COMMITTED_PLAN);
    EXPECT_EQ(plan_hash_of(frozen), FIXTURE_PLAN_DIGEST);
    EXPECT_EQ(json_as_string_ref(json_at(frozen, "original_sha256")), FIXTURE_DATASET_DIGEST);
    for (const PackSchedule& schedule : list_pack_schedules()) {
        const Json plan = build_support_cut_plan(COMMITTED_FIXTURE, schedule.order_key,
                                                 static_cast<std::uint32_t>(schedule.threads), EPOCH_BYTE_BUDGET);
        // Order key and thread count may differ between schedules, but the plan hash must not.
        EXPECT_EQ(plan_hash_of(plan), FIXTURE_PLAN_DIGEST) << schedule.name;
    }
}

}  // namespace
}  // namespace vurn
