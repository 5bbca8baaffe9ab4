// The one escaping of free text in report and error lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/report_text.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

TEST(ControlByteEscape, ControlBytesAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"plain/path with space.vurn", "plain/path with space.vurn"},
        {"", ""},
        {"xo\nforged=1", "xo\\x0aforged=1"},
        {"a\rb\tc", "a\\x0db\\x09c"},
        {std::string_view("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"back\\slash \xc3\xa9", "back\\slash \xc3\xa9"},  // not control bytes: kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.escaped));
        const std::string escaped = escape_control_bytes(c.text);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
    }
    EXPECT_EQ(report_path_text(fs::path("dir/a\nb")), "dir/a\\x0ab");
}

}  // namespace
}  // namespace vurn
