// The beta smoke with the experimental switches from prepared P17A and P17B outputs: one row per
// beta corpus plus the negative one, the why examples section by section, the guarded negative.
#include "studies/p17c_beta_experimental.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bundle_study_test_support.hpp"
#include "studies/p17b_solid_ordering.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the P17C beta command once on a scratch output folder prepared with passed results of the
// P17A and P17B studies, then checks the printed lines, the matrix, the archives, the why examples
// and the summary. The matrix drives the rest: row i is matched to corpus i, names that corpus's
// archive folder, and gives the number of examples its section in the Markdown file must hold. The
// two outputs are thereby checked against each other and not only against fixed text.
TEST(P17cBetaExperimental, FourPackingsPerCorpusAndTheCombinedArchiveChecked) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const std::string passed = "# Native VURN\n\nStatus: `passed`\n";
    write_file_from_string(out / "native_vurn_p17a_summary.md", passed);
    write_file_from_string(out / "native_vurn_p17a_metadata_writer_matrix.csv", "h\n");
    write_file_from_string(out / P17B_SUMMARY_NAME, passed);
    write_file_from_string(out / P17B_ORDERING_MATRIX_NAME, "h\n");
    write_file_from_string(out / P17B_PARTITIONING_MATRIX_NAME, "h\n");

    const ProgramRun run = run_native(scratch, {"--run-p17c-beta-experimental", "--output", out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"p17c_beta_experimental_ok=true",
                                        "matrix=" + (out / P17C_MATRIX_NAME).generic_string(),
                                        "why_examples=" + (out / P17C_WHY_EXAMPLES_NAME).generic_string(),
                                        "summary=" + (out / P17C_SUMMARY_NAME).generic_string()}));

    // The order matters: rows are compared by position, and the negative corpus has to stay last
    // because its guard count is read from the last row further down.
    const std::vector<std::string> ids = {"wp_plugin_theme_like",     "php_js_css_project_like",
                                          "docs_config_like",         "mixed_media_docs_config",
                                          "node_modules_subset_like", "logs_text_heavy",
                                          "negative_mixed_precompressed_random"};
    const auto rows = matrix_rows(out / P17C_MATRIX_NAME);
    // This stops the test on a mismatch, since the loop runs over the rows and would otherwise
    // index past the end of ids.
    ASSERT_EQ(rows.size(), ids.size());
    const std::vector<std::string> why_lines = lines_of(read_text(out / P17C_WHY_EXAMPLES_NAME));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(row.at("profile_name"), ids[i]);
        EXPECT_EQ(row.at("decoded_ok"), "true");
        EXPECT_EQ(row.at("schedule_hash_unique_count"), "1");
        EXPECT_GT(std::stoull(row.at("zip_bytes")), 0u);
        const fs::path archives = out / P17C_ARCHIVES_DIR / ids[i];
        for (const char* name : {"default_rc1.vurn", "metadata_exp.vurn", "ordering_exp.vurn", "combined_exp.vurn",
                                 "combined_original.vurn", "combined_reversed.vurn", "combined_path_hash.vurn"}) {
            EXPECT_TRUE(fs::is_regular_file(archives / name)) << name;
        }
        // Each section: the heading, an empty line, the counted examples, an empty line.
        const auto heading = std::find(why_lines.begin(), why_lines.end(), "## " + ids[i]);
        // The search needs a whole line equal to the heading. It must be an assertion that stops,
        // because the offsets below are taken from this position and would be invalid from the
        // end.
        ASSERT_NE(heading, why_lines.end());
        const std::size_t examples = std::stoul(row.at("why_examples_count"));
        EXPECT_GT(examples, 0u);
        for (std::size_t e = 0; e < examples; ++e) {
            // With 3 examples and the heading at line h, the examples are h+2 to h+4 and the
            // closing empty line is h+5.
            const std::string& line = *(heading + 2 + static_cast<std::ptrdiff_t>(e));
            EXPECT_TRUE(starts_with(line, "- `")) << line;
            EXPECT_TRUE(contains(line, "` restore_mode=`bundle_stream_slice`")) << line;
        }
        // An empty line exactly here shows that the section lists no more examples than the row
        // counted.
        EXPECT_EQ(*(heading + 2 + static_cast<std::ptrdiff_t>(examples)), "");
    }
    EXPECT_TRUE(starts_with(read_text(out / P17C_WHY_EXAMPLES_NAME), "# Native VURN P17C Experimental Why Examples\n\n## "));
    // Every one of the 180 random files of the negative corpus stays store-like.
    EXPECT_EQ(rows.back().at("negative_guard_count"), "180");

    const std::string summary = read_text(out / P17C_SUMMARY_NAME);
    EXPECT_TRUE(contains(summary, "Status: `passed`\n\n"));
    EXPECT_TRUE(contains(summary,
                         "## Acceptance\n\n- profiles: `7`\n- decoded/extract-file/schedule rows: `passed`\n"
                         "- negative profile guarded/store-like: `true`\n\n"));
}

}  // namespace
}  // namespace vurn
