// The compatibility corpus: archives and update lists that earlier builds wrote and took, read by
// this build exactly as they were meant. A change that makes one of them fail, or restore other
// bytes, breaks what users already hold, whatever else it mends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/byte_encodings.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

const fs::path CORPUS = fs::path(VURN_SOURCE_DIR) / "tests" / "compat";

// The lines of `text` that a newline ends; an unended last line is left out.
std::vector<std::string> ended_lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1))
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class CompatCorpus : public ::testing::Test {
protected:
    testing::ProgramRun run(const std::vector<std::string>& arguments) const {
        return testing::run_process(VURN_NATIVE_PATH, arguments, work_.path());
    }

    // The tree below `folder` as the corpus writes it: the hex of each file's path and the SHA-256
    // of its bytes, sorted.
    static std::string tree_of(const fs::path& folder) {
        std::vector<std::string> rows;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string path = entry.path().lexically_relative(folder).native();
            rows.push_back(to_hex(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()) + " " +
                           sha256_hex_bytes(read_file_bytes(entry.path())));
        }
        std::sort(rows.begin(), rows.end());
        std::string text;
        for (const std::string& row : rows) text += row + "\n";
        return text;
    }

    testing::ScratchDir work_;
};

std::vector<fs::path> corpus_files(const std::string& folder, const std::string& extension) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(CORPUS / folder))
        if (entry.path().extension() == extension) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Regression: a hardening round refused names holding C1 controls (U+0085, Windows-1252 quotes as
// raw bytes) and the bytes of surrogate pairs an earlier update list stored as CESU-8, so
// archives that an earlier build packed, listed and verified no longer listed, verified or
// restored (exit 3). Every archive of the corpus lists as recorded and restores to its tree, under
// every reading command and an edit.
TEST_F(CompatCorpus, EveryArchiveAnEarlierBuildWroteReadsAndRestoresExactly) {
    const std::vector<fs::path> archives = corpus_files("archives", ".vurn");
    ASSERT_GE(archives.size(), 10u) << CORPUS;
    for (const fs::path& original : archives) {
        const std::string name = original.stem().string();
        SCOPED_TRACE(name);
        fs::remove_all(work_ / "restored");
        fs::copy_file(original, work_ / "a.vurn", fs::copy_options::overwrite_existing);
        const testing::ProgramRun list = run({"--list", "a.vurn"});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_EQ(list.out, testing::read_text(CORPUS / "archives" / (name + ".list")));
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--inspect", "a.vurn"}, {"--inspect", "a.vurn", "--families"},
              {"--verify", "a.vurn", "--verify=checksums-only"}, {"--verify", "a.vurn", "--verify=safe"},
              {"--verify", "a.vurn"}}) {
            const testing::ProgramRun result = run(command);
            EXPECT_EQ(result.exit_code, 0) << command.back() << ": " << result.err;
        }
        const testing::ProgramRun extract = run({"--extract", "a.vurn", "--output", "restored"});
        ASSERT_EQ(extract.exit_code, 0) << extract.err;
        const std::string tree = testing::read_text(CORPUS / "archives" / (name + ".tree"));
        EXPECT_EQ(tree_of(work_ / "restored"), tree);

        // An edit decodes and checks every name before it repacks: the archive stays editable.
        const testing::ProgramRun edit = run({"--delete-file", "a.vurn", "--path", "README.md"});
        if (tree.find(to_hex_vector(testing::bytes_of("README.md")) + " ") == std::string::npos) continue;
        ASSERT_EQ(edit.exit_code, 0) << edit.err;
        fs::remove_all(work_ / "restored");
        ASSERT_EQ(run({"--extract", "a.vurn", "--output", "restored"}).exit_code, 0);
        std::string without_readme;
        for (const std::string& row : ended_lines_of(tree))
            if (!row.starts_with(to_hex_vector(testing::bytes_of("README.md")) + " ")) without_readme += row + "\n";
        EXPECT_EQ(tree_of(work_ / "restored"), without_readme);
    }
}

// Regression: a hardening round refused update lists that an earlier build applied and that the
// format of the list allows: base64 in the 76-column lines of a MIME encoder, base64 without its
// padding, and members the list does not use (a comment beside "updates", a mode beside a path).
// Each list, applied to the same archive, gives the tree that the earlier build gave.
TEST_F(CompatCorpus, UpdateListsAsOtherToolsWriteThemApplyAsAnEarlierBuildAppliedThem) {
    const std::vector<fs::path> lists = corpus_files("updates", ".json");
    ASSERT_GE(lists.size(), 3u) << CORPUS;
    for (const fs::path& list : lists) {
        SCOPED_TRACE(list.filename().string());
        fs::remove_all(work_ / "restored");
        fs::copy_file(CORPUS / "archives" / "small-files.vurn", work_ / "u.vurn", fs::copy_options::overwrite_existing);
        const testing::ProgramRun update = run({"--update-files", "u.vurn", "--input", list.string()});
        ASSERT_EQ(update.exit_code, 0) << update.err;
        ASSERT_EQ(run({"--extract", "u.vurn", "--output", "restored"}).exit_code, 0);
        fs::path expected = list;
        EXPECT_EQ(tree_of(work_ / "restored"), testing::read_text(expected.replace_extension(".tree")));
    }
}

}  // namespace
}  // namespace vurn
