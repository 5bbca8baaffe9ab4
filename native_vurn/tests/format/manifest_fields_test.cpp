// Manifest numbers and printed texts that no report may trust: a number read as an unsigned
// integer must be one, and a text a report prints must hold no control byte, whichever encoding
// (JSON, compact, bundle of any version) the manifest came in. Both failures are archive corruption.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive_fixtures.hpp"
#include "commands/exit_codes.hpp"
#include "format/bundle_manifest.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/compact_manifest.hpp"
#include "format/container.hpp"
#include "format/manifest_fields.hpp"
#include "manifest_plan_fixture.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace {

using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::file_at;
using testing::ScratchDir;
using testing::stream_at;
using namespace std::string_view_literals;

constexpr double TWO_TO_THE_64 = 18446744073709551616.0;

TEST(ManifestNumbers, OnlyWholeNumbersFromZeroBelowTwoToThe64AreUnsignedIntegers) {
    const struct {
        double number;
        bool whole;
    } cases[] = {
        {0.0, true},
        {-0.0, true},
        {1.0, true},
        {9007199254740993.0, true},     // above 2^53: still a whole number below 2^64
        {18446744073709549568.0, true},  // the largest double below 2^64
        {TWO_TO_THE_64, false},
        {1e30, false},
        {-1.0, false},
        {-0.5, false},
        {0.5, false},
        {4096.25, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
        {-std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(is_manifest_u64(c.number), c.whole);
        const Json entry = JsonObject{{"original_file_size", Json(c.number)}};
        const std::string failure = failure_of([&] { (void)manifest_u64(entry, "original_file_size"); });
        if (c.whole) {
            EXPECT_EQ(failure, testing::NO_FAILURE);
            EXPECT_EQ(manifest_u64(entry, "original_file_size"), static_cast<std::uint64_t>(c.number));
        } else {
            EXPECT_EQ(failure, "corrupt manifest number: original_file_size");
            EXPECT_EQ(exit_code_for_error(failure), 2);
        }
    }
    const Json entry = JsonObject{{"bundle_offset", Json(-1.0)}};
    EXPECT_EQ(manifest_u64_or(entry, "bundle_size", 7), 7u);
    EXPECT_EQ(failure_of([&] { (void)manifest_u64_or(entry, "bundle_offset", 7); }),
              "corrupt manifest number: bundle_offset");
    EXPECT_EQ(failure_of([&] { (void)manifest_u64(entry, "bundle_size"); }), "missing JSON key: bundle_size");
}

// The texts a report prints, set to something holding one control byte each. Stream texts sit on
// stream 2 (the bundle's), so every earlier check of the archive passes.
struct TextCase {
    const char* key;
    std::function<void(Json&, const std::string&)> set;
};

std::vector<TextCase> printed_text_cases() {
    auto top = [](const char* key) {
        return [key](Json& doc, const std::string& text) { json_as_object(doc)[key] = text; };
    };
    auto flag = [](std::size_t file, const char* key) {
        return [file, key](Json& doc, const std::string& text) {
            json_as_object(file_at(doc, file)["metadata_flags"])[key] = text;
        };
    };
    return {
        {"manifest_encoding", top("manifest_encoding")},
        {"variant", top("variant")},
        {"selected_profile", top("selected_profile")},
        {"file_sha256", [](Json& doc, const std::string& text) { file_at(doc, 1)["file_sha256"] = text; }},
        {"family", flag(0, "family")},
        {"selected_family", flag(1, "selected_family")},
        {"selection_reason", flag(1, "selection_reason")},
        {"method_id", [](Json& doc, const std::string& text) { stream_at(doc, 2)["method_id"] = text; }},
        {"support_family",
         [](Json& doc, const std::string& text) {
             json_as_object(doc)["bundle_table"] = JsonArray{Json(JsonObject{{"support_family", Json(text)}})};
         }},
    };
}

ArchiveBuilder chunked_and_bundled() {
    ArchiveBuilder b;
    b.add_file("a.txt", testing::sample_bytes(5000, 1));                              // streams 0, 1
    b.add_bundle({{"s/one.txt", bytes_of("one")}, {"s/two.txt", bytes_of("two!")}});  // stream 2
    return b;
}

// Regression: family, method and reason texts are covered by no digest and were printed raw, so a
// family "x<LF>forged=1,STORE,1,1,1<LF>zzz" resealed into a manifest passed the safe verify and
// made the list and the families table print rows of its own. The reader now refuses it.
TEST(ManifestTexts, AForgedFamilyRowIsRefusedWhenTheManifestIsRead) {
    const ScratchDir dir;
    const ArchiveBuilder b = chunked_and_bundled();
    Json doc = b.manifest();
    json_as_object(file_at(doc, 0)["metadata_flags"])["family"] = "x\nforged=1,STORE,1,1,1\nzzz";
    b.write_with(dir / "forged.vurn", doc);
    const std::string failure = failure_of([&] { (void)read_archive(dir / "forged.vurn"); });
    EXPECT_EQ(failure, "corrupt manifest text: family");
    EXPECT_EQ(exit_code_for_error(failure), 2);
    // The list reads bundle manifests another way; a JSON one goes through the same check.
    EXPECT_EQ(failure_of([&] { (void)read_archive_timed(dir / "forged.vurn", nullptr, ManifestForm::bundle_tables); }),
              failure);
}

// Regression: a C1 control in a family or method text passed the check and the families table
// printed it as it stood; it is a control character like the C0 ones.
TEST(ManifestTexts, EveryPrintedTextOfAJsonManifestRefusesControlBytes) {
    const ScratchDir dir;
    const ArchiveBuilder b = chunked_and_bundled();
    int n = 0;
    for (const TextCase& c : printed_text_cases()) {
        // C0 controls, DEL, and a C1 control (CSI) both as UTF-8 and as a raw byte.
        for (const std::string_view control : {"\n"sv, "\r"sv, "\t"sv, "\0"sv, "\x1b"sv, "\x1f"sv, "\x7f"sv,
                                               "\xc2\x9b"sv, "\x9b"sv}) {
            SCOPED_TRACE(std::string(c.key) + " with " + escape_control_bytes(control));
            Json doc = b.manifest();
            c.set(doc, "tex" + std::string(control) + "t");
            const auto archive = dir / ("t" + std::to_string(n++) + ".vurn");
            b.write_with(archive, doc);
            EXPECT_EQ(failure_of([&] { (void)read_archive(archive); }), std::string("corrupt manifest text: ") + c.key);
        }
    }
}

// Bytes from 0x20 up, UTF-8 and bytes that are no UTF-8 at all included, print as they are; the
// check concerns only texts a report prints (a folder layer is never printed) and only strings.
TEST(ManifestTexts, PlainTextsAndUnprintedMembersStayAccepted) {
    const ScratchDir dir;
    const ArchiveBuilder b = chunked_and_bundled();
    for (const TextCase& c : printed_text_cases()) {
        if (std::string(c.key) == "file_sha256" || std::string(c.key) == "method_id") continue;  // would fail later
        SCOPED_TRACE(c.key);
        Json doc = b.manifest();
        c.set(doc, "caf\xc3\xa9 \xff~ ,;\"");
        b.write_with(dir / "plain.vurn", doc);
        EXPECT_EQ(failure_of([&] { (void)read_archive(dir / "plain.vurn"); }), testing::NO_FAILURE);
    }
    Json doc = b.manifest();
    json_as_object(file_at(doc, 0)["metadata_flags"])["folder_layer"] = "line\nbreak";
    json_as_object(file_at(doc, 1)["metadata_flags"])["family"] = 5;
    b.write_with(dir / "unprinted.vurn", doc);
    EXPECT_EQ(failure_of([&] { (void)read_archive(dir / "unprinted.vurn"); }), testing::NO_FAILURE);
}

TEST(ManifestTexts, ACompactManifestRefusesAControlByteInAFamily) {
    Json plan = testing::make_manifest_plan();
    json_as_object(json_as_object(json_as_array(json_at(plan, "file_table"))[1])["metadata_flags"])["family"] =
        "bin\nary";
    const std::vector<PayloadStreamRecord> streams = testing::make_manifest_streams();
    const Bytes manifest = write_compact_manifest(plan, streams, 0, testing::FIXTURE_DATASET_DIGEST,
                                                  testing::FIXTURE_PLAN_HASH);
    const Bytes payload(22, 0xAB);
    const Bytes image = build_container_image(manifest, payload, testing::FIXTURE_DATASET_DIGEST,
                                              testing::FIXTURE_PLAN_HASH, MANIFEST_FLAG_COMPACT);
    EXPECT_EQ(failure_of([&] { (void)read_archive_image(image); }), "corrupt manifest text: family");
}

// A bundle manifest of one file and one stream, written by the format's writer in the version the
// options choose, with the family, selected family, reason and stream route given.
Bytes bundle_manifest_with(const P7BManifestOptions& options, const std::string& family, const std::string& route,
                           const std::string& reason, const std::string& stream_route) {
    P7BManifestInput input;
    input.options = options;
    input.sha256_original = sha256_hex_string("dataset");
    input.compression_plan_hash = sha256_hex_string("plan");
    P7BManifestFile file;
    file.path = "a.txt";
    file.folder = ".";
    file.extension = ".txt";
    file.content_family = family;
    file.route = route;
    file.reason = reason;
    file.original_size = 3;
    file.data_sha256 = sha256_hex_string("abc");
    input.files.push_back(file);
    input.stream_of_path["a.txt"] = 0;
    P7BManifestStream stream;
    stream.scope_key = "bundle:.";
    stream.folder = ".";
    stream.extension = ".txt";
    stream.route = stream_route;
    stream.members.push_back(0);
    stream.member_offsets["a.txt"] = 0;
    stream.payload = {"STORE", 3, 3, sha256_hex_string("abc")};
    input.streams.push_back(stream);
    input.payload_stream_ids[0] = 0;
    const std::set<std::string> texts{"", ".", ".txt", "a.txt", "bundle:.", family, route, reason, stream_route};
    for (const std::string& text : texts) {
        input.string_index[text] = input.string_table.size();
        input.string_table.push_back(text);
    }
    return write_p7b_manifest(input, CONTAINER_HEADER_SIZE);
}

TEST(ManifestTexts, EveryBundleVersionRefusesControlBytesInItsPrintedTexts) {
    const std::string forged = "x\nforged=1";
    struct Version {
        const char* name;
        P7BManifestOptions options;
    };
    std::vector<Version> versions(4);
    versions[0] = {"v2", {}};
    versions[1] = {"v3", {}};
    versions[1].options.auto_mixed_mode = true;
    versions[2] = {"v4", {}};
    versions[2].options.metadata_compaction = true;
    versions[3] = {"v5", {}};
    versions[3].options.prefix_offset_metadata = true;
    const struct {
        const char* key;
        std::string family, route, reason, stream_route;
    } fields[] = {
        {"family", forged, "route", "reason", "small_file_bundle"},
        {"selected_family", "family", forged, "reason", "small_file_bundle"},
        {"selection_reason", "family", "route", forged, "small_file_bundle"},
        {"support_family", "family", "route", "reason", forged},
    };
    for (const Version& version : versions) {
        const std::string v = version.name;
        for (const auto& field : fields) {
            SCOPED_TRACE(v + " " + field.key);
            const Bytes manifest =
                bundle_manifest_with(version.options, field.family, field.route, field.reason, field.stream_route);
            std::string expected = std::string("corrupt manifest text: ") + field.key;
            const std::string key = field.key;
            // Version 2 stores no selection; 4 and 5 store no family (the selected family stands for
            // it); 5 stores no reason (it is made of the selected family).
            if (v == "v2" && (key == "selected_family" || key == "selection_reason")) expected = testing::NO_FAILURE;
            if ((v == "v4" || v == "v5") && key == "family") expected = testing::NO_FAILURE;
            if (v == "v5" && key == "selection_reason") expected = testing::NO_FAILURE;
            EXPECT_EQ(failure_of([&] { (void)read_p7b_tables(manifest); }), expected);
            EXPECT_EQ(failure_of([&] { (void)read_p7b_tables(manifest, nullptr, false); }), expected);
            EXPECT_EQ(failure_of([&] { (void)read_p7b_manifest(manifest); }), expected);
        }
    }
}

// The document holds numbers as doubles: a bundle number within 1024 of 2^64 would become 2^64
// there, so both forms of the reader refuse it rather than hand the reports a number wrapped to 2^63.
TEST(ManifestNumbers, BundleNumbersTheDocumentCannotHoldAreRefused) {
    P7BManifestOptions options;
    options.small_file_threshold = std::numeric_limits<std::uint64_t>::max();
    const Bytes manifest = bundle_manifest_with(options, "family", "route", "reason", "small_file_bundle");
    EXPECT_EQ(failure_of([&] { (void)read_p7b_tables(manifest); }), "corrupt manifest number: threshold_bytes");
    options.small_file_threshold = std::uint64_t{1} << 63;
    EXPECT_EQ(failure_of([&] { (void)read_p7b_manifest(bundle_manifest_with(options, "f", "r", "s", "t")); }),
              testing::NO_FAILURE);
}

}  // namespace
}  // namespace vurn
