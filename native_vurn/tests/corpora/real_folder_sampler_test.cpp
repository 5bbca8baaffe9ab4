// Real-folder sampler: missing sources, folder pruning, extension and size filters, the file
// limit, hash order, the long-destination boundary, and links that must never lead a copy out.
#include "corpora/real_folder_sampler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "corpus_test_support.hpp"
#include "format/sha256.hpp"
#include "platform/folder_walk.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::ScratchDir;
using testing::text_of;

// Builds small source folders, samples them into a root called "row" and checks both the returned
// count and the files that arrive. put creates parent folders and fills a file with one repeated
// letter, so size drives the filter tests and the letter shows whose bytes a copy holds. Most
// tests go through copy_real_folder_sample, while two call the skip, extension and ordering rules
// directly. The last test also hooks into the folder walk to change the source during a copy, and
// must unhook again before it ends.
void put(const fs::path& file, std::size_t size, char fill = 'x') {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(size, fill);
}

TEST(RealFolderSampler, MissingSourceLeavesRootUntouched) {
    ScratchDir temp;
    const fs::path root = temp.path() / "row";
    put(root / "keep.txt", 3);
    // A missing source returns 0 before the root is cleared. A source that exists but yields no
    // files also returns 0, yet empties the root, as the limit of 0 in StopsAtMaxFiles shows.
    EXPECT_EQ(copy_real_folder_sample(temp.path() / "absent", root, 400, 65536, false, {}), 0u);
    EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

TEST(RealFolderSampler, FiltersFoldersExtensionsAndSizes) {
    ScratchDir temp;
    const fs::path source = temp.path() / "src";
    put(source / "a.php", 10);
    put(source / "UPPER.JS", 10);
    put(source / "notes.toml", 10);             // not a default extension
    put(source / "Makefile", 10);               // no extension
    put(source / "pkg.v2" / "LICENSE", 10);     // extension would hold "/"
    // The size limit is inclusive: 65536 bytes are copied and 65537 are not.
    put(source / "exact.css", 65536);
    put(source / "over.css", 65537);
    put(source / "Build" / "kept.js", 10);      // case-sensitive: not the skipped "build"
    put(source / "build" / "out.js", 10);
    put(source / ".git" / "config.json", 10);
    put(source / "raw" / "x.json", 10);
    put(source / "node_modules" / "lib" / "index.js", 10);
    put(source / "deep" / "er" / "README.JSON", 10);

    const fs::path root = temp.path() / "row";
    // A leftover from an earlier sample; the exact list below proves that it is removed.
    put(root / "old.txt", 1);
    EXPECT_EQ(copy_real_folder_sample(source, root, 400, 65536, false, {}), 5u);
    std::vector<std::string> copied;
    for (const auto& [path, bytes] : read_tree(root)) {
        copied.push_back(path);
    }
    // Paths come back in byte order, so upper-case names precede lower-case ones. UPPER.JS and
    // README.JSON show that extensions match without regard to case, unlike folder names.
    EXPECT_EQ(copied, (std::vector<std::string>{"Build/kept.js", "UPPER.JS", "a.php", "deep/er/README.JSON", "exact.css"}));

    // The flag opens node_modules alone, which adds one file; build, .git and raw stay closed.
    EXPECT_EQ(copy_real_folder_sample(source, root, 400, 65536, true, {}), 6u);
    EXPECT_TRUE(fs::exists(root / "node_modules" / "lib" / "index.js"));

    // A given extension list replaces the default one, so the .php, .js and .css files drop out
    // and .toml comes in. The .json files under .git and raw are still left out, because folders
    // are pruned whatever the extensions.
    EXPECT_EQ(copy_real_folder_sample(source, root, 400, 65536, false, {".json", ".toml"}), 2u);
    copied.clear();
    for (const auto& [path, bytes] : read_tree(root)) {
        copied.push_back(path);
    }
    EXPECT_EQ(copied, (std::vector<std::string>{"deep/er/README.JSON", "notes.toml"}));
}

TEST(RealFolderSampler, StopsAtMaxFiles) {
    ScratchDir temp;
    const fs::path source = temp.path() / "src";
    for (int i = 0; i < 10; ++i) {
        put(source / ("f" + std::to_string(i) + ".md"), 4);
    }
    EXPECT_EQ(copy_real_folder_sample(source, temp.path() / "row", 4, 65536, false, {}), 4u);
    EXPECT_EQ(read_tree(temp.path() / "row").size(), 4u);
    // A limit of 0 means no files, not unlimited, and the four files of the previous call are
    // cleared.
    EXPECT_EQ(copy_real_folder_sample(source, temp.path() / "row", 0, 65536, false, {}), 0u);
    EXPECT_TRUE(fs::is_empty(temp.path() / "row"));
}

TEST(RealFolderSampler, SkipRulesAndDefaultExtensions) {
    for (const char* name : {".git", ".svn", ".hg", "build", "build_avx2", "dist", "coverage", ".cache", "raw",
                             "p7b_archives", "p7b_decoded", "p5_archives", "p6d_archives", "__pycache__"}) {
        // Passing true shows that allowing node_modules lifts none of the other folder rules.
        EXPECT_TRUE(is_skipped_sample_dir(fs::path("a") / name, true)) << name;
    }
    EXPECT_TRUE(is_skipped_sample_dir("x/node_modules", false));
    EXPECT_FALSE(is_skipped_sample_dir("x/node_modules", true));
    EXPECT_FALSE(is_skipped_sample_dir("x/Build", false));
    // Only the last component is judged. A parent such as build has to be pruned when the walk
    // meets it, not here.
    EXPECT_FALSE(is_skipped_sample_dir("build/src", false));

    EXPECT_EQ(default_sample_extensions().size(), 23u);
    EXPECT_TRUE(is_default_sample_extension(".cjs"));
    EXPECT_TRUE(is_default_sample_extension(".lock"));
    // This lookup is case-sensitive, so a caller must lower-case the extension first; otherwise
    // UPPER.JS would not be sampled.
    EXPECT_FALSE(is_default_sample_extension(".JS"));
    EXPECT_FALSE(is_default_sample_extension(".toml"));
    EXPECT_FALSE(is_default_sample_extension(""));
}

TEST(RealFolderSampler, HashOrderComparesDigestsThenText) {
    std::vector<fs::path> paths = {"src/a.php", "src/b.php", "src/c/d.js", "z.md", "a/b/c.css"};
    std::sort(paths.begin(), paths.end(), sample_path_hash_less);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        // Sampling order follows the digest of the path text with forward slashes, so it does not
        // depend on the order in which the file system lists entries.
        EXPECT_LT(sha256_hex_string(paths[i - 1].generic_string()), sha256_hex_string(paths[i].generic_string()));
    }
    // std::sort needs a strict order, so a path must never compare less than itself.
    EXPECT_FALSE(sample_path_hash_less("same.php", "same.php"));
}

TEST(RealFolderSampler, LongDestinationsGoToHashedFolder) {
    ScratchDir temp;
    const fs::path source = temp.path() / "src";
    const fs::path root = temp.path() / "row";
    const std::size_t prefix = root.generic_string().size() + 1;  // root and its separator
    // The lengths below are unsigned subtractions, which would wrap to huge values if the scratch
    // path were already near the limit.
    ASSERT_LT(prefix + 20, SAMPLE_LONG_PATH_LIMIT);
    // Prefix, filler and the four characters of ".php" add up to exactly the limit, and the next
    // name is one character longer. A destination at the limit keeps its name; only one beyond it
    // is moved.
    const std::string at_limit = std::string(SAMPLE_LONG_PATH_LIMIT - prefix - 4, 'a') + ".php";
    const std::string over_limit = std::string(SAMPLE_LONG_PATH_LIMIT - prefix - 3, 'b') + ".PHP";
    put(source / at_limit, 5, 'a');
    put(source / over_limit, 6, 'b');

    EXPECT_EQ(copy_real_folder_sample(source, root, 400, 65536, false, {}), 2u);
    EXPECT_EQ((root / at_limit).generic_string().size(), SAMPLE_LONG_PATH_LIMIT);
    EXPECT_TRUE(fs::exists(root / at_limit));
    // The digest is taken from the relative path as spelled, with ".PHP", while the extension put
    // after it is lower-cased.
    const fs::path hashed = root / HASHED_LONG_PATHS_DIR / (sha256_hex_string(over_limit) + ".php");
    ASSERT_TRUE(fs::exists(hashed));
    EXPECT_EQ(text_of(read_file_bytes(hashed)), "bbbbbb");
    EXPECT_EQ(read_tree(root).size(), 2u);
}

TEST(RealFolderSampler, LinksAreNeverFollowedOutOfTheRoot) {
    ScratchDir temp;
    const fs::path source = temp.path() / "src";
    const fs::path outside = temp.path() / "outside";
    put(source / "inside.php", 4);
    put(outside / "secret.php", 4);
    fs::create_directory_symlink(outside, source / "escape_dir");
    // This link leads back to the parent of the source, so following it would reach the outside
    // folder and come round to the source again.
    fs::create_directory_symlink("..", source / "up");
    // The link's own name has an accepted extension, so only the link check can keep it out.
    fs::create_symlink(outside / "secret.php", source / "linked.php");

    const fs::path root = temp.path() / "row";
    EXPECT_EQ(copy_real_folder_sample(source, root, 400, 65536, false, {}), 1u);
    const DatasetFiles files = read_tree(root);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "inside.php");
    // Nothing appeared beside the root or in the link targets.
    std::size_t top_level = 0;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        top_level += 1;
        EXPECT_NE(entry.path().filename(), "inside.php");
    }
    // The three entries are src, outside and row.
    EXPECT_EQ(top_level, 3u);
    EXPECT_EQ(read_tree(outside).size(), 1u);
}

TEST(RealFolderSampler, SourceGivenWithTrailingSeparatorOrDots) {
    ScratchDir temp;
    const fs::path source = temp.path() / "src";
    put(source / "d" / "x.md", 4);
    // Three spellings of one folder. Relative paths must come out the same for each, or the copy
    // would land under another name or outside the root.
    for (const fs::path& given : {fs::path(source.string() + "/"), source / "d" / "..", source / "."}) {
        const fs::path root = temp.path() / "row";
        EXPECT_EQ(copy_real_folder_sample(given, root, 400, 65536, false, {}), 1u) << given;
        EXPECT_TRUE(fs::exists(root / "d" / "x.md")) << given;
        EXPECT_EQ(read_tree(root).size(), 1u) << given;
    }
}

// The owner of a sample folder puts a link to a file only root may read in the place of a file the
// walk has already read: the copy holds what the walk read, never what the link leads to.
TEST(RealFolderSampler, LinkSwappedInAfterTheWalkReadNeverReachesTheCopy) {
    ScratchDir temp;
    const fs::path source = temp.path() / "real_samples" / "workspace";
    const fs::path secret = temp.path() / "root_only" / "secret.md";
    put(secret, 6, 'S');
    // Each source has its own letter and size, so the copied bytes tell which file was read.
    for (int i = 0; i < 3; ++i) put(source / ("doc" + std::to_string(i) + ".md"), 8, 'd');
    put(source / "leak.md", 11, 'p');
    fs::create_symlink(secret, source / "leak.lnk");
    // Only root can read what the second user cannot, so only then does the test cross a
    // permission boundary. Otherwise the same swap is done by the current user.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        for (const fs::path& entry : {source, source / "doc0.md", source / "doc1.md", source / "doc2.md",
                                      source / "leak.md", source / "leak.lnk"})
            ASSERT_EQ(::lchown(entry.c_str(), testing::SECOND_USER, testing::SECOND_USER), 0) << entry;
    } else {
        std::cout << "not root: the folder's owner is this user\n";
    }

    int swaps = 0;
    set_folder_walk_read_seam([&] {
        // Only the first call swaps. The link has been renamed away by then, so a second attempt
        // would fail.
        if (swaps++ != 0) return;
        if (as_root) {
            const testing::ProgramRun moved = testing::run_process(
                testing::SETPRIV, testing::as_second_user({"/bin/mv", "-f", "-T", "leak.lnk", "leak.md"}), source);
            EXPECT_EQ(moved.exit_code, 0) << moved.err;
        } else {
            fs::rename(source / "leak.lnk", source / "leak.md");
        }
    });
    std::uint64_t copied = 0;
    // Catching the failure lets the next statement remove the hook first. The hook refers to
    // locals of this test, so leaving it set would endanger later walks.
    const auto failure = testing::failure_message(
        [&] { copied = copy_real_folder_sample(source, temp.path() / "row", 400, 65536, false, {}); });
    set_folder_walk_read_seam(nullptr);
    ASSERT_FALSE(failure.has_value()) << *failure;
    // Proves that the swap took place; without it the checks below could pass on an unchanged
    // folder.
    ASSERT_TRUE(fs::is_symlink(source / "leak.md"));

    // Three documents and leak.md; leak.lnk is not counted.
    EXPECT_EQ(copied, 4u);
    const DatasetFiles files = read_tree(temp.path() / "row");
    ASSERT_EQ(files.count("leak.md"), 1u);
    EXPECT_EQ(text_of(files.at("leak.md")), std::string(11, 'p'));
    for (const auto& [path, bytes] : files) EXPECT_EQ(text_of(bytes).find('S'), std::string::npos) << path;
}

}  // namespace
}  // namespace vurn
