// Exit classes of damage that reaches a decoder: archives sound but for one damaged payload or one
// manifest record, sealed in valid containers, so the decoders and manifest readers meet the
// damage instead of the checksums. Each is refused by every restoring command with its reader's
// text, in the archive-corruption class unless its text is one the format places in another.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "format/archive_decoders.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "format/deflate.hpp"
#include "format/payload_methods.hpp"
#include "hostile_support.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

const Bytes CONTENT = testing::sample_bytes(6000, 1);

// An archive of one file restored from one chunk of the given stream.
void write_one_chunk_archive(const fs::path& archive, const std::string& method, const Bytes& encoded,
                             Json base = nullptr) {
    testing::ArchiveBuilder builder;
    const std::uint64_t stream = builder.add_stream(method, encoded, CONTENT, std::move(base));
    builder.add_chunked_file("a.txt", CONTENT, {builder.add_chunk(stream)});
    builder.write(archive);
}

Bytes deflated(ByteView bytes) {
    const ZlibBinding zlib;
    return deflate_raw(zlib, bytes, DEFLATE_STRATEGY_DEFAULT);
}

// A bundle manifest made field by field, for records its writer never makes. Its two header
// digests are 32 bytes of 0x11 and of 0x22, which the container repeats.
struct P7BBytes {
    Bytes b;
    P7BBytes& u(std::uint64_t v) {
        put_uvarint(b, v);
        return *this;
    }
    P7BBytes& s(std::int64_t v) {
        put_svarint(b, v);
        return *this;
    }
    P7BBytes& digest() {
        b.insert(b.end(), 32, 0x33);
        return *this;
    }
};

// Strings 0 ".", 1 "a.txt", 2 "small_file_bundle".
P7BBytes p7b_header(std::uint64_t version) {
    P7BBytes m;
    m.b = testing::bytes_of("VURNP7B1");
    m.u(version);
    m.u(32);
    m.b.insert(m.b.end(), 32, 0x11);
    m.u(32);
    m.b.insert(m.b.end(), 32, 0x22);
    m.u(4096).u(0).u(0).u(0);
    m.u(3);
    for (const char* text : {".", "a.txt", "small_file_bundle"}) put_packed_string(m.b, text);
    return m;
}

// One version 4 file record from its running-value deltas, then no bundles and no streams.
Bytes p7b_v4_with_deltas(std::int64_t file_id, std::int64_t stream_id, std::int64_t offset, std::int64_t bundle_id) {
    P7BBytes m = p7b_header(4);
    m.u(1).s(file_id).u(0).u(1).u(5).digest().s(stream_id).s(offset).s(bundle_id).u(2).u(2);
    m.u(0).u(0);
    return m.b;
}

void write_p7b_archive(const fs::path& archive, const Bytes& manifest) {
    write_container(archive, manifest, Bytes{}, std::string(64, '1'), std::string(64, '2'), MANIFEST_FLAG_P7B);
}

// Regression: damage met by a decoder ended as an internal failure (5): a deflate stream that is
// not one ("inflate failed with code -3") or that ends early (-5), a chunk list naming a chunk the
// manifest lacks, a delta without a base or changing a byte past its target, and version 4 file,
// stream and bundle ids below zero (while the bundle offset beside them was already 2). Each is
// archive corruption now, its text as before. The texts the format itself places in another
// class keep it: a string index past the table and a method code this build does not know (5), a
// chunk method named for a bundle stream ("requires", 1).
TEST(DamageClasses, DamageThatReachesADecoderIsArchiveCorruption) {
    const testing::ScratchDir scratch;
    const Bytes whole = deflated(CONTENT);
    ASSERT_GT(whole.size(), 16u);
    Bytes cut_residual;
    put_u32le(cut_residual, 4);
    put_u32le(cut_residual, 1);
    put_u32le(cut_residual, 9);  // a change at position 9 of a 4-byte target
    cut_residual.push_back('x');

    struct Case {
        const char* label;
        std::function<void(const fs::path&)> write;
        std::string message;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"deflate stream of ff bytes",
         [](const fs::path& a) { write_one_chunk_archive(a, "LZ_RANGE", Bytes{0xff, 0xff, 0xff, 0xff}); },
         inflate_failed_message(-3), 2},
        {"deflate stream cut short",
         [&](const fs::path& a) { write_one_chunk_archive(a, "LZ_RANGE", Bytes(whole.begin(), whole.begin() + 8)); },
         inflate_failed_message(-5), 2},
        {"chunk list naming a missing chunk",
         [](const fs::path& a) {
             testing::ArchiveBuilder builder;
             builder.add_chunked_file("a.txt", CONTENT, {7});
             builder.write(a);
         },
         std::string(MSG_CHUNK_MISSING_FROM_INDEX) + "7", 2},
        {"delta without a base",
         [](const fs::path& a) { write_one_chunk_archive(a, "DELTA_BASE_RESIDUAL", deflated(CONTENT)); },
         MSG_DELTA_MISSING_BASE, 2},
        {"delta change past its target",
         [&](const fs::path& a) {
             testing::ArchiveBuilder builder;
             const Bytes base = testing::bytes_of("abcd");
             const std::uint64_t base_chunk = builder.add_chunk("STORE", base);
             // A base is a chunk of a file, as every writer makes it.
             builder.add_chunked_file("base.txt", base, {base_chunk});
             const std::uint64_t stream =
                 builder.add_stream("DELTA_BASE_RESIDUAL", deflated(cut_residual), base, Json(base_chunk));
             builder.add_chunked_file("a.txt", base, {builder.add_chunk(stream)});
             builder.write(a);
         },
         std::string(MSG_DELTA_INDEX_OUTSIDE_TARGET), 2},
        {"v4 file id below zero", [](const fs::path& a) { write_p7b_archive(a, p7b_v4_with_deltas(-1, 0, 0, 0)); },
         std::string(MSG_P7B_INVALID_V4_FILE_ID), 2},
        {"v4 stream id below zero", [](const fs::path& a) { write_p7b_archive(a, p7b_v4_with_deltas(0, -1, 0, 0)); },
         std::string(MSG_P7B_INVALID_V4_STREAM_ID), 2},
        {"v4 bundle offset below zero",
         [](const fs::path& a) { write_p7b_archive(a, p7b_v4_with_deltas(0, 0, -1, 0)); },
         std::string(MSG_P7B_INVALID_V4_BUNDLE_OFFSET), 2},
        {"v4 bundle id below zero", [](const fs::path& a) { write_p7b_archive(a, p7b_v4_with_deltas(0, 0, 0, -1)); },
         std::string(MSG_P7B_INVALID_V4_BUNDLE_ID), 2},
        {"string index past the table",
         [](const fs::path& a) {
             P7BBytes m = p7b_header(4);
             m.u(1).s(0).u(3).u(1).u(5).digest().s(0).s(0).s(0).u(2).u(2);
             m.u(0).u(0);
             write_p7b_archive(a, m.b);
         },
         std::string(MSG_INVALID_VECTOR_SUBSCRIPT), 5},
        {"method code this build does not know",
         [](const fs::path& a) {
             P7BBytes m = p7b_header(2);
             m.u(0).u(0).u(1).u(0);
             m.b.push_back(9);
             m.u(5).u(5).digest().u(0);
             write_p7b_archive(a, m.b);
         },
         "unknown compact method id: 9", 5},
        {"chunk method on a bundle stream",
         [](const fs::path& a) {
             testing::ArchiveBuilder builder;
             const std::uint64_t stream = builder.add_stream("DELTA_BASE_RESIDUAL", CONTENT, CONTENT);
             builder.add_bundle_file("a.txt", stream, 0, CONTENT);
             builder.write(a);
         },
         std::string(MSG_STREAM_NEEDS_CHUNK_CONTEXT) + "DELTA_BASE_RESIDUAL", 1},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"--verify", "a.vurn", "--verify=safe"},
        {"--verify", "a.vurn"},
        {"--extract", "a.vurn", "--output", "out"},
        {"--extract-file", "a.vurn", "--path", "a.txt", "--output", "one.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = scratch / c.label;
        fs::create_directories(folder);
        c.write(folder / "a.vurn");
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command.front());
            const ProgramRun result = hostile::run_program(command, folder);
            EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
            EXPECT_EQ(hostile::single_error_message(result.err), c.message);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(hostile::tree_of(folder), std::set<std::string>{"a.vurn"});
        }
    }
}

}  // namespace
}  // namespace vurn
