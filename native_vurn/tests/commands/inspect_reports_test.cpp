// Tests of the list, inspect, families and why reports: exact lines for a hand-made JSON-manifest
// archive (chunked files, shared bundle streams, a dangling stream id, texts that need quoting),
// the same reports on a bundle archive made by the packer, and where each report stops on a
// damaged archive or manifest.
#include "commands/inspect_reports.hpp"
#include "commands/why_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/dataset_walk.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::ScratchDir;

using Report = std::function<void(const fs::path&, std::ostream&)>;

// Text printed before a failure is kept beside the error, so a test can pin how far a report got,
// not just that it failed.
struct Outcome {
    std::string printed;
    std::string error;  // empty when the report completed
};

// Runs one report into a string stream and turns a VurnError into text. Only that type is caught,
// so a report that let another exception type out would end the test instead of filling in error.
Outcome run_report(const Report& report, const fs::path& archive) {
    std::ostringstream out;
    Outcome outcome;
    try {
        report(archive, out);
    } catch (const VurnError& error) {
        outcome.error = error.what();
    }
    // Read after the try block so that it runs on both paths. If the report threw halfway through
    // a line, printed ends in that half line, for example "support_count=" with no value.
    outcome.printed = out.str();
    return outcome;
}

// Binds a path to run_inspect_why so that it has the same shape as the other reports and can sit
// in a table with them. The path is captured by value because the returned function outlives the
// argument, which is often a temporary.
Report why_of(const std::string& path) {
    return [path](const fs::path& archive, std::ostream& out) { run_inspect_why(archive, path, out); };
}

// Puts a newline after each item, the last one included, so a comparison with a whole report also
// checks that its final line is ended. An empty list gives an empty string.
std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out.append(item).push_back('\n');
    return out;
}

// These two are digests of fixed words, not of any archived content. They can still be compared
// exactly because the reports print what the manifest stores and do not recompute it from the
// payload.
const std::string DATASET_DIGEST = sha256_hex_string("dataset");
const std::string PLAN_DIGEST = sha256_hex_string("plan");
// The digest is taken from the path, so each file of the hand-made manifest has its own value and
// a row that carried another file's digest would fail the comparison.
std::string fake_sha(const std::string& path) { return sha256_hex_string(path); }

// Builds the members that a chunked and a bundled entry share. The chunk list is empty, which is
// enough for reports that decode nothing.
Json chunked_file(const std::string& path, std::uint64_t size, Json flags) {
    JsonObject entry{{"canonical_path", Json(path)},
                     {"chunk_ids", Json(JsonArray{})},
                     {"file_sha256", Json(fake_sha(path))},
                     {"original_file_size", json_from_u64(size)}};
    // Null flags leave the key out altogether instead of storing a null. That is how e.dat becomes
    // the file without metadata, which the reports show with the family "unknown".
    if (!flags.is_null()) entry.emplace("metadata_flags", std::move(flags));
    return entry;
}

// Extends a chunked entry with the three members that place the file in a stream. The entry keeps
// its empty chunk_ids, so what marks it as bundled is the stream id. The stored slice length
// equals the file size.
Json bundle_file(const std::string& path, std::uint64_t size, std::uint64_t stream, std::uint64_t offset, Json flags) {
    Json entry = chunked_file(path, size, std::move(flags));
    // A reference into entry, so the members added through it land in the object that is returned.
    JsonObject& members = json_as_object(entry);
    members.emplace("bundle_offset", json_from_u64(offset));
    members.emplace("bundle_payload_stream_id", json_from_u64(stream));
    members.emplace("bundle_size", json_from_u64(size));
    return entry;
}

// The encoded size given here is what the families report adds up as payload_bytes, so stream 0
// with 50 bytes shows up there as 50.
Json stream_entry(std::uint64_t id, const std::string& method, std::uint64_t encoded) {
    return JsonObject{{"encoded_byte_count", json_from_u64(encoded)},
                      {"method_id", Json(method)},
                      {"payload_stream_id", json_from_u64(id)}};
}

// The plain family is "text" whatever is asked for, so a report that prints the requested name has
// proved that selected_family takes precedence over family. An empty reason leaves its key out,
// and the why report then prints legacy_manifest_no_selection_reason.
Json selected(const std::string& family, const std::string& reason = "") {
    JsonObject flags{{"family", Json("text")}, {"selected_family", Json(family)}};
    if (!reason.empty()) flags.emplace("selection_reason", Json(reason));
    return flags;
}

// A chunked text file, one LZ_RANGE stream shared by two families (three members), a STORE
// stream of its own, a member whose stream id names no stream, a file without metadata flags,
// and a family and a path that hold a comma.
Json hand_manifest() {
    // Tests reach these files by position (1 is b.bin, 2 is c.txt, 5 is e.dat, 6 is f), so a new
    // file belongs at the end. The sizes add up to 5+3+4+6+20+9+1 = 48, the total the families
    // test expects. In stream 0 the slices lie back to back: 0 to 3, 3 to 7 and 7 to 13.
    JsonArray files{
        chunked_file("docs/a,b.txt", 5, JsonObject{{"family", Json("text")}}),
        bundle_file("b.bin", 3, 0, 0, selected("small_text_project_bundle", "small_reason")),
        bundle_file("c.txt", 4, 0, 3, selected("small_text_project_bundle")),
        bundle_file("g.js", 6, 0, 7, selected("generic_qdx")),
        bundle_file("d.png", 20, 1, 0, selected("already_compressed_or_media_store")),
        bundle_file("e.dat", 9, 7, 0, nullptr),
        chunked_file("f", 1, JsonObject{{"family", Json("x,y")}}),
    };
    // One chunk, two checkpoints and no supports give the inspect report three different counts,
    // so counts printed under the wrong names would be noticed.
    JsonArray chunks{JsonObject{{"chunk_id", json_from_u64(0)}, {"payload_stream_id", json_from_u64(2)}}};
    // The encoded sizes 50, 20 and 3 add up to 73, the length of the payload written with this
    // manifest. Change one and HAND_PAYLOAD_BYTES has to follow.
    JsonArray streams{stream_entry(0, "LZ_RANGE", 50), stream_entry(1, "STORE", 20), stream_entry(2, "RANGE0", 3)};
    return JsonObject{{"checkpoint_table", Json(JsonArray{JsonObject{}, JsonObject{}})},
                      {"chunk_table", Json(std::move(chunks))},
                      {"compression_plan_hash", Json(PLAN_DIGEST)},
                      {"file_table", Json(std::move(files))},
                      {"payload_stream_directory", Json(std::move(streams))},
                      {"sha256_original", Json(DATASET_DIGEST)},
                      {"support_cut_table", Json(JsonArray{})},
                      {"version", json_from_u64(1)}};
}

constexpr std::size_t HAND_PAYLOAD_BYTES = 73;

// A valid container around the document (the reports never decode the payload).
std::uint64_t write_json_archive(const fs::path& archive, const Json& manifest) {
    // The serialized text has to stay alive until the container is written, because the view
    // passed on the next line borrows its bytes. Its length is returned so that the inspect test
    // can compare manifest_bytes without fixing a number.
    const std::string text = json_serialize(manifest);
    write_container(archive, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    Bytes(HAND_PAYLOAD_BYTES, 0x5a), DATASET_DIGEST, PLAN_DIGEST, 0);
    return text.size();
}

// The rows cover each source of the last two columns: a family taken from family or from
// selected_family, "unknown" without flags, a method found through the stream directory, and
// "chunked" both for a file with no stream id and for e.dat, whose stream 7 does not exist.
TEST(InspectReports, ListPrintsOneEscapedRowPerFileInManifestOrder) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    write_json_archive(archive, hand_manifest());
    const Outcome outcome = run_report(run_list, archive);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.printed, lines({
                                   "path,size,sha256,family,method",
                                   "\"docs/a,b.txt\",5," + fake_sha("docs/a,b.txt") + ",text,chunked",
                                   "b.bin,3," + fake_sha("b.bin") + ",small_text_project_bundle,LZ_RANGE",
                                   "c.txt,4," + fake_sha("c.txt") + ",small_text_project_bundle,LZ_RANGE",
                                   "g.js,6," + fake_sha("g.js") + ",generic_qdx,LZ_RANGE",
                                   "d.png,20," + fake_sha("d.png") + ",already_compressed_or_media_store,STORE",
                                   "e.dat,9," + fake_sha("e.dat") + ",unknown,chunked",
                                   "f,1," + fake_sha("f") + ",\"x,y\",chunked",  // a family with a comma is quoted too
                               }));
}

// A bundle manifest is listed from its decoded tables without building its document; every row
// must read as the document's row would. Each hand-made manifest is listed twice: as it is, and
// resealed as the JSON text of its document.
Bytes hand_bundle_manifest(std::uint64_t version) {
    // Texts: 0 "", 1 ".", 2 "a,b", 3 "n.txt", 4 ".txt", 5 "text", 6 "chosen", 7 "why".
    const std::vector<std::string> strings = {"", ".", "a,b", "n.txt", ".txt", "text", "chosen", "why"};
    // Written field by field in the order the reader expects, with the differences between
    // versions 1 to 5 made by the conditions below. A field added or moved here shifts everything
    // after it.
    Bytes m;
    const std::string magic = "VURNP7B1";
    m.insert(m.end(), magic.begin(), magic.end());
    put_uvarint(m, version);
    // The digests are held as hex text for the reports but go into this manifest as raw bytes,
    // hence the conversion.
    put_packed_bytes(m, hex_to_bytes(DATASET_DIGEST));
    put_packed_bytes(m, hex_to_bytes(PLAN_DIGEST));
    for (const std::uint64_t field : {4096u, 70u, 90u}) put_uvarint(m, field);
    // Version 1 does not have this field. Written for it as well, the zero would be read as the
    // number of strings that follows.
    if (version >= 2) put_uvarint(m, 0);
    put_uvarint(m, strings.size());
    for (const std::string& text : strings) put_packed_string(m, text);

    // Folder and selected are positions in the string table above, while stream is an id to be
    // looked up in the stream directory at the end, not a position there.
    struct File {
        std::uint64_t folder, size, stream, selected;
    };
    // A top-level file, one in a folder whose name needs quoting, a size that a double cannot
    // hold exactly, a stream id that the directory holds twice, one it lacks, and an empty
    // selected family (the family stands in).
    const std::uint64_t huge = (std::uint64_t{1} << 60) + 1;
    // The first row reads: folder text 1 ("."), 5 bytes, stream 1, selected family text 6
    // ("chosen"). The third size is 2^60 + 1 = 1152921504606846977. Doubles of that magnitude are
    // 256 apart, so it rounds to 1152921504606846976, the number the list is expected to show.
    const File files[] = {{1, 5, 1, 6}, {2, 7, 1, 6}, {2, huge, 2, 0}, {1, 0, 9, 6}};
    put_uvarint(m, std::size(files));
    // From version 4 on, file ids and stream ids are stored as differences from the previous file,
    // starting from zero. The ids 0, 1, 2, 3 become 0, 1, 1, 1 and the streams 1, 1, 2, 9 become
    // 1, 0, 1, 7.
    std::uint64_t previous_id = 0, previous_stream = 0;
    for (std::uint64_t i = 0; i < std::size(files); ++i) {
        const File& f = files[i];
        const bool compact = version >= 4;
        if (compact) {
            put_svarint(m, static_cast<std::int64_t>(i - previous_id));
            put_uvarint(m, f.folder);
            put_uvarint(m, 3);
        } else {
            // The older form stores the plain id and two more string positions, 4 (".txt") and 5
            // ("text"), which the compact form above leaves out.
            for (const std::uint64_t field : {i, f.folder, std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{5}})
                put_uvarint(m, field);
        }
        put_uvarint(m, f.size);
        // A raw 32-byte digest with no length in front, made of one repeated byte per file: 0x30
        // for the first, 0x31 for the second and so on, so the rows can be told apart.
        m.insert(m.end(), 32, static_cast<std::uint8_t>(0x30 + i));
        if (compact) {
            // Signed, because a difference between stream ids can be negative in general, although
            // with the files above it is not.
            put_svarint(m, static_cast<std::int64_t>(f.stream) - static_cast<std::int64_t>(previous_stream));
            put_svarint(m, 0);
            put_svarint(m, 0);
        } else {
            for (const std::uint64_t field : {f.stream, std::uint64_t{0}, std::uint64_t{0}}) put_uvarint(m, field);
        }
        // Both values are updated for the plain versions too, where nothing reads them. In the
        // compact form they must change only after this file's differences have been written.
        previous_id = i;
        previous_stream = f.stream;
        // Versions 1 and 2 carry no selected family, so their rows have to come from the plain
        // family. The position of the reason text (7, "why") exists only in versions 3 and 4.
        if (version >= 3) put_uvarint(m, f.selected);
        if (version == 3 || version == 4) put_uvarint(m, 7);
    }
    put_uvarint(m, 0);  // no bundles
    // Id 1 stands first with method code 0 and last with code 5. A lookup that let the later entry
    // win would print another method than the document does. Id 9, used by the last file, is
    // absent.
    const std::pair<std::uint64_t, std::uint8_t> streams[] = {{1, 0}, {2, 3}, {1, 5}};
    put_uvarint(m, std::size(streams));
    for (const auto& [id, code] : streams) {
        put_uvarint(m, id);
        m.push_back(code);
        put_uvarint(m, 10);
        put_uvarint(m, 10);
        m.insert(m.end(), 32, 0x44);
        put_uvarint(m, 0);
    }
    return m;
}

// The document's list serves as the reference, so the bundle rows need no expected text of their
// own. The two find checks make sure that the rounded size and the stream without an entry are
// really among the rows compared.
TEST(InspectReports, ListOfABundleManifestReadsAsItsDocument) {
    ScratchDir temp;
    for (std::uint64_t version = 1; version <= 5; ++version) {
        SCOPED_TRACE(version);
        const Bytes manifest = hand_bundle_manifest(version);
        const fs::path bundle_archive = temp.path() / "bundle.vurn";
        write_container(bundle_archive, manifest, Bytes(HAND_PAYLOAD_BYTES, 0x5a), DATASET_DIGEST, PLAN_DIGEST,
                        MANIFEST_FLAG_P7B);
        const fs::path json_archive = temp.path() / "json.vurn";
        // The same manifest, decoded to its document and stored as JSON, takes the list through
        // its other path. Both archives are overwritten for each version.
        write_json_archive(json_archive, read_p7b_manifest(manifest));

        const Outcome from_tables = run_report(run_list, bundle_archive);
        EXPECT_EQ(from_tables.error, "");
        EXPECT_EQ(from_tables.printed, run_report(run_list, json_archive).printed);
        // Rounded as a double, as the document holds every number.
        EXPECT_NE(from_tables.printed.find("\"a,b/n.txt\",1152921504606846976,"), std::string::npos)
            << from_tables.printed;
        EXPECT_NE(from_tables.printed.find(",chunked\n"), std::string::npos);
    }
}

// The hand-made manifest has no manifest_encoding member, so "json" is what the report prints
// without one. The payload size comes out as the 73 bytes written.
TEST(InspectReports, InspectPrintsHeaderFactsAndTableCounts) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    const std::uint64_t manifest_bytes = write_json_archive(archive, hand_manifest());
    const Outcome outcome = run_report(run_inspect, archive);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.printed, lines({
                                   "format=VURN-QDX",
                                   "version=1",
                                   "manifest_encoding=json",
                                   "file_count=7",
                                   "chunk_count=1",
                                   "support_count=0",
                                   "checkpoint_count=2",
                                   "payload_stream_count=3",
                                   "manifest_bytes=" + std::to_string(manifest_bytes),
                                   "payload_bytes=73",
                                   "sha256_original=" + DATASET_DIGEST,
                                   "compression_plan_hash=" + PLAN_DIGEST,
                               }));
}

// Stream 0 is shared by two families, so its 50 bytes appear in both rows, but only once for the
// two files of small_text_project_bundle (3+4 = 7 input bytes). The payload column therefore adds
// up to 120, more than the 73 bytes stored. Files without a stream have an empty method and 0
// here, where the list says "chunked".
TEST(InspectReports, FamiliesCountSharedStreamsOncePerFamily) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    write_json_archive(archive, hand_manifest());
    const Outcome outcome = run_report(run_inspect_families, archive);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.printed,
              lines({
                  "format=VURN-QDX",
                  "variant=unknown",
                  "manifest_encoding=json",
                  "semantic_plan_hash=" + PLAN_DIGEST,
                  "sha256_original=" + DATASET_DIGEST,
                  "total_input_bytes=48",
                  "total_archive_bytes=" + std::to_string(fs::file_size(archive)),
                  "negative_guard_count=1",
                  "family,method,file_count,input_bytes,payload_bytes",
                  "already_compressed_or_media_store,STORE,1,20,20",
                  "generic_qdx,LZ_RANGE,1,6,50",
                  "small_text_project_bundle,LZ_RANGE,2,7,50",
                  "text,,1,5,0",
                  "unknown,,1,9,0",
                  "\"x,y\",,1,1,0",  // quoted, so the columns stay in place
              }));
}

// The three chunked files bring "store", "entropy" inside a longer name, and "compressed", which
// makes the guard count 3. The "mixed" family adds nothing to it. Its three files use one stream
// each, so its payload is 50+20+3 = 73.
TEST(InspectReports, FamiliesJoinMethodsAndCountEveryGuardWord) {
    ScratchDir temp;
    Json manifest = hand_manifest();
    JsonArray& files = json_as_array(json_at(manifest, "file_table"));
    // Only the files are replaced. The stream directory stays, so streams 0, 1 and 2 still resolve
    // to LZ_RANGE, STORE and RANGE0.
    files.clear();
    files.push_back(bundle_file("m1", 1, 0, 0, selected("mixed")));
    files.push_back(bundle_file("m2", 1, 1, 0, selected("mixed")));
    files.push_back(bundle_file("m3", 1, 2, 0, selected("mixed")));
    files.push_back(chunked_file("s", 1, selected("store")));
    files.push_back(chunked_file("h", 1, selected("very_entropy_x")));
    files.push_back(chunked_file("c", 1, selected("compressed")));
    json_as_object(manifest).emplace("variant", "checkpointed_qdx");
    json_as_object(manifest).emplace("manifest_encoding", "compact-varint");
    const fs::path archive = temp.path() / "mixed.vurn";
    write_json_archive(archive, manifest);

    const std::string printed = run_report(run_inspect_families, archive).printed;
    EXPECT_NE(printed.find("variant=checkpointed_qdx\nmanifest_encoding=compact-varint\n"), std::string::npos);
    EXPECT_NE(printed.find("negative_guard_count=3\n"), std::string::npos);
    // Methods in byte order, joined by ";" (quoted only when a method text needs it).
    EXPECT_NE(printed.find("\nmixed,LZ_RANGE;RANGE0;STORE,3,3,73\n"), std::string::npos) << printed;
}

TEST(InspectReports, WhyExplainsChunkedBundledAndDanglingFiles) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    write_json_archive(archive, hand_manifest());
    struct Case {
        std::string path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"docs/a,b.txt",
         {"path=docs/a,b.txt", "size=5", "sha256=" + fake_sha("docs/a,b.txt"), "selected_family=text",
          "selected_method=chunked", "reason=legacy_manifest_no_selection_reason", "threshold_bytes=0",
          "restore_stream_id=0", "restore_offset=0", "restore_length=5", "restore_mode=chunk_sequence"}},
        {"g.js",
         {"path=g.js", "size=6", "sha256=" + fake_sha("g.js"), "selected_family=generic_qdx",
          "selected_method=LZ_RANGE", "reason=legacy_manifest_no_selection_reason", "threshold_bytes=0",
          "restore_stream_id=0", "restore_offset=7", "restore_length=6", "restore_mode=bundle_stream_slice"}},
        {"b.bin",
         {"path=b.bin", "size=3", "sha256=" + fake_sha("b.bin"), "selected_family=small_text_project_bundle",
          "selected_method=LZ_RANGE", "reason=small_reason", "threshold_bytes=0", "restore_stream_id=0",
          "restore_offset=0", "restore_length=3", "restore_mode=bundle_stream_slice"}},
        // A stream id that names no stream keeps the chunked method but still reads as a slice.
        {"e.dat",
         {"path=e.dat", "size=9", "sha256=" + fake_sha("e.dat"), "selected_family=unknown",
          "selected_method=chunked", "reason=legacy_manifest_no_selection_reason", "threshold_bytes=0",
          "restore_stream_id=7", "restore_offset=0", "restore_length=9", "restore_mode=bundle_stream_slice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome outcome = run_report(why_of(c.path), archive);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.printed, lines(c.expected));
    }
}

// Manifest texts may hold any byte; printed on a key=value line they must not start another line.
// A text with a control byte never reaches a report line: the manifest reader refuses it before
// anything is printed (and the reports escape what they print besides).
TEST(InspectReports, ControlBytesInManifestTextsNeverReachAKeyValueLine) {
    // The control bytes sit in a family, a reason and two texts at the top of the manifest, so
    // both per-file and archive-wide texts are covered.
    ScratchDir temp;
    Json manifest = hand_manifest();
    JsonArray& files = json_as_array(json_at(manifest, "file_table"));
    files.clear();
    files.push_back(chunked_file("a.txt", 1, selected("fam\nforged=1", "why\x1b")));
    json_as_object(manifest).emplace("variant", "v\nforged=1");
    json_as_object(manifest).emplace("manifest_encoding", "json\r");
    const fs::path archive = temp.path() / "texts.vurn";
    write_json_archive(archive, manifest);

    // Looking for the bare word "forged=" is stricter than looking for a new line: an escaped copy
    // of the text inside a legitimate line would fail as well. For the error only the beginning is
    // compared.
    for (const Outcome& outcome : {run_report(run_inspect_families, archive), run_report(why_of("a.txt"), archive)}) {
        EXPECT_EQ(outcome.printed.find("forged="), std::string::npos) << outcome.printed;
        EXPECT_EQ(outcome.printed.find('\r'), std::string::npos);
        EXPECT_EQ(outcome.error.rfind("corrupt manifest text: ", 0), 0u) << outcome.error;
        EXPECT_EQ(exit_code_for_error(outcome.error), 2);
    }
    // Inspect is held only to what it prints. Whether it ends with an error is left open here,
    // unlike for the two reports above.
    const Outcome inspected = run_report(run_inspect, archive);
    EXPECT_EQ(inspected.printed.find('\r'), std::string::npos) << inspected.printed;
    EXPECT_EQ(inspected.printed.find("forged="), std::string::npos) << inspected.printed;
}

// Two of the paths differ from real entries only in spelling: "./c.txt" for c.txt, and a backslash
// for the slash in docs/a,b.txt. The empty path gets the same error, with nothing after the colon.
TEST(InspectReports, WhyOfAPathNotInTheArchivePrintsNothingAndIsUserInput) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    write_json_archive(archive, hand_manifest());
    // Compared byte for byte: no "./" stripping, no backslash folding.
    for (const std::string path : {"missing.txt", "./c.txt", "docs\\a,b.txt", ""}) {
        SCOPED_TRACE(path);
        const Outcome outcome = run_report(why_of(path), archive);
        EXPECT_EQ(outcome.printed, "");
        EXPECT_EQ(outcome.error, "path not found in archive: " + path);
        EXPECT_EQ(exit_code_for_error(outcome.error), 1);
    }
}

TEST(InspectReports, DamagedContainerPrintsNothing) {
    ScratchDir temp;
    const fs::path archive = temp.path() / "hand.vurn";
    write_json_archive(archive, hand_manifest());
    Bytes image = read_file_bytes(archive);
    // With a payload of 73 bytes, the 110th byte from the end lies inside it only while the data
    // after the payload is 37 to 109 bytes long. If the container's tail changes beyond that, this
    // offset has to change too, or another check would fail first.
    image[image.size() - 110] ^= 0x01;  // inside the payload: its checksum no longer matches
    write_binary_file(archive, image);

    // All four reports have to check the container before their first line, including list and
    // inspect, which on a damaged manifest do leave lines behind.
    const std::pair<const char*, Report> reports[] = {{"list", run_list},
                                                      {"inspect", run_inspect},
                                                      {"families", run_inspect_families},
                                                      {"why", why_of("c.txt")}};
    for (const auto& [name, report] : reports) {
        SCOPED_TRACE(name);
        const Outcome outcome = run_report(report, archive);
        EXPECT_EQ(outcome.printed, "");
        EXPECT_EQ(outcome.error, "payload checksum mismatch");
        EXPECT_EQ(exit_code_for_error(outcome.error), 2);
    }
    // For an absent archive only the exit class is compared. The message is shown on failure but
    // not fixed.
    const Outcome missing = run_report(run_list, temp.path() / "absent.vurn");
    EXPECT_EQ(missing.printed, "");
    EXPECT_EQ(exit_code_for_error(missing.error), 1) << missing.error;
}

// The expected output shows when each report reads a value. List and inspect print as they go, so
// the text stops at the first bad member, sometimes right after "key=". Families gathers all its
// figures before printing, so even a fault in the last file leaves the output empty.
TEST(InspectReports, MalformedManifestEndsTheReportAfterThePrintedLines) {
    struct Case {
        const char* name;
        std::function<void(Json&)> damage;
        Report report;
        std::string printed;
        std::string error;
        int exit_code;
    };
    // Returns a reference into the manifest it is given, so erasing or assigning through it
    // damages that document and not a copy.
    auto file = [](Json& manifest, std::size_t i) -> JsonObject& {
        return json_as_object(json_as_array(json_at(manifest, "file_table"))[i]);
    };
    // The heading and the first row, which is what list has printed before it meets b.bin. The
    // first file is chunked and needs no stream, so a missing stream directory also shows up only
    // at the second file.
    const std::string list_head = "path,size,sha256,family,method\n\"docs/a,b.txt\",5," + fake_sha("docs/a,b.txt") +
                                  ",text,chunked\n";
    const Case cases[] = {
        {"list: second file lacks its digest", [&](Json& m) { file(m, 1).erase("file_sha256"); }, run_list,
         list_head, "missing JSON key: file_sha256", 5},
        {"list: size of the wrong kind", [&](Json& m) { file(m, 1)["original_file_size"] = "3"; }, run_list,
         list_head, "bad variant access", 5},
        {"list: no stream directory", [](Json& m) { json_as_object(m).erase("payload_stream_directory"); }, run_list,
         list_head, "missing JSON key: payload_stream_directory", 2},
        {"inspect: no support table", [](Json& m) { json_as_object(m).erase("support_cut_table"); }, run_inspect,
         "format=VURN-QDX\nversion=1\nmanifest_encoding=json\nfile_count=7\nchunk_count=1\nsupport_count=",
         "missing JSON key: support_cut_table", 5},
        {"inspect: encoding of the wrong kind", [](Json& m) { json_as_object(m)["manifest_encoding"] = 3; },
         run_inspect, "format=VURN-QDX\nversion=1\nmanifest_encoding=", "bad variant access", 5},
        {"families: bad entry found before the first line", [&](Json& m) { file(m, 6).erase("original_file_size"); },
         run_inspect_families, "", "missing JSON key: original_file_size", 5},
        {"why: file entry lacks its size", [&](Json& m) { file(m, 2).erase("original_file_size"); }, why_of("c.txt"),
         "path=c.txt\nsize=", "missing JSON key: original_file_size", 5},
        {"why: stream without method, found before the first line",
         [](Json& m) {
             // Stream 0 is the one c.txt needs. Why looks up the method before it prints anything,
             // so the output is empty, whereas a missing size is met only after "size=" has been
             // written.
             json_as_object(json_as_array(json_at(m, "payload_stream_directory"))[0]).erase("method_id");
         },
         why_of("c.txt"), "", "missing JSON key: method_id", 5},
        {"why: threshold table without its threshold",
         [](Json& m) { json_as_object(m).emplace("p7b_tables", JsonObject{}); }, why_of("f"),
         "path=f\nsize=1\nsha256=" + fake_sha("f") +
             "\nselected_family=x,y\nselected_method=chunked\nreason=legacy_manifest_no_selection_reason\n"
             "threshold_bytes=",
         "missing JSON key: threshold_bytes", 5},
    };
    ScratchDir temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh manifest, since the damage is done in place and would
        // otherwise pile up from case to case.
        Json manifest = hand_manifest();
        c.damage(manifest);
        const fs::path archive = temp.path() / "damaged.vurn";
        write_json_archive(archive, manifest);
        const Outcome outcome = run_report(c.report, archive);
        EXPECT_EQ(outcome.printed, c.printed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(exit_code_for_error(outcome.error), c.exit_code);
    }
}

TEST(InspectReports, StreamLookupReadsTheDirectoryLikeASearchFromTheTop) {
    ScratchDir temp;
    Json manifest = hand_manifest();
    JsonArray& streams = json_as_array(json_at(manifest, "payload_stream_directory"));
    // A repeated id answers with its first entry; an entry no file needs is never read, however damaged.
    streams.insert(streams.begin() + 1, stream_entry(0, "STORE", 999));
    // This entry has no payload_stream_id, so any search that reaches it fails. It stands last,
    // behind every id that the files still use.
    streams.push_back(JsonObject{{"method_id", Json("RLE")}});
    // File 5 is e.dat, whose stream 7 is not in the directory. Without its stream id it starts no
    // search, so list and families can finish without touching the damaged entry.
    json_as_object(json_as_array(json_at(manifest, "file_table"))[5]).erase("bundle_payload_stream_id");
    const fs::path archive = temp.path() / "dup.vurn";
    write_json_archive(archive, manifest);

    const Outcome list = run_report(run_list, archive);
    EXPECT_EQ(list.error, "");
    EXPECT_NE(list.printed.find("\nc.txt,4," + fake_sha("c.txt") + ",small_text_project_bundle,LZ_RANGE\n"),
              std::string::npos);
    const Outcome families = run_report(run_inspect_families, archive);
    EXPECT_EQ(families.error, "");
    // 50 comes from the first entry with id 0. Had the inserted duplicate answered, the row would
    // show STORE and 999.
    EXPECT_NE(families.printed.find("\nsmall_text_project_bundle,LZ_RANGE,2,7,50\n"), std::string::npos);

    // A file whose stream id is not found makes the search run on into the damaged entry.
    json_as_object(json_as_array(json_at(manifest, "file_table"))[5])["bundle_payload_stream_id"] = 7;
    write_json_archive(archive, manifest);
    EXPECT_EQ(run_report(run_list, archive).error, "missing JSON key: payload_stream_id");
}

// A bundle archive from the packer with the default profile: two small texts share a stream,
// the picture is stored in one of its own.
TEST(InspectReports, ReportsOnAPackedBundleArchive) {
    ScratchDir temp;
    // The lengths 600, 11 and 300 return below as sizes and offsets. The picture is a run of one
    // byte and not a real PNG, so it is the extension in its name that gets it stored, as the
    // reason printed by why confirms.
    const std::string alpha(600, 'a');
    const std::string beta = "beta notes\n";
    const std::string picture(300, '\x7f');
    std::vector<DatasetEntry> entries = {
        {"notes/a.txt", bytes_of(alpha)}, {"notes/b.txt", bytes_of(beta)}, {"pic.png", bytes_of(picture)}};
    const fs::path archive = temp.path() / "packed.vurn";
    const PackResult packed = pack_p7b_archive(entries, archive, make_pack_folder_options("auto-mixed"), false,
                                               nullptr, MonotonicClock::now());

    const Outcome inspect = run_report(run_inspect, archive);
    EXPECT_EQ(inspect.error, "");
    EXPECT_NE(inspect.printed.find("\nversion=3\nmanifest_encoding=p7b-bundle-varint-v1\nfile_count=3\n"
                                   "chunk_count=0\n"),
              std::string::npos)
        << inspect.printed;
    // Sizes and hashes are compared with what the packer returned, so a change in how well it
    // compresses does not break this test.
    EXPECT_NE(inspect.printed.find("\nmanifest_bytes=" + std::to_string(packed.manifest_bytes) +
                                   "\npayload_bytes=" + std::to_string(packed.payload_bytes) + "\nsha256_original=" +
                                   packed.decoded_sha256 + "\ncompression_plan_hash=" + packed.semantic_plan_hash +
                                   "\n"),
              std::string::npos)
        << inspect.printed;

    const Outcome why_picture = run_report(why_of("pic.png"), archive);
    EXPECT_EQ(why_picture.error, "");
    EXPECT_NE(why_picture.printed.find("\nselected_family=already_compressed_or_media_store\nselected_method=STORE\n"
                                       "reason=precompressed_media_or_compound_extension\nthreshold_bytes=32768\n"),
              std::string::npos)
        << why_picture.printed;
    EXPECT_NE(why_picture.printed.find("\nrestore_offset=0\nrestore_length=300\nrestore_mode=bundle_stream_slice\n"),
              std::string::npos);

    // The two texts lie back to back in one stream, in some order.
    const std::string why_a = run_report(why_of("notes/a.txt"), archive).printed;
    const std::string why_b = run_report(why_of("notes/b.txt"), archive).printed;
    // Takes the text between "key=" and the end of its line. The newline in the search keeps a key
    // from matching inside another, and the 2 skips that newline and the equals sign. The key must
    // be in the report and not on its first line, so "path" cannot be asked for.
    const auto value_of = [](const std::string& report, const std::string& key) {
        const std::size_t at = report.find("\n" + key + "=") + key.size() + 2;
        return report.substr(at, report.find('\n', at) - at);
    };
    EXPECT_EQ(value_of(why_a, "selected_family"), "small_text_project_bundle");
    EXPECT_EQ(value_of(why_a, "reason"), "small_text_project_extension_below_threshold");
    EXPECT_EQ(value_of(why_a, "restore_stream_id"), value_of(why_b, "restore_stream_id"));
    EXPECT_NE(value_of(why_a, "restore_stream_id"), value_of(why_picture.printed, "restore_stream_id"));
    // Whichever text comes first has offset 0, and the other begins where it ends: at 11 if b.txt
    // leads, at 600 if a.txt does. Both orders are accepted.
    const std::set<std::string> offsets = {value_of(why_a, "restore_offset"), value_of(why_b, "restore_offset")};
    EXPECT_TRUE(offsets == (std::set<std::string>{"0", std::to_string(beta.size())}) ||
                offsets == (std::set<std::string>{"0", std::to_string(alpha.size())}));

    // The list and families agree with why on every file's method.
    const std::string text_method = value_of(why_a, "selected_method");
    const Outcome list = run_report(run_list, archive);
    // Rows follow the manifest, which the packer keeps in path-hash order.
    EXPECT_EQ(list.printed, lines({
                                "path,size,sha256,family,method",
                                "pic.png,300," + sha256_hex_string(picture) + ",already_compressed_or_media_store,STORE",
                                "notes/b.txt,11," + sha256_hex_string(beta) + ",small_text_project_bundle," +
                                    text_method,
                                "notes/a.txt,600," + sha256_hex_string(alpha) + ",small_text_project_bundle," +
                                    text_method,
                            }));
    const Outcome families = run_report(run_inspect_families, archive);
    EXPECT_NE(families.printed.find("variant=checkpointed_qdx_p7b_small_file_bundle\n"), std::string::npos);
    EXPECT_NE(families.printed.find("\nnegative_guard_count=1\n"), std::string::npos);
    // 611 is 600+11, both texts counted in one row. The pattern stops at the comma after it, which
    // leaves the compressed size open.
    EXPECT_NE(families.printed.find("\nsmall_text_project_bundle," + text_method + ",2,611,"), std::string::npos)
        << families.printed;
}

}  // namespace
}  // namespace vurn
