// Archive path rules. Every refusal begins "unsafe", which
// places it in the path-safety exit class; the rules are checked in a fixed order so a path
// breaking several rules always reports the same one.
#include "format/archive_paths.hpp"

#include <array>
#include <string>

#include "platform/error.hpp"
#include "platform/report_text.hpp"

namespace vurn {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void validate_component(std::string_view component, std::string_view whole_path) {
    if (component.empty() || component == "." || component == "..") {
        fail(MSG_UNSAFE_PATH_COMPONENT, whole_path);
    }
    if (component.find(':') != std::string_view::npos) fail_with(MSG_UNSAFE_COMPONENT_COLON);
    const char last = component.back();
    if (last == '.' || last == ' ') fail_with(MSG_UNSAFE_COMPONENT_TRAILING);
    if (is_reserved_windows_name(component)) fail_with(MSG_UNSAFE_COMPONENT_RESERVED);
}

}  // namespace

bool is_reserved_windows_name(std::string_view component) {
    static const std::array<std::string_view, 22> RESERVED = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    const std::string_view stem = component.substr(0, component.find('.'));
    if (stem.size() < 3 || stem.size() > 4) return false;
    char upper[4];
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view folded(upper, stem.size());
    for (std::string_view name : RESERVED) {
        if (folded == name) return true;
    }
    return false;
}

void validate_archive_path(std::string_view archive_path) {
    if (archive_path.empty()) fail_with(MSG_UNSAFE_PATH_EMPTY);
    if (archive_path.size() > ARCHIVE_PATH_MAX_BYTES) fail_with(MSG_UNSAFE_PATH_TOO_LONG);
    if (archive_path.find('\\') != std::string_view::npos) fail_with(MSG_UNSAFE_PATH_BACKSLASH);
    if (archive_path.front() == '/' ||
        (archive_path.size() >= 2 && is_ascii_letter(archive_path[0]) && archive_path[1] == ':')) {
        fail_with(MSG_UNSAFE_PATH_ABSOLUTE);
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = archive_path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? archive_path.size() : slash;
        validate_component(archive_path.substr(start, end - start), archive_path);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The byte rules come last, so a path that breaks another rule as well still reports that
    // rule.
    refuse_control_bytes(archive_path);
}

void refuse_control_bytes(std::string_view archive_path) {
    // Of the two byte rules, the NUL byte is checked last: a path holding both reports the other.
    bool nul = false;
    for (const char c : archive_path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x01 && byte <= 0x1F) || byte == 0x7F) fail_with(MSG_UNSAFE_PATH_CONTROL);
        nul = nul || byte == 0x00;
    }
    if (nul) fail_with(MSG_UNSAFE_PATH_NUL);
}

}  // namespace vurn
