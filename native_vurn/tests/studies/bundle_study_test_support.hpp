// What the bundle-study suites add to the study suites' helpers: a small corpus list for runs that
// must stay quick, and a substring test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corpora/corpus_primitives.hpp"
#include "study_test_support.hpp"

namespace vurn::testing {

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Two small datasets under <output>/<base>: text files that bundle well and a negative one of
// random files. Regenerated from scratch on every call, byte for byte the same.
inline std::vector<CorpusEntry> make_small_bundle_corpora(const std::filesystem::path& output, std::string_view base) {
    const std::filesystem::path folder = output / base;
    std::vector<CorpusEntry> entries = {{"small_text_files", "text", folder / "small_text_files"},
                                        {"negative_random_files", "negative", folder / "negative_random_files"}};
    for (const CorpusEntry& entry : entries) std::filesystem::remove_all(entry.root);
    DatasetFiles text;
    for (int i = 0; i < 24; ++i) {
        std::string body;
        for (int line = 0; line < 20; ++line)
            body += "key_" + std::to_string(line) + " = value " + std::to_string(i * line) + "\n";
        text.emplace("conf/part_" + std::to_string(i) + ".ini", bytes_of(body));
        text.emplace("docs/note_" + std::to_string(i) + ".txt", bytes_of("note " + std::to_string(i) + "\n" + body));
    }
    write_tree(entries[0].root, text);
    DatasetFiles noise;
    for (std::uint32_t i = 0; i < 6; ++i)
        noise.emplace("negative/blob_" + std::to_string(i) + ".bin", random_bytes(900 + 100 * i, 77 + i));
    write_tree(entries[1].root, noise);
    return entries;
}

}  // namespace vurn::testing
