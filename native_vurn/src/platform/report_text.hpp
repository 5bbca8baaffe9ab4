// The one form in which free text (a path given on the command line, a name read from an archive)
// appears inside a report or an "error=" line: each line of the program's own output must stay
// one line, and no byte of it may steer the terminal that shows it, whatever bytes the text holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vurn {

// A control character is a C0 control byte (0x00-0x1F), DEL (0x7F), or a C1 control
// (U+0080-U+009F): encoded in UTF-8 (C2 80 to C2 9F), or a raw byte 0x80-0x9F that is not part
// of a well-formed UTF-8 sequence. A terminal may take either form of a C1 control as one (0x9B
// as CSI); a well-formed sequence whose continuation bytes lie in 0x80-0x9F ("ő", C5 91) is a
// character like any other.
//
// The offset of the first control character at or after `from`, or npos. `from` must be 0 or
// the offset just past a character (past a byte below 0x80, say), so a scan may go on after a
// control byte it has judged.
std::size_t find_control_character(std::string_view text, std::size_t from = 0);
bool has_control_byte(std::string_view text);

// The length of the well-formed UTF-8 sequence that begins at text[i] (a byte of 0x80 or more),
// or 0 when none begins there: the shortest form only, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text with every byte of a control character, and every backslash, written as "\x" and two
// lower-case hex digits: a line feed becomes \x0a, U+009B \xc2\x9b, a raw 0x9B byte \x9b, and a
// backslash \x5c, so an escape in the output always stands for the byte it names. A text without
// control characters or backslashes comes back unchanged.
std::string escape_control_bytes(std::string_view text);

// A path as a report prints it: its generic text ("/" separators), escaped as above.
std::string report_path_text(const std::filesystem::path& path);

}  // namespace vurn
