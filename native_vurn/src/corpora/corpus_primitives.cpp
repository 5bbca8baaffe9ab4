// Seeded random bytes, repeat-to-length rules and root clearing shared by every corpus generator.
// Everything here is pure or touches only the root it is given, so trees are byte-identical per call.
#include "corpora/corpus_primitives.hpp"

#include <algorithm>
#include <charconv>
#include <random>
#include <string>

#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace vurn {

Bytes random_bytes(std::uint64_t length, std::uint32_t seed) {
    // libstdc++'s mt19937 is the published generator with the single-seed initialisation, so the
    // stream matches every other build byte for byte.
    std::mt19937 engine(seed);
    Bytes out(static_cast<std::size_t>(length));
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(engine() & 0xFFu);
    }
    return out;
}

std::string repeat_text_to_length(std::string_view pattern, std::size_t length) {
    if (pattern.empty() && length > 0) {
        // An empty pattern would never reach the length.
        fail(std::string(REPEAT_PATTERN_EMPTY_MESSAGE));
    }
    std::string out;
    out.reserve(length + pattern.size());
    while (out.size() < length) {
        out.append(pattern);
    }
    out.resize(length);
    return out;
}

Bytes repeat_bytes_to_length(std::string_view pattern, std::size_t length) {
    if (pattern.empty() && length > 0) {
        fail(std::string(REPEAT_PATTERN_EMPTY_MESSAGE));
    }
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
        const std::size_t take = std::min(length - out.size(), pattern.size());
        out.insert(out.end(), pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

std::string indexed_text(std::string_view prefix, std::uint64_t index, std::string_view suffix) {
    std::string text;
    text.reserve(prefix.size() + 20 + suffix.size());
    text.append(prefix);
    append_decimal(text, index);
    text.append(suffix);
    return text;
}

void clear_corpus_root(const std::filesystem::path& root) {
    remove_work_path(root);
    make_output_folder(root);
}

void remove_corpus_root(const std::filesystem::path& root) { remove_work_path(root); }

}  // namespace vurn
