// CSV quoting, archive path folders and verification level names.
#include "format/text_fields.hpp"

namespace vurn {

// Cuts before the last slash: "a/b/c.txt" gives "a/b", "/x" gives an empty string, and a path
// without a slash gives ".".
std::string parent_folder_of(std::string_view archive_path) {
    const std::size_t slash = archive_path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(archive_path.substr(0, slash));
}

std::string csv_escape(std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
    std::string out;
    // Room for the two outer quotes only; each doubled inner quote can still make the string grow.
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (char c : field) {
        // Doubling keeps an inner quote from ending the field: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string verify_mode_name(VerifyMode mode) {
    switch (mode) {
        case VerifyMode::ChecksumsOnly: return "checksums-only";
        case VerifyMode::FullNoWrite: return "full-no-write";
        case VerifyMode::Full: return "full";
        // Any value not listed above also reads as "off".
        default: return "off";
    }
}

}  // namespace vurn
