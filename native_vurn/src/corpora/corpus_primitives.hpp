// Shared building blocks of the synthetic corpora: the dataset records of the corpus lists, the seeded
// random-byte source and the repeat-to-length rules every generator builds its files from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace vurn {

// One dataset of a corpus list: id (report column, work-folder name), class label, dataset folder.
struct CorpusEntry {
    std::string id;
    std::string label;
    std::filesystem::path root;
};

// One dataset of the P16 list, which names the pack-folder profile to use instead of a label.
struct ProfiledCorpusEntry {
    std::string id;
    std::filesystem::path root;
    std::string profile;
};

inline constexpr std::string_view REPEAT_PATTERN_EMPTY_MESSAGE = "repeat pattern is empty";

// `length` bytes, each the low 8 bits of one output of a fresh MT19937 seeded with `seed`.
Bytes random_bytes(std::uint64_t length, std::uint32_t seed);

// The pattern laid end to end and cut to exactly `length` bytes.
std::string repeat_text_to_length(std::string_view pattern, std::size_t length);
Bytes repeat_bytes_to_length(std::string_view pattern, std::size_t length);

// Appends `value` in plain decimal (no sign, leading zeros or grouping).
void append_decimal(std::string& out, std::uint64_t value);

// prefix + decimal index + suffix: the counters of generated file names and one-line texts.
std::string indexed_text(std::string_view prefix, std::uint64_t index, std::string_view suffix = {});

// Removes the root with everything below it (a missing root is fine) and creates it again.
void clear_corpus_root(const std::filesystem::path& root);
// Removes the root only; the first file write recreates it.
void remove_corpus_root(const std::filesystem::path& root);

}  // namespace vurn
