// Generators of the P5 list. Every file's text is built whole in memory and written once; the
// structured corpus pads itself to its target so the three sized rows compare by byte count.
#include "corpora/generators_p5.hpp"

#include <algorithm>
#include <string>

#include "corpora/corpus_primitives.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/folder_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STRUCTURED_LOG_LINE =
    "2026-05-28T12:34:56Z INFO qdx selector gain=192 metadata_cost=41 decode_complexity=3 file=alpha chunk=17\n";
constexpr std::string_view STRUCTURED_PY_FUNCTION =
    "def pressure_budget(rows):\n"
    "    total = 0\n"
    "    for row in rows:\n"
    "        total += row.get('gain', 0) - row.get('metadata_cost', 0) - row.get('decode_complexity', 0)\n"
    "    return total\n"
    "\n";
constexpr std::string_view STRUCTURED_PAD_TEXT = "canonical checkpoint support cut pressure budget\n";
constexpr std::string_view SELECTOR_CLASS_BLOCK =
    "class CanonicalSelector:\n"
    "    def __init__(self):\n"
    "        self.pressure = 0\n"
    "    def add(self, gain, meta, complexity):\n"
    "        self.pressure += gain - meta - complexity\n"
    "    def commit(self):\n"
    "        return self.pressure > 0\n"
    "\n";

static_assert(STRUCTURED_LOG_LINE.size() == 105 && STRUCTURED_PY_FUNCTION.size() == 180);
static_assert(STRUCTURED_PAD_TEXT.size() == 49 && SELECTOR_CLASS_BLOCK.size() == 224);

std::string structured_json(std::uint64_t i, std::uint64_t rows) {
    std::string text;
    text.reserve(rows * 64 + 64);
    text.append("{\"version\":");
    append_decimal(text, i);
    text.append(",\"selector\":\"checkpointed_qdx\",\"rows\":[");
    for (std::uint64_t j = 0; j < rows; ++j) {
        if (j > 0) {
            text.push_back(',');
        }
        text.append("{\"chunk\":");
        append_decimal(text, j);
        text.append(",\"gain\":");
        append_decimal(text, (i + 31 * j) % 4096);
        text.append(",\"family\":\"json\",\"path\":\"src/module_");
        append_decimal(text, j % 11);
        text.append(".py\"}");
    }
    text.append("]}\n");
    return text;
}

std::string structured_csv(std::uint64_t i, std::uint64_t rows) {
    std::string text;
    text.reserve(rows * 32 + 40);
    text.append("ts,series,value_a,value_b,value_c\n");
    for (std::uint64_t j = 0; j < rows; ++j) {
        append_decimal(text, j);
        text.append(",sensor_");
        append_decimal(text, j % 9);
        text.push_back(',');
        append_decimal(text, (i + 17 * j) % 10000);
        text.push_back(',');
        append_decimal(text, (i + 19 * j) % 10000);
        text.push_back(',');
        append_decimal(text, j % 37);
        text.push_back('\n');
    }
    return text;
}

std::string structured_module(std::uint64_t m, std::uint64_t blocks) {
    std::string text;
    text.reserve(blocks * (STRUCTURED_PY_FUNCTION.size() + 64));
    for (std::uint64_t n = 0; n < blocks; ++n) {
        text.append(STRUCTURED_PY_FUNCTION);
        text.append("def selector_");
        append_decimal(text, m);
        text.push_back('_');
        append_decimal(text, n);
        text.append("():\n    return 'canonical-");
        append_decimal(text, (n + m) % 5);
        text.append("'\n\n");
    }
    return text;
}

std::uint64_t regular_file_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    FolderWalk walk;
    walk.read = [](const WalkedFile&, Bytes&) { return true; };
    walk.visit = [&total](std::string&&, const struct stat& info, Bytes&&) {
        total += static_cast<std::uint64_t>(info.st_size);
        return true;
    };
    walk_folder(root, walk);
    return total;
}

}  // namespace

void write_structured_corpus(const fs::path& root, std::uint64_t target_bytes, std::uint32_t scale) {
    if (scale == 0) {
        // The log length divides by the scale; zero would also leave every count empty.
        fail(std::string(STRUCTURED_SCALE_ZERO_MESSAGE));
    }
    const std::uint64_t s = scale;
    clear_corpus_root(root);

    const std::uint64_t log_length = std::max<std::uint64_t>(4096, target_bytes / (20 * s));
    const std::string log_text = repeat_text_to_length(STRUCTURED_LOG_LINE, log_length);
    for (std::uint64_t i = 0; i < 8 * s; ++i) {
        write_file_from_string(root / "logs" / indexed_text("app_", i, ".log"), log_text);
    }
    for (std::uint64_t i = 0; i < 5 * s; ++i) {
        write_file_from_string(root / "json" / indexed_text("config_", i, ".json"), structured_json(i, 600 * s));
    }
    for (std::uint64_t i = 0; i < 4 * s; ++i) {
        write_file_from_string(root / "csv" / indexed_text("telemetry_", i, ".csv"), structured_csv(i, 2000 * s));
    }
    for (std::uint64_t m = 0; m < 12 * s; ++m) {
        write_file_from_string(root / "src" / indexed_text("module_", m, ".py"), structured_module(m, 70 * s));
    }
    write_binary_file(root / "raw" / "frame_000.raw", repeat_bytes_to_length("VURNRAW", target_bytes / 5));
    write_binary_file(root / "raw" / "frame_001.bmp", repeat_bytes_to_length("BMVURNQDX", target_bytes / 6));

    const std::uint64_t written = regular_file_bytes(root);
    if (written < target_bytes) {
        write_binary_file(root / "pad" / "structured_pad.txt",
                          repeat_bytes_to_length(STRUCTURED_PAD_TEXT, target_bytes - written));
    }
}

void write_p5_many_small_corpus(const fs::path& root) {
    clear_corpus_root(root);
    std::string text;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        text.clear();
        text.append("file=");
        append_decimal(text, i);
        text.append("\nfamily=small\nselector=checkpointed_qdx\n");
        for (std::uint64_t j = 0; j < 12; ++j) {
            text.append("row,");
            append_decimal(text, j);
            text.append(",gain,");
            append_decimal(text, (i + j) % 97);
            text.append(",metadata,");
            append_decimal(text, (j % 7) + 24);
            text.push_back('\n');
        }
        std::string name = indexed_text("item_", i / 100, "_");
        append_decimal(name, i);
        name.append(".txt");
        write_file_from_string(root / "small" / name, text);
    }
}

void write_versioned_sources_corpus(const fs::path& root) {
    clear_corpus_root(root);
    std::string text;
    for (std::uint64_t v = 0; v < 80; ++v) {
        text.clear();
        for (std::uint64_t i = 0; i < 120; ++i) {
            text.append(SELECTOR_CLASS_BLOCK);
            text.append("def checkpoint_");
            append_decimal(text, i);
            text.append("():\n    return ");
            append_decimal(text, (v + i) % 13);
            text.append("\n\n");
        }
        write_file_from_string(root / "versions" / indexed_text("selector_v", v, ".py"), text);
    }
}

void write_p5_negative_controls_corpus(const fs::path& root) {
    struct Control {
        const char* folder;
        const char* file;
        std::uint64_t bytes;
        std::uint32_t seed;
    };
    static constexpr Control controls[] = {
        {"media", "sample.jpg", 524288, 101},   {"media", "sample.png", 524288, 102},
        {"media", "sample.mp4", 524288, 103},   {"archives", "sample.zip", 524288, 104},
        {"docs", "sample.pdf", 524288, 105},    {"random", "high_entropy.bin", 1048576, 106},
    };
    clear_corpus_root(root);
    for (const auto& control : controls) {
        write_binary_file(root / control.folder / control.file, random_bytes(control.bytes, control.seed));
    }
}

}  // namespace vurn
