// Project-like generators: file counts, byte totals, exact texts with their backslashes, the cut
// readmes and the random screenshot.
#include "corpora/generators_project.hpp"

#include <gtest/gtest.h>

#include "corpora/corpus_primitives.hpp"
#include "corpus_test_support.hpp"

namespace vurn {
namespace {

using testing::expect_tree;
using testing::ScratchDir;
using testing::text_of;

// Checks three project-like trees through the map of path to bytes that
// expect_regenerates_identically returns. Count and byte total cover the tree, sizes at the first
// and last index show how numbers widen the text, and exact strings cover the places where
// escaping or cutting matters. The tests share no state, as each has its own scratch folder.
TEST(NodeModulesSubset, EightyTinyPackages) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "nm", write_node_modules_subset_corpus);
    // 80 packages of four files make 320. The package number occurs twice in index.js, so package
    // 79 needs 54 bytes where package 0 needs 52.
    expect_tree(files, 320, 15720,
                {{"node_modules/pkg-0/package.json", 53}, {"node_modules/pkg-0/index.js", 52},
                 {"node_modules/pkg-0/README.md", 40}, {"node_modules/pkg-0/types.d.ts", 48},
                 {"node_modules/pkg-79/index.js", 54}});
    EXPECT_EQ(text_of(files.at("node_modules/pkg-0/index.js")), "module.exports = function pkg0(x){ return x + 0; };\n");
    EXPECT_EQ(text_of(files.at("node_modules/pkg-0/package.json")),
              "{\"name\":\"pkg-0\",\"version\":\"1.0.0\",\"main\":\"index.js\"}\n");
    // The readme text is cut at 40 characters, in the middle of a word and without a newline.
    EXPECT_EQ(text_of(files.at("node_modules/pkg-42/README.md")), "small dependency package with repeated d");
}

TEST(PhpJsCssProject, ServicesScreensRoutes) {
    ScratchDir temp;
    const DatasetFiles files =
        testing::expect_regenerates_identically(temp.path() / "php", write_php_js_css_project_corpus);
    expect_tree(files, 261, 20485,
                {{"src/Service/Service0.php", 88}, {"src/Service/Service119.php", 90}, {"public/js/screen-0.js", 68},
                 {"config/route_0.yaml", 71}, {"composer.json", 65}});
    // Four backslashes in this literal are two in the file, and the 71 bytes expected above count
    // both. The same holds for composer.json, where JSON reads the pair as one backslash.
    EXPECT_EQ(text_of(files.at("config/route_0.yaml")),
              "route_0:\n  path: /demo/0\n  controller: App\\\\Controller\\\\DemoController\n");
    EXPECT_EQ(text_of(files.at("composer.json")),
              "{\"require\":{\"php\":\"^8.2\"},\"autoload\":{\"psr-4\":{\"App\\\\\":\"src/\"}}}\n");
}

TEST(WpPluginTheme, ModulesBlocksReadmeScreenshot) {
    ScratchDir temp;
    const DatasetFiles files = testing::expect_regenerates_identically(temp.path() / "wp", write_wp_plugin_theme_corpus);
    expect_tree(files, 242, 83706,
                {{"wp-content/plugins/vurn-demo/includes/class-module-0.php", 93},
                 {"wp-content/themes/vurn-demo/assets/js/block-0.js", 60},
                 {"wp-content/themes/vurn-demo/assets/css/block-0.css", 64},
                 {"wp-content/plugins/vurn-demo/readme.txt", 600},
                 {"wp-content/themes/vurn-demo/screenshot.png", 65536}});
    const std::string readme = text_of(files.at("wp-content/plugins/vurn-demo/readme.txt"));
    // The cut at 600 bytes leaves 17 characters after the last newline, so the eleven full lines
    // take 583 bytes, or 53 each.
    EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 11);
    EXPECT_TRUE(testing::ends_with(files.at("wp-content/plugins/vurn-demo/readme.txt"), "tested\nVURN demo WordPre"));
    EXPECT_EQ(files.at("wp-content/themes/vurn-demo/screenshot.png"), random_bytes(65536, 11001));
}

}  // namespace
}  // namespace vurn
