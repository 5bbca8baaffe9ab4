// The one escaping of free text in report and error lines, and the one test of what a control
// character is.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/report_text.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The text an escaped one stands for: every backslash in it must begin "\x" and two lower-case hex
// digits; anything else is left as a mark that the escape was ambiguous.
std::string unescaped(std::string_view escaped) {
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text.push_back(escaped[i]);
            continue;
        }
        const auto digit = [&](std::size_t k) -> int {
            if (k >= escaped.size()) return -1;
            const char c = escaped[k];
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int high = digit(i + 2);
        const int low = digit(i + 3);
        if (i + 1 >= escaped.size() || escaped[i + 1] != 'x' || high < 0 || low < 0) return "!ambiguous escape";
        text.push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    return text;
}

// Regression: the escaper left C1 controls as they stood (U+009B, a terminal's one-byte CSI, as
// C2 9B, or a raw 9B byte), so a name holding one steered the terminal from a list row, a path=
// line or an error= line; and it left a backslash as it stood, so a name holding the four
// characters \x0a printed like an escaped line feed. Both forms of a C1 control are escaped now,
// and so is every backslash; a well-formed character whose continuation bytes lie in 0x80-0x9F is
// no control and prints as it is.
TEST(ControlByteEscape, ControlCharactersAndBackslashesAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string text;
        std::string escaped;
        bool control;  // has_control_byte
    };
    const Case cases[] = {
        {"plain/path with space.vurn", "plain/path with space.vurn", false},
        {"", "", false},
        {"xo\nforged=1", "xo\\x0aforged=1", true},
        {"a\rb\tc", "a\\x0db\\x09c", true},
        {"nul\0byte"s, "nul\\x00byte", true},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f", true},
        // Continuation bytes in 0x80-0x9F inside well-formed characters: o with double acute (C5 91),
        // A with macron (C4 80), the euro sign (E2 82 AC), U+1F600 (F0 9F 98 80), e acute (C3 A9).
        {"\xc5\x91/\xc4\x80\xe2\x82\xac\xf0\x9f\x98\x80 caf\xc3\xa9", "\xc5\x91/\xc4\x80\xe2\x82\xac\xf0\x9f\x98\x80 caf\xc3\xa9",
         false},
        // C1 controls: UTF-8 encoded, the first and last of them, and raw bytes.
        {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb", true},
        {"\xc2\x80-\xc2\x9f", "\\xc2\\x80-\\xc2\\x9f", true},
        {"\xc2\xa0 nbsp", "\xc2\xa0 nbsp", false},
        {"r\x9bz", "r\\x9bz", true},
        {"\x80", "\\x80", true},
        // Raw bytes that are no UTF-8 at all but lie above the C1 range stay as they are.
        {"latin1 caf\xe9 \xff", "latin1 caf\xe9 \xff", false},
        // A continuation byte outside a well-formed sequence stands alone: a cut sequence (E9 9B),
        // an encoded surrogate (ED A0 80), an overlong form (C0 80), a lead byte with nothing after.
        {"\xe9\x9b", "\xe9\\x9b", true},
        {"\xed\xa0\x80", "\xed\xa0\\x80", true},
        {"\xc0\x80", "\xc0\\x80", true},
        {"end\xc2", "end\xc2", false},
        // Backslashes, so no text can pass for an escape.
        {"\\x0a", "\\x5cx0a", false},
        {"back\\slash", "back\\x5cslash", false},
        {"\\\n", "\\x5c\\x0a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(escape_control_bytes(c.text));
        const std::string escaped = escape_control_bytes(c.text);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_EQ(has_control_byte(c.text), c.control);
        EXPECT_FALSE(has_control_byte(escaped));
        EXPECT_EQ(unescaped(escaped), c.text);
    }
    EXPECT_EQ(report_path_text(fs::path("dir/a\nb")), "dir/a\\x0ab");
    EXPECT_EQ(report_path_text(fs::path("dir/a\xc2\x9b" "b")), "dir/a\\xc2\\x9bb");
}

// Whatever the bytes: the escaped text holds no control character, reads back as the text it
// stands for, and is the text itself when neither a control character nor a backslash is in it;
// the first control character found is where the escape of the first one begins.
TEST(ControlByteEscape, EveryEscapeIsUnambiguousForAnyBytes) {
    // Bytes chosen to make sequences, cut sequences and C1 controls often.
    const unsigned char alphabet[] = {'a', '/', '\\', 'x', '0', '\0', '\n', 0x1b, 0x7f, 0x80, 0x85, 0x9b, 0x9f, 0xa0,
                                      0xbf, 0xc0, 0xc2, 0xc5, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<std::size_t> length(0, 9);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text) c = static_cast<char>(alphabet[pick(random)]);
        const std::string escaped = escape_control_bytes(text);
        ASSERT_FALSE(has_control_byte(escaped)) << escaped;
        ASSERT_EQ(unescaped(escaped), text) << escaped;
        const std::size_t first = find_control_character(text);
        ASSERT_EQ(has_control_byte(text), first != std::string::npos);
        if (first == std::string::npos && text.find('\\') == std::string::npos) {
            ASSERT_EQ(escaped, text);
        } else if (first != std::string::npos) {
            // The text before the first control character escapes on its own into the same start.
            const std::string before = escape_control_bytes(std::string_view(text).substr(0, first));
            ASSERT_TRUE(escaped.starts_with(before + "\\x")) << escaped;
        }
    }
}

}  // namespace
}  // namespace vurn
