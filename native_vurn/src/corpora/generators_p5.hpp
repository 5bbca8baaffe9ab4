// Generators of the P5 corpus list: sized structured data, a thousand small text files,
// eighty versions of one source and six incompressible negative controls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view STRUCTURED_SCALE_ZERO_MESSAGE = "structured corpus scale must be positive";

// Logs, JSON, CSV, .py modules and raw frames scaled by `scale`, padded up to `target_bytes`.
void write_structured_corpus(const std::filesystem::path& root, std::uint64_t target_bytes, std::uint32_t scale);
void write_p5_many_small_corpus(const std::filesystem::path& root);
void write_versioned_sources_corpus(const std::filesystem::path& root);
void write_p5_negative_controls_corpus(const std::filesystem::path& root);

}  // namespace vurn
