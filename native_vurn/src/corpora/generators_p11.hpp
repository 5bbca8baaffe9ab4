// Generators of the P11 performance datasets, each made of one kind of file: random media,
// many one-line scripts, large repeated logs.
#pragma once

#include <filesystem>

namespace vurn {

void write_media_store_heavy_corpus(const std::filesystem::path& root);
void write_many_small_js_corpus(const std::filesystem::path& root);
void write_large_text_logs_corpus(const std::filesystem::path& root);

}  // namespace vurn
