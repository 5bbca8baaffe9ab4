// Archive index: stream placement by directory order and encoded sizes (never wrapping), slice
// bounds, duplicate paths, and the manifest helpers used without an index.
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "format/archive_index.hpp"

namespace vurn {
namespace {

using testing::failure_of;

// Sizes come in as doubles because Json numbers are doubles, so a case can ask for exactly 2^63.
// The encoded size and the byte length start out equal; a test that needs them to disagree
// overwrites one of them afterwards.
Json index_stream(std::uint64_t id, double encoded, const std::string& method = "STORE") {
    return JsonObject{{"payload_stream_id", Json(id)},
                      {"encoded_byte_count", Json(encoded)},
                      {"byte_length", Json(encoded)},
                      {"method_id", Json(method)}};
}

// The payload size is given apart from the stream sizes so that a test can make the two disagree.
// The payload is filled with one constant byte because these tests check positions and lengths,
// not decoded content.
LoadedArchive archive_of(JsonArray streams, std::size_t payload_size, JsonArray files = {}, JsonArray chunks = {}) {
    LoadedArchive archive;
    archive.manifest = JsonObject{{"payload_stream_directory", Json(std::move(streams))},
                                  {"chunk_table", Json(std::move(chunks))},
                                  {"file_table", Json(std::move(files))}};
    archive.payload_bytes.assign(payload_size, 0xAB);
    return archive;
}

Json index_file(const std::string& path) {
    return JsonObject{{"canonical_path", Json(path)}, {"original_file_size", Json(3)}};
}

TEST(ArchiveIndex, StreamsArePlacedByDirectoryOrderAndEncodedSize) {
    struct Case {
        std::string name;
        JsonArray streams;
        std::size_t payload;
        std::string message;  // empty: builds
    };
    // A double holds 2^63 exactly, and two such sizes add up to 2^64, which is 0 in 64-bit
    // unsigned arithmetic. A wrapped total of 0 would seem to fit the 64-byte payload of that
    // case, so the builder has to notice the overflow instead of comparing the sum alone.
    const double two_63 = 9223372036854775808.0;
    // The encoded sizes may add up to less than the payload but not to more: 10 + 5 fits 15 and 20
    // bytes and is refused at 14. An empty directory over an empty payload is also valid.
    const std::vector<Case> cases = {
        {"exact fit", {index_stream(1, 10), index_stream(2, 5)}, 15, ""},
        {"one byte short", {index_stream(1, 10), index_stream(2, 5)}, 14, MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD},
        {"spare payload", {index_stream(1, 10), index_stream(2, 5)}, 20, ""},
        {"sum wraps to 0", {index_stream(1, two_63), index_stream(2, two_63)}, 64, MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD},
        {"empty directory", {}, 0, ""},
    };
    for (const Case& c : cases) {
        const LoadedArchive archive = archive_of(c.streams, c.payload);
        if (c.message.empty()) {
            EXPECT_NO_THROW(build_archive_index(archive)) << c.name;
        } else {
            EXPECT_EQ(failure_of([&] { build_archive_index(archive); }), c.message) << c.name;
        }
    }

    // The directory stores no offsets here, so they follow from the order of the entries: stream 1
    // starts at 0 and stream 2 at 0 + 10.
    const LoadedArchive archive = archive_of({index_stream(1, 10), index_stream(2, 5)}, 15);
    DecodeTiming timing = init_decode_timing();
    const ArchiveIndex index = build_archive_index(archive, &timing);
    EXPECT_EQ(index.stream_offsets.at(1), 0u);
    EXPECT_EQ(index.stream_offsets.at(2), 10u);
    EXPECT_GE(timing.index_build_ms, 0.0);
    const ByteView second = slice_payload_stream(archive, index, *index.streams.at(2), &timing);
    EXPECT_EQ(second.data(), archive.payload_bytes.data() + 10);  // a view, not a copy
    EXPECT_EQ(second.size(), 5u);
}

TEST(ArchiveIndex, RepeatedIdsKeepTheLastEntryAndItsOffset) {
    // Both entries with id 1 take up payload, so the second starts at 10 and the total is 15, an
    // exact fit. The maps then keep the RLE entry with offset 10, never the offset of one entry
    // beside the size of the other.
    const LoadedArchive archive = archive_of(
        {index_stream(1, 10, "STORE"), index_stream(1, 5, "RLE")}, 15, {},
        {JsonObject{{"chunk_id", Json(4)}, {"n", Json(1)}}, JsonObject{{"chunk_id", Json(4)}, {"n", Json(2)}}});
    const ArchiveIndex index = build_archive_index(archive);
    EXPECT_EQ(json_as_string(json_at(*index.streams.at(1), "method_id")), "RLE");
    EXPECT_EQ(index.stream_offsets.at(1), 10u);
    EXPECT_EQ(json_as_u64(json_at(*index.chunks.at(4).entry, "n")), 2u);
    // The direct helper finds the first.
    EXPECT_EQ(json_as_string(json_at(*find_payload_stream_entry(archive.manifest, 1), "method_id")), "STORE");
    // Although only the last entry of a repeated id is kept, each one counts towards the total: 10
    // + 5 = 15 does not fit 14 bytes. Counting the kept entry alone would let this directory
    // through.
    EXPECT_EQ(failure_of([] {
                  build_archive_index(archive_of({index_stream(1, 10), index_stream(1, 5)}, 14));
              }),
              MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD);
}

TEST(ArchiveIndex, SliceBoundsNeverWrap) {
    const LoadedArchive archive = archive_of({index_stream(1, 4096), index_stream(2, 4096)}, 8192);
    const ArchiveIndex index = build_archive_index(archive);
    // The entry passed in need not be the indexed one, so the slice has to check its length again.
    // Stream 2 starts at 4096, and 4096 + (2^64 - 2048) wraps to 2048, which lies inside the
    // 8192-byte payload; a bounds check on the wrapped end would accept it.
    Json huge = index_stream(2, 4096);
    json_as_object(huge)["byte_length"] = Json(18446744073709549568.0);  // 2^64 - 2048
    EXPECT_EQ(failure_of([&] { slice_payload_stream(archive, index, huge); }), MSG_STREAM_OUTSIDE_PAYLOAD);
    EXPECT_EQ(failure_of([&] { slice_payload_stream(archive, index, index_stream(3, 1)); }), MSG_STREAM_MISSING_FROM_INDEX);

    // An empty stream at the very end has offset 8, equal to the payload size. That offset is
    // allowed as long as the length is 0, so the result is an empty view and not an error.
    const LoadedArchive tail = archive_of({index_stream(1, 8), index_stream(2, 0)}, 8);
    const ArchiveIndex tail_index = build_archive_index(tail);
    EXPECT_TRUE(slice_payload_stream(tail, tail_index, *tail_index.streams.at(2)).empty());
}

TEST(ArchiveIndex, FileTableShapeAndDuplicates) {
    struct Case {
        std::string name;
        Json file_table;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"duplicate path", JsonArray{index_file("a/b.txt"), index_file("c.txt"), index_file("a/b.txt")},
         "duplicate archive path: a/b.txt"},
        {"table is an object", JsonObject{}, "bad variant access"},
        {"path is a number", JsonArray{JsonObject{{"canonical_path", Json(5)}}}, "bad variant access"},
        {"path missing", JsonArray{JsonObject{}}, "missing JSON key: canonical_path"},
        // Named as a reader in table order meets them: the first entry repeating an earlier one,
        // and a damaged entry only when no repeat comes before it.
        {"first repeat in table order", JsonArray{index_file("b"), index_file("a"), index_file("c"), index_file("a"), index_file("b")},
         "duplicate archive path: a"},
        {"repeat of a later path first", JsonArray{index_file("z"), index_file("a"), index_file("z"), index_file("a")},
         "duplicate archive path: z"},
        {"repeat before damage", JsonArray{index_file("a"), index_file("a"), JsonObject{}}, "duplicate archive path: a"},
        {"damage before repeat", JsonArray{index_file("a"), JsonObject{}, index_file("a")}, "missing JSON key: canonical_path"},
    };
    for (const Case& c : cases) {
        // The table is put in after the archive is built because archive_of takes only arrays,
        // while one case needs an object in its place.
        LoadedArchive archive = archive_of({}, 0);
        json_as_object(archive.manifest)["file_table"] = c.file_table;
        EXPECT_EQ(failure_of([&] { build_archive_index(archive); }), c.message) << c.name;
    }

    const LoadedArchive archive = archive_of({}, 0, {index_file("a.txt"), index_file("b.txt")});
    const ArchiveIndex index = build_archive_index(archive);
    DecodeTiming timing = init_decode_timing();
    // The lookup must return the address of the entry inside the manifest, not of a copy. The
    // manifest therefore has to outlive the index and stay unmodified while such pointers are in
    // use. Matching is case-sensitive, and an unknown path gives null.
    EXPECT_EQ(lookup_indexed_file(index, "b.txt", &timing), &json_as_array(json_at(archive.manifest, "file_table"))[1]);
    EXPECT_EQ(lookup_indexed_file(index, "B.txt", &timing), nullptr);
    EXPECT_GT(timing.path_lookup_ms, 0.0);
    EXPECT_EQ(find_file_entry(archive.manifest, "a.txt"), &json_as_array(json_at(archive.manifest, "file_table"))[0]);
    EXPECT_EQ(find_file_entry(archive.manifest, "A.txt"), nullptr);
    EXPECT_EQ(sum_original_file_sizes(archive.manifest), 6u);
}

// The chunks whose cost a file declares: those of every chunked file whose chunks add up to its
// recorded size. A delta base must be one of them, so files that claim less than their chunks, or
// name what the index lacks, lend their chunks to no one.
TEST(ArchiveIndex, FileChunksAreTheChunksOfFilesThatAddUp) {
    testing::ArchiveBuilder b;
    const std::uint64_t c0 = b.add_chunk("STORE", testing::bytes_of("0123"));
    const std::uint64_t c1 = b.add_chunk("STORE", testing::bytes_of("45678"));
    const std::uint64_t c2 = b.add_chunk("STORE", testing::bytes_of("9"));
    const std::uint64_t c3 = b.add_chunk("STORE", testing::bytes_of("ab"));
    const std::uint64_t c4 = b.add_chunk("STORE", testing::bytes_of("cd"));
    // The two chunks hold 4 and 5 bytes, which is the file's 9 bytes, so both ids qualify.
    b.add_chunked_file("sound.bin", testing::bytes_of("012345678"), {c0, c1});
    b.add_chunked_file("cut.bin", testing::bytes_of("9"), {c2, c3});  // claims 1 of 3 bytes
    // Chunk c4 alone already has the file's 2 bytes, so the size does not rule this file out. The
    // id 99, which the index lacks, does, and it takes c4 down with it.
    b.add_chunked_file("missing.bin", testing::bytes_of("cd"), {c4, 99});
    b.add_bundle({{"member.txt", testing::bytes_of("m")}});
    Json doc = b.manifest();
    // The member is 1 byte long and so is c2, so the sizes would agree. Only its being a bundle
    // member keeps c2 out of the list.
    testing::file_at(doc, 3)["chunk_ids"] = json_array_from_u64s({c2});  // a member's chunks restore nothing
    const LoadedArchive archive = b.loaded_with(doc);
    const ArchiveIndex index = build_archive_index(archive);
    EXPECT_EQ(index.file_chunks, (std::vector<std::uint64_t>{c0, c1}));
    EXPECT_TRUE(index.is_file_chunk(c1));
    EXPECT_FALSE(index.is_file_chunk(c2));
    EXPECT_FALSE(index.is_file_chunk(c4));
}

TEST(ArchiveIndex, MetadataFlagsAndMethods) {
    // A bare manifest with nothing but a stream directory is enough, since these helpers search it
    // directly. An entry without a bundle stream id counts as chunked, and one naming stream 9,
    // which is not listed, gets "unknown" instead of an error.
    const Json manifest = JsonObject{{"payload_stream_directory", JsonArray{index_stream(3, 1, "LZ_RANGE")}}};
    const Json chunked = JsonObject{{"canonical_path", Json("x")}};
    const Json member =
        JsonObject{{"bundle_payload_stream_id", Json(3)}, {"metadata_flags", JsonObject{{"family", Json("text")}}}};
    const Json orphan = JsonObject{{"bundle_payload_stream_id", Json(9)}};
    const Json numeric_flag = JsonObject{{"metadata_flags", JsonObject{{"family", Json(1)}}}};
    EXPECT_EQ(get_file_method(manifest, chunked), "chunked");
    EXPECT_EQ(get_file_method(manifest, member), "LZ_RANGE");
    EXPECT_EQ(get_file_method(manifest, orphan), "unknown");
    EXPECT_EQ(get_stream_method(manifest, 3), "LZ_RANGE");
    EXPECT_EQ(metadata_flag_or(chunked, "family", "d"), "d");
    EXPECT_EQ(metadata_flag_or(member, "family", "d"), "text");
    EXPECT_EQ(metadata_flag_or(member, "selected_family", "d"), "d");
    // The default stands in only for something absent: the whole flags object, or one key in it. A
    // value of the wrong type, or an entry that is not an object, still throws, so damage is not
    // hidden behind the default.
    EXPECT_EQ(failure_of([&] { metadata_flag_or(numeric_flag, "family", "d"); }), "bad variant access");
    EXPECT_EQ(failure_of([&] { metadata_flag_or(Json(JsonArray{}), "family", "d"); }), "bad variant access");
}

}  // namespace
}  // namespace vurn
