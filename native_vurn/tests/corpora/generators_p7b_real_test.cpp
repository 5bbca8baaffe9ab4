// P7B-real fallback generators: counts, exact texts and sizes, write order, and that a root that
// held sampled files holds only the generated tree afterwards.
#include "corpora/generators_p7b_real.hpp"

#include <gtest/gtest.h>

#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::ScratchDir;
using testing::text_of;

// Runs four fallback corpus writers in scratch folders and checks the trees they leave. Each of
// the first four tests hands a writer and an absent folder to expect_regenerates_identically and
// works on the returned map of relative path to bytes. File count and byte total pin the whole
// tree, while a few texts and sizes pin the numbering at its first and last index. The last test
// calls two writers directly, to see how they treat a root that is already filled or gone.
TEST(WpBlocksFallback, PluginClassesAndThemeModules) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "wp", write_wp_blocks_fallback_corpus);
    const std::string includes = "wp-content/plugins/p7b-fixture/includes/";
    const std::string assets = "wp-content/themes/p7b-theme/assets/";
    // Class numbers run to 239 and module numbers to 79, with a .css and a .js for each module:
    // 240 + 80 + 80 = 400 files.
    expect_tree(files, 400, 40310, {});
    EXPECT_EQ(text_of(files.at(includes + "class-block-0.php")),
              "<?php\nnamespace P7B\\Fixture\\Block0;\n"
              "add_action('init', function () { register_post_type('p7b_0', ['public' => true]); });\n");
    EXPECT_EQ(files.at(includes + "class-block-0.php").size(), 122u);
    const std::string last = text_of(files.at(includes + "class-block-239.php"));
    // Three bytes more than file 0: Block11 has one digit more than Block0, and p7b_239 two more
    // than p7b_0.
    EXPECT_EQ(last.size(), 125u);
    // The namespace number repeats every twelve files: 239 = 19 * 12 + 11.
    EXPECT_NE(last.find("\\Block11;\n"), std::string::npos);
    EXPECT_NE(last.find("'p7b_239'"), std::string::npos);
    // The first 36 characters are the two lines up to the namespace. File 12 wraps to Block0, so
    // they match, and the comparison stops before the line with the post type name.
    EXPECT_EQ(text_of(files.at(includes + "class-block-12.php")).substr(0, 36),
              text_of(files.at(includes + "class-block-0.php")).substr(0, 36));
    EXPECT_EQ(text_of(files.at(assets + "module-0.css")),
              ".p7b-card-0{display:grid;gap:8px;color:#223;background:#f7f7f7}\n");
    EXPECT_EQ(files.at(assets + "module-79.js").size(), 68u);
}

TEST(ComponentsFallback, ComponentsStylesAndManifest) {
    ScratchDir temp;
    const auto root = temp.path() / "components";
    const DatasetFiles files = testing::expect_regenerates_identically(root, write_components_fallback_corpus);
    expect_tree(files, 721, 50973,
                {{"src/component-0.ts", 79}, {"src/component-359.ts", 81}, {"styles/component-0.scss", 59},
                 {"styles/component-359.scss", 61}, {"package.json", 73}});
    EXPECT_EQ(text_of(files.at("package.json")),
              "{\"scripts\":{\"build\":\"vite build\"},\"dependencies\":{\"p7b\":\"file:fixture\"}}\n");
    // The manifest is written after the last style sheet.
    EXPECT_GE(std::filesystem::last_write_time(root / "package.json"),
              std::filesystem::last_write_time(root / "styles" / "component-359.scss"));
}

TEST(DocsConfigFallback, PagesAndConfigs) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "docs", write_docs_config_fallback_corpus);
    expect_tree(files, 440, 24640, {{"docs/page-0.md", 64}, {"docs/page-219.md", 66}, {"config/config-0.json", 45}});
    EXPECT_EQ(text_of(files.at("docs/page-0.md")), "# Page 0\n\n- selector: checkpointed\n- support: small-file-bundle\n");
    EXPECT_EQ(text_of(files.at("config/config-0.json")), "{\"id\":0,\"mode\":\"canonical\",\"threshold\":4096}\n");
}

TEST(IconsFallback, TwentyFourShapesAndDistinctManifests) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "icons", write_icons_fallback_corpus);
    expect_tree(files, 1600, 80352,
                {{"icons/icon-9.svg", 57}, {"icons/icon-10.svg", 58}, {"icons/icon-799.svg", 57},
                 {"manifests/icon-0.json", 41}, {"manifests/icon-799.json", 43}});
    EXPECT_EQ(text_of(files.at("icons/icon-0.svg")), "<svg viewBox=\"0 0 24 24\"><path d=\"M0 4h12v16H4z\"/></svg>\n");
    // The shape depends on the icon number modulo 24, so icon 24 repeats icon 0 byte for byte, and
    // icon 799 = 33 * 24 + 7 starts at M7. That is also why icon 799 is as short as icon 9, while
    // icon 10 needs one byte more.
    EXPECT_EQ(files.at("icons/icon-24.svg"), files.at("icons/icon-0.svg"));
    EXPECT_NE(text_of(files.at("icons/icon-799.svg")).find("\"M7 4h12"), std::string::npos);
    EXPECT_EQ(text_of(files.at("manifests/icon-0.json")), "{\"name\":\"icon-0\",\"tags\":[\"p7b\",\"small\"]}\n");
}

TEST(Fallbacks, ReplaceSampledFilesAndRecreateRoot) {
    ScratchDir temp;
    const auto root = temp.path() / "row";
    std::filesystem::create_directories(root / "sampled");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // writer runs.
    std::ofstream(root / "sampled" / "index.php") << "<?php";
    write_docs_config_fallback_corpus(root);
    EXPECT_FALSE(std::filesystem::exists(root / "sampled"));
    EXPECT_EQ(testing::read_tree(root).size(), 440u);

    // With the root gone, the writer has to create it again itself.
    std::filesystem::remove_all(root);
    write_icons_fallback_corpus(root);
    EXPECT_EQ(testing::read_tree(root).size(), 1600u);
}

}  // namespace
}  // namespace vurn
