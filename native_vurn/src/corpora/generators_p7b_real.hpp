// Synthetic stand-ins for the P7B-real rows whose local source folder is missing or yields too
// few files. They remove the root and let the first file write recreate it.
#pragma once

#include <filesystem>

namespace vurn {

void write_wp_blocks_fallback_corpus(const std::filesystem::path& root);
void write_components_fallback_corpus(const std::filesystem::path& root);
void write_docs_config_fallback_corpus(const std::filesystem::path& root);
void write_icons_fallback_corpus(const std::filesystem::path& root);

}  // namespace vurn
