// Control characters and their escaping for report and error lines. A linux file name may hold
// any byte but "/" and NUL, so a path printed as it stands could end a line early and forge the
// next one, or start a terminal's control sequence (ESC, or the one-byte CSI of C1).
#include "platform/report_text.hpp"

namespace vurn {
namespace {

constexpr unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// One character of the text: its length in bytes, and whether it is a control character.
struct Character {
    std::size_t length;
    bool control;
};

Character character_at(std::string_view text, std::size_t i) {
    const unsigned char byte = byte_at(text, i);
    if (byte < 0x80) return {1, byte < 0x20 || byte == 0x7F};
    const std::size_t length = utf8_sequence_length(text, i);
    // A byte outside any sequence stands alone; from 0x80 to 0x9F it is a C1 control.
    if (length == 0) return {1, byte <= 0x9F};
    return {length, byte == 0xC2 && byte_at(text, i + 1) <= 0x9F};
}

bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const unsigned char lead = byte_at(text, i);
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // shorter forms of U+0000-U+07FF
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // shorter forms of U+0000-U+FFFF
        if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    const unsigned char second = byte_at(text, i + 1);
    if (second < second_low || second > second_high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const unsigned char next = byte_at(text, i + k);
        if (next < 0x80 || next > 0xBF) return 0;
    }
    return length;
}

std::size_t find_control_character(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        if (is_plain_ascii(byte_at(text, i))) {
            ++i;
            continue;
        }
        const Character character = character_at(text, i);
        if (character.control) return i;
        i += character.length;
    }
    return std::string_view::npos;
}

bool has_control_byte(std::string_view text) { return find_control_character(text) != std::string_view::npos; }

std::string escape_control_bytes(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string escaped;
    bool changed = false;
    std::size_t copied = 0;  // the text before this offset is in `escaped` already
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char byte = byte_at(text, i);
        if (is_plain_ascii(byte) && byte != '\\') {
            ++i;
            continue;
        }
        const Character character = character_at(text, i);
        if (!character.control && byte != '\\') {
            i += character.length;
            continue;
        }
        if (!changed) {
            escaped.reserve(text.size() + 16);
            changed = true;
        }
        escaped.append(text.substr(copied, i - copied));
        for (std::size_t k = 0; k < character.length; ++k) {
            const unsigned char part = byte_at(text, i + k);
            escaped += "\\x";
            escaped.push_back(HEX[part >> 4]);
            escaped.push_back(HEX[part & 0x0F]);
        }
        i += character.length;
        copied = i;
    }
    if (!changed) return std::string(text);
    escaped.append(text.substr(copied));
    return escaped;
}

std::string report_path_text(const std::filesystem::path& path) { return escape_control_bytes(path.generic_string()); }

}  // namespace vurn
