// Generators of small source trees shaped like everyday web projects: a package folder,
// a server-side project and a plug-in/theme tree.
#pragma once

#include <filesystem>

namespace vurn {

void write_node_modules_subset_corpus(const std::filesystem::path& root);
void write_php_js_css_project_corpus(const std::filesystem::path& root);
void write_wp_plugin_theme_corpus(const std::filesystem::path& root);

}  // namespace vurn
