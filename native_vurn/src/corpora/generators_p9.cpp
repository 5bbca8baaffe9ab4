// Generators of the P9 auto-mixed datasets: one project snapshot mixing every family the planner
// tells apart, and a negative tree of random bytes under nine compressed-format names.
#include "corpora/generators_p9.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view P9_LOG_LINE =
    "2026-05-29T10:00:00Z INFO auto_mixed selector family=large_text_solid checkpoint=canonical\n";
static_assert(P9_LOG_LINE.size() == 91);

std::string telemetry_series(std::uint64_t k) {
    std::string text;
    text.reserve(12000 * 20 + 32);
    text.append("ts,series,value_a,value_b\n");
    for (std::uint64_t l = 0; l < 12000; ++l) {
        append_decimal(text, l);
        text.append(",s");
        append_decimal(text, l % 17);
        text.push_back(',');
        append_decimal(text, (k + l) % 1024);
        text.push_back(',');
        append_decimal(text, (k * l) % 4096);
        text.push_back('\n');
    }
    return text;
}

}  // namespace

void write_mixed_project_snapshot_corpus(const fs::path& root) {
    clear_corpus_root(root);
    const fs::path project = root / "project";
    for (std::uint64_t i = 0; i < 260; ++i) {
        std::string script = indexed_text("export function component", i,
                                     "(){ return {profile:'auto-mixed',family:'small'}; }\n");
        write_file_from_string(project / "src" / indexed_text("component_", i, ".js"), script);
        std::string style = indexed_text(".component-", i, "{display:grid;gap:8px;color:#223;}\n");
        write_file_from_string(project / "styles" / indexed_text("component_", i, ".css"), style);
        std::string config = indexed_text("{\"id\":", i, ",\"profile\":\"auto-mixed\",\"stable\":true}\n");
        write_file_from_string(project / "config" / indexed_text("config_", i, ".json"), config);
    }
    const std::string log_text = repeat_text_to_length(P9_LOG_LINE, 180000);
    for (std::uint64_t j = 0; j < 12; ++j) {
        write_file_from_string(root / "logs" / indexed_text("app_", j, ".log"), log_text);
    }
    for (std::uint64_t k = 0; k < 8; ++k) {
        write_file_from_string(root / "telemetry" / indexed_text("series_", k, ".csv"), telemetry_series(k));
    }
    for (std::uint32_t l = 0; l < 80; ++l) {
        write_binary_file(root / "media" / indexed_text("image_", l, ".jpg"), random_bytes(2048 + (l % 512), 9100 + l));
    }
    for (std::uint32_t m = 0; m < 20; ++m) {
        write_binary_file(root / "archives" / indexed_text("blob_", m, ".zip"), random_bytes(4096 + 7 * m, 9300 + m));
    }
    for (std::uint64_t a = 0; a < 40; ++a) {
        write_binary_file(root / "generic" / indexed_text("asset_", a, ".dat"),
                          repeat_bytes_to_length("VURN-GENERIC-QDX", 3072 + 13 * a));
    }
}

void write_p9_negative_heterogeneous_corpus(const fs::path& root) {
    static constexpr std::string_view extensions[9] = {".jpg", ".png", ".webp", ".mp4", ".zip",
                                                       ".gz",  ".pdf", ".docx", ".bin"};
    clear_corpus_root(root);
    for (std::uint32_t e = 0; e < 360; ++e) {
        write_binary_file(root / "negative" / indexed_text("bucket_", e / 40) / indexed_text("item_", e, extensions[e % 9]),
                          random_bytes(1024 + (e % 2048), 9700 + e));
    }
}

}  // namespace vurn
