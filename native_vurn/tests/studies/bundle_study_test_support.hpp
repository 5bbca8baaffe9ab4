// What the bundle-study suites add to the study suites' helpers: a small corpus list for runs that
// must stay quick, and a substring test.
#pragma once

#include <filesystem>
#include <functional>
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

// Runs a cached study three times into a fresh folder: the first two runs are fresh (the first
// records the dataset hash "missing"), the third prints the cached lines and leaves every
// required output byte for byte as the second left it; with one output gone the fourth runs
// fresh again.
inline void expect_cached_pass_on_third_run(const std::function<void()>& study, const std::filesystem::path& summary,
                                            const std::vector<std::filesystem::path>& outputs,
                                            const std::vector<std::string>& cached_lines) {
    const std::vector<std::string> first = run_capturing(study);
    EXPECT_EQ(first.size() + 1, cached_lines.size()) << "a fresh run prints all but the cached line";
    EXPECT_TRUE(contains(read_text(summary), "dataset_hash=missing\n"));
    const std::vector<std::string> second = run_capturing(study);
    EXPECT_EQ(second.size() + 1, cached_lines.size());
    EXPECT_FALSE(contains(read_text(summary), "dataset_hash=missing\n"));
    std::vector<std::string> kept;
    for (const std::filesystem::path& output : outputs) kept.push_back(read_text(output));

    EXPECT_EQ(run_capturing(study), cached_lines);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(read_text(outputs[i]), kept[i]) << outputs[i];
    EXPECT_TRUE(contains(read_text(summary.parent_path() / "native_vurn_cache_hygiene_summary.md"), "cached=true\n"));

    std::filesystem::remove(outputs.back());
    EXPECT_EQ(run_capturing(study), second);
    EXPECT_TRUE(std::filesystem::exists(outputs.back()));
}

}  // namespace vurn::testing
