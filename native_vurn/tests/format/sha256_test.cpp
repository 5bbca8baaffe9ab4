// Tests of SHA-256 on both compression engines (portable and x86 SHA extensions) against known
// digests, incremental feeding and context reuse, and of the dataset digest's exact byte stream.
#include "format/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/byte_encodings.hpp"

namespace vurn {
namespace {

using testing::xorshift_bytes;

// The digest of a message of no bytes, which also stands for a dataset of no files and for a
// context finished right after a reset.
constexpr const char* EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The length comes from the view and not from a terminator, so a text holding nul bytes would be
// passed whole.
ByteView view_of(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class Sha256EngineTest : public ::testing::TestWithParam<Sha256Engine> {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the hardware engine is not called
        // on a processor without its instructions.
        if (GetParam() == Sha256Engine::hardware && !sha256_hardware_available()) {
            GTEST_SKIP() << "processor lacks the SHA extensions";
        }
    }
};

TEST_P(Sha256EngineTest, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"", EMPTY_DIGEST},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Around the padding boundary: 55 bytes fit one final block, 56 need two.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const Case& c : cases) {
        // The length labels a failure, but it is 56 for two cases: the alphabet text and the run
        // of 56 letters.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(to_hex_vector(sha256_raw_with(GetParam(), view_of(c.message))), c.digest);
        // Byte by byte exercises the partial-block path for every fill level.
        Sha256Context context;
        // For the empty message this loop does not run, so final works on a context that was never
        // updated.
        for (const char ch : c.message) {
            const auto byte = static_cast<std::uint8_t>(ch);
            sha256_update_with(GetParam(), context, &byte, 1);
        }
        EXPECT_EQ(to_hex_vector(sha256_final_with(GetParam(), context)), c.digest);
    }
}

TEST_P(Sha256EngineTest, MillionBytesInOddPieces) {
    const std::string million(1000000, 'a');
    // In a run of equal letters a swapped or misplaced byte would go unseen; varied bytes make the
    // order count.
    const Bytes random = xorshift_bytes(1 << 20);
    // No published digest exists for these bytes, so the portable engine's one-call result is the
    // reference for both engines.
    const std::string random_whole = to_hex_vector(sha256_raw_with(Sha256Engine::portable, random));

    // Piece sizes cycle through empty, tiny, block-straddling and multi-block lengths.
    const std::size_t pieces[] = {0, 1, 63, 64, 65, 0, 127, 3, 1000, 4096, 55, 56, 7777};
    auto feed_in_pieces = [&](ByteView data) {
        Sha256Context context;
        std::size_t offset = 0;
        // One cycle of pieces is 13307 bytes, 59 more than a whole number of 64-byte blocks, so
        // the second cycle starts with 59 bytes pending and the third with 54. Each message lasts
        // more than 64 cycles, and 59 is odd, so every fill level from 0 to 63 starts a cycle.
        for (std::size_t i = 0; offset < data.size(); ++i) {
            // The last piece is cut to what is left: after 75 cycles the million bytes have 1975
            // to go, so the 4096 piece shrinks to 652. An empty piece leaves offset alone, but i
            // still moves on.
            const std::size_t size = std::min(pieces[i % std::size(pieces)], data.size() - offset);
            sha256_update_with(GetParam(), context, data.data() + offset, size);
            offset += size;
        }
        return to_hex_vector(sha256_final_with(GetParam(), context));
    };
    EXPECT_EQ(feed_in_pieces(view_of(million)),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(feed_in_pieces(random), random_whole);
    EXPECT_EQ(to_hex_vector(sha256_raw_with(GetParam(), random)), random_whole);
}

TEST_P(Sha256EngineTest, ContextIsReusableAfterFinal) {
    Sha256Context context;
    // 1000 bytes are 15 whole blocks and 40 bytes over, so final starts with a partly filled block
    // to clear.
    const Bytes long_message = xorshift_bytes(1000);
    sha256_update_with(GetParam(), context, long_message.data(), long_message.size());
    EXPECT_EQ(to_hex_vector(sha256_final_with(GetParam(), context)),
              to_hex_vector(sha256_raw_with(Sha256Engine::portable, long_message)));
    // final leaves a fresh context: nothing of the previous message (fill, bit count) remains.
    EXPECT_EQ(context.block_fill, 0u);
    EXPECT_EQ(context.bit_count, 0u);
    // Finishing again without an update shows that the chaining state was reset too, which the two
    // counters above cannot tell. This final must in turn leave the context fresh for "abc".
    EXPECT_EQ(to_hex_vector(sha256_final_with(GetParam(), context)), EMPTY_DIGEST);
    const std::string abc = "abc";
    sha256_update_with(GetParam(), context, reinterpret_cast<const std::uint8_t*>(abc.data()), 3);
    EXPECT_EQ(to_hex_vector(sha256_final_with(GetParam(), context)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         ::testing::Values(Sha256Engine::portable, Sha256Engine::hardware),
                         [](const ::testing::TestParamInfo<Sha256Engine>& engine) {
                             // The returned text ends the test's name, as in
                             // Engines/Sha256EngineTest.KnownDigests/portable. googletest wants
                             // these suffixes unique and made of letters, digits or underscores.
                             return engine.param == Sha256Engine::portable ? "portable" : "hardware";
                         });

TEST(Sha256, EnginesAgreeOnEveryLengthUpToThreeBlocks) {
    // A plain TEST does not pass through the fixture's SetUp, so it has to make the check itself.
    if (!sha256_hardware_available()) GTEST_SKIP() << "processor lacks the SHA extensions";
    const Bytes data = xorshift_bytes(200);
    // The bound is inclusive: lengths 0 to 200 are tried, which passes the end of the third block
    // at 192 by 8 bytes.
    for (std::size_t length = 0; length <= data.size(); ++length) {
        const ByteView message(data.data(), length);
        // ASSERT stops at the first length that differs, which is the shortest failing message.
        ASSERT_EQ(sha256_raw_with(Sha256Engine::hardware, message),
                  sha256_raw_with(Sha256Engine::portable, message))
            << length;
    }
}

TEST(Sha256, ActiveEngineIsTheHardwareOneWhereAvailable) {
    // The expected engine follows from the same availability query, so the test holds on either
    // kind of processor and needs no skip.
    EXPECT_EQ(sha256_active_engine(),
              sha256_hardware_available() ? Sha256Engine::hardware : Sha256Engine::portable);
}

TEST(Sha256, PublicInterfaceAndHexHelpers) {
    const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sha256_hex_string("abc"), abc_digest);
    EXPECT_EQ(sha256_hex_bytes(view_of("abc")), abc_digest);
    EXPECT_EQ(to_hex_vector(sha256_raw(view_of("abc"))), abc_digest);
    EXPECT_EQ(sha256_hex_bytes(Bytes{}), EMPTY_DIGEST);

    Sha256Context context;
    sha256_update_string(context, "ab");
    // A null pointer with length zero in mid-message must change nothing: "ab" stays pending and
    // "c" completes "abc".
    sha256_update(context, nullptr, 0);
    sha256_update_string(context, "c");
    EXPECT_EQ(to_hex_vector(sha256_final(context)), abc_digest);

    // sha256_init discards a message in progress.
    sha256_update_string(context, "partial");
    sha256_init(context);
    EXPECT_EQ(to_hex_vector(sha256_final(context)), EMPTY_DIGEST);
}

TEST(Sha256, CompressBlockIsTheBareCompressionFunction) {
    // "abc" padded by hand to one block: the state after one compression is the digest.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // SHA-256 padding ends with the message length in bits as a big-endian 64-bit number. Three
    // bytes are 24 bits, which fit in the last byte; the initializer has already zeroed the rest
    // after the 0x80 marker.
    block[63] = 24;
    Sha256Context context;
    sha256_compress_block(context, block);
    // The first and last state words are the first and last eight hex digits of the digest of
    // "abc".
    EXPECT_EQ(context.state[0], 0xba7816bfu);
    EXPECT_EQ(context.state[7], 0xf20015adu);
    // Compression changes the state only; counting bytes and bits is left to the update functions.
    EXPECT_EQ(context.block_fill, 0u);
    EXPECT_EQ(context.bit_count, 0u);
}

// The dataset stream built by hand: u32le path length, path, u64le size, raw digest.
std::string expected_dataset_digest(const std::vector<std::pair<std::string, Bytes>>& ordered) {
    Bytes stream;
    // Files are taken in the order given and not sorted, so a caller can also build a stream in
    // the wrong order.
    for (const auto& [path, bytes] : ordered) {
        put_u32le(stream, static_cast<std::uint32_t>(path.size()));
        stream.insert(stream.end(), path.begin(), path.end());
        put_u64le(stream, bytes.size());
        // The hex digest is turned back into its 32 raw bytes, since the stream holds no hex text.
        const Bytes digest = hex_to_bytes(sha256_hex_bytes(bytes));
        stream.insert(stream.end(), digest.begin(), digest.end());
    }
    return sha256_hex_bytes(stream);
}

TEST(DatasetDigest, EmptyDatasetAndOneEmptyFile) {
    // No files give an empty stream, without even a file count in it.
    EXPECT_EQ(compute_dataset_sha256({}), EMPTY_DIGEST);
    // The 49 bytes: 05 00 00 00, "a.txt", eight zero bytes, the empty-message digest.
    EXPECT_EQ(compute_dataset_sha256({{"a.txt", {}}}),
              "1a2d19f488a21fcd972bd4fe17f24a6f47c362b0055bdfaaeaf32b30d0e2681f");
}

TEST(DatasetDigest, FilesEnterInRawPathByteOrder) {
    const Bytes x = {'x'};
    // 70000 is 0x11170, so the size field starts with the bytes 70 11 01 and a wrong byte order
    // would show.
    const Bytes big = xorshift_bytes(70000);
    DatasetFiles files;
    // Inserted out of order: '.' < '/' puts "a.txt" before "a/x"; a high byte sorts after 'z'.
    files["\xC3\xA9.bin"] = big;
    files["a/x"] = x;
    files["z"] = {};
    files["a.txt"] = x;
    // The last place of the 0xC3 name depends on comparing bytes as unsigned; as signed values it
    // would come first.
    const std::string expected = expected_dataset_digest(
        {{"a.txt", x}, {"a/x", x}, {"z", {}}, {"\xC3\xA9.bin", big}});
    EXPECT_EQ(compute_dataset_sha256(files), expected);
    // Only the first two files are swapped, which proves that the digest depends on order and that
    // the match above means something.
    const std::string wrong_order = expected_dataset_digest(
        {{"a/x", x}, {"a.txt", x}, {"z", {}}, {"\xC3\xA9.bin", big}});
    EXPECT_NE(expected, wrong_order);
}

TEST(DatasetDigest, EveryChangeOfNameContentOrMembershipChangesIt) {
    const DatasetFiles base = {{"dir/one.txt", {1, 2, 3}}, {"two.bin", {4, 5}}};
    const std::string digest = compute_dataset_sha256(base);

    DatasetFiles renamed = base;
    renamed["dir/one.txT"] = renamed["dir/one.txt"];
    renamed.erase("dir/one.txt");
    DatasetFiles byte_changed = base;
    // The size stays 2, so only the content digest within the stream can reveal this change.
    byte_changed["two.bin"][1] = 6;
    DatasetFiles empty_added = base;
    empty_added["empty"] = {};
    // Moving a byte between name and content keeps the concatenation but not the digest.
    const DatasetFiles boundary_moved = {{"dir/one.txt\x01", {2, 3}}, {"two.bin", {4, 5}}};

    // The name and size fields of boundary_moved are 12 and 2 where base has 11 and 3.
    for (const DatasetFiles* changed :
         std::vector<const DatasetFiles*>{&renamed, &byte_changed, &empty_added, &boundary_moved}) {
        EXPECT_NE(compute_dataset_sha256(*changed), digest);
    }
}

}  // namespace
}  // namespace vurn
