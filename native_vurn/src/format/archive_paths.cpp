// Archive path rules and the extraction containment check. Every refusal begins "unsafe", which
// places it in the path-safety exit class; the rules are checked in a fixed order so a path
// breaking several rules always reports the same one.
#include "format/archive_paths.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <system_error>
#include <string>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_system_error.hpp"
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

std::filesystem::path weakly_canonical_or_fail(const std::filesystem::path& path) {
    try {
        // weakly_canonical leaves a path relative when none of it exists yet.
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    } catch (const std::filesystem::filesystem_error& error) {
        fail_file_system(error);
    }
}

// weakly_canonical resolves only links whose destination exists; a link to a file not yet
// created keeps its own name, yet creating the file would follow it. Finds the first such link
// below the root and returns the path through its destination.
std::optional<std::filesystem::path> follow_dangling_link(const std::filesystem::path& root,
                                                          const std::filesystem::path& target) {
    const std::filesystem::path relative = target.lexically_relative(root);
    std::filesystem::path prefix = root;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        if (*part == ".") continue;
        prefix /= *part;
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(prefix, error);
        // Nothing exists below a missing component; an unreadable one fails later, when written.
        if (error || !std::filesystem::exists(status)) return std::nullopt;
        if (!std::filesystem::is_symlink(status)) continue;
        const std::filesystem::path link = std::filesystem::read_symlink(prefix, error);
        if (error) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        std::filesystem::path destination = link.is_absolute() ? link : prefix.parent_path() / link;
        for (auto rest = std::next(part); rest != relative.end(); ++rest) destination /= *rest;
        return destination;
    }
    return std::nullopt;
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

std::filesystem::path resolve_extract_target(const std::filesystem::path& output_dir,
                                             std::string_view archive_path) {
    return resolve_extract_target_under(canonical_output_root(output_dir), archive_path);
}

std::filesystem::path canonical_output_root(const std::filesystem::path& output_dir) {
    try {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(output_dir));
    } catch (const std::filesystem::filesystem_error& error) {
        // A folder the kernel cannot name in one path cannot be checked by name: no restore there.
        if (error.code() == std::errc::filename_too_long) fail_write(output_dir);
        fail_file_system(error);
    }
}

std::filesystem::path resolve_extract_target_under(const std::filesystem::path& root,
                                                   std::string_view archive_path) {
    validate_archive_path(archive_path);
    std::filesystem::path target =
        weakly_canonical_or_fail(root / std::filesystem::path(std::string(archive_path)));

    // Both sides are resolved through the file system first, so a link inside the output folder
    // that leads elsewhere shows up here. The comparison keeps letter case: on a case-sensitive
    // file system a folder differing only in case is another folder.
    const std::string root_text = root.generic_string();
    std::string base = root_text;
    if (base.empty() || base.back() != '/') base.push_back('/');
    for (int hop = 0;; ++hop) {
        const std::string target_text = target.generic_string();
        if (target_text != root_text && !target_text.starts_with(base)) {
            fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        }
        std::optional<std::filesystem::path> through_link = follow_dangling_link(root, target);
        if (!through_link) return target;
        // A chain this long is a loop or an attack; either way the target is not trustworthy.
        if (hop == MAX_LINK_HOPS) fail_with(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
        target = weakly_canonical_or_fail(*through_link);
    }
}

}  // namespace vurn
