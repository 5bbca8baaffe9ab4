// What the study suites share: the repository top with the committed fixture and its frozen plan;
// runs of the program from the top (where the reference decoder's relative path resolves) or from
// a scratch folder (where it does not); two tiny corpora in place of a study's real list; a runner
// that captures a study's standard output; and readers of the rows and cells of its matrices.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../test_support.hpp"
#include "corpora/corpus_lists.hpp"
#include "corpora/corpus_primitives.hpp"
#include "corpora/golden_fixture.hpp"
#include "platform/file_io.hpp"

namespace vurn::testing {


inline const std::filesystem::path REPOSITORY_TOP = std::filesystem::path(VURN_SOURCE_DIR).parent_path();
inline const std::filesystem::path FIXTURE_PATH = REPOSITORY_TOP / GOLDEN_FIXTURE_DIR;
inline const std::filesystem::path FROZEN_PLAN_PATH =
    REPOSITORY_TOP / "experiments/06_vurn_archive/raw/support_cut_plan.json";

// Runs vurn-native in `working`, or from the repository top through a link in the scratch folder
// when `working` is empty (the program's output streams land beside the link, not in the tree).
inline ProgramRun run_native(const ScratchDir& scratch, const std::vector<std::string>& arguments,
                             std::filesystem::path working = {}) {
    if (working.empty()) {
        working = scratch / "top";
        if (!std::filesystem::exists(std::filesystem::symlink_status(working))) {
            std::filesystem::create_directory_symlink(REPOSITORY_TOP, working);
        }
    }
    return run_process(VURN_NATIVE_PATH, arguments, working);
}

// Every path below the folder (files and folders), relative and "/"-separated; none when missing.
inline std::set<std::string> relative_tree(const std::filesystem::path& folder) {
    std::set<std::string> paths;
    if (!std::filesystem::exists(folder)) return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.insert(entry.path().lexically_relative(folder).generic_string());
    return paths;
}

// Runs the program from a fresh empty working folder and expects a refusal: exit 1, the message
// as the one error line, nothing printed, nothing changed in `output`, nothing made in the working
// folder (where a study would put "dist").
inline void expect_refusal_writes_nothing(const ScratchDir& scratch, const std::vector<std::string>& arguments,
                                          const std::filesystem::path& output, const std::string& message,
                                          std::string_view label) {
    const std::set<std::string> before = relative_tree(output);
    const std::filesystem::path work = scratch / "work";
    std::filesystem::create_directories(work);
    const ProgramRun run = run_native(scratch, arguments, work);
    EXPECT_EQ(run.exit_code, 1) << label;
    EXPECT_EQ(run.err, "error=" + message + "\n") << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_EQ(relative_tree(output), before) << label;
    EXPECT_TRUE(std::filesystem::is_empty(work)) << label;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }



// Regenerated from scratch on every call, like the real lists, under <output>/p5_corpora.
inline std::vector<CorpusEntry> make_tiny_corpora(const std::filesystem::path& output) {
    const std::filesystem::path base = output / P5_CORPORA_DIR;
    const CorpusEntry text{"tiny_text", "TINY_text", base / "tiny_text"};
    const CorpusEntry negative{"tiny_negative_random", "TINY_negative", base / "tiny_negative_random"};
    clear_corpus_root(text.root);
    clear_corpus_root(negative.root);
    for (std::uint64_t i = 0; i < 4; ++i) {
        std::string body = repeat_text_to_length("timestamp=2024-01-01 level=info module=core value=", 6000);
        append_decimal(body, i);
        write_file_from_string(text.root / ("logs/app" + std::to_string(i) + ".log"), body);
    }
    write_file_from_string(text.root / "empty.txt", "");
    write_binary_file(negative.root / "random.bin", random_bytes(20000, 7));
    return {text, negative};
}

// The study's standard output as lines.
inline std::vector<std::string> run_capturing(const std::function<void()>& study) {
    ::testing::internal::CaptureStdout();
    try {
        study();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// The lines of a matrix, header first.
inline std::vector<std::string> matrix_lines(const std::filesystem::path& matrix) {
    std::vector<std::string> lines = split(read_text(matrix), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The cells of every data row (the header left out) under their header names; the cells hold
// no quoted commas in these matrices except where a test reads around them.
inline std::vector<std::map<std::string, std::string>> matrix_rows(const std::filesystem::path& matrix) {
    const std::vector<std::string> lines = matrix_lines(matrix);
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) return rows;
    const std::vector<std::string> names = split(lines[0], ',');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = split(lines[i], ',');
        EXPECT_EQ(cells.size(), names.size()) << lines[i];
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < names.size() && c < cells.size(); ++c) row[names[c]] = cells[c];
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vurn::testing
