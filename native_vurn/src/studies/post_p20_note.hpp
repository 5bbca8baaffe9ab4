// The next-steps note that closes the P20 series, written right after a passing P20R gate.
#pragma once

#include <filesystem>
#include <string_view>

namespace vurn {

inline constexpr std::string_view POST_P20_NOTE_NAME = "native_vurn_post_p20_next_steps.md";

// Writes the fixed note into the output folder (replacing an earlier one) and prints
// "post_p20_next_steps=<path>". A note that cannot be written fails with "cannot write file: ".
void write_post_p20_next_steps(const std::filesystem::path& output);

}  // namespace vurn
