// Generators of the P11 performance datasets; each tree holds one kind of file so a timing row
// measures one path of the packer.
#include "corpora/generators_p11.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view P11_LOG_LINE =
    "2026-05-29T13:00:00Z INFO p11 performance track family=large_text_solid status=ok\n";
static_assert(P11_LOG_LINE.size() == 82);

}  // namespace

void write_media_store_heavy_corpus(const fs::path& root) {
    static constexpr std::string_view extensions[6] = {".jpg", ".png", ".mp4", ".pdf", ".docx", ".zip"};
    clear_corpus_root(root);
    for (std::uint32_t i = 0; i < 120; ++i) {
        write_binary_file(root / "media" / indexed_text("blob_", i, extensions[i % 6]),
                          random_bytes(8192 + (i % 1024), 12000 + i));
    }
}

void write_many_small_js_corpus(const fs::path& root) {
    clear_corpus_root(root);
    for (std::uint64_t i = 0; i < 1500; ++i) {
        write_file_from_string(root / "packages" / indexed_text("pkg_", i / 25) / indexed_text("file_", i, ".js"),
                               indexed_text("export const value", i, " = 'deterministic-small-file';\n"));
    }
}

void write_large_text_logs_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const std::string log_text = repeat_text_to_length(P11_LOG_LINE, 60000);
    for (std::uint64_t i = 0; i < 6; ++i) {
        write_file_from_string(root / "logs" / indexed_text("large_", i, ".log"), log_text);
    }
}

}  // namespace vurn
