// Archive path rules: the full accept/refuse table with the rule each path breaks first and the
// reserved device names. Where a path lands in an output folder is platform/extract_targets' to
// find, through the folder's handle (tests/platform/extract_targets_test.cpp).
#include "format/archive_paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../test_support.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

// The refusal text, or "" for an accepted path.
std::string error_of(const std::function<void()>& action) { return testing::failure_message(action).value_or(""); }

std::string path_text(std::string_view text) { return std::string(text); }

std::string component_error(std::string_view path) {
    return std::string(MSG_UNSAFE_PATH_COMPONENT) + std::string(path);
}

TEST(ArchivePathRules, AcceptAndRefuseTable) {
    const std::string at_limit = std::string(236, 'a') + "/b.c";       // 240 bytes
    const std::string over_limit = std::string(237, 'a') + "\\b.c";    // 241 bytes, with a backslash
    struct Case {
        std::string path;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        // accepted
        {"a.txt", ""},
        {"docs/readme.md", ""},
        {"a/b/c/d.e.f", ""},
        {".hidden/.x", ""},
        {"a/console.txt", ""},
        {"com10", ""},
        {"COM0/LPT/CONSOLE", ""},
        {"CON_1/.CON", ""},
        {"a b/c d", ""},
        {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", ""},
        {"ab", ""},
        {at_limit, ""},
        // step order: empty, length, backslash, absolute
        {"", path_text(MSG_UNSAFE_PATH_EMPTY)},
        {std::string(241, 'a'), path_text(MSG_UNSAFE_PATH_TOO_LONG)},
        {over_limit, path_text(MSG_UNSAFE_PATH_TOO_LONG)},
        {"docs\\a.txt", path_text(MSG_UNSAFE_PATH_BACKSLASH)},
        {"\\\\server\\share", path_text(MSG_UNSAFE_PATH_BACKSLASH)},
        {"/etc/x", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"//server/share/x", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"/", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"C:/x", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"c:x", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"a:b.txt", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"Z:", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        // components, left to right
        {"a//b", component_error("a//b")},
        {"a/./b", component_error("a/./b")},
        {"../x", component_error("../x")},
        {"a/..", component_error("a/..")},
        {".", component_error(".")},
        {"a/", component_error("a/")},
        {"ab:c.txt", path_text(MSG_UNSAFE_COMPONENT_COLON)},
        {"1:x", path_text(MSG_UNSAFE_COMPONENT_COLON)},
        {"a/b:c", path_text(MSG_UNSAFE_COMPONENT_COLON)},
        {"a/b.", path_text(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"a/b ", path_text(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"a/.../b", path_text(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"dir./x", path_text(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"a/CON/x", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"a/aux.txt", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"prn", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"x/NUL.tar.gz", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"lpt9.log", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        // the first broken component decides
        {"CON/a:b", path_text(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"a:b/../c", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"x:y/../c", path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"xy:z/../c", path_text(MSG_UNSAFE_COMPONENT_COLON)},
        {"ok/../CON", component_error("ok/../CON")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { validate_archive_path(c.path); }), c.message) << c.path;
    }
}

TEST(ArchivePathRules, ReservedNames) {
    const std::pair<const char*, bool> cases[] = {
        {"con", true},     {"Con.txt", true},  {"NUL.tar.gz", true}, {"lpt9.log", true},
        {"COM1", true},    {"aux.", true},     {"CONSOLE", false},   {"COM0", false},
        {"COM10", false},  {"LPT", false},     {".CON", false},      {"CON_1", false},
        {"", false},       {"C0N", false},     {"PRN ", false},      {"\xC3\x89" "CON", false},
    };
    for (const auto& [component, reserved] : cases) {
        EXPECT_EQ(is_reserved_windows_name(component), reserved) << component;
    }
}

// Regression: a NUL byte passed the rules, and the file system cut the name there, so a hostile
// manifest listing "a\0x" and "a\0y" restored both into one file "a". Regression (issue 11, item
// 8): a name holding a line feed ("a\nsha256=0000") made --extract-file and --rename-file print a
// forged report line; control characters (0x01-0x1F, 0x7F) are refused like the NUL byte.
// Regression: C1 controls (U+0080-U+009F, as C2 80-C2 9F or raw bytes 0x80-0x9F) were refused as
// control characters, so folders with Windows-1252 names could not be packed and archives that hold
// such names no longer read; they are legal names where the format was made, and the reports escape
// them instead. Both byte rules come after every other rule, so paths that break one of those keep
// their message; of the two, NUL is checked last.
TEST(ArchivePathRules, ControlCharactersAndNulBytesRefusedAfterEveryOtherRule) {
    using namespace std::string_literals;
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"a\0x"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"docs/readme.txt\0.exe"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"..\0"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"\0"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"a\0/b:c"s, path_text(MSG_UNSAFE_COMPONENT_COLON)},
        {"/a\0"s, path_text(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"a\nsha256=0000", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"dir/line\r\nbreak.txt", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"\x01", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"tab\there", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"esc\x1b[31m/x", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"unit\x1fsep", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"del\x7f", path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"a\n\0"s, path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"\0\n"s, path_text(MSG_UNSAFE_PATH_CONTROL)},
        {"x\n.", path_text(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"CON\n/..", component_error("CON\n/..")},
        {"a\\\n", path_text(MSG_UNSAFE_PATH_BACKSLASH)},
        // C1 controls, UTF-8 encoded or as raw bytes (Windows-1252 quotes, CESU-8 surrogates), pass;
        // one after a NUL byte leaves the NUL byte's message
        {"csi\xc2\x9b" "2J.txt", ""},
        {"d/nel\xc2\x85", ""},
        {"raw\x9b" "2J", ""},
        {"\x93quoted\x94.txt", ""},
        {"cesu\xed\xa0\xbd\xed\xb8\x80", ""},
        {"high\x80\xff", ""},
        {"a\0b\xc2\x9f"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"a\0b\x9b"s, path_text(MSG_UNSAFE_PATH_NUL)},
        {"a\x9b\x1b"s, path_text(MSG_UNSAFE_PATH_CONTROL)},
        // the neighbours of the ranges are ordinary bytes, and so are characters whose
        // continuation bytes lie in 0x80-0x9F
        {"space ok/\x20x", ""},
        {"tilde~", ""},
        {"nbsp\xc2\xa0x", ""},
        {"\xc5\x91/\xe2\x82\xac/\xf0\x9f\x98\x80", ""},
        {"latin1 caf\xe9 \xff", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { validate_archive_path(c.path); }), c.message) << c.path;
        // The byte rules alone (command-line paths, the list and inspect reports) say the same.
        if (c.message.empty() || c.message == MSG_UNSAFE_PATH_CONTROL || c.message == MSG_UNSAFE_PATH_NUL) {
            EXPECT_EQ(error_of([&] { refuse_control_bytes(c.path); }), c.message) << c.path;
        }
    }
}

}  // namespace
}  // namespace vurn
