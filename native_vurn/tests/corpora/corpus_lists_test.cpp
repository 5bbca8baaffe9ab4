// Corpus lists: rows, labels and roots in list order, the merged and picked lists, regeneration
// that clears dataset folders but not the base folder, and the P7B-real sampling and fallbacks.
#include "corpora/corpus_lists.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "corpora/real_folder_sampler.hpp"
#include "corpus_test_support.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::ScratchDir;

// Expected values for one list entry. The tables below fill it by position, so the field order is
// part of every initializer in this suite. Only id, label and root are held; the profile of the
// P16 list is compared separately.
struct Row {
    const char* id;
    const char* label;
    fs::path root;  // relative to the output folder
};

// Compares by position, so a list holding the right rows in another order fails. The size check
// leaves this helper on a mismatch, which keeps the loop from indexing past the shorter vector.
// Row roots are joined to the output folder here, so one table serves any scratch folder.
void expect_rows(const std::vector<CorpusEntry>& entries, const fs::path& output, const std::vector<Row>& rows) {
    ASSERT_EQ(entries.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(entries[i].id, rows[i].id) << i;
        EXPECT_EQ(entries[i].label, rows[i].label) << i;
        EXPECT_EQ(entries[i].root, output / rows[i].root) << i;
        // An entry could name the right folder without anything having been written there; reading
        // the tree back proves that the generator ran for this row.
        EXPECT_FALSE(read_tree(entries[i].root).empty()) << rows[i].id;
    }
}

TEST(CorpusLists, P5Rows) {
    ScratchDir temp;
    const auto entries = make_p5_corpora(temp.path());
    expect_rows(entries, temp.path(),
                {{"p5_small_structured_1mb", "P5A_small_structured", "p5_corpora/p5_small_structured_1mb"},
                 {"p5_medium_structured_25mb", "P5B_medium_structured", "p5_corpora/p5_medium_structured_25mb"},
                 {"p5_many_small_files", "P5C_many_small_files", "p5_corpora/p5_many_small_files"},
                 {"p5_versioned_sources", "P5D_versioned_sources", "p5_corpora/p5_versioned_sources"},
                 {"p5_logs_json_csv", "P5D_logs_json_csv", "p5_corpora/p5_logs_json_csv"},
                 {"p5_negative_precompressed_random", "P5E_negative_controls",
                  "p5_corpora/p5_negative_precompressed_random"}});
    // Index 4 is p5_logs_json_csv. Its total is exactly 3 * 1048576 = 3145728 bytes, so one more
    // or one less byte anywhere in that tree fails here.
    EXPECT_EQ(testing::total_bytes(read_tree(entries[4].root)), 3145728u);
}

TEST(CorpusLists, P7bRows) {
    ScratchDir temp;
    const auto entries = make_p7b_corpora(temp.path());
    expect_rows(entries, temp.path(),
                {{"many_small_files_100", "P7B_many_small_100", "p7b_corpora/many_small_files_100"},
                 {"many_small_files_1000", "P7B_many_small_1000", "p7b_corpora/many_small_files_1000"},
                 {"many_small_files_10000", "P7B_many_small_10000", "p7b_corpora/many_small_files_10000"},
                 {"mixed_small_medium_files", "P7B_mixed_small_medium", "p7b_corpora/mixed_small_medium_files"},
                 {"negative_precompressed_random_smallfiles", "P7B_negative_smallfiles",
                  "p7b_corpora/negative_precompressed_random_smallfiles"}});
    // Index 2 is many_small_files_10000, so the file count has to agree with the number in its id.
    EXPECT_EQ(read_tree(entries[2].root).size(), 10000u);
}

// Generates twice into the same output folder. A stray file inside a row's root has to vanish,
// while one directly in the base folder has to survive, and the generated content has to come back
// byte for byte.
TEST(CorpusLists, P9RegeneratesIdenticallyAndKeepsBaseFolderFiles) {
    ScratchDir temp;
    const auto first = make_p9_auto_mixed_corpora(temp.path());
    expect_rows(first, temp.path(),
                {{"p9_mixed_project_snapshot", "P9_mixed_project_snapshot", "p9_auto_mixed_corpora/p9_mixed_project_snapshot"},
                 {"p9_negative_heterogeneous", "P9_negative_heterogeneous", "p9_auto_mixed_corpora/p9_negative_heterogeneous"}});
    // Taken over the base folder, so it covers both rows at once, and before the two planted files
    // exist.
    const std::string digest = compute_dataset_sha256(read_tree(temp.path() / P9_CORPORA_DIR));
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so it is
    // on disk before the second run starts.
    std::ofstream(first[0].root / "by_hand.txt") << "gone";
    std::ofstream(temp.path() / P9_CORPORA_DIR / "beside.txt") << "kept";
    make_p9_auto_mixed_corpora(temp.path());
    EXPECT_FALSE(fs::exists(first[0].root / "by_hand.txt"));
    EXPECT_TRUE(fs::exists(temp.path() / P9_CORPORA_DIR / "beside.txt"));
    // The surviving file lies inside the folder that the digest covers. Left in place, it would
    // change the digest even if both datasets were regenerated identically.
    fs::remove(temp.path() / P9_CORPORA_DIR / "beside.txt");
    EXPECT_EQ(compute_dataset_sha256(read_tree(temp.path() / P9_CORPORA_DIR)), digest);
}

// The P12 and P13 lists are assembled from rows of the P10 and P11 lists. Their expectations
// therefore index into p10 and p11 instead of repeating text, and a changed row in either table
// changes what is expected of the combined lists too. All four lists are written to one output
// folder.
TEST(CorpusLists, P10P11P12P13Rows) {
    ScratchDir temp;
    const fs::path out = temp.path();
    const std::vector<Row> p10 = {
        {"real_wp_plugin_theme", "P10_real_wp_plugin_theme", "p10_real_folder_corpora/real_wp_plugin_theme"},
        {"real_php_js_css_project", "P10_real_php_js_css_project", "p10_real_folder_corpora/real_php_js_css_project"},
        {"real_mixed_docs_media_config", "P10_real_mixed_docs_media_config",
         "p10_real_folder_corpora/real_mixed_docs_media_config"},
        {"real_node_modules_subset", "P10_real_node_modules_subset", "p10_real_folder_corpora/real_node_modules_subset"},
        {"real_logs_config_snapshot", "P10_real_logs_config_snapshot", "p10_real_folder_corpora/real_logs_config_snapshot"},
        {"negative_heterogeneous_precompressed_random", "P10_negative_heterogeneous_precompressed_random",
         "p10_real_folder_corpora/negative_heterogeneous_precompressed_random"}};
    // The first two rows keep their P9 ids, labels and base folder. For the other three the id
    // carries a p11_ prefix that the folder name lacks, so a root can't be derived from the id.
    const std::vector<Row> p11 = {
        {"p9_mixed_project_snapshot", "P9_mixed_project_snapshot", "p9_auto_mixed_corpora/p9_mixed_project_snapshot"},
        {"p9_negative_heterogeneous", "P9_negative_heterogeneous", "p9_auto_mixed_corpora/p9_negative_heterogeneous"},
        {"p11_media_store_heavy", "P11_media_store_heavy", "p11_perf_corpora/media_store_heavy"},
        {"p11_many_small_files", "P11_many_small_files", "p11_perf_corpora/many_small_files"},
        {"p11_large_text_logs", "P11_large_text_logs", "p11_perf_corpora/large_text_logs"}};
    expect_rows(make_p10_real_folder_corpora(out), out, p10);
    expect_rows(make_p11_perf_corpora(out), out, p11);

    // All 6 + 5 = 11 rows of the two tables appear once each, in an order of their own: it opens
    // with the negative P10 row and ends with the plug-in and theme row. Inserting a row into p10
    // or p11 shifts these indexes.
    const std::vector<Row> p12 = {p10[5], p11[4], p11[3], p11[2], p11[0], p11[1],
                                  p10[4], p10[2], p10[3], p10[1], p10[0]};
    expect_rows(make_p12_corpora(out), out, p12);
    // P13 takes four rows: the mixed docs and media row of P10, then the three rows of P11 that
    // live in its own base folder, in their P11 order.
    expect_rows(make_p13_corpora(out), out, {p10[2], p11[2], p11[3], p11[4]});
}

// P14 is checked with the common row helper. P16 entries are checked by hand, since what matters
// there is the profile paired with each dataset.
TEST(CorpusLists, P14AndP16Rows) {
    ScratchDir temp;
    const fs::path out = temp.path();
    expect_rows(make_p14_beta_corpora(out), out,
                {{"wp_plugin_theme_like", "P14_wp_plugin_theme_like", "p14_beta_corpora/wp_plugin_theme_like"},
                 {"php_js_css_project_like", "P14_php_js_css_project_like", "p14_beta_corpora/php_js_css_project_like"},
                 {"docs_config_like", "P14_docs_config_like", "p14_beta_corpora/docs_config_like"},
                 {"mixed_media_docs_config", "P14_mixed_media_docs_config", "p14_beta_corpora/mixed_media_docs_config"},
                 {"node_modules_subset_like", "P14_node_modules_subset_like", "p14_beta_corpora/node_modules_subset_like"},
                 {"logs_text_heavy", "P14_logs_text_heavy", "p14_beta_corpora/logs_text_heavy"}});

    const auto p16 = make_p16_corpora(out);
    // Pairs of id and profile. The id doubles as the folder name below P16_CORPORA_DIR, so the
    // root needs no third column.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"p7b_many_small_1000", "small-files"},     {"p7b_solid_many_small_1000", "p7b-solid"},
        {"wp_plugin_theme_like", "auto-mixed"},     {"php_js_css_project_like", "auto-mixed"},
        {"docs_config_like", "auto-mixed"},         {"logs_text_heavy", "auto-mixed"},
        {"negative_mixed_precompressed_random", "auto-mixed"}};
    ASSERT_EQ(p16.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p16[i].id, expected[i].first);
        EXPECT_EQ(p16[i].profile, expected[i].second);
        EXPECT_EQ(p16[i].root, out / P16_CORPORA_DIR / expected[i].first);
    }
    // The first two P16 rows hold the same 1000 files under different roots and differ in profile,
    // small-files against p7b-solid. Equal digests keep a comparison of the two profiles on
    // identical input; the roots don't enter the digest because tree paths are relative.
    const DatasetFiles small = read_tree(p16[0].root);
    EXPECT_EQ(small.size(), 1000u);
    EXPECT_EQ(compute_dataset_sha256(small), compute_dataset_sha256(read_tree(p16[1].root)));
}

// Runs the generator three times over one output folder: without sample sources, with sources
// placed around the thresholds, and again after they are removed. The last run has to match the
// first, so sampled files may not linger in the output.
TEST(CorpusLists, P7bRealFallsBackWithoutSourcesAndSamplesWhenEnough) {
    ScratchDir temp;
    // The sample sources are written through paths used as they stand and later removed below the
    // scratch folder, so the working folder has to be set before the first run. Being declared
    // after temp, this object is also destroyed before it.
    testing::CurrentFolder here(temp.path());
    const fs::path out = temp.path() / "out";
    const std::vector<Row> rows = {
        {"real_like_wp_theme_small", "P7B_real_wp_php_theme", "p7b_real_corpora/real_like_wp_theme_small"},
        {"real_like_php_js_css_project", "P7B_real_php_js_css_project", "p7b_real_corpora/real_like_php_js_css_project"},
        {"real_like_docs_markdown_config", "P7B_real_docs_markdown_config",
         "p7b_real_corpora/real_like_docs_markdown_config"},
        {"real_like_node_modules_subset", "P7B_real_node_modules_subset", "p7b_real_corpora/real_like_node_modules_subset"},
        {"real_like_icons_svg_json", "P7B_real_icons_svg_json", "p7b_real_corpora/real_like_icons_svg_json"},
        {"mixed_real_like_small_medium", "P7B_real_mixed_small_medium", "p7b_real_corpora/mixed_real_like_small_medium"},
        {"negative_precompressed_random_smallfiles", "P7B_real_negative_smallfiles",
         "p7b_real_corpora/negative_precompressed_random_smallfiles"}};
    const auto synthetic = make_p7b_real_corpora(out);
    expect_rows(synthetic, out, rows);
    // File counts of the purely synthetic trees, in the order of rows. They also tell the two
    // paths apart later: 400 files in the first row means fallback, 80 means sampled.
    const std::vector<std::size_t> fallback_counts = {400, 721, 440, 721, 1600, 1280, 896};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(read_tree(synthetic[i].root).size(), fallback_counts[i]) << rows[i].id;
    }
    const std::string digest = compute_dataset_sha256(read_tree(out / P7B_REAL_CORPORA_DIR));

    // 80 plug-in files reach the threshold and are kept; 79 workspace files are replaced by the
    // docs fallback, and 119 stay below the mixed row's threshold of 120.
    for (int i = 0; i < 80; ++i) {
        write_file_from_string(fs::path(PLUGIN_SAMPLE_SOURCE) / "inc" / ("f" + std::to_string(i) + ".php"), "<?php\n");
    }
    for (int i = 0; i < 119; ++i) {
        // Indexes 0 to 78 give 79 .md files and 79 to 118 give 40 .js files, 119 in total. One set
        // of files thus puts the docs row and the mixed row just short at the same time.
        write_file_from_string(fs::path(WORKSPACE_SAMPLE_SOURCE) / ("n" + std::to_string(i) + (i < 79 ? ".md" : ".js")), "#\n");
    }
    const auto sampled = make_p7b_real_corpora(out);
    // Exactly 80, not 480: the 400 fallback files of the first run are cleared before the sample
    // is written. The next check shows that a sampled file keeps its path relative to the source
    // folder.
    EXPECT_EQ(read_tree(sampled[0].root).size(), 80u);
    EXPECT_TRUE(fs::exists(sampled[0].root / "inc" / "f0.php"));
    // 440 and 1280 are the fallback counts of these two rows, so too small a sample is dropped
    // whole and not topped up with synthetic files.
    EXPECT_EQ(read_tree(sampled[2].root).size(), 440u);
    EXPECT_EQ(read_tree(sampled[5].root).size(), 1280u);

    // With the sources gone, the first row has to switch from 80 sampled files back to its
    // fallback, which the digest over the whole base folder confirms.
    fs::remove_all(temp.path() / "experiments");
    make_p7b_real_corpora(out);
    EXPECT_EQ(compute_dataset_sha256(read_tree(out / P7B_REAL_CORPORA_DIR)), digest);
}

}  // namespace
}  // namespace vurn
