// Generators of the document, log, media and negative datasets of the real-folder and beta lists.
// Repeated texts are built once per generator and written for every file that shares them.
#include "corpora/generators_documents.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// At 75 bytes a line, the 25000-byte log holds 333 full lines (24975 bytes) and ends with the
// first 25 bytes of another, without a newline.
constexpr std::string_view ACCESS_LOG_LINE =
    "2026-05-29T12:00:00Z INFO route=/api/archive profile=auto-mixed status=200\n";
constexpr std::string_view NOTE_PAGE_TEXT = "# VURN project note\nconfig: stable\n";
constexpr std::string_view CHAPTER_PATTERN = "Configuration and archive notes stay deterministic.\n";
// The generators cut these texts at fixed byte counts, so an edit that changes a length would move
// the cut and alter the files. This stops the build instead.
static_assert(ACCESS_LOG_LINE.size() == 75 && NOTE_PAGE_TEXT.size() == 35 && CHAPTER_PATTERN.size() == 52);

}  // namespace

// Writes 16 files: eight logs with identical content and eight configs that differ just in their
// number.
void write_logs_config_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const std::string log_text = repeat_text_to_length(ACCESS_LOG_LINE, 25000);
    for (std::uint64_t i = 0; i < 8; ++i) {
        write_file_from_string(root / "logs" / indexed_text("access_", i, ".log"), log_text);
        write_file_from_string(root / "config" / indexed_text("service_", i, ".toml"),
                               indexed_text("name=\"service_", i, "\"\nprofile=\"auto-mixed\"\nverify=true\n"));
    }
}

// Writes 100 files, four per step. The pages are all the same 500 bytes: the 35-byte note 14
// times, then its first 10 bytes.
void write_mixed_docs_media_config_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const std::string page = repeat_text_to_length(NOTE_PAGE_TEXT, 500);
    for (std::uint32_t i = 0; i < 25; ++i) {
        write_file_from_string(root / "docs" / indexed_text("page_", i, ".md"), page);
        write_file_from_string(root / "config" / indexed_text("snapshot_", i, ".json"),
                               indexed_text("{\"enabled\":true,\"profile\":\"auto-mixed\",\"id\":", i, "}\n"));
        // The media files are seeded random bytes behind a real extension. Size and seed both grow
        // with i: photo_24 has 12264 bytes from seed 11124, contract_24 has 18168 from seed 11224.
        // The two seed ranges do not overlap.
        write_binary_file(root / "media" / indexed_text("photo_", i, ".jpg"), random_bytes(12000 + 11 * i, 11100 + i));
        write_binary_file(root / "docs" / indexed_text("contract_", i, ".pdf"), random_bytes(18000 + 7 * i, 11200 + i));
    }
}

void write_negative_heterogeneous_corpus(const fs::path& root) {
    static constexpr std::string_view extensions[8] = {".jpg", ".png", ".mp4", ".zip", ".gz", ".pdf", ".docx", ".bin"};
    clear_corpus_root(root);
    for (std::uint32_t i = 0; i < 180; ++i) {
        // Fills six buckets of 30 files. For i = 37 this gives bucket_1/asset_37.pdf with 2085
        // bytes from seed 11337. As i stays below 180, the modulo never wraps and sizes run from
        // 2048 to 2227.
        write_binary_file(root / "negative" / indexed_text("bucket_", i / 30) / indexed_text("asset_", i, extensions[i % 8]),
                          random_bytes(2048 + (i % 1024), 11300 + i));
    }
}

// Writes 360 files, three per step, each carrying its own number.
void write_docs_config_corpus(const fs::path& root) {
    clear_corpus_root(root);
    // Cut to 18 bytes, the pattern leaves "Configuration and " with its trailing space, so each
    // chapter ends there without a newline. chapter_7.md is 13 bytes of heading plus these 18, 31
    // in all.
    const std::string chapter_tail = repeat_text_to_length(CHAPTER_PATTERN, 18);
    for (std::uint64_t i = 0; i < 120; ++i) {
        std::string chapter = indexed_text("# Chapter ", i, "\n\n");
        chapter.append(chapter_tail);
        write_file_from_string(root / "docs" / indexed_text("chapter_", i, ".md"), chapter);
        write_file_from_string(root / "config" / indexed_text("service_", i, ".yml"),
                               indexed_text("service: vurn-", i, "\nverify: safe\nprofile: auto-mixed\n"));
        write_file_from_string(root / "env" / indexed_text("profile_", i, ".env"),
                               indexed_text("VURN_PROFILE=auto-mixed\nVURN_VERIFY=safe\nVURN_ID=", i, "\n"));
    }
}

}  // namespace vurn
