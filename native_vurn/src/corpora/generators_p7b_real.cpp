// Fallback trees of the P7B-real rows. Each removes the root first, so a row never mixes sampled
// files with generated ones; the first file write creates the root again.
#include "corpora/generators_p7b_real.hpp"

#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/file_io.hpp"

namespace vurn {

namespace fs = std::filesystem;

void write_wp_blocks_fallback_corpus(const fs::path& root) {
    remove_corpus_root(root);
    const fs::path includes = root / "wp-content" / "plugins" / "p7b-fixture" / "includes";
    for (std::uint64_t i = 0; i < 240; ++i) {
        std::string text = "<?php\nnamespace P7B\\Fixture\\Block";
        append_decimal(text, i % 12);
        text.append(";\nadd_action('init', function () { register_post_type('p7b_");
        append_decimal(text, i);
        text.append("', ['public' => true]); });\n");
        write_file_from_string(includes / indexed_text("class-block-", i, ".php"), text);
    }
    const fs::path assets = root / "wp-content" / "themes" / "p7b-theme" / "assets";
    for (std::uint64_t y = 0; y < 80; ++y) {
        write_file_from_string(assets / indexed_text("module-", y, ".css"),
                               indexed_text(".p7b-card-", y, "{display:grid;gap:8px;color:#223;background:#f7f7f7}\n"));
        write_file_from_string(assets / indexed_text("module-", y, ".js"),
                               indexed_text("export const block", y, " = { hydrate(){ return 'checkpointed-qdx'; } };\n"));
    }
}

void write_components_fallback_corpus(const fs::path& root) {
    remove_corpus_root(root);
    for (std::uint64_t g = 0; g < 360; ++g) {
        write_file_from_string(root / "src" / indexed_text("component-", g, ".ts"),
                               indexed_text("export function component", g,
                                       "(input:string){ return input.trim().toLowerCase(); }\n"));
        write_file_from_string(root / "styles" / indexed_text("component-", g, ".scss"),
                               indexed_text(".component-", g, "{padding:12px;border:1px solid var(--border);}\n"));
    }
    write_file_from_string(root / "package.json",
                           std::string("{\"scripts\":{\"build\":\"vite build\"},\"dependencies\":{\"p7b\":\"file:fixture\"}}\n"));
}

void write_docs_config_fallback_corpus(const fs::path& root) {
    remove_corpus_root(root);
    for (std::uint64_t g = 0; g < 220; ++g) {
        write_file_from_string(root / "docs" / indexed_text("page-", g, ".md"),
                               indexed_text("# Page ", g, "\n\n- selector: checkpointed\n- support: small-file-bundle\n"));
        write_file_from_string(root / "config" / indexed_text("config-", g, ".json"),
                               indexed_text("{\"id\":", g, ",\"mode\":\"canonical\",\"threshold\":4096}\n"));
    }
}

void write_icons_fallback_corpus(const fs::path& root) {
    remove_corpus_root(root);
    for (std::uint64_t h = 0; h < 800; ++h) {
        write_file_from_string(root / "icons" / indexed_text("icon-", h, ".svg"),
                               indexed_text("<svg viewBox=\"0 0 24 24\"><path d=\"M", h % 24, " 4h12v16H4z\"/></svg>\n"));
        std::string manifest = indexed_text("{\"name\":\"icon-", h, "\",\"tags\":[\"p7b\",\"small\"]}\n");
        write_file_from_string(root / "manifests" / indexed_text("icon-", h, ".json"), manifest);
    }
}

}  // namespace vurn
