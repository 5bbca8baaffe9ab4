// Escaping of control bytes for report and error lines. A linux file name may hold any byte but
// "/" and NUL, so a path printed as it stands could end a line early and forge the next one.
#include "platform/report_text.hpp"

namespace vurn {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string escape_control_bytes(std::string_view text) {
    std::size_t controls = 0;
    for (const char c : text) controls += is_control(static_cast<unsigned char>(c)) ? 1 : 0;
    if (controls == 0) return std::string(text);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size() + 3 * controls);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_control(byte)) {
            escaped.push_back(c);
            continue;
        }
        escaped += "\\x";
        escaped.push_back(HEX[byte >> 4]);
        escaped.push_back(HEX[byte & 0x0F]);
    }
    return escaped;
}

std::string report_path_text(const std::filesystem::path& path) { return escape_control_bytes(path.generic_string()); }

}  // namespace vurn
