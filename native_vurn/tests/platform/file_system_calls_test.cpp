// Outside the platform layer, no code reaches the file system by name: every path a command writes,
// creates or reads to store goes through the one resolver, which judges each folder by the
// shared-folder rules and holds what it judged. This test keeps it so. It reads the sources and
// counts, per file, the calls that act on a name (opening, making, removing, renaming or copying
// through a path rather than a held handle); a file may hold no more of them than
// file_system_calls.allow grants it, and the list is kept exact, so a call that moves behind the
// resolver lowers it and a new one cannot slip in beside the old ones.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace vurn {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = fs::path(VURN_SOURCE_DIR);

// The code of a source without its comments and string literals, which may name these calls.
std::string code_of(const std::string& text) {
    std::string code;
    code.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            continue;
        } else if (text[i] == '"' && (i == 0 || text[i - 1] != '\'')) {
            // A raw string R"(...)" ends at its own delimiter; others at an unescaped quote.
            if (i > 0 && text[i - 1] == 'R') {
                const std::size_t open = text.find('(', i);
                const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
                const std::size_t end = text.find(close, open);
                i = end == std::string::npos ? text.size() : end + close.size() - 1;
                continue;
            }
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            continue;
        }
        if (i < text.size()) code.push_back(text[i]);
    }
    return code;
}

bool is_identifier_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls that act on a path by name. A form counts only where no longer name ends right before it,
// so "fs::rename(" is one call (not also "::rename("), and "unlinkat(" none.
int calls_by_name(const std::string& code) {
    static const char* const FORMS[] = {
        "std::ofstream", "std::ifstream", "std::fstream", "fopen(", "AT_FDCWD", "create_directories(",
        "create_directory(", "fs::remove(", "filesystem::remove(", "remove_all(", "fs::rename(",
        "filesystem::rename(", "fs::copy(", "filesystem::copy(", "copy_file(", "::open(", "::mkdir(", "::unlink(",
        "::rmdir(", "::rename(", "::creat(", "::truncate("};
    int count = 0;
    for (const std::string_view form : FORMS) {
        for (std::size_t at = code.find(form); at != std::string::npos; at = code.find(form, at + form.size())) {
            if (at == 0 || !is_identifier_byte(code[at - 1])) ++count;
        }
    }
    return count;
}

std::map<std::string, int> calls_by_file() {
    std::map<std::string, int> counts;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SOURCE / "src")) {
        const fs::path relative = entry.path().lexically_relative(SOURCE);
        const std::string ext = relative.extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        if (relative.generic_string().starts_with("src/platform/")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string code = code_of(text.str());
        const int count = calls_by_name(code);
        if (count > 0) counts[relative.generic_string()] = count;
    }
    return counts;
}

std::map<std::string, int> allowed() {
    std::map<std::string, int> counts;
    std::ifstream in(SOURCE / "tests" / "platform" / "file_system_calls.allow");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string path;
        int count = 0;
        fields >> path >> count;
        counts[path] = count;
    }
    return counts;
}

TEST(FileSystemCalls, NoCodeOutsideThePlatformLayerReachesTheFileSystemByNameBeyondItsAllowance) {
    const std::map<std::string, int> found = calls_by_file();
    const std::map<std::string, int> granted = allowed();
    // The allowance is empty now; the file stays, so that a missing one is not read as "none".
    EXPECT_TRUE(std::filesystem::is_regular_file(SOURCE / "tests" / "platform" / "file_system_calls.allow"))
        << "file_system_calls.allow is missing";
    std::string list;
    for (const auto& [path, count] : found) list += path + " " + std::to_string(count) + "\n";
    for (const auto& [path, count] : found) {
        const auto grant = granted.find(path);
        const int allowance = grant == granted.end() ? 0 : grant->second;
        EXPECT_LE(count, allowance) << path << " reaches the file system by name " << count
                                    << " times; go through platform/safe_paths instead";
        EXPECT_GE(count, allowance) << path << " now reaches the file system by name only " << count
                                    << " times: lower its allowance";
    }
    for (const auto& [path, count] : granted)
        EXPECT_TRUE(found.contains(path)) << path << " no longer reaches the file system by name: remove its allowance";
    if (::testing::Test::HasFailure()) std::cout << "the counts as they stand now:\n" << list;
}

// The counter itself: the forms it must see, and what it must pass over.
TEST(FileSystemCalls, TheCounterSeesCallsAndPassesOverCommentsAndStrings) {
    const std::string text = R"src(
        std::ofstream out(path);              // std::ofstream in a comment
        fs::create_directories(folder);
        std::filesystem::remove_all(folder);
        ::openat(AT_FDCWD, "x", O_RDONLY);
        ::unlink(name.c_str());
        const char* s = "fs::remove(x) ::mkdir(y)";
        /* ::rename(a, b) */
        ::openat(folder_fd, name, O_RDONLY);
    )src";
    const std::string code = code_of(text);
    EXPECT_EQ(calls_by_name(code), 5);
}

}  // namespace
}  // namespace vurn
