// Helpers of the bundle-study suites: runs of the program in a scratch folder (outside the
// source tree, so every real-sample source is absent and the fallbacks are used), the rows of a
// matrix, the printed lines, and a small corpus list for runs that must stay quick.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "corpora/corpus_primitives.hpp"

namespace vurn::testing {

inline ProgramRun run_study_program(const ScratchDir& scratch, const std::vector<std::string>& arguments) {
    return run_process(VURN_NATIVE_PATH, arguments, scratch.path());
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The lines of a file, header included.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) { return lines_of(read_text(path)); }

// The comma-separated cells of a row that holds no quoted cell.
inline std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(row);
    while (std::getline(in, cell, ',')) cells.push_back(cell);
    if (!row.empty() && row.back() == ',') cells.emplace_back();
    return cells;
}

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
