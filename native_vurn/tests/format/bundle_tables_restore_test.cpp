// Whole restores of a bundle archive read as its decoded tables, without the manifest document:
// the same digest, the same restored tree and the same first failure as a restore from the
// document, whichever check fails and whichever road (whole or piecewise) a stream takes. One
// file extracted, or explained by --why, from the tables likewise gives what the document gave.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "commands/why_report.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/container.hpp"
#include "format/deflate.hpp"

// A namespace of its own: the test sources are compiled together, and their helpers' names meet.
namespace vurn::bundle_tables_restore_test {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::failure_of;
using testing::ScratchDir;

// The destructor puts back a fixed 32 MiB, not the limit found at construction. Scopes of this
// type therefore must not nest: the end of an inner one would also cancel the limit of the outer
// one.
struct LimitScope {
    explicit LimitScope(std::uint64_t limit) { set_whole_stream_limit(limit); }
    ~LimitScope() { set_whole_stream_limit(std::uint64_t{32} << 20); }
};

struct Member {
    std::string path;
    Bytes bytes;
};

// A bundle archive of several streams, its manifest written through the writer, so that each case
// can bend one fact of the input before it is written.
struct TablesArchive {
    // Cases change this description after construction. The payload bytes and `dataset` below keep
    // their first state, so a bent fact disagrees with the bytes actually written.
    P7BManifestInput input;
    std::vector<Bytes> payloads;  // the encoded bytes of each stream
    // The true content by path, against which restored trees and extracted files are compared.
    DatasetFiles dataset;

    // Streams and files are numbered in the order given, and the cases rely on those numbers. Each
    // option is switched on from its version upward, so a later format version keeps the options
    // of the earlier ones.
    TablesArchive(const std::vector<std::pair<std::string, std::vector<Member>>>& streams, std::uint64_t version) {
        input.options.path_string_table = false;
        input.options.auto_mixed_mode = version >= P7B_VERSION_AUTO_MIXED;
        input.options.metadata_compaction = version >= P7B_VERSION_COMPACT;
        input.options.prefix_offset_metadata = version >= P7B_VERSION_PREFIX_OFFSET;
        input.compression_plan_hash = sha256_hex_string("tables plan");
        // Collects the strings the manifest refers to: the fixed ones here, the member paths in
        // the loop below. A set holds each string once, so the index and the table filled from it
        // stay exact inverses of each other.
        std::set<std::string> texts{"", ".", ".bin", "bin", "small_file_bundle", "reason", "bundle:."};
        const ZlibBinding zlib;
        for (const auto& [method, members] : streams) {
            P7BManifestStream stream;
            stream.index = input.streams.size();
            stream.scope_key = "bundle:.";
            stream.folder = ".";
            stream.extension = ".bin";
            stream.route = "small_file_bundle";
            Bytes joined;
            for (const Member& member : members) {
                P7BManifestFile file;
                // File numbers run on across streams, while offsets start again at 0 in each
                // stream.
                file.index = input.files.size();
                file.path = member.path;
                file.folder = ".";
                file.extension = ".bin";
                file.content_family = "bin";
                file.route = "small_file_bundle";
                file.reason = "reason";
                file.original_size = member.bytes.size();
                file.data_sha256 = sha256_hex_bytes(member.bytes);
                input.stream_of_path[member.path] = stream.index;
                stream.members.push_back(file.index);
                // Must be taken before the member's bytes are appended, so that it marks where
                // they start. In the RLE stream, runs.bin gets 0 and c/runs2.bin gets 3000, the
                // length of runs.bin.
                stream.member_offsets[member.path] = joined.size();
                input.files.push_back(file);
                joined.insert(joined.end(), member.bytes.begin(), member.bytes.end());
                dataset[member.path] = member.bytes;
                texts.insert(member.path);
            }
            // A method not matched below is stored as the joined bytes unchanged, which is how the
            // STORE stream gets its payload.
            Bytes encoded = joined;
            if (method == "LZ_RANGE") encoded = deflate_raw(zlib, joined, DEFLATE_STRATEGY_DEFAULT);
            if (method == "RLE") encoded = rle_encode(joined);
            stream.payload.method = method;
            stream.payload.encoded_size = encoded.size();
            stream.payload.original_size = joined.size();
            // The digest covers the joined bytes before encoding, so it can be checked only
            // against decoded output, whatever the method.
            stream.payload.decoded_sha256 = sha256_hex_bytes(joined);
            // The id written for a stream equals its index here; a one-file case below gives two
            // streams other ids.
            input.payload_stream_ids[stream.index] = stream.index;
            input.streams.push_back(stream);
            payloads.push_back(std::move(encoded));
        }
        // Ids follow the sorted order of the set. The sample archive has 13 strings, with ids 0 to
        // 12: a/one.bin gets 3 and b/two.bin gets 4.
        for (const std::string& text : texts) {
            input.string_index[text] = input.string_table.size();
            input.string_table.push_back(text);
        }
        // Computed once from the true files. A case that alters a file's recorded digest leaves
        // this value as it was.
        input.sha256_original = compute_dataset_sha256(dataset);
    }

    // The manifest is produced from `input` at this point, so a bend must come before the call.
    // Payloads are joined in stream order with nothing between them, which leaves no spare byte at
    // the end: one byte too many in the last stream's encoded size already runs past the payload.
    void write(const fs::path& path) const {
        Bytes payload;
        for (const Bytes& bytes : payloads) payload.insert(payload.end(), bytes.begin(), bytes.end());
        write_container(path, write_p7b_manifest(input, CONTAINER_HEADER_SIZE), payload, input.sha256_original,
                        input.compression_plan_hash, MANIFEST_FLAG_P7B);
    }
};

// The cases address these streams by number: 0 is LZ_RANGE, 1 is STORE and 2 is RLE. The paths are
// deliberately out of sorted order, and the empty file comes last in its stream, so its offset
// equals the stream's length.
TablesArchive sample_archive(std::uint64_t version) {
    return TablesArchive({{"LZ_RANGE",
                           {{"b/two.bin", testing::sample_bytes(70000, 3)},
                            {"a/one.bin", bytes_of("alpha alpha alpha")},
                            {"empty", {}}}},
                          {"STORE", {{"store.bin", testing::xorshift_bytes(5000)}}},
                          {"RLE", {{"runs.bin", Bytes(3000, 7)}, {"c/runs2.bin", Bytes(40, 9)}}}},
                         version);
}

// The result of restoring the archive at `path` read in `form`: the digest or the failure, and
// what the output folder then holds.
struct Outcome {
    std::string result;
    // Stays empty when the output folder was never created, which lets a failed restore be
    // compared in the same way as a successful one.
    DatasetFiles tree;
};

Outcome restore(const fs::path& archive_path, ManifestForm form, const fs::path& out, bool write_files) {
    Outcome outcome;
    std::string digest;
    // Reading, indexing and decoding share one guard, so the first step to fail supplies the
    // message, and a failure that only moves from one step to another gives the same result. The
    // digest replaces the no-failure marker only when all three steps succeed.
    outcome.result = failure_of([&] {
        const LoadedArchive archive = read_archive_timed(archive_path, nullptr, form);
        const ArchiveIndex index = build_archive_index(archive);
        digest = decode_archive_files(archive, index, out, write_files);
    });
    if (outcome.result == testing::NO_FAILURE) outcome.result = digest;
    if (fs::exists(out)) outcome.tree = testing::read_tree(out);
    return outcome;
}

struct Case {
    const char* name;
    // Applied to a fresh archive before it is written, so that changes do not add up from one case
    // to the next.
    std::function<void(TablesArchive&)> bend;
    std::string expected;  // the failure, or "" for a restore that succeeds
};

std::vector<Case> cases() {
    // The explicit reference return type matters: with a deduced type the lambda would return a
    // copy, and a bend would change nothing in the archive. The reference is good only until
    // `files` grows.
    auto file_named = [](TablesArchive& a, const std::string& path) -> P7BManifestFile& {
        for (P7BManifestFile& file : a.input.files)
            if (file.path == path) return file;
        throw std::logic_error("no such file");
    };
    return {
        {"intact", [](TablesArchive&) {}, ""},
        {"file digest", [=](TablesArchive& a) { file_named(a, "a/one.bin").data_sha256 = sha256_hex_string("x"); },
         std::string(MSG_FILE_SHA_MISMATCH) + "a/one.bin"},
        {"stream digest", [](TablesArchive& a) { a.input.streams[2].payload.decoded_sha256 = sha256_hex_string("x"); },
         std::string(MSG_STREAM_SHA_MISMATCH) + "2"},
        {"slice past the stream",
         [](TablesArchive& a) { a.input.streams[1].member_offsets["store.bin"] = 4000; },
         std::string(MSG_BUNDLE_FILE_SLICE_OUTSIDE) + "store.bin"},
        {"method needing chunks", [](TablesArchive& a) { a.input.streams[1].payload.method = "DELTA_BASE_RESIDUAL"; },
         std::string(MSG_STREAM_NEEDS_CHUNK_CONTEXT) + "DELTA_BASE_RESIDUAL"},
        {"dataset digest", [](TablesArchive& a) { a.input.sha256_original = sha256_hex_string("other"); },
         MSG_DATASET_SHA_MISMATCH},
        {"unsafe path",
         [=](TablesArchive& a) {
             // Maps in the input are keyed by path, so the new name needs its own entries before
             // the file is renamed. It keeps stream 2 and offset 3000, where the bytes of
             // c/runs2.bin start. Its string id is the table size before the push, 13 for this
             // sample.
             P7BManifestFile& file = file_named(a, "c/runs2.bin");
             a.input.stream_of_path["../runs2.bin"] = 2;
             a.input.streams[2].member_offsets["../runs2.bin"] = 3000;
             a.input.string_index["../runs2.bin"] = a.input.string_table.size();
             a.input.string_table.push_back("../runs2.bin");
             file.path = "../runs2.bin";
         },
         std::string(MSG_UNSAFE_PATH_COMPONENT) + "../runs2.bin"},
        {"repeated path",
         [](TablesArchive& a) {
             // Copied by value, since the later push may move the vector's elements. The twin gets
             // the next free number, 6, but keeps path and stream, so the path lookups give it the
             // same offset as the first file.
             P7BManifestFile twin = a.input.files[0];
             twin.index = a.input.files.size();
             a.input.streams[0].members.push_back(twin.index);
             a.input.files.push_back(twin);
         },
         std::string(MSG_DUPLICATE_ARCHIVE_PATH) + "b/two.bin"},
        {"stream directory past the payload", [](TablesArchive& a) { a.input.streams[2].payload.encoded_size += 1; },
         MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD},
    };
}

TEST(BundleTablesRestore, EveryOutcomeMatchesTheDocumentRoad) {
    const ScratchDir dir;
    for (const std::uint64_t version :
         {P7B_VERSION_PLAIN, P7B_VERSION_AUTO_MIXED, P7B_VERSION_COMPACT, P7B_VERSION_PREFIX_OFFSET}) {
        // The first limit is far above the size of each sample stream; the second, a single byte,
        // is below all of them. Together they take every case down both the whole and the
        // piecewise road.
        for (const std::uint64_t limit : {std::uint64_t{32} << 20, std::uint64_t{1}}) {
            const LimitScope scope(limit);
            for (const Case& c : cases()) {
                SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version) + " limit " + std::to_string(limit));
                TablesArchive archive = sample_archive(version);
                c.bend(archive);
                const fs::path path = dir.path() / "a.vurn";
                archive.write(path);
                for (const bool write_files : {false, true}) {
                    const Outcome document = restore(path, ManifestForm::document, dir.path() / "doc", write_files);
                    const Outcome tables = restore(path, ManifestForm::bundle_tables, dir.path() / "tab", write_files);
                    // Comparing the two roads shows a difference between them but not an error
                    // they share. The fixed expectations below cover that.
                    EXPECT_EQ(tables.result, document.result);
                    EXPECT_EQ(tables.tree, document.tree);
                    if (c.expected.empty()) {
                        EXPECT_EQ(tables.result, archive.input.sha256_original);
                        if (write_files) {
                            EXPECT_EQ(tables.tree, archive.dataset);
                        }
                    } else {
                        EXPECT_EQ(tables.result, c.expected);
                        // Holds with `write_files` set as well: a restore that fails must leave no
                        // files behind, even when the bad file or stream comes after good ones.
                        EXPECT_TRUE(tables.tree.empty());
                    }
                    // The next restore uses the same folders. Files left here would show up in its
                    // tree and hide a missing write.
                    fs::remove_all(dir.path() / "doc");
                    fs::remove_all(dir.path() / "tab");
                }
            }
        }
    }
}

// The tables index keeps no document and no file lookup, yet finds every stream and places it
// where the document's index does.
TEST(BundleTablesRestore, IndexOfTablesPlacesStreamsAsTheDocumentIndex) {
    const ScratchDir dir;
    const fs::path path = dir.path() / "a.vurn";
    sample_archive(P7B_VERSION_AUTO_MIXED).write(path);
    const LoadedArchive document = read_archive_timed(path, nullptr, ManifestForm::document);
    const LoadedArchive tables = read_archive_timed(path, nullptr, ManifestForm::bundle_tables);
    // Makes sure the tables road was really taken; otherwise the rest would compare the document
    // with itself.
    ASSERT_TRUE(tables.manifest.is_null());
    const ArchiveIndex by_document = build_archive_index(document);
    const ArchiveIndex by_tables = build_archive_index(tables);
    EXPECT_EQ(manifest_sha256_original(tables), manifest_sha256_original(document));
    ASSERT_EQ(by_tables.table_streams.size(), by_document.streams.size());
    for (const auto& [id, entry] : by_document.streams) {
        const ManifestStreamRef ref = by_tables.find_stream(id);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref.method(), json_as_string(json_at(*entry, "method_id")));
        EXPECT_EQ(ref.declared_size(), ManifestStreamRef(*entry).declared_size());
        EXPECT_EQ(ref.byte_length(), ManifestStreamRef(*entry).byte_length());
        const ByteView from_tables = slice_payload_stream(tables, by_tables, ref);
        const ByteView from_document = slice_payload_stream(document, by_document, *entry);
        // The two archives hold separate payload buffers, so raw pointers cannot be compared. Each
        // is turned into a distance from the start of its own buffer.
        EXPECT_EQ(from_tables.data() - tables.payload_bytes.view().data(),
                  from_document.data() - document.payload_bytes.view().data());
        EXPECT_EQ(from_tables.size(), from_document.size());
    }
    // The sample's stream ids are 0 to 2, so an unknown id must give an empty reference rather
    // than some stream.
    EXPECT_FALSE(by_tables.find_stream(99));
    const JsonArray& files = json_as_array(json_at(document.manifest, "file_table"));
    ASSERT_EQ(by_tables.table_paths.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(by_tables.table_paths[i], json_as_string(json_at(files[i], "canonical_path")));
        // Both kinds of record are read through the same reference type. Position i must mean the
        // same file in both, which the path comparison above establishes.
        const ManifestFileRef record(tables.bundle_tables->files[i]);
        const ManifestFileRef entry(files[i]);
        EXPECT_EQ(record.bundle_stream_id(), entry.bundle_stream_id());
        EXPECT_EQ(record.bundle_offset(), entry.bundle_offset());
        EXPECT_EQ(record.bundle_size(), entry.bundle_size());
        EXPECT_EQ(record.original_size(), entry.original_size());
        EXPECT_TRUE(record.chunk_ids().empty());
        EXPECT_TRUE(entry.chunk_ids().empty());
    }
}

// What a one-file command gave: what it printed and how it ended, and the file it wrote.
struct OneFile {
    std::string result;
    // Nothing when no file was written, which differs from an empty byte string: extracting an
    // empty file and extracting none do not compare equal.
    std::optional<Bytes> written;
    bool operator==(const OneFile&) const = default;
};

// Lets a failed comparison print the text and the file's size instead of every byte.
std::ostream& operator<<(std::ostream& out, const OneFile& one) {
    return out << one.result << (one.written ? " (wrote " + std::to_string(one.written->size()) + " bytes)" : "");
}

OneFile extract_one(const fs::path& archive, const std::string& path, const fs::path& output) {
    ::testing::internal::CaptureStdout();
    // The guard catches the failure, so the capture begun above is always ended by the next
    // statement. GoogleTest allows only one stdout capture at a time, and one left open would
    // break the next call.
    const std::string failure = failure_of([&] { extract_file_command(archive, path, output); });
    OneFile one{::testing::internal::GetCapturedStdout() + "ended: " + failure, std::nullopt};
    if (fs::exists(output)) {
        one.written = read_file_bytes(output);
        // The same output path serves for the next extraction, which must not be credited with
        // this file.
        fs::remove(output);
    }
    return one;
}

OneFile why_one(const fs::path& archive, const std::string& path) {
    std::ostringstream out;
    const std::string failure = failure_of([&] { run_inspect_why(archive, path, out); });
    return {out.str() + "ended: " + failure, std::nullopt};
}

// Bends a one-file reader meets beside the restore's: numbers the document rounds (two stream ids
// that read the same there, an offset past 2^53), which must find and name what the document's do.
std::vector<Case> one_file_cases() {
    std::vector<Case> all = cases();
    // A double has 53 significant bits, so 2^53 + 1 (9007199254740993) rounds to 2^53
    // (9007199254740992). These are the smallest neighbouring whole numbers that become equal.
    const std::uint64_t two_53 = std::uint64_t{1} << 53;
    all.push_back({"stream ids alike in the document",
                   [=](TablesArchive& a) {
                       a.input.payload_stream_ids[1] = two_53 + 1;
                       a.input.payload_stream_ids[2] = two_53;
                   },
                   ""});
    all.push_back({"offset past 2^53",
                   [=](TablesArchive& a) { a.input.streams[2].member_offsets["c/runs2.bin"] = two_53 + 1; }, ""});
    return all;
}

// Regression: --extract-file and --inspect --why of a bundle archive built its whole manifest
// document (and extract-file an index of every path) to find one file: 350 MiB where --list takes
// 65 MiB for 200,000 files. Both now find their file in the tables --list reads; what they print,
// write and refuse is what the document road gives for the same archive resealed with the
// document as its JSON manifest, for every path, damaged or not, on the whole and piecewise roads.
TEST(BundleTablesRestore, OneFileFromTheTablesMatchesTheDocumentRoad) {
    const ScratchDir dir;
    const fs::path tables_path = dir.path() / "a.vurn";
    const fs::path document_path = dir.path() / "as_json.vurn";
    const fs::path output = dir.path() / "one.bin";
    for (const std::uint64_t version :
         {P7B_VERSION_PLAIN, P7B_VERSION_AUTO_MIXED, P7B_VERSION_COMPACT, P7B_VERSION_PREFIX_OFFSET}) {
        for (const std::uint64_t limit : {std::uint64_t{32} << 20, std::uint64_t{1}}) {
            const LimitScope scope(limit);
            for (const Case& c : one_file_cases()) {
                SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version) + " limit " + std::to_string(limit));
                TablesArchive archive = sample_archive(version);
                c.bend(archive);
                archive.write(tables_path);
                std::optional<LoadedArchive> document;
                // A failed read leaves `document` empty and keeps its message, which both commands
                // must then report for every path.
                const std::string unreadable = failure_of([&] { document = read_archive(tables_path); });
                // The commands take no form argument, so the road is chosen by the archive they
                // are given: this copy carries the document itself as its manifest.
                if (document) reseal_archive_with_json_manifest(*document, document_path, document->manifest);
                // Two names the archive does not hold, one of them a real path with a trailing
                // slash. The set also reduces the repeated path to one try.
                std::set<std::string> paths = {"absent.bin", "b/two.bin/"};
                for (const P7BManifestFile& file : archive.input.files) paths.insert(file.path);
                for (const std::string& path : paths) {
                    SCOPED_TRACE(path);
                    const OneFile extracted = extract_one(tables_path, path, output);
                    const OneFile explained = why_one(tables_path, path);
                    if (!document) {
                        EXPECT_EQ(extracted, (OneFile{"ended: " + unreadable, std::nullopt}));
                        EXPECT_EQ(explained, (OneFile{"ended: " + unreadable, std::nullopt}));
                        // Needed because nothing was resealed for this case: `document_path` may
                        // still hold the archive of an earlier one.
                        continue;
                    }
                    EXPECT_EQ(extracted, extract_one(document_path, path, output));
                    EXPECT_EQ(explained, why_one(document_path, path));
                    // An empty expectation does not promise a file here, since the requested name
                    // may be absent or the bent offset may be refused. The content is checked only
                    // where something was written.
                    if (c.expected.empty() && archive.dataset.count(path) != 0 && extracted.written) {
                        EXPECT_EQ(*extracted.written, archive.dataset.at(path));
                    }
                }
                // The check above passes silently when no file is written, so this one demands
                // that an intact archive really yields the file.
                if (std::string(c.name) == "intact") {
                    EXPECT_EQ(extract_one(tables_path, "a/one.bin", output).written, bytes_of("alpha alpha alpha"));
                }
            }
        }
    }
}

}  // namespace
}  // namespace vurn::bundle_tables_restore_test
