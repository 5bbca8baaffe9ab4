// The named corpus lists of the studies: each regenerates its datasets under a fixed base folder
// of the output folder and returns its rows in a fixed order.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "corpora/corpus_primitives.hpp"

namespace vurn {

inline constexpr std::string_view P5_CORPORA_DIR = "p5_corpora";
inline constexpr std::string_view P7B_CORPORA_DIR = "p7b_corpora";
inline constexpr std::string_view P7B_REAL_CORPORA_DIR = "p7b_real_corpora";
inline constexpr std::string_view P9_CORPORA_DIR = "p9_auto_mixed_corpora";
inline constexpr std::string_view P10_CORPORA_DIR = "p10_real_folder_corpora";
inline constexpr std::string_view P11_CORPORA_DIR = "p11_perf_corpora";
inline constexpr std::string_view P14_CORPORA_DIR = "p14_beta_corpora";
inline constexpr std::string_view P16_CORPORA_DIR = "p16_corpora";

std::vector<CorpusEntry> make_p5_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p7b_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p7b_real_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p9_auto_mixed_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p10_real_folder_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p11_perf_corpora(const std::filesystem::path& output_dir);
// P11 and P10 rows merged by id (a later row replaces label and root), in byte order of id.
std::vector<CorpusEntry> make_p12_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p13_corpora(const std::filesystem::path& output_dir);
std::vector<CorpusEntry> make_p14_beta_corpora(const std::filesystem::path& output_dir);
std::vector<ProfiledCorpusEntry> make_p16_corpora(const std::filesystem::path& output_dir);

}  // namespace vurn
