// Generators of the P7B small-file datasets. The mixed corpus reuses the shard generator on a
// sub-root so its small files are exactly the shard tree of 1200 items.
#include "corpora/generators_p7b.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

std::string shard_text(std::uint64_t i) {
    std::string text;
    text.reserve(200);
    text.append("selector=checkpointed_qdx\nfile=");
    append_decimal(text, i);
    text.append("\nkind=many_small\n");
    for (std::uint64_t j = 0; j < 5; ++j) {
        text.append("row,");
        append_decimal(text, j);
        text.append(",support,");
        append_decimal(text, i % 17);
        text.append(",pressure,");
        append_decimal(text, (i + j) % 101);
        text.push_back('\n');
    }
    return text;
}

}  // namespace

void write_many_small_shards_corpus(const fs::path& root, std::int32_t count) {
    clear_corpus_root(root);
    const fs::path shards = root / "shards";
    for (std::int32_t k = 0; k < count; ++k) {
        const auto i = static_cast<std::uint64_t>(k);
        write_file_from_string(shards / indexed_text("group_", i / 100) / indexed_text("item_", i, ".txt"), shard_text(i));
    }
}

void write_mixed_small_medium_corpus(const fs::path& root) {
    clear_corpus_root(root);
    write_many_small_shards_corpus(root / "small_pack", 1200);
    std::string text;
    for (std::uint64_t i = 0; i < 80; ++i) {
        text.clear();
        for (std::uint64_t j = 0; j < 250; ++j) {
            text.append("module=");
            append_decimal(text, i);
            text.append(",line=");
            append_decimal(text, j);
            text.append(",selector=canonical,checkpoint=");
            append_decimal(text, j % 13);
            text.push_back('\n');
        }
        write_file_from_string(root / "medium" / indexed_text("module_", i, ".log"), text);
    }
}

void write_negative_small_files_corpus(const fs::path& root) {
    static constexpr std::string_view extensions[6] = {".jpg", ".png", ".zip", ".mp4", ".pdf", ".bin"};
    clear_corpus_root(root);
    for (std::uint32_t e = 0; e < 896; ++e) {
        write_binary_file(root / "negative" / indexed_text("random_", e / 100) / indexed_text("asset_", e, extensions[e % 6]),
                          random_bytes(512 + (e % 64), 7000 + e));
    }
}

}  // namespace vurn
