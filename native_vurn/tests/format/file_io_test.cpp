// Whole-file helpers: byte-exact reads and writes, refusals of folders and failed writes, the
// standard-input path, and the small text helpers shared by the reports.
#include "format/file_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../test_support.hpp"
#include "format/error.hpp"
#include "platform/hardware.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::failure_of;

class FileIoTest : public ::testing::Test {
protected:
    testing::ScratchDir scratch_;
    const fs::path dir_ = scratch_.path();
};

TEST_F(FileIoTest, WriteThenReadIsByteExact) {
    const Bytes content = bytes_of(std::string_view("a\r\nb\x1A\0\xFF\n", 8));
    write_binary_file(dir_ / "f.bin", content);
    EXPECT_EQ(read_file_bytes(dir_ / "f.bin"), content);
    EXPECT_EQ(fs::file_size(dir_ / "f.bin"), content.size());

    // Truncates a longer existing file; an empty write leaves an empty file.
    write_binary_file(dir_ / "f.bin", bytes_of("xy"));
    EXPECT_EQ(read_file_bytes(dir_ / "f.bin"), bytes_of("xy"));
    write_binary_file(dir_ / "f.bin", Bytes{});
    EXPECT_TRUE(read_file_bytes(dir_ / "f.bin").empty());
}

// Large reads take the huge-page road; an odd size makes a tail that ends inside a page.
TEST_F(FileIoTest, LargeReadIsByteExact) {
    Bytes content((5 << 20) + 4097);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    write_binary_file(dir_ / "large.bin", content);
    EXPECT_EQ(read_file_bytes(dir_ / "large.bin"), content);
}

// The advice covers only whole huge pages inside the span and never changes a byte in or around it.
TEST(AdviseHugePages, KeepsContentsForEverySpan) {
    Bytes buffer(9 << 20);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    const Bytes expected = buffer;
    const struct {
        std::size_t offset;
        std::size_t size;
    } spans[] = {{0, 0}, {1, 4095}, {3, (2 << 20) - 1}, {4097, 4 << 20}, {0, 9 << 20}, {12345, (9 << 20) - 12345}};
    for (const auto& span : spans) {
        advise_huge_pages(buffer.data() + span.offset, span.size);
        EXPECT_EQ(buffer, expected) << span.offset << "+" << span.size;
    }
    advise_huge_pages(nullptr, 0);
}

TEST_F(FileIoTest, TextWritersKeepLineEndsAndAgree) {
    write_text_file(dir_ / "t.txt", "one\ntwo\n");
    write_file_from_string(dir_ / "s.txt", "one\ntwo\n");
    EXPECT_EQ(read_file_bytes(dir_ / "t.txt"), bytes_of("one\ntwo\n"));
    EXPECT_EQ(read_file_bytes(dir_ / "s.txt"), read_file_bytes(dir_ / "t.txt"));
}

TEST_F(FileIoTest, WriteCreatesMissingParents) {
    const fs::path target = dir_ / "a" / "b" / "c" / "f.txt";
    write_text_file(target, "x");
    EXPECT_EQ(read_file_bytes(target), bytes_of("x"));
}

TEST_F(FileIoTest, WriteRefusals) {
    // Parent is a file: the folder cannot be created, nothing is written.
    write_text_file(dir_ / "plain", "x");
    const std::string parent_error = failure_of([&] { write_text_file(dir_ / "plain" / "f.txt", "y"); });
    EXPECT_NE(parent_error, testing::NO_FAILURE);
    EXPECT_EQ(read_file_bytes(dir_ / "plain"), bytes_of("x"));

    // The path is an existing folder.
    fs::create_directories(dir_ / "folder");
    EXPECT_EQ(failure_of([&] { write_text_file(dir_ / "folder", "y"); }),
              std::string(MSG_CANNOT_WRITE_FILE) + (dir_ / "folder").string());
}

// Regression: a write that fails after the file opened (here: no space left) must not pass silently.
TEST_F(FileIoTest, FailedWriteAfterOpenIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(failure_of([] { write_text_file("/dev/full", "payload bytes"); }),
              std::string(MSG_CANNOT_WRITE_FILE) + "/dev/full");
}

TEST_F(FileIoTest, ReadRefusals) {
    const fs::path missing = dir_ / "missing.bin";
    EXPECT_EQ(failure_of([&] { read_file_bytes(missing); }),
              std::string(MSG_CANNOT_OPEN_FILE) + missing.string());
    // Regression: a folder opens on Linux and reports a size; it must be refused, not allocated.
    EXPECT_EQ(failure_of([&] { read_file_bytes(dir_); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
    EXPECT_EQ(failure_of([&] { read_input_bytes(dir_); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
    write_text_file(dir_ / "empty", "");
    EXPECT_TRUE(read_file_bytes(dir_ / "empty").empty());
}

TEST_F(FileIoTest, DashReadsAllOfStandardInput) {
    std::string content(200000, 'q');
    content += std::string("\r\n\x1A\0tail", 8);
    write_text_file(dir_ / "stdin.bin", content);
    ASSERT_NE(std::freopen((dir_ / "stdin.bin").c_str(), "rb", stdin), nullptr);
    EXPECT_EQ(read_input_bytes("-"), bytes_of(content));
    // Only the exact text "-" means standard input.
    write_text_file(dir_ / "named", "file");
    EXPECT_EQ(read_input_bytes(dir_ / "named"), bytes_of("file"));
    EXPECT_EQ(failure_of([] { read_input_bytes("./-"); }), std::string(MSG_CANNOT_OPEN_FILE) + "./-");
}

TEST_F(FileIoTest, FileContainsText) {
    write_text_file(dir_ / "empty", "");
    write_binary_file(dir_ / "bin", bytes_of(std::string_view("ab\0cd\nef", 8)));
    struct Case {
        const char* name;
        std::string needle;
        bool expected;
    };
    const Case cases[] = {
        {"missing", "", false},
        {"missing", "ab", false},
        {"empty", "", true},
        {"empty", "a", false},
        {"bin", "", true},
        {"bin", std::string("b\0c", 3), true},
        {"bin", "cd\nef", true},
        {"bin", "efg", false},
        {"bin", std::string("ab\0cd\nef!", 9), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_contains_text(dir_ / c.name, c.needle), c.expected) << c.name << " / " << c.needle;
    }
    EXPECT_EQ(failure_of([&] { file_contains_text(dir_, "x"); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
}

TEST(TextHelpers, ParentFolderOf) {
    const std::pair<const char*, const char*> cases[] = {
        {"docs/readme.md", "docs"}, {"readme.md", "."},      {"docs/sub/", "docs/sub"},
        {"a/b/c.txt", "a/b"},       {"/top", ""},            {"", "."},
        {"a//b", "a/"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder_of(path), parent) << path;
}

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
    EXPECT_EQ(verify_mode_name(static_cast<VerifyMode>(7)), "off");
    EXPECT_EQ(verify_mode_name(static_cast<VerifyMode>(-1)), "off");
}

}  // namespace
}  // namespace vurn
