// Family breakdown and family examples over chunked and bundle manifest documents.
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "format/family_breakdown.hpp"

namespace vurn {
namespace {

using testing::failure_of;

// Checks how a manifest's file table and payload stream directory are folded into totals per
// family, and how sample files are picked. Small helpers build file and stream rows, and
// manifest() joins them into the document that the cases pass on. A file is tied to a stream by an
// optional stream id: leaving it out gives the chunked form, setting it gives the bundle form.
// Null flags leave metadata_flags out, which is how a file without a family is made.
Json family_file(const std::string& path, std::uint64_t size, Json flags, std::optional<std::uint64_t> stream = std::nullopt) {
    JsonObject entry{{"canonical_path", Json(path)}, {"original_file_size", Json(size)}};
    if (!flags.is_null()) entry["metadata_flags"] = std::move(flags);
    if (stream) entry["bundle_payload_stream_id"] = *stream;
    return entry;
}

Json flags(const std::string& family, const std::string& selected = "") {
    JsonObject object{{"family", Json(family)}};
    if (!selected.empty()) object["selected_family"] = selected;
    return object;
}

Json family_stream(std::uint64_t id, const std::string& method, std::uint64_t encoded) {
    return JsonObject{
        {"payload_stream_id", Json(id)}, {"method_id", Json(method)}, {"encoded_byte_count", Json(encoded)}};
}

Json manifest(JsonArray files, JsonArray streams) {
    return JsonObject{{"file_table", Json(std::move(files))}, {"payload_stream_directory", Json(std::move(streams))}};
}

TEST(FamilyBreakdown, ChunkedManifestHasNoPayloadColumns) {
    // No file names stream 0, so its 99 bytes are credited to nobody. The two text files add up to
    // 10 + 5 = 15, and the file without flags lands under "unknown" with its 7.
    const FamilyBreakdown breakdown = build_family_breakdown(
        manifest({family_file("a", 10, flags("text")), family_file("b", 5, flags("text")), family_file("c", 7, nullptr)},
                 {family_stream(0, "LZ_RANGE", 99)}));
    EXPECT_EQ(breakdown.bytes_by_family, (std::map<std::string, std::uint64_t>{{"text", 15}, {"unknown", 7}}));
    EXPECT_EQ(breakdown.files_by_family, (std::map<std::string, std::uint64_t>{{"text", 2}, {"unknown", 1}}));
    EXPECT_TRUE(breakdown.payload_bytes_by_family.empty());
    EXPECT_TRUE(breakdown.methods_by_family.empty());
    EXPECT_EQ(breakdown.store_bytes, 0u);
}

TEST(FamilyBreakdown, SharedStreamsCountForEveryMemberFamily) {
    const FamilyBreakdown breakdown = build_family_breakdown(
        manifest({family_file("a1", 3, flags("x", "a"), 1), family_file("a2", 4, flags("x", "a"), 1), family_file("b", 5, flags("b"), 1),
                  family_file("orphan", 1, flags("o"), 42), family_file("s", 100, flags("already_compressed_or_media_store")),
                  family_file("h", 20, flags("high_entropy_guarded_store")), family_file("e", 2, flags("entropy")),
                  family_file("p", 50, flags("small_text_project_bundle"), 2)},
                 {family_stream(1, "LZ_RANGE", 100), family_stream(2, "STORE", 50), family_stream(2, "RLE", 7)}));
    // A shared stream is credited in full to each family, not split by file size. Family a gets
    // 100 once although two of its files use stream 1.
    EXPECT_EQ(breakdown.payload_bytes_by_family.at("a"), 100u);
    EXPECT_EQ(breakdown.payload_bytes_by_family.at("b"), 100u);
    EXPECT_EQ(breakdown.methods_by_family.at("a"), std::set<std::string>{"LZ_RANGE"});
    // A repeated directory id adds again.
    EXPECT_EQ(breakdown.payload_bytes_by_family.at("small_text_project_bundle"), 57u);
    EXPECT_EQ(breakdown.methods_by_family.at("small_text_project_bundle"), (std::set<std::string>{"RLE", "STORE"}));
    // Stream 42 has no directory row, so family o has no payload entry at all, not a zero one.
    EXPECT_FALSE(breakdown.payload_bytes_by_family.count("o"));
    EXPECT_EQ(breakdown.files_by_family.at("a"), 2u);
    // The family name decides this sum, not the stream's method: 100 + 20 + 2 = 122, while file p
    // stays out although its stream has a STORE row.
    EXPECT_EQ(breakdown.store_bytes, 122u);
}

TEST(FamilyBreakdown, FailuresComeFromTheAccessorsFileEntriesFirst) {
    // Both rows are empty objects, so the member named in the error shows which table is read
    // first.
    EXPECT_EQ(failure_of([] { build_family_breakdown(manifest({JsonObject{}}, {JsonObject{}})); }),
              "missing JSON key: original_file_size");
    EXPECT_EQ(failure_of([] {
                  build_family_breakdown(manifest({}, {family_stream(0, "STORE", 1), JsonObject{}}));
              }),
              "missing JSON key: payload_stream_id");
    EXPECT_EQ(failure_of([] {
                  build_family_breakdown(
                      JsonObject{{"file_table", Json(JsonObject{})}, {"payload_stream_directory", Json(JsonArray{})}});
              }),
              "bad variant access");
}

TEST(FamilyBreakdown, PickFamilyExamples) {
    const Json doc = manifest(
        {family_file("a1", 1, flags("a")), family_file("a2", 1, flags("a")), family_file("b", 1, flags("b")), family_file("c", 1, flags("z", "c"))},
        {});
    const auto& files = json_as_array(json_at(doc, "file_table"));
    // The results are pointers into doc, compared by address, so doc must outlive them. File a2
    // repeats family a and is skipped.
    EXPECT_EQ(pick_family_examples(doc, 2), (std::vector<const Json*>{&files[0], &files[2]}));
    EXPECT_EQ(pick_family_examples(doc, 8), (std::vector<const Json*>{&files[0], &files[2], &files[3]}));
    EXPECT_TRUE(pick_family_examples(manifest({}, {}), 3).empty());
    const FamilyBreakdown empty = build_family_breakdown(manifest({}, {}));
    EXPECT_TRUE(empty.bytes_by_family.empty());
    EXPECT_EQ(empty.store_bytes, 0u);
}

}  // namespace
}  // namespace vurn
