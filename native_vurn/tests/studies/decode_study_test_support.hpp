// What the performance, decode and product study suites share: two small corpora with several
// content families (text in folders, logs, a media file, random files) that stand in for the
// studies' own lists, a path holding a comma, and readers of the rows of one dataset.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "bundle_study_test_support.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/container.hpp"
#include "format/family_breakdown.hpp"

namespace vurn::testing {

inline constexpr std::string_view COMMA_PATH = "docs/notes, draft.md";

// Regenerated from scratch on every call under <output>/decode_corpora, byte for byte the same.
inline std::vector<CorpusEntry> make_decode_corpora(const std::filesystem::path& output) {
    const std::filesystem::path base = output / "decode_corpora";
    std::vector<CorpusEntry> entries = {{"mixed_small", "mixed", base / "mixed_small"},
                                        {"negative_random", "negative", base / "negative_random"}};
    for (const CorpusEntry& entry : entries) std::filesystem::remove_all(entry.root);
    DatasetFiles mixed;
    for (int i = 0; i < 12; ++i) {
        std::string body;
        for (int line = 0; line < 40; ++line)
            body += "entry " + std::to_string(line) + ": value " + std::to_string(i * line) + " ok\n";
        mixed.emplace("src/module_" + std::to_string(i) + ".js", bytes_of("// module\n" + body));
        mixed.emplace("docs/page_" + std::to_string(i) + ".md", bytes_of("# Page\n" + body));
    }
    mixed.emplace("logs/server.log", bytes_of(repeat_text_to_length("2024-01-01 level=info request served\n", 90000)));
    mixed.emplace("media/photo.jpg", random_bytes(40000, 11));
    write_tree(entries[0].root, mixed);
    DatasetFiles noise;
    for (std::uint32_t i = 0; i < 5; ++i)
        noise.emplace("negative/blob_" + std::to_string(i) + ".bin", random_bytes(3000 + 500 * i, 90 + i));
    write_tree(entries[1].root, noise);
    return entries;
}

// The same two corpora with the second one's folder missing, so its walk fails.
inline std::vector<CorpusEntry> make_decode_corpora_second_missing(const std::filesystem::path& output) {
    std::vector<CorpusEntry> entries = make_decode_corpora(output);
    entries[1].root = output / "no_such_corpus";
    return entries;
}

// The families of an archive's file table, in the order first met.
inline std::vector<std::string> archive_families(const std::filesystem::path& archive_path) {
    const LoadedArchive archive = read_archive(archive_path);
    std::vector<std::string> families;
    std::set<std::string> seen;
    for (const Json& entry : json_as_array(json_at(archive.manifest, manifest_key::file_table)))
        if (seen.insert(file_entry_family(entry)).second) families.push_back(file_entry_family(entry));
    return families;
}

inline std::vector<std::map<std::string, std::string>> rows_of(const std::vector<std::map<std::string, std::string>>& rows,
                                                               const std::string& dataset_id) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& row : rows)
        if (row.at("dataset_id") == dataset_id) out.push_back(row);
    return out;
}

// True when the cell is a number in fixed notation with exactly three decimals.
inline bool is_fixed3(const std::string& cell) {
    const std::size_t dot = cell.find('.');
    return dot != std::string::npos && dot > 0 && cell.size() - dot == 4 &&
           cell.find_first_not_of("0123456789.") == std::string::npos;
}

// True when the summary ends with its "Raw outputs:" section listing exactly these files of `out`.
inline bool ends_with_raw_outputs(const std::string& summary, const std::filesystem::path& out,
                                  std::initializer_list<std::string_view> names) {
    std::string raw = "Raw outputs:\n\n";
    for (std::string_view name : names) raw += "- `" + (out / name).generic_string() + "`\n";
    return summary.size() >= raw.size() && summary.compare(summary.size() - raw.size(), raw.size(), raw) == 0;
}

}  // namespace vurn::testing
