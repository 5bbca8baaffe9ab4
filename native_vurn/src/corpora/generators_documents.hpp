// Generators of the text-heavy and incompressible datasets of the real-folder and beta lists:
// logs with configuration, pages with media, random negatives, chapters with profiles.
#pragma once

#include <filesystem>

namespace vurn {

void write_logs_config_corpus(const std::filesystem::path& root);
void write_mixed_docs_media_config_corpus(const std::filesystem::path& root);
void write_negative_heterogeneous_corpus(const std::filesystem::path& root);
void write_docs_config_corpus(const std::filesystem::path& root);

}  // namespace vurn
