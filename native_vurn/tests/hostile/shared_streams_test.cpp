// Chunks that share one payload stream: the format lets any number of chunks name one stream, and
// each then restores that stream's bytes. No packer writes this, but a reader accepts it, so the
// work of reading such an archive must stay bounded by what it holds: every road decodes the
// shared stream once, not once per chunk. Work is counted by the decoders, never timed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "commands/update_engine.hpp"
#include "commands/verify_commands.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/container.hpp"
#include "format/deflate.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/memory_refusal.hpp"
#include "planner/bundle_options.hpp"

namespace vurn::shared_streams {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// The raw deflate stream `tail` behind `blocks` empty stored blocks: five encoded bytes each that
// decode to nothing, so megabytes of stream restore what the tail alone restores.
Bytes padded_stream(std::size_t blocks, ByteView tail) {
    Bytes out;
    out.reserve(blocks * 5 + tail.size());
    for (std::size_t i = 0; i < blocks; ++i) out.insert(out.end(), {0x00, 0x00, 0x00, 0xff, 0xff});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// One LZ_RANGE stream that every chunk lies on: files f000, f001, ... list one chunk each, and
// "many.bin" lists them all, so it is the stream's bytes that many times over. Every size and
// digest agrees.
struct SharedStreamArchive {
    fs::path path;
    std::uint64_t payload_bytes = 0;   // the one stream, encoded
    std::uint64_t stream_bytes = 0;    // the one stream, decoded
    std::size_t chunks = 0;
    std::string dataset_digest;
};

SharedStreamArchive write_shared_stream_archive(const fs::path& path, ByteView encoded, ByteView decoded,
                                                std::size_t chunks) {
    testing::ArchiveBuilder builder;
    const std::uint64_t stream = builder.add_stream("LZ_RANGE", encoded, decoded);
    std::vector<std::uint64_t> ids;
    Bytes all;
    for (std::size_t i = 0; i < chunks; ++i) {
        ids.push_back(builder.add_chunk(stream));
        std::string name = std::to_string(i);
        name.insert(0, 3 - std::min<std::size_t>(3, name.size()), '0');
        builder.add_chunked_file("f" + name, decoded, {ids.back()});
        all.insert(all.end(), decoded.begin(), decoded.end());
    }
    builder.add_chunked_file("many.bin", all, ids);
    builder.write(path);
    return {path, encoded.size(), decoded.size(), chunks, compute_dataset_sha256(builder.dataset())};
}

// Sets the whole-stream limit for one scope, so files above it take the road written a chunk at a time.
struct WholeStreamLimit {
    explicit WholeStreamLimit(std::uint64_t bytes) { set_whole_stream_limit(bytes); }
    ~WholeStreamLimit() { set_whole_stream_limit(std::uint64_t{32} << 20); }
};

std::string stdout_of(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        static_cast<void>(::testing::internal::GetCapturedStdout());
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// Regression: N one-byte files, each its own chunk and every chunk on one LZ_RANGE stream of 5 MB
// (empty stored blocks, then a one-byte block), made a safe verify take 0.13 s for N = 20 and 5.9 s
// for N = 1000, and an extract and a checksums-only verify alike: the chunk cache was keyed by chunk,
// so each chunk inflated the whole stream. A crafted 99 KB archive of 48 chunks on one 64 MiB stream
// decoded those 64 MiB once per chunk in an edit. The cache now holds a stream's bytes once, under
// the stream, so every road decodes the shared stream once: what the decoders work through stays
// within twice what the archive holds, both in encoded bytes read and in decoded bytes made.
TEST(SharedStreams, ChunksOnOneStreamDecodeItOnceOnEveryRoad) {
    const ZlibBinding zlib;
    const Bytes one_byte{'x'};
    const Bytes padded = padded_stream(800000, deflate_raw(zlib, one_byte, DEFLATE_STRATEGY_DEFAULT));  // 4 MB
    const Bytes zeros(MIB / 4, 0);
    const Bytes deflated_zeros = deflate_raw(zlib, zeros, DEFLATE_STRATEGY_DEFAULT);
    struct Shape {
        const char* name;
        ByteView encoded;
        ByteView decoded;
        std::size_t chunks;
    };
    const Shape shapes[] = {
        {"100 one-byte files on 4 MB of padded stream", padded, one_byte, 100},
        {"48 files of 256 KiB on one stream", deflated_zeros, zeros, 48},
    };
    struct Road {
        const char* name;
        std::function<void(const SharedStreamArchive&, const fs::path&)> run;
    };
    const Road roads[] = {
        {"--verify=safe",
         [](const SharedStreamArchive& a, const fs::path&) {
             EXPECT_NE(stdout_of([&] { run_verify_no_write(a.path); }).find(a.dataset_digest), std::string::npos);
         }},
        {"--verify=checksums-only",
         [](const SharedStreamArchive& a, const fs::path&) {
             EXPECT_NE(stdout_of([&] { run_verify_full(a.path); }).find(a.dataset_digest), std::string::npos);
         }},
        {"--extract",
         [](const SharedStreamArchive& a, const fs::path& work) {
             std::string digest;
             extract_archive_to_dir(a.path, work / "out", &digest);
             EXPECT_EQ(digest, a.dataset_digest);
             EXPECT_EQ(fs::file_size(work / "out/many.bin"), a.chunks * a.stream_bytes);
         }},
        {"--extract-file",
         [](const SharedStreamArchive& a, const fs::path& work) {
             const std::string report = stdout_of([&] { extract_file_command(a.path, "many.bin", work / "one.bin"); });
             EXPECT_EQ(report.rfind("extract_file_ok=true\n", 0), 0u) << report;
         }},
        {"--extract-file, a chunk at a time",
         [](const SharedStreamArchive& a, const fs::path& work) {
             const WholeStreamLimit limit(16);
             const std::string report = stdout_of([&] { extract_file_command(a.path, "many.bin", work / "one.bin"); });
             EXPECT_EQ(report.rfind("extract_file_ok=true\n", 0), 0u) << report;
         }},
        {"--delete-file",
         [](const SharedStreamArchive& a, const fs::path&) {
             const UpdateResult result =
                 apply_archive_update(testing::user_path(a.path), {}, {"f000"}, {}, make_pack_folder_options("auto-mixed"), VerifyMode::Off);
             EXPECT_EQ(result.deleted_count, 1u);
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const testing::ScratchDir scratch;
            const SharedStreamArchive archive =
                write_shared_stream_archive(scratch / "a.vurn", shape.encoded, shape.decoded, shape.chunks);
            const DecodeWork before = decode_work_so_far();
            road.run(archive, scratch.path());
            const DecodeWork after = decode_work_so_far();
            EXPECT_LE(after.encoded_bytes - before.encoded_bytes, 2 * archive.payload_bytes);
            EXPECT_LE(after.decoded_bytes - before.decoded_bytes, 2 * archive.stream_bytes);
        }
    }
}

// The memory available to the runs of one test; the program reads it anew for each run.
class AvailableForThisTest {
public:
    explicit AvailableForThisTest(std::uint64_t bytes) {
        ::setenv("VURN_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1);
    }
    ~AvailableForThisTest() { ::unsetenv("VURN_MEMORY_AVAILABLE"); }
    AvailableForThisTest(const AvailableForThisTest&) = delete;
    AvailableForThisTest& operator=(const AvailableForThisTest&) = delete;
};

// A stream the budget cannot keep beside another is dropped and decoded again at its next use, and
// that second decoding was counted at its decoded size alone: two streams of 16 MB each restoring
// 2 MiB, whose chunks the files list by turns under a budget that holds one of them, were read
// 16 MB a file, a few bytes of manifest per file buying megabytes of work. Decoding again is now
// counted at the larger of what a stream reads and what it makes, so the run completes or ends with
// the budget's line once what it decodes again passes twice what the files declare.
TEST(SharedStreams, AStreamDroppedForRoomIsDecodedAgainOnlyWithinTheBound) {
    const ZlibBinding zlib;
    const Bytes zeros(2 * MIB, 0);
    const Bytes padded = padded_stream(3200000, deflate_raw(zlib, zeros, DEFLATE_STRATEGY_DEFAULT));  // 16 MB
    testing::ArchiveBuilder builder;
    const std::uint64_t streams[] = {builder.add_stream("LZ_RANGE", padded, zeros),
                                     builder.add_stream("LZ_RANGE", padded, zeros)};
    constexpr std::size_t files = 20;
    for (std::size_t i = 0; i < files; ++i)
        builder.add_chunked_file("f" + std::to_string(100 + i), zeros, {builder.add_chunk(streams[i % 2])});
    const LoadedArchive archive = builder.loaded();
    const ArchiveIndex index = build_archive_index(archive);
    const std::uint64_t declared = files * zeros.size();

    const AvailableForThisTest available(6 * MIB);  // a budget of 3 MiB: one stream, not both
    const DecodeWork before = decode_work_so_far();
    const std::string outcome = testing::failure_of([&] {
        EXPECT_EQ(decode_archive_files(archive, index, "unused", false), compute_dataset_sha256(builder.dataset()));
    });
    const DecodeWork after = decode_work_so_far();
    if (outcome != testing::NO_FAILURE) {
        EXPECT_TRUE(outcome.starts_with(MSG_NOT_ENOUGH_MEMORY)) << outcome;
    }
    EXPECT_LE(after.encoded_bytes - before.encoded_bytes, 2 * padded.size() + 2 * declared);
    EXPECT_LE(after.decoded_bytes - before.decoded_bytes, 2 * zeros.size() + 2 * declared);
}

}  // namespace
}  // namespace vurn::shared_streams
