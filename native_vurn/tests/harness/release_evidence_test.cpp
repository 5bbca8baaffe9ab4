// The release-evidence gate over prepared output folders: the complete evidence passes, and each
// missing or wrong piece fails it on its own.
#include "harness/release_evidence.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../test_support.hpp"
#include "release_evidence_fixture.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// One way of altering a folder that holds complete evidence. `change` gets the folder after every
// piece is written, and `expected` is the verdict the gate must give afterwards; `name` only
// labels a failure.
struct EvidenceCase {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool expected;
};

// Each case starts again from the full evidence and applies one change, so a false verdict can
// only come from that change. The "complete" case changes nothing and shows that the starting
// point itself passes.
TEST(ReleaseEvidence, EachPieceOfEvidenceIsNeeded) {
    const std::string package = std::string(testing::RELEASE_PACKAGE_MATRIX_TEXT);
    // Builds a change that rewrites the package matrix without one piece of its text. The returned
    // lambda owns its copy of the matrix but holds `line` as a view, so callers must pass text
    // that outlives it, as the string literals below do.
    auto matrix_without = [package](std::string_view line) {
        return [package, line](const fs::path& out) {
            std::string text = package;
            // Only the first occurrence goes. A piece that is not in the matrix makes `find`
            // return npos and `erase` throw std::out_of_range, so a case whose text no longer
            // matches the fixture cannot pass unnoticed.
            text.erase(text.find(line), line.size());
            write_file_from_string(out / P145_MATRIX_NAME, text);
        };
    };
    const EvidenceCase cases[] = {
        {"complete", [](const fs::path&) {}, true},
        {"no package outputs",
         [](const fs::path& out) {
             fs::remove(out / P145_SUMMARY_NAME);
             fs::remove(out / P145_MATRIX_NAME);
         },
         false},
        {"candidate failed",
         [](const fs::path& out) { write_file_from_string(out / P14_SUMMARY_NAME, "Status: `failed`\n"); }, false},
        {"candidate summary missing", [](const fs::path& out) { fs::remove(out / P14_SUMMARY_NAME); }, false},
        {"golden matrix missing", [](const fs::path& out) { fs::remove(out / P14_GOLDEN_COMPAT_MATRIX_NAME); },
         false},
        {"beta matrix missing", [](const fs::path& out) { fs::remove(out / P14_BETA_CORPUS_MATRIX_NAME); }, false},
        {"package matrix missing", [](const fs::path& out) { fs::remove(out / P145_MATRIX_NAME); }, false},
        {"package attention",
         [](const fs::path& out) { write_file_from_string(out / P145_SUMMARY_NAME, "Status: `attention`\n"); },
         false},
        {"avx2 package only",
         [matrix_without](const fs::path& out) {
             // Both scalar rows go in one erase, which works only while they stand next to each
             // other in the fixture, in this order.
             matrix_without("scalar,version_reported,true,avx2_build=false\nscalar,smoke_test_passed,true,\n")(out);
         },
         false},
        {"no avx2 smoke row", matrix_without("avx2,smoke_test_passed,true,\n"), false},
        {"no avx2 build flag", matrix_without("avx2_build=true"), false},
        // The row's passed column is vouched for by the package summary, not read here.
        {"smoke row reads false",
         [package](const fs::path& out) {
             std::string text = package;
             // 29 is the length of "scalar,smoke_test_passed,true"; the comma and line feed after
             // it stay, so the row keeps its four columns.
             text.replace(text.find("scalar,smoke_test_passed,true"), 29, "scalar,smoke_test_passed,false");
             write_file_from_string(out / P145_MATRIX_NAME, text);
         },
         true},
    };
    for (const EvidenceCase& c : cases) {
        ScratchDir scratch;
        testing::write_release_evidence(scratch.path());
        c.change(scratch.path());
        EXPECT_EQ(check_p14_release_evidence(scratch.path()), c.expected) << c.name;
    }
}

TEST(ReleaseEvidence, EmptyOrMissingFolderIsFalseAndNothingIsWritten) {
    ScratchDir scratch;
    EXPECT_FALSE(check_p14_release_evidence(scratch / "absent"));
    EXPECT_FALSE(fs::exists(scratch / "absent"));
    // The folder exists here but holds nothing, unlike the absent one above; the check must leave
    // it empty.
    EXPECT_FALSE(check_p14_release_evidence(scratch.path()));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace vurn
