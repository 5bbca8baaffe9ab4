// The one form in which free text (a path given on the command line, a name read from an archive)
// appears inside a report or an "error=" line: each line of the program's own output must stay
// one line, whatever bytes the text holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vurn {

// The text with every control byte (0x00-0x1F and 0x7F) written as "\x" and two lower-case hex
// digits, so a line feed becomes the four characters \x0a; every other byte, "\" included, stays
// as it is. A text without control bytes comes back unchanged.
std::string escape_control_bytes(std::string_view text);

// A path as a report prints it: its generic text ("/" separators), escaped as above.
std::string report_path_text(const std::filesystem::path& path);

}  // namespace vurn
