// Cache identity: fingerprints that are stable across runs and sensitive to every input they
// cover, the passed-summary and cached-pass tests, and the texts written about an identity.
#include "harness/cache_identity.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>

#include "format/sha256.hpp"
#include "platform/build_profile.hpp"
#include "platform/process_info.hpp"
#include "../test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::bytes_of;
using testing::read_text;

// Runs the body with the current folder set to `folder`, and restores it afterwards.
void in_folder(const fs::path& folder, const std::function<void()>& body) {
    // The current folder belongs to the whole process, so it has to be put back on both ways out
    // of the body; otherwise later tests would resolve relative paths in the wrong place.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    try {
        body();
    } catch (...) {
        fs::current_path(before);
        // Rethrown after the folder is restored, so the test framework still sees the failure of
        // the body.
        throw;
    }
    fs::current_path(before);
}

// Tests pass paths such as "a/sub/b.bin" without creating the folders first, so they rely on the
// call making the parent folders. A relative path lands in the current folder, which is how the
// bodies run by in_folder use it.
void write(const fs::path& path, std::string_view text) { write_file_from_string(path, text); }

TEST(CacheIdentity, FolderDigestCoversPathsSizesAndContents) {
    ScratchDir scratch;
    // The plain word "missing" cannot equal a digest of 64 hex digits, so an absent folder and an
    // empty one never share a fingerprint.
    EXPECT_EQ(compute_folder_digest(scratch / "absent"), "missing");
    fs::create_directories(scratch / "empty");
    EXPECT_EQ(compute_folder_digest(scratch / "empty"), sha256_hex_string(""));

    // The same files created in opposite orders give the digest of the sorted lines.
    write(scratch / "a/z.txt", "zz");
    write(scratch / "a/sub/b.bin", "b");
    write(scratch / "b/sub/b.bin", "b");
    write(scratch / "b/z.txt", "zz");
    // One line per file: path relative to the folder, size in bytes, digest of the contents. "zz"
    // gives "z.txt|2|" and its hash. The lines are sorted by path, so "sub/b.bin" comes before
    // "z.txt", and because the paths are relative, folders a and b agree despite their different
    // names.
    const std::string expected = sha256_hex_string("sub/b.bin|1|" + sha256_hex_string("b") + "\n" +
                                                   "z.txt|2|" + sha256_hex_string("zz") + "\n");
    EXPECT_EQ(compute_folder_digest(scratch / "a"), expected);
    EXPECT_EQ(compute_folder_digest(scratch / "b"), expected);
    fs::create_directories(scratch / "b/only_a_folder");
    EXPECT_EQ(compute_folder_digest(scratch / "b"), expected) << "folders do not count";

    const std::string base = compute_folder_digest(scratch / "a");
    // "zy" is as long as "zz", so the size field stays 2 and only the content hash can make the
    // difference.
    write(scratch / "a/z.txt", "zy");
    EXPECT_NE(compute_folder_digest(scratch / "a"), base) << "one byte";
    // The contents are put back before the rename, so that the new name alone explains the next
    // mismatch.
    write(scratch / "a/z.txt", "zz");
    fs::rename(scratch / "a/z.txt", scratch / "a/y.txt");
    EXPECT_NE(compute_folder_digest(scratch / "a"), base) << "a file name";
    fs::rename(scratch / "a/y.txt", scratch / "a/z.txt");
    // The file was rewritten and renamed twice by now, so an equal digest also shows that
    // modification times play no part.
    EXPECT_EQ(compute_folder_digest(scratch / "a"), base);
}

TEST(CacheIdentity, FileAndProgramFingerprints) {
    ScratchDir scratch;
    write(scratch / "f", "abc");
    EXPECT_EQ(hash_file_or_missing(scratch / "f"), sha256_hex_string("abc"));
    EXPECT_EQ(hash_file_or_missing(scratch / "none"), "missing");
    EXPECT_EQ(hash_file_or_missing(scratch.path()), "missing") << "a folder";

    const std::string program = running_program_path();
    // A fatal check, since the next line reads the file at this path.
    ASSERT_FALSE(program.empty());
    // The expected value is taken from the running test program itself, so it holds for whichever
    // build runs the test.
    EXPECT_EQ(hash_native_binary(), sha256_hex_bytes(read_file_bytes(program)));
}

TEST(CacheIdentity, SourceHashReadsTheTwoFilesFromTheCurrentFolder) {
    ScratchDir scratch;
    in_folder(scratch.path(), [&] {
        const std::string outside = compute_source_hash();
        // Files that are not there still give a fixed text, with "missing" in place of each hash,
        // so the result is defined when the program runs outside a source tree.
        EXPECT_EQ(outside, sha256_hex_string("native_vurn/src/main.cpp=missing\nnative_vurn/CMakeLists.txt=missing\n"));
        EXPECT_EQ(compute_source_hash(), outside) << "stable outside the tree";

        // Relative paths on purpose: in_folder made the scratch folder current, and
        // compute_source_hash looks for these two paths from there.
        write("native_vurn/src/main.cpp", "int main() {}\n");
        write("native_vurn/CMakeLists.txt", "project(x)\n");
        const std::string tree = compute_source_hash();
        EXPECT_EQ(tree, sha256_hex_string("native_vurn/src/main.cpp=" + sha256_hex_string("int main() {}\n") +
                                          "\nnative_vurn/CMakeLists.txt=" + sha256_hex_string("project(x)\n") +
                                          "\n"));
        // Only the second file changes here, which shows that it counts and not just main.cpp.
        write("native_vurn/CMakeLists.txt", "project(y)\n");
        EXPECT_NE(compute_source_hash(), tree);
    });
}

TEST(CacheIdentity, KeyIsStableAndFollowsEveryInput) {
    ScratchDir scratch;
    write(scratch / "data/x.txt", "hello");
    in_folder(scratch.path(), [&] {
        // CMakeLists.txt is left out, so its part of the source hash stays "missing" throughout
        // this test. That is enough, because only main.cpp is varied below.
        write("native_vurn/src/main.cpp", "one");
        const CacheIdentity first = make_cache_identity("--run-p6d-p7a", "data", "threads=1");
        EXPECT_EQ(first.command, "--run-p6d-p7a");
        EXPECT_EQ(first.parameter_hash, sha256_hex_string("threads=1"));
        EXPECT_EQ(first.manifest_version, CACHE_MANIFEST_VERSION);
        EXPECT_EQ(first.payload_method_version, CACHE_PAYLOAD_METHOD_VERSION);
        EXPECT_EQ(first.build_profile, build_profile_name());
        const std::string key = compute_cache_key(first);
        // The identity is built anew from the same inputs, so an equal key means that nothing
        // specific to one call, such as a time or a counter, enters it.
        EXPECT_EQ(compute_cache_key(make_cache_identity("--run-p6d-p7a", "data", "threads=1")), key);
        // The hashed text is spelled out in full: one name=value line per field, in this order,
        // each ended by a line break. Renaming, reordering or adding a field changes every key,
        // and summaries already written then stop matching.
        EXPECT_EQ(key, sha256_hex_string("command=--run-p6d-p7a\nsource_hash=" + first.source_hash +
                                         "\nnative_binary_hash=" + first.native_binary_hash +
                                         "\ndataset_hash=" + first.dataset_hash + "\nparameter_hash=" +
                                         first.parameter_hash + "\nmanifest_version=" + first.manifest_version +
                                         "\npayload_method_version=" + first.payload_method_version +
                                         "\nbuild_profile=" + first.build_profile + "\n"));

        // The table holds functions, not finished identities, because several rows alter files on
        // disk. Each alteration has to happen when its row is evaluated and be undone before the
        // next row starts.
        const struct {
            const char* change;
            std::function<CacheIdentity()> identity;
        } changes[] = {
            {"parameter text", [] { return make_cache_identity("--run-p6d-p7a", "data", "threads=2"); }},
            {"command", [] { return make_cache_identity("--run-ci-fast", "data", "threads=1"); }},
            {"one dataset byte",
             [] {
                 // "hellp" keeps the length of "hello", so the dataset hash has to notice the
                 // contents and not just the size.
                 write("data/x.txt", "hellp");
                 // The identity stores finished hashes, so it is taken between the change and its
                 // undoing; restoring the file afterwards does not alter it.
                 auto id = make_cache_identity("--run-p6d-p7a", "data", "threads=1");
                 write("data/x.txt", "hello");
                 return id;
             }},
            {"a dataset file name",
             [] {
                 // Contents and size stay the same, so only the path in the digest line differs.
                 fs::rename("data/x.txt", "data/y.txt");
                 auto id = make_cache_identity("--run-p6d-p7a", "data", "threads=1");
                 fs::rename("data/y.txt", "data/x.txt");
                 return id;
             }},
            {"a source file",
             [] {
                 write("native_vurn/src/main.cpp", "two");
                 auto id = make_cache_identity("--run-p6d-p7a", "data", "threads=1");
                 write("native_vurn/src/main.cpp", "one");
                 return id;
             }},
            {"the program file",
             [&] {
                 // The test cannot change its own program file while it runs, so it overwrites the
                 // field in a copy. This checks that the key uses the field;
                 // FileAndProgramFingerprints checks how the hash is obtained.
                 CacheIdentity id = first;
                 id.native_binary_hash = sha256_hex_string("another build");
                 return id;
             }},
            {"the build profile",
             [&] {
                 CacheIdentity id = first;
                 id.build_profile = "Release_other";
                 return id;
             }},
        };
        for (const auto& c : changes) EXPECT_NE(compute_cache_key(c.identity()), key) << c.change;
        // If a row had left its change behind, later rows could differ from the key for the wrong
        // reason. An unchanged key at the end rules that out.
        EXPECT_EQ(compute_cache_key(make_cache_identity("--run-p6d-p7a", "data", "threads=1")), key)
            << "every change was undone";
    });
}

TEST(CacheIdentity, HasPassedOutputs) {
    ScratchDir scratch;
    // The status stands in the middle of a line here and the rows below still expect a pass, so
    // the test is a plain search of the text and not a match of a whole line.
    write(scratch / "passed.md", "# Native VURN X\n\nold text Status: `passed` inside a line\n");
    write(scratch / "failed.md", "# Native VURN X\n\nStatus: `failed`\n");
    write(scratch / "matrix.csv", "a,b\n");
    fs::create_directories(scratch / "archives");
    // Both conditions must hold: a readable summary with the passed status, and every listed
    // output present, as a file or as a folder. An empty list leaves the summary alone to decide.
    const struct {
        const char* name;
        fs::path summary;
        std::vector<fs::path> outputs;
        bool expected;
    } cases[] = {
        {"missing summary", scratch / "none.md", {}, false},
        {"summary without the status text", scratch / "failed.md", {scratch / "matrix.csv"}, false},
        {"a summary that is a folder", scratch / "archives", {}, false},
        {"passed, no outputs listed", scratch / "passed.md", {}, true},
        {"passed with a file and a folder", scratch / "passed.md", {scratch / "matrix.csv", scratch / "archives"}, true},
        {"a listed output missing", scratch / "passed.md", {scratch / "matrix.csv", scratch / "gone.csv"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_passed_outputs(c.summary, c.outputs), c.expected) << c.name;
}

TEST(CacheIdentity, CachedPassNeedsTheSameIdentityInAPassedSummary) {
    ScratchDir scratch;
    write(scratch / "data/x.txt", "x");
    write(scratch / "matrix.csv", "a\n");
    const CacheIdentity identity = make_cache_identity("--run-p7b-real", scratch / "data", "p");
    const fs::path summary = scratch / "summary.md";
    // The section is written with cached=false and its own reason, yet the summary is accepted
    // below, so neither value takes part in the match.
    write(summary, "# Native VURN P7B\n\nStatus: `passed`\n" + cache_identity_section(identity, false, "fresh_run"));
    EXPECT_TRUE(is_cached_pass(summary, {scratch / "matrix.csv"}, identity));
    EXPECT_FALSE(is_cached_pass(summary, {scratch / "gone.csv"}, identity));

    CacheIdentity other = identity;
    // One field is enough to change the key, although the status is passed and the output list is
    // empty.
    other.parameter_hash = sha256_hex_string("q");
    EXPECT_FALSE(is_cached_pass(summary, {}, other)) << "another key";
    // An identity is a snapshot: the stored one would still match, so it has to be computed again
    // from the changed dataset for the old summary to be turned down.
    write(scratch / "data/x.txt", "y");
    EXPECT_FALSE(is_cached_pass(summary, {}, make_cache_identity("--run-p7b-real", scratch / "data", "p")));

    // The matching key does not help when the status is failed.
    write(summary, "Status: `failed`\n" + cache_identity_section(identity, false, "fresh_run"));
    EXPECT_FALSE(is_cached_pass(summary, {}, identity));
    EXPECT_FALSE(is_cached_pass(scratch / "none.md", {}, identity));
}

TEST(CacheIdentity, SectionAndHygieneSummaryTexts) {
    // Filled by position, with a different letter for each field, so two fields swapped in the
    // section would show up in the expected text.
    CacheIdentity identity{"--run-ci-fast", "s", "n", "d", "p", "m", "v", "b"};
    const std::string key = compute_cache_key(identity);
    // The section opens with a line break so that it can follow other text directly. It writes
    // command_name= where the key text has command=, so the two lists cannot be built from one
    // shared string.
    const std::string section = "\n## Cache Identity\n\n```text\ncached=true\ncache_key=" + key +
                                "\ncache_reason=why\ncommand_name=--run-ci-fast\nsource_hash=s\n"
                                "native_binary_hash=n\ndataset_hash=d\nparameter_hash=p\nmanifest_version=m\n"
                                "payload_method_version=v\nbuild_profile=b\n```\n";
    EXPECT_EQ(cache_identity_section(identity, true, "why"), section);
    std::ostringstream stream;
    write_cache_identity_section(stream, identity, true, "why");
    EXPECT_EQ(stream.str(), section);

    ScratchDir scratch;
    // The old text is longer than the new one, so a write that did not truncate the file would
    // leave a tail of x behind.
    write(scratch / CACHE_HYGIENE_SUMMARY_NAME, std::string(100000, 'x'));  // replaced, not appended to
    write_cache_hygiene_summary(scratch.path(), identity, true, "why");
    EXPECT_EQ(read_text(scratch / CACHE_HYGIENE_SUMMARY_NAME),
              "# Native VURN Cache Hygiene\n\nStatus: `passed`\n\nCached pass guards are keyed by command name, "
              "source hash, native binary hash, dataset hash, parameter hash, manifest/payload version, and build "
              "profile. If the key is absent or mismatched, the gate is treated as stale and must rerun.\n" +
                  section);
}

TEST(CacheIdentity, FreshRunRemovesItsOldSummary) {
    ScratchDir scratch;
    write(scratch / "s.md", "Status: `passed`\n");
    remove_stale_summary(scratch / "s.md");
    EXPECT_FALSE(fs::exists(scratch / "s.md"));
    // The first run of a study has no summary yet, so removing an absent file must not be an
    // error.
    EXPECT_NO_THROW(remove_stale_summary(scratch / "s.md"));

    // The guard: the first run misses and clears the old passed summary of another identity; a
    // summary with this identity then answers from the cache and refreshes the hygiene summary.
    write(scratch / "data/x", "x");
    const CacheIdentity identity = make_cache_identity("--run-p7b-solid", scratch / "data", "p");
    CacheIdentity older = identity;
    // The older summary has a passed status and differs in the dataset hash alone, so the miss
    // below comes from the identity and not from the status.
    older.dataset_hash = "missing";
    const fs::path summary = scratch / "summary.md";
    write(summary, "Status: `passed`\n" + cache_identity_section(older, false, "fresh_p7b_solid_run_completed"));
    EXPECT_EQ(start_cached_study(scratch.path(), summary, {}, identity, "matched_existing_p7b_solid"),
              CachedStudyStart::fresh_run);
    EXPECT_FALSE(fs::exists(summary));
    // A miss leaves no hygiene summary behind; in this test it appears only after the hit.
    EXPECT_FALSE(fs::exists(scratch / CACHE_HYGIENE_SUMMARY_NAME));

    // The miss deleted the file, so it is written again here, as a completed fresh run would leave
    // it.
    write(summary, "Status: `passed`\n" + cache_identity_section(identity, false, "fresh_p7b_solid_run_completed"));
    EXPECT_EQ(start_cached_study(scratch.path(), summary, {}, identity, "matched_existing_p7b_solid"),
              CachedStudyStart::cached_pass);
    EXPECT_TRUE(fs::exists(summary));
    const std::string hygiene = read_text(scratch / CACHE_HYGIENE_SUMMARY_NAME);
    // The hygiene summary says cached=true with the reason passed to start_cached_study, while the
    // study summary was written with cached=false: it records how this run was answered, not how
    // the result was first made.
    EXPECT_NE(hygiene.find("cached=true\ncache_key=" + compute_cache_key(identity) +
                           "\ncache_reason=matched_existing_p7b_solid\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vurn
