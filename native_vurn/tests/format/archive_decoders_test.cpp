// Decoders: every payload method restores, hostile manifests fail with their message and leave
// no output folder, delta chains of any length decode without recursion, and the single-file
// and extract-file roads keep their own wording.
#include <gtest/gtest.h>

#include <fstream>

#include "archive_fixtures.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "platform/file_io.hpp"

namespace vurn {
namespace {

using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::chunk_at;
using testing::failure_of;
using testing::file_at;
using testing::read_tree;
using testing::ScratchDir;
using testing::stream_at;

const std::vector<std::string> kDirectMethods = {"STORE",
                                                 "RLE",
                                                 "RANGE0",
                                                 "LZ_RANGE",
                                                 "BYTE_SHUFFLE_RANGE",
                                                 "BYTEPLANE2_RANGE",
                                                 "DELTA16_BYTEPLANE_RANGE",
                                                 "ZIGZAG_DELTA16_BYTEPLANE_RANGE"};

// One archive using every method: chunked files per method (several chunks, odd sizes), a delta
// chain, a chunk shared by two files, bundles under the bundle methods, and empty files.
ArchiveBuilder every_method_archive() {
    ArchiveBuilder b;
    unsigned seed = 0;
    for (const std::string& method : kDirectMethods) {
        b.add_file("chunked/" + method + ".bin", testing::sample_bytes(9001 + seed, seed), method, 4096);
        ++seed;
    }
    const Bytes base = testing::sample_bytes(3000, 40);
    Bytes v1 = base;
    v1[10] ^= 0x55;
    v1.push_back('!');
    Bytes v2 = v1;
    v2.resize(2000);
    v2[1999] = 'z';
    const std::uint64_t c0 = b.add_chunk("LZ_RANGE", base);
    const std::uint64_t c1 = b.add_delta_chunk(c0, base, v1);
    const std::uint64_t c2 = b.add_delta_chunk(c1, v1, v2);
    b.add_chunked_file("delta/v2.bin", v2, {c2});
    b.add_chunked_file("delta/v1.bin", v1, {c1});
    Bytes both = base;
    both.insert(both.end(), v1.begin(), v1.end());
    b.add_chunked_file("delta/base_then_v1.bin", both, {c0, c1});
    b.add_chunked_file("empty_chunked.txt", {}, {});
    for (const std::string method : {"STORE", "LZ_RANGE", "BYTEPLANE2_RANGE", "ZIGZAG_DELTA16_BYTEPLANE_RANGE"}) {
        b.add_bundle({{"small/" + method + "/a.txt", bytes_of("alpha " + method)},
                      {"small/" + method + "/empty.txt", {}},
                      {"small/" + method + "/b.txt", testing::sample_bytes(333, 9)}},
                     method);
    }
    return b;
}

TEST(ArchiveDecoders, EveryMethodRestoresByteForByte) {
    const ScratchDir dir;
    const ArchiveBuilder b = every_method_archive();
    b.write(dir / "all.vurn");

    std::string digest;
    DecodeTiming timing = init_decode_timing();
    const double ms = extract_archive_to_dir_timed(dir / "all.vurn", dir / "out", &digest, &timing);
    EXPECT_GE(ms, 0.0);
    EXPECT_EQ(digest, compute_dataset_sha256(b.dataset()));
    EXPECT_EQ(read_tree(dir / "out"), b.dataset());
    EXPECT_GT(timing.inflate_ms, 0.0);
    EXPECT_GT(timing.total_extract_ms, 0.0);
    EXPECT_EQ(timing.total_decode_ms, timing.total_extract_ms);
    EXPECT_EQ(timing.total_verify_full_ms, 0.0);

    // The no-write restore proves the same digest and creates nothing.
    const LoadedArchive archive = read_archive(dir / "all.vurn");
    const ArchiveIndex index = build_archive_index(archive);
    DecodeTiming verify_timing = init_decode_timing();
    EXPECT_EQ(decode_archive_files(archive, index, dir / "never", false, &verify_timing), digest);
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    EXPECT_GT(verify_timing.total_verify_full_ms, 0.0);
    EXPECT_EQ(verify_timing.total_extract_ms, 0.0);
    EXPECT_EQ(verify_timing.file_write_ms, 0.0);

    // Each file alone gives the same bytes.
    for (const auto& [path, bytes] : b.dataset()) {
        const Json* entry = lookup_indexed_file(index, path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(decode_archive_file(archive, index, *entry), bytes) << path;
    }
}

// Regression: extraction once emptied an existing output folder before the archive was even
// read, so a corrupt archive (or a mistyped --output) destroyed unrelated files.
TEST(ArchiveDecoders, ExtractNeverEmptiesAnExistingOutputFolder) {
    const ScratchDir dir;
    ArchiveBuilder b;
    b.add_file("x/y.txt", bytes_of("payload of y"));
    b.write(dir / "a.vurn");
    std::filesystem::create_directories(dir / "out/old");
    write_binary_file(dir / "out/old/keep.txt", bytes_of("keep"));
    write_binary_file(dir / "out/x/y.txt", bytes_of("older y"));
    extract_archive_to_dir(dir / "a.vurn", dir / "out");
    EXPECT_EQ(read_file_bytes(dir / "out/old/keep.txt"), bytes_of("keep"));
    EXPECT_EQ(read_file_bytes(dir / "out/x/y.txt"), bytes_of("payload of y"));

    Bytes broken = read_file_bytes(dir / "a.vurn");
    broken[CONTAINER_HEADER_SIZE] ^= 0x01;  // first manifest byte: the manifest digest no longer matches
    write_binary_file(dir / "broken.vurn", broken);
    EXPECT_THROW(extract_archive_to_dir(dir / "broken.vurn", dir / "out"), VurnError);
    EXPECT_EQ(read_file_bytes(dir / "out/old/keep.txt"), bytes_of("keep"));

    write_binary_file(dir / "out2/keep.txt", bytes_of("keep"));
    decode_loaded_archive(read_archive(dir / "a.vurn"), dir / "out2");
    EXPECT_TRUE(std::filesystem::exists(dir / "out2/keep.txt"));
    EXPECT_EQ(read_file_bytes(dir / "out2/x/y.txt"), bytes_of("payload of y"));
}

TEST(ArchiveDecoders, EmptyArchiveCreatesNoOutputFolder) {
    const ScratchDir dir;
    const ArchiveBuilder b;
    b.write(dir / "empty.vurn");
    std::string digest;
    extract_archive_to_dir(dir / "empty.vurn", dir / "out", &digest);
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// Restores that must be refused. Every case is a valid container around a changed document, so
// only the manifest-level checks can catch it, and none may leave the output folder behind.
TEST(ArchiveDecoders, HostileManifestsFailAndLeaveNoOutput) {
    const ScratchDir dir;
    ArchiveBuilder b;
    b.add_file("a.txt", testing::sample_bytes(5000, 1));                              // chunks 0, 1 (streams 0, 1)
    b.add_bundle({{"s/one.txt", bytes_of("one")}, {"s/two.txt", bytes_of("two!")}});  // stream 2

    // A deflate stream far larger than the size its entry declares.
    ArchiveBuilder bomb;
    {
        const ZlibBinding zlib;
        const Bytes zeros(64 << 20, 0);
        const std::uint64_t s = bomb.add_stream("LZ_RANGE", deflate_raw(zlib, zeros, 0), bytes_of("tiny"));
        bomb.add_chunked_file("bomb.bin", bytes_of("tiny"), {bomb.add_chunk(s)});
    }
    // A delta residual that names a 4 GiB target from a few bytes.
    ArchiveBuilder delta_bomb;
    {
        const ZlibBinding zlib;
        const std::uint64_t base = delta_bomb.add_chunk("STORE", bytes_of("base"));
        delta_bomb.add_chunked_file("base.bin", bytes_of("base"), {base});
        Bytes residual;
        put_u32le(residual, 0xFFFFFFFFu);
        put_u32le(residual, 0);
        const std::uint64_t s =
            delta_bomb.add_stream("DELTA_BASE_RESIDUAL", deflate_raw(zlib, residual, 0), bytes_of("base"), Json(base));
        delta_bomb.add_chunked_file("d.bin", bytes_of("base"), {delta_bomb.add_chunk(s)});
    }
    // A delta built on a chunk that no file lists.
    ArchiveBuilder unlisted_base;
    {
        const std::uint64_t base = unlisted_base.add_chunk("STORE", bytes_of("base"));
        unlisted_base.add_chunked_file("d.bin", bytes_of("bass"),
                                       {unlisted_base.add_delta_chunk(base, bytes_of("base"), bytes_of("bass"))});
    }
    // Run pairs that expand past the declared size.
    ArchiveBuilder rle_bomb;
    {
        Bytes pairs;
        for (int i = 0; i < 1000; ++i) pairs.insert(pairs.end(), {255, 'x'});
        const std::uint64_t s = rle_bomb.add_stream("RLE", pairs, bytes_of("xx"));
        rle_bomb.add_chunked_file("r.bin", bytes_of("xx"), {rle_bomb.add_chunk(s)});
    }

    struct Case {
        std::string name;
        const ArchiveBuilder* builder;
        std::function<void(Json&)> change;
        std::string message;
    };
    auto set_path = [](std::size_t i, std::string path) {
        return [i, path](Json& doc) { file_at(doc, i)["canonical_path"] = path; };
    };
    auto delta_cycle = [](Json& doc) {
        stream_at(doc, 0)["method_id"] = "DELTA_BASE_RESIDUAL";
        stream_at(doc, 0)["base_chunk_id"] = 1;
        stream_at(doc, 1)["method_id"] = "DELTA_BASE_RESIDUAL";
        stream_at(doc, 1)["base_chunk_id"] = 0;
    };
    const std::vector<Case> cases = {
        {"path traversal", &b, set_path(0, "../evil.txt"), std::string(MSG_UNSAFE_PATH_COMPONENT) + "../evil.txt"},
        {"traversal inside", &b, set_path(1, "s/../../x"), std::string(MSG_UNSAFE_PATH_COMPONENT) + "s/../../x"},
        {"absolute path", &b, set_path(0, "/etc/passwd"), std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"drive path", &b, set_path(0, "C:/x"), std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"backslash", &b, set_path(0, "a\\b"), std::string(MSG_UNSAFE_PATH_BACKSLASH)},
        {"reserved name", &b, set_path(2, "s/aux.txt"), std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"duplicate path", &b, set_path(2, "s/one.txt"), std::string(MSG_DUPLICATE_ARCHIVE_PATH) + "s/one.txt"},
        {"wrong file digest", &b, [](Json& doc) { file_at(doc, 0)["file_sha256"] = sha256_hex_string("not it"); },
         std::string(MSG_FILE_SHA_MISMATCH) + "a.txt"},
        {"upper-case file digest", &b,
         [](Json& doc) {
             std::string digest = json_as_string(file_at(doc, 1)["file_sha256"]);
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             file_at(doc, 1)["file_sha256"] = digest;
         },
         std::string(MSG_FILE_SHA_MISMATCH) + "s/one.txt"},
        {"wrong dataset digest", &b, [](Json& doc) { json_as_object(doc)["sha256_original"] = sha256_hex_string("x"); },
         MSG_DATASET_SHA_MISMATCH},
        {"wrong stream digest", &b, [](Json& doc) { stream_at(doc, 1)["decoded_sha256"] = sha256_hex_string("y"); },
         std::string(MSG_CHUNK_SHA_MISMATCH) + "1"},
        {"wrong bundle stream digest", &b,
         [](Json& doc) { stream_at(doc, 2)["decoded_sha256"] = sha256_hex_string("y"); },
         std::string(MSG_STREAM_SHA_MISMATCH) + "2"},
        {"bundle slice outside payload", &b, [](Json& doc) { file_at(doc, 2)["bundle_offset"] = 5; },
         std::string(MSG_BUNDLE_FILE_SLICE_OUTSIDE) + "s/two.txt"},
        {"missing bundle stream", &b, [](Json& doc) { file_at(doc, 1)["bundle_payload_stream_id"] = 77; },
         std::string(MSG_BUNDLE_STREAM_MISSING) + "s/one.txt"},
        {"missing stream for chunk", &b, [](Json& doc) { chunk_at(doc, 1)["payload_stream_id"] = 99; },
         std::string(MSG_STREAM_MISSING_FOR_CHUNK) + "1"},
        {"missing chunk", &b,
         [](Json& doc) {
             file_at(doc, 0)["chunk_ids"] = JsonArray{Json(0), Json(7)};
         },
         std::string(MSG_CHUNK_MISSING_FROM_INDEX) + "7"},
        {"unknown method", &b, [](Json& doc) { stream_at(doc, 0)["method_id"] = "ZSTD"; },
         std::string(MSG_UNSUPPORTED_METHOD) + "ZSTD"},
        {"bundle stream needing chunk context", &b,
         [](Json& doc) { stream_at(doc, 2)["method_id"] = "DELTA_BASE_RESIDUAL"; },
         std::string(MSG_STREAM_NEEDS_CHUNK_CONTEXT) + "DELTA_BASE_RESIDUAL"},
        {"delta without base", &b, [](Json& doc) { stream_at(doc, 0)["method_id"] = "DELTA_BASE_RESIDUAL"; },
         MSG_DELTA_MISSING_BASE},
        {"delta based on itself", &b,
         [](Json& doc) {
             stream_at(doc, 0)["method_id"] = "DELTA_BASE_RESIDUAL";
             stream_at(doc, 0)["base_chunk_id"] = 0;
         },
         std::string(MSG_DELTA_BASE_CYCLE) + "0"},
        {"delta cycle", &b, delta_cycle, std::string(MSG_DELTA_BASE_CYCLE) + "0"},
        {"directory exceeds payload", &b, [](Json& doc) { stream_at(doc, 2)["encoded_byte_count"] = 1u << 30; },
         MSG_STREAM_DIRECTORY_EXCEEDS_PAYLOAD},
        {"stream longer than payload", &b, [](Json& doc) { stream_at(doc, 2)["byte_length"] = 1u << 30; },
         MSG_STREAM_OUTSIDE_PAYLOAD},
        {"file table not an array", &b, [](Json& doc) { json_as_object(doc)["file_table"] = JsonObject{}; },
         "bad variant access"},
        // Numbers read as unsigned integers must be whole, not negative and below 2^64: each used
        // to be wrapped or truncated into some other number (1e30 read as 2^63, 0.5 as stream 0).
        {"size beyond 2^64", &b, [](Json& doc) { file_at(doc, 0)["original_file_size"] = 1e30; },
         "corrupt manifest number: original_file_size"},
        {"fractional bundle stream id", &b, [](Json& doc) { file_at(doc, 1)["bundle_payload_stream_id"] = 0.5; },
         "corrupt manifest number: bundle_payload_stream_id"},
        {"negative bundle offset", &b, [](Json& doc) { file_at(doc, 2)["bundle_offset"] = -1; },
         "corrupt manifest number: bundle_offset"},
        {"fractional bundle size", &b, [](Json& doc) { file_at(doc, 2)["bundle_size"] = 3.5; },
         "corrupt manifest number: bundle_size"},
        {"fractional chunk id", &b, [](Json& doc) { file_at(doc, 0)["chunk_ids"] = JsonArray{Json(0), Json(1.5)}; },
         "corrupt manifest number: chunk_ids"},
        {"fractional chunk stream id", &b, [](Json& doc) { chunk_at(doc, 1)["payload_stream_id"] = 1.25; },
         "corrupt manifest number: payload_stream_id"},
        {"negative directory stream id", &b, [](Json& doc) { stream_at(doc, 1)["payload_stream_id"] = -2; },
         "corrupt manifest number: payload_stream_id"},
        {"encoded count beyond 2^64", &b, [](Json& doc) { stream_at(doc, 2)["encoded_byte_count"] = 1e20; },
         "corrupt manifest number: encoded_byte_count"},
        {"fractional byte length", &b, [](Json& doc) { stream_at(doc, 0)["byte_length"] = 0.5; },
         "corrupt manifest number: byte_length"},
        {"negative delta base", &b,
         [](Json& doc) {
             stream_at(doc, 0)["method_id"] = "DELTA_BASE_RESIDUAL";
             stream_at(doc, 0)["base_chunk_id"] = -1;
         },
         "corrupt manifest number: base_chunk_id"},
        // A file is its chunks end to end: a recorded size that cuts or pads them is refused.
        {"chunks longer than the file", &b, [](Json& doc) { file_at(doc, 0)["original_file_size"] = 4999; },
         std::string(MSG_FILE_CHUNK_SIZES) + "a.txt"},
        {"chunks shorter than the file", &b, [](Json& doc) { file_at(doc, 0)["original_file_size"] = 5001; },
         std::string(MSG_FILE_CHUNK_SIZES) + "a.txt"},
        {"chunk decoding short of its declared size", &b,
         [](Json& doc) {
             stream_at(doc, 1)["uncompressed_logical_byte_count"] = 905;
             file_at(doc, 0)["original_file_size"] = 5001;
         },
         std::string(MSG_CHUNK_SIZE_NOT_DECLARED) + "1"},
        {"delta base in no file", &unlisted_base, [](Json&) {}, std::string(MSG_DELTA_BASE_NOT_IN_A_FILE) + "0"},
        {"inflate bomb", &bomb, [](Json&) {}, std::string(MSG_INFLATE_OVER_EXPECTED)},
        {"delta target bomb", &delta_bomb, [](Json&) {}, std::string(MSG_DELTA_TARGET_OVER_EXPECTED)},
        {"run-pair bomb", &rle_bomb, [](Json&) {}, std::string(MSG_STREAM_EXCEEDS_DECLARED) + "0"},
    };

    int n = 0;
    for (const Case& c : cases) {
        Json doc = c.builder->manifest();
        c.change(doc);
        const auto archive = dir / ("hostile" + std::to_string(n) + ".vurn");
        const auto out = dir / ("out" + std::to_string(n++));
        c.builder->write_with(archive, doc);
        EXPECT_EQ(failure_of([&] { extract_archive_to_dir(archive, out); }), c.message) << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        // The verify road (no writes) fails alike.
        EXPECT_EQ(failure_of([&] {
                      const LoadedArchive loaded = read_archive(archive);
                      decode_archive_files(loaded, build_archive_index(loaded), out, false);
                  }),
                  c.message)
            << c.name;
    }
    EXPECT_EQ(failure_of([&] { extract_archive_to_dir(dir / "unused.vurn", dir / "o"); }),
              std::string(MSG_CANNOT_OPEN_FILE) + (dir / "unused.vurn").string());
}

TEST(ArchiveDecoders, BundleSliceBoundaries) {
    ArchiveBuilder b;
    b.add_bundle({{"a.txt", bytes_of("abcdef")}});
    b.add_bundle_file("edge.txt", 0, 6, {});  // offset equal to the stream length, size 0
    const LoadedArchive ok = b.loaded();
    const ArchiveIndex ok_index = build_archive_index(ok);
    EXPECT_EQ(decode_archive_files(ok, ok_index, "unused", false), compute_dataset_sha256(b.dataset()));
    EXPECT_TRUE(decode_archive_file(ok, ok_index, *lookup_indexed_file(ok_index, "edge.txt")).empty());

    Json doc = b.manifest();
    file_at(doc, 1)["bundle_offset"] = 7;
    const LoadedArchive past = b.loaded_with(doc);
    const ArchiveIndex index = build_archive_index(past);
    EXPECT_EQ(failure_of([&] { decode_archive_files(past, index, "unused", false); }),
              std::string(MSG_BUNDLE_FILE_SLICE_OUTSIDE) + "edge.txt");
    // The single-file road keeps its own wording.
    EXPECT_EQ(failure_of([&] { decode_archive_file(past, index, *lookup_indexed_file(index, "edge.txt")); }),
              std::string(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE) + "edge.txt");

    // An offset and size whose sum passes 2^64 must not wrap back inside the stream.
    file_at(doc, 1)["bundle_offset"] = 4;
    file_at(doc, 1)["bundle_size"] = Json(18446744073709549568.0);  // 2^64 - 2048
    const LoadedArchive wrapping = b.loaded_with(doc);
    const ArchiveIndex wrapping_index = build_archive_index(wrapping);
    EXPECT_EQ(failure_of([&] { decode_archive_files(wrapping, wrapping_index, "unused", false); }),
              std::string(MSG_BUNDLE_FILE_SLICE_OUTSIDE) + "edge.txt");
}

// A file is its chunks laid end to end. Before any chunk is decoded, their declared sizes must add
// up to the recorded size: a size that would cut them (a one-byte file listing megabytes of
// chunks) or pad them is refused, on both roads, with nothing decoded.
TEST(ArchiveDecoders, AFileIsExactlyItsChunks) {
    ArchiveBuilder b;
    const Bytes data = bytes_of("0123456789");
    const std::uint64_t c = b.add_chunk("STORE", data);
    b.add_chunked_file("once.txt", data, {c});
    b.add_chunked_file("twice.txt", bytes_of("01234567890123456789"), {c, c});
    const LoadedArchive sound = b.loaded();
    const ArchiveIndex sound_index = build_archive_index(sound);
    EXPECT_EQ(decode_archive_files(sound, sound_index, "unused", false), compute_dataset_sha256(b.dataset()));
    EXPECT_EQ(decode_archive_file(sound, sound_index, *lookup_indexed_file(sound_index, "twice.txt")),
              bytes_of("01234567890123456789"));

    for (const std::uint64_t recorded : {std::uint64_t{4}, std::uint64_t{19}, std::uint64_t{21}, std::uint64_t{0}}) {
        SCOPED_TRACE(recorded);
        Json doc = b.manifest();
        file_at(doc, 1)["original_file_size"] = recorded;
        const LoadedArchive archive = b.loaded_with(doc);
        const ArchiveIndex index = build_archive_index(archive);
        const std::string message = std::string(MSG_FILE_CHUNK_SIZES) + "twice.txt";
        const Json& entry = *lookup_indexed_file(index, "twice.txt");
        DecodeTiming timing = init_decode_timing();
        EXPECT_EQ(failure_of([&] { decode_archive_file(archive, index, entry, &timing); }), message);
        EXPECT_EQ(timing.payload_seek_ms + timing.inflate_ms, 0.0);
        EXPECT_EQ(failure_of([&] { decode_archive_files(archive, index, "unused", false); }), message);
    }
}

// The chain is as long as a greedy packer could make it; a recursive decoder would overflow the
// stack long before the end.
TEST(ArchiveDecoders, LongDeltaChainDecodesIteratively) {
    constexpr std::uint64_t kLinks = 100000;
    ArchiveBuilder b;
    const Bytes base = bytes_of("chain-base");
    std::uint64_t previous = b.add_chunk("STORE", base);
    Bytes residual_stream;
    {
        const ZlibBinding zlib;
        residual_stream = encode_delta_residual(base, base, zlib);
    }
    std::vector<std::uint64_t> links{previous};
    for (std::uint64_t i = 0; i < kLinks; ++i) {
        const std::uint64_t s = b.add_stream("DELTA_BASE_RESIDUAL", residual_stream, base, Json(previous));
        previous = b.add_chunk(s);
        links.push_back(previous);
    }
    // Every base is a chunk of some file, as the packers write them.
    Bytes chain;
    for (std::size_t i = 0; i < links.size(); ++i) chain.insert(chain.end(), base.begin(), base.end());
    b.add_chunked_file("chain.txt", chain, links);
    b.add_chunked_file("end.txt", base, {previous});
    const std::string dataset_digest = compute_dataset_sha256(b.dataset());
    LoadedArchive archive = b.take_loaded();
    const ArchiveIndex index = build_archive_index(archive);
    ChunkCache cache;
    DecodeTiming timing = init_decode_timing();
    EXPECT_EQ(decode_chunk(archive, index, previous, cache, &timing), base);
    EXPECT_EQ(cache.size(), kLinks + 1);  // every link verified and cached once
    EXPECT_GT(timing.inflate_ms, 0.0);
    EXPECT_EQ(decode_archive_files(archive, index, "unused", false), dataset_digest);

    // A cycle closed far down the chain is still found. Only values change, so the index stays valid.
    stream_at(archive.manifest, 0)["method_id"] = "DELTA_BASE_RESIDUAL";
    stream_at(archive.manifest, 0)["base_chunk_id"] = Json(previous);
    ChunkCache cyclic_cache;
    EXPECT_EQ(failure_of([&] { decode_chunk(archive, index, previous, cyclic_cache); }),
              std::string(MSG_DELTA_BASE_CYCLE) + std::to_string(previous));
    EXPECT_TRUE(cyclic_cache.empty());
}

// The cache holds a stream's bytes under the stream's id, so a second chunk on the same stream is
// served from it as well.
TEST(ArchiveDecoders, CachedChunkIsReturnedWithoutDecoding) {
    ArchiveBuilder b;
    const std::uint64_t s = b.add_encoded_stream("LZ_RANGE", bytes_of("hello hello hello"));
    const std::uint64_t c = b.add_chunk(s);
    const std::uint64_t same_stream = b.add_chunk(s);
    const LoadedArchive archive = b.loaded();
    const ArchiveIndex index = build_archive_index(archive);
    ChunkCache cache;
    EXPECT_EQ(decode_chunk(archive, index, c, cache), bytes_of("hello hello hello"));
    EXPECT_EQ(cache.size(), 1u);
    cache[s] = bytes_of("from cache");
    for (const std::uint64_t chunk : {c, same_stream}) {
        DecodeTiming timing = init_decode_timing();
        EXPECT_EQ(decode_chunk(archive, index, chunk, cache, &timing), bytes_of("from cache"));
        EXPECT_EQ(timing.inflate_ms + timing.sha_verify_ms + timing.payload_seek_ms, 0.0);
    }
}

TEST(ArchiveDecoders, ByteShuffleReadsItsFlags) {
    ArchiveBuilder b;
    const Bytes data = testing::sample_bytes(1001, 3);
    const std::uint64_t s = b.add_encoded_stream("BYTE_SHUFFLE_RANGE", data);
    b.add_chunked_file("f.bin", data, {b.add_chunk(s)});

    Json no_members = b.manifest();  // falls back to the logical size and word size 4
    stream_at(no_members, 0)["method_specific_flags"] = JsonObject{};
    const LoadedArchive fallback = b.loaded_with(no_members);
    EXPECT_EQ(decode_archive_files(fallback, build_archive_index(fallback), "unused", false),
              compute_dataset_sha256(b.dataset()));

    Json not_object = b.manifest();
    stream_at(not_object, 0)["method_specific_flags"] = Json(3);
    const LoadedArchive bad = b.loaded_with(not_object);
    EXPECT_EQ(failure_of([&] { decode_archive_files(bad, build_archive_index(bad), "unused", false); }),
              "bad variant access");

    // Regression: the flags' original_size once replaced the stream's declared size as the
    // inflate cap, so a manifest could let a small stream inflate a thousandfold.
    Json raised = b.manifest();
    json_as_object(stream_at(raised, 0)["method_specific_flags"])["original_size"] = Json(1u << 30);
    const LoadedArchive bomb = b.loaded_with(raised);
    const std::string message =
        failure_of([&] { decode_archive_files(bomb, build_archive_index(bomb), "unused", false); });
    EXPECT_NE(message.find("payload"), std::string::npos) << message;
}

TEST(ArchiveDecoders, WithoutWritesPathRulesStillApply) {
    ArchiveBuilder b;
    b.add_file("ok.txt", bytes_of("fine"));
    Json doc = b.manifest();
    file_at(doc, 0)["canonical_path"] = "lpt1.log";
    const LoadedArchive archive = b.loaded_with(doc);
    const ScratchDir dir;
    EXPECT_EQ(failure_of([&] { decode_archive_files(archive, build_archive_index(archive), dir / "v", false); }),
              std::string(MSG_UNSAFE_COMPONENT_RESERVED));
    EXPECT_FALSE(std::filesystem::exists(dir / "v"));
    EXPECT_EQ(failure_of([&] {
                  const ArchiveIndex index = build_archive_index(archive);
                  decode_archive_file(archive, index, *lookup_indexed_file(index, "lpt1.log"));
              }),
              std::string(MSG_UNSAFE_COMPONENT_RESERVED));
}

TEST(ArchiveDecoders, ExtractFileToPathFolderAndStandardOutput) {
    const ScratchDir dir;
    ArchiveBuilder b;
    b.add_file("docs/readme.md", bytes_of("# readme\n"));
    b.add_bundle({{"docs/small.txt", bytes_of("small\r\n\x1a")}});
    b.write(dir / "x.vurn");

    ::testing::internal::CaptureStdout();
    extract_file_command(dir / "x.vurn", "docs/readme.md", dir / "new/deeper/out.md");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file_bytes(dir / "new/deeper/out.md"), bytes_of("# readme\n"));
    EXPECT_EQ(printed,
              "extract_file_ok=true\npath=docs/readme.md\noutput=" + (dir / "new/deeper/out.md").generic_string() +
                  "\nsha256=" + sha256_hex_string("# readme\n") + "\n");

    std::filesystem::create_directories(dir / "folder");
    ::testing::internal::CaptureStdout();
    extract_file_command(dir / "x.vurn", "docs/small.txt", dir / "folder");
    printed = ::testing::internal::GetCapturedStdout();
    const auto target = std::filesystem::weakly_canonical(dir / "folder" / "small.txt");
    EXPECT_EQ(read_file_bytes(target), bytes_of("small\r\n\x1a"));
    EXPECT_NE(printed.find("output=" + target.generic_string() + "\n"), std::string::npos);

    ::testing::internal::CaptureStdout();
    extract_file_command(dir / "x.vurn", "docs/small.txt", "-");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "small\r\n\x1a");

    EXPECT_EQ(failure_of([&] { extract_file_command(dir / "x.vurn", "DOCS/readme.md", dir / "y"); }),
              std::string(MSG_PATH_NOT_IN_ARCHIVE) + "DOCS/readme.md");
    EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}

TEST(ArchiveDecoders, WriteStageReportsAFileThatCannotBeWritten) {
    const ScratchDir dir;
    ArchiveBuilder b;
    b.add_file("a/b.txt", bytes_of("bee"));
    const LoadedArchive archive = b.loaded();
    const ArchiveIndex index = build_archive_index(archive);
    std::filesystem::create_directories(dir / "out/a/b.txt");  // a folder where the file goes
    const auto target = std::filesystem::weakly_canonical(dir / "out/a/b.txt");
    EXPECT_EQ(failure_of([&] { decode_archive_files(archive, index, dir / "out", true); }),
              std::string(MSG_CANNOT_WRITE_FILE) + target.string());
}

// Regression: an archive holding both "b" and "b/c" passed every check, so the no-write verify
// reported it sound, while a restore wrote "a.txt" and the folder "b" and then failed on the
// file "b" with a user-input error, leaving a half-written tree.
TEST(ArchiveDecoders, FileThatIsAlsoAFolderIsRefusedBeforeAnyWrite) {
    const ScratchDir dir;
    ArchiveBuilder b;
    b.add_file("a.txt", bytes_of("A"));
    b.add_file("b", bytes_of("B"));
    b.add_file("b/c", bytes_of("C"));
    const LoadedArchive archive = b.loaded();
    const ArchiveIndex index = build_archive_index(archive);
    for (const bool write : {false, true}) {
        EXPECT_EQ(failure_of([&] { decode_archive_files(archive, index, dir / "out", write); }),
                  std::string(MSG_TARGET_FILE_AND_FOLDER) + "b");
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
}

// Regression: two archive paths meeting at one target through a link inside the output folder
// ("a/c", and "x/c" with x -> a) were both written there, the later one silently winning.
TEST(ArchiveDecoders, TwoPathsMeetingThroughALinkAreRefusedBeforeAnyWrite) {
    const ScratchDir dir;
    std::filesystem::create_directories(dir / "out/a");
    std::filesystem::create_directory_symlink("a", dir / "out/x");
    ArchiveBuilder b;
    b.add_file("a/c", bytes_of("first"));
    b.add_file("x/c", bytes_of("second"));
    const LoadedArchive archive = b.loaded();
    EXPECT_EQ(failure_of([&] { decode_archive_files(archive, build_archive_index(archive), dir / "out", true); }),
              std::string(MSG_TARGET_SHARED) + "x/c");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/a"));
}

// Two targets each shared by two paths, met in a different order by target than by path: the
// failure names the first path, in path order, whose target an earlier path already took. A
// restore that only verifies looks at no folder: its targets are the paths themselves, which no
// link in a folder of that name can make one.
TEST(ArchiveDecoders, OfSeveralSharedTargetsTheFirstInPathOrderIsRefused) {
    const ScratchDir dir;
    std::filesystem::create_directories(dir / "out/a");
    std::filesystem::create_directories(dir / "out/b");
    std::filesystem::create_directory_symlink("b", dir / "out/c");
    std::filesystem::create_directory_symlink("a", dir / "out/m");
    ArchiveBuilder b;
    b.add_file("m/z", bytes_of("four"));
    b.add_file("a/z", bytes_of("one"));
    b.add_file("c/q", bytes_of("three"));
    b.add_file("b/q", bytes_of("two"));
    const LoadedArchive archive = b.loaded();
    for (const bool write_files : {true, false}) {
        EXPECT_EQ(failure_of([&] {
                      decode_archive_files(archive, build_archive_index(archive), dir / "out", write_files);
                  }),
                  write_files ? std::string(MSG_TARGET_SHARED) + "c/q" : std::string(testing::NO_FAILURE))
            << "write_files=" << write_files;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/a"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/b"));
}

}  // namespace
}  // namespace vurn
