// The two release profiles differ only in the vector kernels of the byte probes and the chunk
// similarity, and in the profile they report. The other suites run in one release build (and the
// sanitizer build); this one, in the scalar build, runs the scalar program and the AVX2 build's
// program on the same corpora and compares what they write byte for byte, so a kernel that counts
// one byte otherwise, and so plans another method or cut, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "corpora/corpus_lists.hpp"
#include "platform/build_profile.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_process;

#ifndef VURN_AVX2_PROGRAM_FILE
#error "the AVX2 build's program is not set for this unit: see test_profiles in CMakeLists.txt"
#endif

// The checkpointed variant's default oracle plan, which the program reads by this name relative to
// where it runs (the repository's top).
const fs::path ORACLE_PLAN = "experiments/06_vurn_archive/raw/support_cut_plan.json";

// Runs `program` in its own folder `work` (made afresh, with a copy of the oracle plan when asked),
// where every output is named relative to it.
ProgramRun run_in(const std::string& program, const fs::path& work, const std::vector<std::string>& arguments,
                  bool with_oracle_plan = false) {
    fs::remove_all(work);
    fs::create_directories(work);
    if (with_oracle_plan) {
        fs::create_directories((work / ORACLE_PLAN).parent_path());
        fs::copy_file(fs::path(VURN_SOURCE_DIR) / ".." / ORACLE_PLAN, work / ORACLE_PLAN);
    }
    return run_process(program, arguments, work);
}

// Each output file of a run in `scalar_work` is the same bytes as the one of the same name in
// `avx2_work`.
void expect_same_files(const fs::path& scalar_work, const fs::path& avx2_work, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        ASSERT_TRUE(fs::exists(scalar_work / name)) << name;
        ASSERT_TRUE(fs::exists(avx2_work / name)) << name;
        EXPECT_TRUE(read_file_bytes(scalar_work / name) == read_file_bytes(avx2_work / name))
            << name << " differs between the profiles";
    }
}

class ProfileCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(avx2_build_enabled()) << "the cross-check runs in the scalar build";
        ASSERT_TRUE(fs::exists(avx2_program_)) << avx2_program_ << " is missing: build the AVX2 tree first "
                                               << "(scripts/build.sh avx2 scalar)";
        root_ = fs::temp_directory_path() / ("vurn_profile_cross_check_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs both programs with `arguments`, each in a folder of its own under `name`; they end
    // alike, print alike, and write the same `outputs`.
    void expect_same_run(const std::string& name, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& outputs, bool with_oracle_plan = false) {
        SCOPED_TRACE(name);
        const fs::path scalar_work = root_ / "scalar" / name;
        const fs::path avx2_work = root_ / "avx2" / name;
        const ProgramRun scalar = run_in(VURN_NATIVE_PATH, scalar_work, arguments, with_oracle_plan);
        const ProgramRun avx2 = run_in(avx2_program_, avx2_work, arguments, with_oracle_plan);
        ASSERT_EQ(scalar.exit_code, 0) << scalar.err;
        ASSERT_EQ(avx2.exit_code, 0) << avx2.err;
        expect_same_files(scalar_work, avx2_work, outputs);
    }

    const std::string avx2_program_ = VURN_AVX2_PROGRAM_FILE;
    fs::path root_;
};

// Each profile names itself, and says nothing else otherwise.
TEST_F(ProfileCrossCheck, EachProgramNamesItsOwnProfileAndNothingElseDiffers) {
    const ProgramRun scalar = run_in(VURN_NATIVE_PATH, root_ / "scalar_version", {"--version"});
    const ProgramRun avx2 = run_in(avx2_program_, root_ / "avx2_version", {"--version"});
    ASSERT_EQ(scalar.exit_code, 0) << scalar.err;
    ASSERT_EQ(avx2.exit_code, 0) << avx2.err;
    std::string expected = avx2.out;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"build_profile=Release_AVX2\n",
                                                                      "build_profile=Release_scalar\n"},
                                   {"avx2_build=true\n", "avx2_build=false\n"}}) {
        const std::size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in:\n" << avx2.out;
        expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(scalar.out, expected);
}

// The standard corpora and the golden fixture, packed by every pack-folder profile and planned by
// the folder analysis, and the golden fixture packed by the checkpointed and greedy variants (whose
// oracle plan is the fixture's): the two programs write the same archives and the same plan reports.
TEST_F(ProfileCrossCheck, BothProfilesWriteTheSameArchivesAndPlansOnTheStandardCorpora) {
    std::vector<CorpusEntry> corpora = make_p9_auto_mixed_corpora(root_ / "corpora");
    for (CorpusEntry& entry : make_p7b_corpora(root_ / "corpora")) corpora.push_back(std::move(entry));
    corpora.push_back({"golden", "golden fixture", fs::path(VURN_SOURCE_DIR) / "../experiments/06_vurn_archive/fixture"});
    ASSERT_GE(corpora.size(), 4u);
    for (const CorpusEntry& corpus : corpora) {
        const std::string root = fs::absolute(corpus.root).string();
        const std::string id = corpus.id;
        for (const char* profile : {"auto-mixed", "generic", "small-files", "p7b-solid", "store"})
            expect_same_run(id + "_" + profile,
                            {"--pack-folder", root, "--archive", "a.vurn", "--profile", profile}, {"a.vurn"});
        expect_same_run(id + "_analysis", {"--analyze-folder", root, "--plan-report", "plan.json"}, {"plan.json"});
    }
    const std::string golden = fs::absolute(corpora.back().root).string();
    for (const char* variant : {"checkpointed_qdx", "greedy_event_local"})
        for (const char* manifest : {"json", "compact"})
            expect_same_run(std::string("golden_") + variant + "_" + manifest,
                            {"--pack", "--input", golden, "--archive", "a.vurn", "--variant", variant, "--schedule",
                             "original", "--manifest-mode", manifest},
                            {"a.vurn"}, true);
}

}  // namespace
}  // namespace vurn
