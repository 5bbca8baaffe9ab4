// Container writer and reader: every one of the sixteen checks fails with its own message when
// one byte or field is changed, appended bytes are ignored, the writer never leaves a partial
// archive, and resealing round-trips a document.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "archive_fixtures.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"

namespace vurn {
namespace {

using testing::ArchiveBuilder;
using testing::bytes_of;
using testing::failure_of;
using testing::ScratchDir;

// Image layout the tests rely on: seven magic bytes, a two-byte version at 7, four flag bytes at
// 9, the manifest length M at 13, the payload length P at 21, then three 32-byte digests at 29, 61
// and 93. That makes a 125-byte header; manifest, payload and a 103-byte footer follow.
constexpr std::size_t M_FIELD = 13;
constexpr std::size_t P_FIELD = 21;

// Writes the low width bytes of value, least significant first, so value 2 with width 2 becomes 02
// 00. The caller keeps at + width inside the image and width at 8 or less, since a 64-bit shift by
// 64 is undefined.
void store_le(Bytes& image, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_u64(const Bytes& image, std::size_t at) { return read_u64le_at(image, at); }

// Keeps the builder next to the finished image, so a test can compare what the reader returns with
// the payload, dataset and plan hash that went in.
struct Valid {
    ArchiveBuilder builder;
    Bytes manifest;
    Bytes image;
};

Valid make_valid() {
    Valid v;
    v.builder.add_file("docs/a.txt", testing::sample_bytes(5000, 1));
    v.builder.add_file("b.bin", testing::sample_bytes(300, 2), "STORE");
    // The document is built once; the manifest bytes and the digest for the header both come from
    // it, so the header and the document agree until a test changes one of them.
    const Json doc = v.builder.manifest();
    v.manifest = bytes_of(json_serialize(doc));
    v.image = build_container_image(v.manifest, v.builder.payload(), json_as_string(json_at(doc, "sha256_original")),
                                    v.builder.plan_hash, 0);
    return v;
}

TEST(Container, ValidImageReadsBackItsParts) {
    const Valid v = make_valid();
    const LoadedArchive archive = read_archive_image(v.image);
    EXPECT_EQ(archive.manifest, v.builder.manifest());
    EXPECT_EQ(archive.manifest_bytes, v.manifest);
    EXPECT_EQ(archive.payload_bytes, v.builder.payload());
    EXPECT_EQ(archive.sha256_original, compute_dataset_sha256(v.builder.dataset()));
    // The header stores the original digest twice, at 29 and at 61, and a sound image must return
    // the same text from both.
    EXPECT_EQ(archive.decoded_sha_guard, archive.sha256_original);
    EXPECT_EQ(archive.compression_plan_hash, v.builder.plan_hash);
    // MIN_ARCHIVE_SIZE is the size of an archive with an empty manifest and payload: 125 header
    // bytes plus 103 footer bytes, 228 in all.
    EXPECT_EQ(v.image.size(), MIN_ARCHIVE_SIZE + v.manifest.size() + v.builder.payload().size());
}

// Each case changes one byte or field of a valid image; the reader must stop at exactly the
// check that change breaks.
TEST(Container, EachCheckFailsWithItsOwnMessage) {
    const Valid v = make_valid();
    const std::size_t size = v.image.size();
    const std::uint64_t m = v.manifest.size();
    const std::uint64_t p = v.builder.payload().size();
    // The footer has no fixed place; it starts right after the payload, so its offset follows from
    // the two lengths.
    const std::size_t footer = CONTAINER_HEADER_SIZE + m + p;
    // Builds a change that inverts the lowest bit of one byte. XOR guarantees a different value
    // whatever the byte held, and the offset is captured by value because the change runs later.
    auto flip = [](std::size_t at) { return [at](Bytes& image) { image[at] ^= 0x01; }; };

    struct Case {
        std::string name;
        std::function<void(Bytes&)> change;
        std::string message;
    };
    // The length cases sit on exact borders. P = size - 125 - m + 1 is one more than all the bytes
    // after the manifest, so the payload itself cannot fit. P = p + 1 still fits, but leaves 102
    // bytes for a 103-byte footer. M = m - 1 stays inside the file and moves the expected footer
    // one byte forward into the payload, so the footer magic fails before any checksum is
    // compared.
    std::vector<Case> cases = {
        {"cut to 227 bytes", [](Bytes& image) { image.resize(227); }, MSG_ARCHIVE_TOO_SHORT},
        {"cut inside footer", [](Bytes& image) { image.pop_back(); }, MSG_TRUNCATED_ARCHIVE_BODY},
        {"version 2", [](Bytes& image) { store_le(image, 7, 2, 2); }, MSG_UNSUPPORTED_VURN_VERSION},
        {"version 0", [](Bytes& image) { store_le(image, 7, 0, 2); }, MSG_UNSUPPORTED_VURN_VERSION},
        {"flags 4", [](Bytes& image) { store_le(image, 9, 4, 4); }, MSG_UNSUPPORTED_VURN_FLAGS},
        {"flags high bit", [](Bytes& image) { store_le(image, 9, 0x80000000u, 4); }, MSG_UNSUPPORTED_VURN_FLAGS},
        {"M = 2^64-1", [](Bytes& image) { store_le(image, M_FIELD, ~0ull, 8); }, MSG_LENGTH_FIELDS_OUTSIDE_BLOB},
        {"P = 2^64-1", [](Bytes& image) { store_le(image, P_FIELD, ~0ull, 8); }, MSG_LENGTH_FIELDS_OUTSIDE_BLOB},
        {"M = file size", [size](Bytes& image) { store_le(image, M_FIELD, size, 8); },
         MSG_MANIFEST_LENGTH_OUTSIDE_BLOB},
        {"P past file end", [size, m](Bytes& image) { store_le(image, P_FIELD, size - 125 - m + 1, 8); },
         MSG_PAYLOAD_LENGTH_OUTSIDE_BLOB},
        {"P one too long", [p](Bytes& image) { store_le(image, P_FIELD, p + 1, 8); }, MSG_TRUNCATED_ARCHIVE_BODY},
        {"M one too short", [m](Bytes& image) { store_le(image, M_FIELD, m - 1, 8); }, MSG_BAD_FOOTER_MAGIC},
        {"footer magic first byte", flip(footer), MSG_BAD_FOOTER_MAGIC},
        {"footer magic last byte", flip(footer + 6), MSG_BAD_FOOTER_MAGIC},
        {"manifest byte", flip(CONTAINER_HEADER_SIZE + m / 2), MSG_MANIFEST_CHECKSUM_MISMATCH},
        {"payload first byte", flip(CONTAINER_HEADER_SIZE + m), MSG_PAYLOAD_CHECKSUM_MISMATCH},
        {"payload last byte", flip(footer - 1), MSG_PAYLOAD_CHECKSUM_MISMATCH},
        {"footer manifest digest", flip(footer + 7), MSG_MANIFEST_CHECKSUM_MISMATCH},
        {"footer payload digest", flip(footer + 39 + 31), MSG_PAYLOAD_CHECKSUM_MISMATCH},
        {"header original digest", flip(29), MSG_HEADER_ORIGINAL_SHA_MISMATCH},
        {"header plan hash", flip(93 + 31), MSG_HEADER_PLAN_HASH_MISMATCH},
        {"footer plan hash", flip(footer + 71), MSG_FOOTER_PLAN_HASH_MISMATCH},
        {"header decoded sha guard", flip(61 + 5), MSG_HEADER_DECODED_SHA_GUARD_MISMATCH},
    };
    // Adds one case for each of the seven magic bytes, so a comparison that skipped one of them
    // would show up here.
    for (std::size_t i = 0; i < 7; ++i)
        cases.push_back({"magic byte " + std::to_string(i), flip(i), MSG_BAD_VURN_MAGIC});

    for (const Case& c : cases) {
        // Each case starts from a fresh copy; otherwise the damage of earlier cases would remain
        // and an earlier check would answer for a later one.
        Bytes image = v.image;
        c.change(image);
        EXPECT_EQ(failure_of([&] { read_archive_image(image); }), c.message) << c.name;
    }
}

// A large payload is hashed while the manifest is parsed; the failures keep their order: a bad
// payload is reported even when the manifest cannot be read, a sound one lets the manifest's own
// failure through. Small and large payloads, from memory and from a file, give the same.
TEST(Container, PayloadDigestIsCheckedBeforeTheManifestAtEverySize) {
    const ScratchDir dir;
    // The text is not valid JSON, but the writer stores manifest bytes without parsing them, so
    // the image still gets correct checksums.
    const Bytes manifest = bytes_of("{not a manifest");
    // The writer demands 64 lower-case hex digits for both digests; any such text will do here,
    // because this manifest never yields a document to compare them with.
    const std::string digest = sha256_hex_string("x");
    // Holds the failure text of the first size, so the second size can be compared with it without
    // fixing the parser's wording in this test.
    std::string parse_failure;
    // The sizes are 1000 bytes and 5 MiB (5 << 20 = 5242880), one small and one large payload.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        Bytes image = build_container_image(manifest, testing::xorshift_bytes(size), digest, digest, 0);
        const std::string failure = failure_of([&] { read_archive_image(image); });
        EXPECT_NE(failure, testing::NO_FAILURE);
        EXPECT_NE(failure, MSG_PAYLOAD_CHECKSUM_MISMATCH);
        if (parse_failure.empty()) parse_failure = failure;
        EXPECT_EQ(failure, parse_failure);
        // Damages the middle payload byte: for size 1000 that is offset 125 + 15 + 500 = 640. Now
        // both the payload and the manifest are bad, and the payload must be the one reported.
        image[CONTAINER_HEADER_SIZE + manifest.size() + size / 2] ^= 0x01;
        EXPECT_EQ(failure_of([&] { read_archive_image(image); }), MSG_PAYLOAD_CHECKSUM_MISMATCH);
        write_binary_file(dir / "a.vurn", image);
        EXPECT_EQ(failure_of([&] { read_archive(dir / "a.vurn"); }), MSG_PAYLOAD_CHECKSUM_MISMATCH);
    }
}

TEST(Container, FileReaderAppliesTheSameChecksAndIgnoresTrailingBytes) {
    const ScratchDir dir;
    const Valid v = make_valid();
    const auto path = dir / "a.vurn";

    Bytes with_tail = v.image;
    // The reader takes the end of the archive from M and P, not from the file size, so these seven
    // bytes must appear in neither the payload nor the manifest.
    with_tail.insert(with_tail.end(), {'j', 'u', 'n', 'k', 0, 1, 2});
    write_binary_file(path, with_tail);
    const LoadedArchive archive = read_archive(path);
    EXPECT_EQ(archive.payload_bytes, v.builder.payload());
    EXPECT_EQ(archive.manifest_bytes, v.manifest);

    // 227 bytes is one less than the smallest possible archive.
    Bytes short_image(v.image.begin(), v.image.begin() + 227);
    write_binary_file(path, short_image);
    EXPECT_EQ(failure_of([&] { read_archive(path); }), MSG_ARCHIVE_TOO_SHORT);

    Bytes bad = v.image;
    // The first byte after the manifest is the first payload byte; changing its top bit leaves all
    // lengths and magics intact, so only the payload checksum can object.
    bad[CONTAINER_HEADER_SIZE + v.manifest.size()] ^= 0x80;
    write_binary_file(path, bad);
    EXPECT_EQ(failure_of([&] { read_archive(path); }), MSG_PAYLOAD_CHECKSUM_MISMATCH);

    EXPECT_EQ(failure_of([&] { read_archive(dir / "missing.vurn"); }),
              std::string(MSG_CANNOT_OPEN_FILE) + (dir / "missing.vurn").string());
}

// Regression: a manifest rewritten in place after its digest was taken ended with whatever its
// reader met in the new bytes (a JSON text, an internal failure). It is reported as the changed
// manifest it is, for a document and for bundle tables alike.
TEST(Container, AManifestRewrittenWhileItIsReadIsAChecksumMismatch) {
    const ScratchDir dir;
    // Static storage lets the hook below use the path without capturing anything; the path is set
    // anew once the scratch folder exists.
    static std::filesystem::path archive;
    archive = dir / "a.vurn";
    const Valid v = make_valid();
    const testing::BundleArchive bundle = testing::make_bundle_archive({{"a.txt", bytes_of("alpha")}});
    // The same document is tested as plain JSON and as bundle tables, since the two forms go
    // through different manifest readers.
    const struct {
        Bytes image;
        ManifestForm form;
    } cases[] = {
        {v.image, ManifestForm::document},
        {build_container_image(bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash,
                               MANIFEST_FLAG_P7B),
         ManifestForm::bundle_tables},
    };
    for (const auto& c : cases) {
        write_binary_file(archive, c.image);
        // The hook runs inside the read, after the manifest digest was taken and before parsing
        // ends. That makes the race repeatable without a second thread.
        set_manifest_parse_hook([] {
            // The manifest's first byte, where every reader looks first.
            const int fd = ::open(archive.c_str(), O_WRONLY | O_CLOEXEC);
            const char byte = 'x';
            // pwrite replaces a single byte at offset 125 and leaves the file size alone, so the
            // lengths and the footer still look right to the reader.
            EXPECT_EQ(::pwrite(fd, &byte, 1, CONTAINER_HEADER_SIZE), 1);
            ::close(fd);
        });
        const std::string failure = failure_of([&] { read_archive_timed(archive, nullptr, c.form); });
        // The hook outlives this read unless it is cleared; left in place, it would rewrite the
        // archive during later reads too. It is cleared before the check so that a failed
        // expectation changes nothing.
        set_manifest_parse_hook(nullptr);
        EXPECT_EQ(failure, MSG_MANIFEST_CHECKSUM_MISMATCH);
    }
}

// Failures of the manifest stage: the manifest reader's own text, then the document checks.
TEST(Container, ManifestStageFailures) {
    const Valid v = make_valid();
    const std::string original = compute_dataset_sha256(v.builder.dataset());
    const std::string other = sha256_hex_string("other");
    // Wraps the given text in a container whose lengths and checksums are computed for that text.
    // The container checks therefore pass, and the failure must come from reading the manifest or
    // comparing it with the header.
    auto image_with = [&](const std::string& manifest_text, std::uint32_t flags = 0) {
        return build_container_image(bytes_of(manifest_text), v.builder.payload(), original, v.builder.plan_hash,
                                     flags);
    };
    Json doc = v.builder.manifest();
    // Changes one key in a copy of the valid document, so each case differs from a good manifest
    // in that key alone.
    auto text_with = [&](const std::string& key, Json value) {
        Json changed = doc;
        json_as_object(changed)[key] = std::move(value);
        return json_serialize(changed);
    };
    Json without_plan = doc;
    json_as_object(without_plan).erase("compression_plan_hash");

    struct Case {
        std::string name;
        Bytes image;
        std::string message;
    };
    std::string upper = original;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "[1 2]" breaks the syntax, while "[1,2]" parses and fails only when it is used as an object.
    // The upper-case digest names the same bytes but is still refused, so digests are compared as
    // text. In the last two cases the flags select a different reader, which rejects JSON at its
    // own magic.
    const std::vector<Case> cases = {
        {"broken JSON", image_with("[1 2]"), "expected JSON array comma"},
        {"not an object", image_with("[1,2]"), "bad variant access"},
        {"document names another dataset", image_with(text_with("sha256_original", other)),
         MSG_HEADER_ORIGINAL_SHA_MISMATCH},
        {"upper-case digest in document", image_with(text_with("sha256_original", upper)),
         MSG_HEADER_ORIGINAL_SHA_MISMATCH},
        {"document names another plan", image_with(text_with("compression_plan_hash", other)),
         MSG_HEADER_PLAN_HASH_MISMATCH},
        {"digest not a string", image_with(text_with("sha256_original", Json(5))), "bad variant access"},
        {"plan hash missing", image_with(json_serialize(without_plan)), "missing JSON key: compression_plan_hash"},
        {"flags 1 with JSON text", image_with(json_serialize(doc), MANIFEST_FLAG_COMPACT),
         std::string(MSG_BAD_COMPACT_MAGIC)},
        {"flags 2 with JSON text", image_with(json_serialize(doc), MANIFEST_FLAG_P7B), std::string(MSG_P7B_BAD_MAGIC)},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of([&] { read_archive_image(c.image); }), c.message) << c.name;
}

TEST(Container, BundleManifestReadsUnderFlagsTwoAndThreeButNotOne) {
    const DatasetFiles files{{"a.txt", bytes_of("alpha")}, {"b.txt", bytes_of("beta")}};
    const testing::BundleArchive bundle = testing::make_bundle_archive(files);
    // Flags 3 is 1 and 2 combined: when both bits are set, the bundle reader wins over the compact
    // one.
    for (std::uint32_t flags : {2u, 3u}) {
        const Bytes image =
            build_container_image(bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash, flags);
        const LoadedArchive archive = read_archive_image(image);
        EXPECT_EQ(json_as_string(json_at(archive.manifest, "manifest_encoding")), "p7b-bundle-varint-v1");
        EXPECT_EQ(json_as_array(json_at(archive.manifest, "file_table")).size(), 2u);
    }
    // The same bytes under flags 1 go to the compact reader, so the flags decide the format and
    // the reader does not guess it from the content.
    const Bytes compact_flag =
        build_container_image(bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash, 1);
    EXPECT_EQ(failure_of([&] { read_archive_image(compact_flag); }), std::string(MSG_BAD_COMPACT_MAGIC));
}

TEST(Container, ResealRoundTripsTheDocumentAsJson) {
    const ScratchDir dir;
    const DatasetFiles files{{"a.txt", bytes_of("alpha")}, {"sub/b.txt", bytes_of("beta")}};
    const testing::BundleArchive bundle = testing::make_bundle_archive(files, "LZ_RANGE");
    write_container(dir / "bundle.vurn", bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash,
                    MANIFEST_FLAG_P7B);
    const LoadedArchive loaded = read_archive(dir / "bundle.vurn");

    // Keeps the loaded payload and replaces the bundle tables with the JSON text of the document;
    // the call returns the path it wrote.
    const auto out = reseal_archive_with_json_manifest(loaded, dir / "resealed.vurn", loaded.manifest);
    EXPECT_EQ(out, dir / "resealed.vurn");
    const Bytes image = read_file_bytes(out);
    // The eight bytes read are 5 to 12, and shifting out the low 32 bits drops bytes 5 to 8, which
    // leaves only the flags.
    EXPECT_EQ(read_u64le_at(image, 5) >> 32, 0u);  // flags bytes 9..12 are zero
    const LoadedArchive again = read_archive(out);
    EXPECT_EQ(again.manifest, loaded.manifest);
    EXPECT_EQ(again.payload_bytes, loaded.payload_bytes);
    // The resealed manifest must be exactly the serialized document, not the bundle bytes it was
    // loaded from.
    EXPECT_EQ(again.manifest_bytes, bytes_of(json_serialize(loaded.manifest)));
    // Decoding the resealed archive returns the dataset digest, which proves that the JSON
    // document still describes the payload correctly.
    EXPECT_EQ(decode_loaded_archive(again, dir / "restored"), bundle.sha256_original);

    // An altered document is wrapped validly; only the manifest-level checks can reject it.
    Json altered = loaded.manifest;
    // Only the digest of the first file is changed. Resealing computes new container checksums
    // over the altered text, so reading succeeds and the mismatch surfaces during decoding, with
    // the file's name in the message.
    json_as_object(json_as_array(json_at(altered, "file_table"))[0])["file_sha256"] = sha256_hex_string("x");
    const LoadedArchive hostile = read_archive(reseal_archive_with_json_manifest(loaded, dir / "h.vurn", altered));
    EXPECT_EQ(failure_of([&] { decode_loaded_archive(hostile, dir / "out2"); }),
              std::string(MSG_FILE_SHA_MISMATCH) + "a.txt");

    Json missing = loaded.manifest;
    // Resealing takes the header digests from the document it is given, so a missing key or a
    // value of the wrong kind stops it.
    json_as_object(missing).erase("sha256_original");
    EXPECT_EQ(failure_of([&] { reseal_archive_with_json_manifest(loaded, dir / "m.vurn", missing); }),
              "missing JSON key: sha256_original");
    Json wrong_kind = loaded.manifest;
    json_as_object(wrong_kind)["compression_plan_hash"] = 7;
    EXPECT_EQ(failure_of([&] { reseal_archive_with_json_manifest(loaded, dir / "k.vurn", wrong_kind); }),
              "bad variant access");
    // Neither refused document may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "m.vurn"));
    EXPECT_FALSE(std::filesystem::exists(dir / "k.vurn"));
}

TEST(Container, WriterRefusesBadDigestsAndKeepsAnExistingArchive) {
    const ScratchDir dir;
    const Valid v = make_valid();
    const auto path = dir / "keep.vurn";
    write_binary_file(path, v.image);
    const std::string good = sha256_hex_string("x");
    std::string upper = good;
    // Forcing two upper-case letters makes the digest invalid whatever it held, since its own
    // digits might start with no letter at all.
    upper[0] = 'A';
    upper[1] = 'B';
    // These cover lengths 0, 3, 62 and 66, then the right length of 64 with upper-case letters,
    // and with a letter outside the hex digits.
    const std::vector<std::string> bad_digests = {"", "abc", good.substr(2), good + "00", upper, std::string(64, 'g')};
    for (const std::string& bad : bad_digests) {
        // Each bad digest is tried first as the original digest and then as the plan hash; the
        // message ends with the refused text in both positions.
        EXPECT_EQ(failure_of([&] { write_container(path, v.manifest, v.builder.payload(), bad, good, 0); }),
                  MSG_CONTAINER_DIGEST_NOT_HEX64 + bad);
        EXPECT_EQ(failure_of([&] { write_container(path, v.manifest, v.builder.payload(), good, bad, 0); }),
                  MSG_CONTAINER_DIGEST_NOT_HEX64 + bad);
    }
    // After all these refusals the archive that was there before must still be byte for byte the
    // same.
    EXPECT_EQ(read_file_bytes(path), v.image);

    // A target that cannot be replaced (a folder) fails cleanly and leaves no temporary file.
    std::filesystem::create_directories(dir / "folder.vurn");
    EXPECT_EQ(failure_of([&] { write_container(dir / "folder.vurn", v.manifest, v.builder.payload(), good, good, 0); }),
              std::string(MSG_CANNOT_WRITE_FILE) + (dir / "folder.vurn").string());
    std::size_t entries = 0;
    // The listing does not descend into folders, so a temporary file left beside the target would
    // raise the count to three.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // keep.vurn and folder.vurn only

    // Replacing an existing archive and creating missing parent folders.
    write_container(path, v.manifest, v.builder.payload(), compute_dataset_sha256(v.builder.dataset()),
                    v.builder.plan_hash, 0);
    // The image came from build_container_image, so this also shows that the file writer and the
    // in-memory builder produce the same bytes.
    EXPECT_EQ(read_file_bytes(path), v.image);
    write_container(dir / "new/deeper/x.vurn", v.manifest, v.builder.payload(),
                    compute_dataset_sha256(v.builder.dataset()), v.builder.plan_hash, 0);
    EXPECT_EQ(read_file_bytes(dir / "new/deeper/x.vurn"), v.image);
}

TEST(Container, WriterLayoutIsLittleEndianWithDigestsInPlace) {
    const Bytes manifest = bytes_of("{}");
    const Bytes payload = bytes_of("xyz");
    const std::string original = sha256_hex_string("o");
    const std::string plan = sha256_hex_string("p");
    const Bytes image = build_container_image(manifest, payload, original, plan, 2);
    // A size of 233 is asserted rather than expected, because the checks below read up to byte 232
    // and would run past a shorter image.
    ASSERT_EQ(image.size(), 228u + 2 + 3);
    EXPECT_EQ(std::memcmp(image.data(), "VURNQDX", 7), 0);
    // Version 1 is stored low byte first, so byte 7 is 1 and byte 8 is 0.
    EXPECT_EQ(image[7], 1);
    EXPECT_EQ(image[8], 0);
    EXPECT_EQ(image[9], 2);
    EXPECT_EQ(load_u64(image, M_FIELD), 2u);
    EXPECT_EQ(load_u64(image, P_FIELD), 3u);
    EXPECT_EQ(to_hex(image.data() + 29, 32), original);
    EXPECT_EQ(to_hex(image.data() + 61, 32), original);
    EXPECT_EQ(to_hex(image.data() + 93, 32), plan);
    // The footer starts at 125 + 2 + 3 = 130. Its magic takes seven bytes, so the digests follow
    // at 137, 169 and 201, and the last one ends at 233, the image size.
    EXPECT_EQ(std::memcmp(image.data() + 130, "VURNEND", 7), 0);
    EXPECT_EQ(to_hex(image.data() + 137, 32), sha256_hex_bytes(manifest));
    EXPECT_EQ(to_hex(image.data() + 169, 32), sha256_hex_bytes(payload));
    EXPECT_EQ(to_hex(image.data() + 201, 32), plan);
}

TEST(Container, TimedReadAddsOnlyItsOwnFields) {
    const ScratchDir dir;
    const Valid v = make_valid();
    write_binary_file(dir / "t.vurn", v.image);
    DecodeTiming timing = init_decode_timing();
    // A value set beforehand shows whether the reader resets the structure: it must still be 1.5
    // after the read.
    timing.inflate_ms = 1.5;
    read_archive_timed(dir / "t.vurn", &timing);
    for (double value : {timing.archive_open_ms, timing.header_read_ms, timing.manifest_read_ms,
                         timing.manifest_parse_ms, timing.sha_verify_ms})
        EXPECT_GE(value, 0.0);
    // A single stage may be too short for the clock and measure zero, so only the sum of the five
    // has to be positive.
    EXPECT_GT(timing.archive_open_ms + timing.header_read_ms + timing.manifest_read_ms + timing.manifest_parse_ms +
                  timing.sha_verify_ms,
              0.0);
    EXPECT_EQ(timing.inflate_ms, 1.5);
    // These belong to later work such as decoding and extracting; a read on its own must leave
    // them at their initial zero.
    for (double untouched : {timing.index_build_ms, timing.payload_seek_ms, timing.bundle_slice_ms,
                             timing.path_safety_ms, timing.file_write_ms, timing.path_lookup_ms, timing.total_decode_ms,
                             timing.total_extract_ms, timing.total_verify_full_ms})
        EXPECT_EQ(untouched, 0.0);
}

}  // namespace
}  // namespace vurn
