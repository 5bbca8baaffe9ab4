// Generators of project-like source trees: a package folder, a server-side project and a
// plug-in/theme tree, each small enough to pack in milliseconds yet shaped like the real thing.
#include "corpora/generators_project.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PACKAGE_README_PATTERN = "small dependency package with repeated documentation\n";
constexpr std::string_view PLUGIN_README_PATTERN = "VURN demo WordPress plugin readme stable tags tested\n";
static_assert(PACKAGE_README_PATTERN.size() == 53 && PLUGIN_README_PATTERN.size() == 53);

}  // namespace

void write_node_modules_subset_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const std::string readme = repeat_text_to_length(PACKAGE_README_PATTERN, 40);
    for (std::uint64_t i = 0; i < 80; ++i) {
        const fs::path package = root / "node_modules" / indexed_text("pkg-", i);
        write_file_from_string(package / "package.json",
                               indexed_text("{\"name\":\"pkg-", i, "\",\"version\":\"1.0.0\",\"main\":\"index.js\"}\n"));
        std::string script = indexed_text("module.exports = function pkg", i, "(x){ return x + ");
        append_decimal(script, i);
        script.append("; };\n");
        write_file_from_string(package / "index.js", script);
        write_file_from_string(package / "README.md", readme);
        write_file_from_string(package / "types.d.ts",
                               indexed_text("export default function pkg", i, "(x:number): number;\n"));
    }
}

void write_php_js_css_project_corpus(const fs::path& root) {
    clear_corpus_root(root);
    for (std::uint64_t i = 0; i < 120; ++i) {
        write_file_from_string(root / "src" / "Service" / indexed_text("Service", i, ".php"),
                               indexed_text("<?php\nfinal class Service", i,
                                       "{ public function handle(array $row): array { return $row; }}\n"));
        write_file_from_string(root / "public" / "js" / indexed_text("screen-", i, ".js"),
                               indexed_text("export function screen", i, "(state){ return {...state, hydrated:true}; }\n"));
    }
    for (std::uint64_t j = 0; j < 20; ++j) {
        std::string route = indexed_text("route_", j, ":\n  path: /demo/");
        append_decimal(route, j);
        route.append("\n  controller: App\\\\Controller\\\\DemoController\n");
        write_file_from_string(root / "config" / indexed_text("route_", j, ".yaml"), route);
    }
    write_file_from_string(root / "composer.json",
                           std::string("{\"require\":{\"php\":\"^8.2\"},\"autoload\":{\"psr-4\":{\"App\\\\\":\"src/\"}}}\n"));
}

void write_wp_plugin_theme_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const fs::path plugin = root / "wp-content" / "plugins" / "vurn-demo";
    const fs::path theme = root / "wp-content" / "themes" / "vurn-demo";
    for (std::uint64_t i = 0; i < 80; ++i) {
        write_file_from_string(plugin / "includes" / indexed_text("class-module-", i, ".php"),
                               indexed_text("<?php\nnamespace VurnDemo;\nfinal class Module", i,
                                       "{ public function render(){ return 'stable'; }}\n"));
        write_file_from_string(theme / "assets" / "js" / indexed_text("block-", i, ".js"),
                               indexed_text("export const block", i, " = { name: 'vurn/block', stable: true };\n"));
        write_file_from_string(theme / "assets" / "css" / indexed_text("block-", i, ".css"),
                               indexed_text(".vurn-block-", i, "{display:grid;gap:var(--wp--preset--spacing--20);}\n"));
    }
    write_file_from_string(plugin / "readme.txt", repeat_text_to_length(PLUGIN_README_PATTERN, 600));
    write_binary_file(theme / "screenshot.png", random_bytes(65536, 11001));
}

}  // namespace vurn
