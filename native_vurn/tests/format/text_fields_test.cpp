// The small shared text forms: the folder of an archive path, CSV quoting and the names of the
// verification levels.
#include "format/text_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vurn {
namespace {

// The result is what stands before the last slash, or "." when there is none. A trailing slash
// therefore only drops itself, "/top" gives an empty text, and "a//b" keeps its first slash.
TEST(TextHelpers, ParentFolderOf) {
    const std::pair<const char*, const char*> cases[] = {
        {"docs/readme.md", "docs"}, {"readme.md", "."},      {"docs/sub/", "docs/sub"},
        {"a/b/c.txt", "a/b"},       {"/top", ""},            {"", "."},
        {"a//b", "a/"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder_of(path), parent) << path;
}

// A comma, quote, line feed or carriage return makes the field quoted, and inner quotes are
// doubled: a lone quote becomes four. Semicolons, bars and tabs leave it as it is.
TEST(TextHelpers, CsvEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},  {"", ""},
        {"a,b", "\"a,b\""},            {"\"", "\"\"\"\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"l1\nl2", "\"l1\nl2\""},
        {"cr\r", "\"cr\r\""},          {"semi;colon|tab\t", "semi;colon|tab\t"},
    };
    for (const auto& [field, escaped] : cases) EXPECT_EQ(csv_escape(field), escaped) << field;
}

TEST(TextHelpers, VerifyModeNames) {
    EXPECT_EQ(verify_mode_name(VerifyMode::Off), "off");
    EXPECT_EQ(verify_mode_name(VerifyMode::ChecksumsOnly), "checksums-only");
    EXPECT_EQ(verify_mode_name(VerifyMode::FullNoWrite), "full-no-write");
    EXPECT_EQ(verify_mode_name(VerifyMode::Full), "full");
    // Values outside the four modes, above or below, must still yield a name, and it is "off".
    EXPECT_EQ(verify_mode_name(static_cast<VerifyMode>(7)), "off");
    EXPECT_EQ(verify_mode_name(static_cast<VerifyMode>(-1)), "off");
}

}  // namespace
}  // namespace vurn
