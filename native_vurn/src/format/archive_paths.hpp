// The rules every archive path must pass before it is packed, read from a manifest or written
// out. The rules are the Windows ones on every platform, so an archive made anywhere restores
// anywhere. Where a path that passes them lands inside an output folder is the platform layer's
// to find (platform/extract_targets), through the folder's handle.
#pragma once

#include <cstddef>
#include <string_view>

namespace vurn {

inline constexpr std::string_view MSG_UNSAFE_PATH_EMPTY = "unsafe archive path: empty";
inline constexpr std::string_view MSG_UNSAFE_PATH_TOO_LONG = "unsafe archive path: too long";
inline constexpr std::string_view MSG_UNSAFE_PATH_BACKSLASH = "unsafe archive path: backslash";
inline constexpr std::string_view MSG_UNSAFE_PATH_ABSOLUTE = "unsafe archive path: absolute";
// Followed by the whole path.
inline constexpr std::string_view MSG_UNSAFE_PATH_COMPONENT = "unsafe archive path component: ";
inline constexpr std::string_view MSG_UNSAFE_COMPONENT_COLON = "unsafe archive path component: colon";
inline constexpr std::string_view MSG_UNSAFE_COMPONENT_TRAILING =
    "unsafe archive path component: trailing dot/space";
inline constexpr std::string_view MSG_UNSAFE_COMPONENT_RESERVED =
    "unsafe archive path component: reserved name";
// A C0 control byte other than NUL (0x01-0x1F) or DEL (0x7F): no portable name holds the C0 ones
// (Windows forbids them), and a name with a line feed could forge a line of a key=value report that
// prints it. The C1 controls (U+0080-U+009F, and raw bytes 0x80-0x9F) are legal names on the file
// systems the format was made for, and archives hold them: they pass, and every report escapes them.
inline constexpr std::string_view MSG_UNSAFE_PATH_CONTROL = "unsafe archive path: control character";
// Every file-system call ends a name at a NUL byte, so "a\0x" and "a\0y" would both write "a".
inline constexpr std::string_view MSG_UNSAFE_PATH_NUL = "unsafe archive path: nul byte";

inline constexpr std::size_t ARCHIVE_PATH_MAX_BYTES = 240;

// Throws VurnError with the first rule the path breaks.
void validate_archive_path(std::string_view archive_path);
// The two byte rules alone (a C0 control or DEL, then the NUL byte), for an archive path given on
// the command line, refused before any work as no archive can hold it, and for the reports that
// print or count a manifest's paths without restoring them: printed, such a path would split a
// report line or reach the terminal.
void refuse_control_bytes(std::string_view archive_path);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, ignoring ASCII case and anything from the first ".".
bool is_reserved_windows_name(std::string_view component);

}  // namespace vurn
