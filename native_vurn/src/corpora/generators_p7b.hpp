// Generators of the P7B small-file datasets: tiny structured shards, shards beside medium logs,
// and small random files under media and archive names (the negative control).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vurn {

// `count` eight-line shard files, a hundred to a folder; a count of 0 or below writes none.
void write_many_small_shards_corpus(const std::filesystem::path& root, std::int32_t count);
void write_mixed_small_medium_corpus(const std::filesystem::path& root);
void write_negative_small_files_corpus(const std::filesystem::path& root);

}  // namespace vurn
