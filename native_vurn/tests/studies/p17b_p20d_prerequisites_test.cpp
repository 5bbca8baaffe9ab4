// The studies from the ordering diagnostics to the p9-v5 beta smoke refuse to start without the
// passed outputs of their predecessors: exit code 1, the exact message, and nothing written (no
// corpus, no archive folder) beside what was already there.
#include <gtest/gtest.h>

#include <set>

#include "bundle_study_test_support.hpp"
#include "studies/p17b_solid_ordering.hpp"
#include "studies/p17c_beta_experimental.hpp"
#include "studies/p20a_deep_metadata.hpp"
#include "studies/p20b_layout_simulator.hpp"
#include "studies/p20c_physical_writer.hpp"
#include "studies/p20d_experimental_beta.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A predecessor's summary with the given status line and its listed outputs.
struct Prepared {
    // The name of the summary file, not its text.
    std::string summary;
    std::vector<std::string> outputs;
    // Passed is the default, so the constants below give only names, and a failed predecessor is a
    // copy with this one line replaced.
    std::string status = "Status: `passed`";
};

// The compatibility matrix is deliberately last, because a case below drops it with pop_back.
const Prepared P17A{"native_vurn_p17a_summary.md",
                    {"native_vurn_p17a_metadata_writer_matrix.csv", "native_vurn_p17a_format_compat_matrix.csv"}};
const Prepared P17B{std::string(P17B_SUMMARY_NAME),
                    {std::string(P17B_ORDERING_MATRIX_NAME), std::string(P17B_PARTITIONING_MATRIX_NAME)}};
const Prepared P17C{std::string(P17C_SUMMARY_NAME), {std::string(P17C_MATRIX_NAME)}};
const Prepared P19R{"native_vurn_p19r_summary.md", {"native_vurn_p19r_index_inspect_matrix.csv"}};
// This leaves out the offset-layout matrix that P20B also asks for, so even a P20A prepared from
// this constant is refused there.
const Prepared P20A{std::string(P20A_SUMMARY_NAME),
                    {std::string(P20A_DEEP_METADATA_MATRIX_NAME), std::string(P20A_PATH_PREFIX_MATRIX_NAME)}};

// Writes the summary with its status line below a heading, and a one-word placeholder for each
// listed output. No study has to run to set up a case.
void prepare(const fs::path& out, const Prepared& prepared) {
    write_file_from_string(out / prepared.summary, "# Native VURN\n\n" + prepared.status + "\n");
    for (const std::string& output : prepared.outputs) write_file_from_string(out / output, "header\n");
}

// Answers an empty set for a missing folder instead of letting the iterator throw, so an empty
// result alone does not prove that the folder exists.
std::set<fs::path> path_listing(const fs::path& folder) {
    std::set<fs::path> names;
    if (!fs::exists(folder)) return names;
    for (const auto& item : fs::recursive_directory_iterator(folder)) names.insert(item.path());
    return names;
}

// Each case prepares too little for its study and expects the refusal message of that study, with
// the folder left exactly as prepared.
TEST(StudyPrerequisites, EachStudyRefusesWithoutItsPassedPredecessors) {
    struct Case {
        std::string label;
        std::string flag;
        std::vector<Prepared> prepared;
        std::string_view message;
    };
    // Each altered copy differs from the passed P17A in one respect, so a refusal can be traced to
    // that one difference.
    Prepared failed_p17a = P17A;
    failed_p17a.status = "Status: `failed`";
    Prepared p17a_without_compat = P17A;
    // Removes the compatibility matrix, the last entry, while the writer matrix and the passed
    // status stay.
    p17a_without_compat.outputs.pop_back();
    const std::vector<Case> cases = {
        {"p17b on an empty folder", "--run-p17b-solid-ordering-diagnostics", {}, MSG_P17B_REQUIRES},
        {"p17b after a failed p17a", "--run-p17b-solid-ordering-diagnostics", {failed_p17a}, MSG_P17B_REQUIRES},
        {"p17b without the p17a compatibility matrix", "--run-p17b-solid-ordering-diagnostics",
         {p17a_without_compat}, MSG_P17B_REQUIRES},
        {"p17c on an empty folder", "--run-p17c-beta-experimental", {}, MSG_P17C_REQUIRES},
        {"p17c with p17a alone", "--run-p17c-beta-experimental", {P17A}, MSG_P17C_REQUIRES},
        {"p20a on an empty folder", "--run-p20a-deep-metadata-attribution", {}, MSG_P20A_REQUIRES},
        {"p20a with p17c but no p19r", "--run-p20a-deep-metadata-attribution", {P17C}, MSG_P20A_REQUIRES},
        {"p20a with p19r but no p17c", "--run-p20a-deep-metadata-attribution", {P19R}, MSG_P20A_REQUIRES},
        {"p20b on an empty folder", "--run-p20b-metadata-layout-simulator", {}, MSG_P20B_REQUIRES},
        {"p20b without the offset-layout matrix", "--run-p20b-metadata-layout-simulator", {P20A},
         MSG_P20B_REQUIRES},
        {"p20c on an empty folder", "--run-p20c-physical-writer-candidate", {}, MSG_P20C_REQUIRES},
        {"p20d on an empty folder", "--run-p20d-experimental-beta", {}, MSG_P20D_REQUIRES},
    };
    // One scratch folder serves all the cases, and the index in the folder name keeps the outputs
    // of one case out of the next.
    ScratchDir scratch;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const fs::path out = scratch / ("out" + std::to_string(i));
        // Created even when nothing is prepared, so the empty-folder cases start from an existing
        // folder. The case of a folder that does not exist follows after the loop.
        fs::create_directories(out);
        for (const Prepared& prepared : c.prepared) prepare(out, prepared);
        // Taken after the preparation, so the prepared files count as already there and only
        // additions or removals by the program show up.
        const std::set<fs::path> before = path_listing(out);

        const ProgramRun run = run_native(scratch, {c.flag, "--output", out.string()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "error=" + std::string(c.message) + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(path_listing(out), before);
    }
    // A missing output folder is created, and stays empty.
    const fs::path fresh = scratch / "fresh" / "out";
    const ProgramRun run = run_native(scratch, {"--run-p20a-deep-metadata-attribution", "--output", fresh.string()});
    EXPECT_EQ(run.exit_code, 1);
    // The folder check is needed beside the emptiness check, since the listing of a missing folder
    // is empty too.
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_TRUE(path_listing(fresh).empty());
}

}  // namespace
}  // namespace vurn
