// Writes the seed corpora of the fuzz targets with the project's own writers: archives with a JSON,
// a compact and every version of the bundle manifest, the bare manifests, JSON documents, payload
// method encodings and archive paths. Each archive is read back and restored without writing
// before it is kept, so every seed leads the fuzzer down the whole road of a valid archive.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/bundle_manifest.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "format/container.hpp"
#include "format/dataset.hpp"
#include "format/deflate.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "payload_fuzz_input.hpp"
#include "vurn/manifest.hpp"

namespace {

using namespace vurn;
namespace fs = std::filesystem;

// The length comes from the view, so an embedded zero byte, as in one of the path seeds, is kept
// and does not end the text.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Places a seed at root/target/name, so a corpus folder carries the name of its fuzz target, and
// keeps the total that the closing message prints.
class SeedFolder {
public:
    explicit SeedFolder(fs::path root) : root_(std::move(root)) {}

    // The count rises after the write has returned, so a write that throws is not counted. A name
    // put twice under one target would count twice.
    void put(const std::string& target, const std::string& name, ByteView bytes) {
        write_binary_file(root_ / target / name, bytes);
        ++count_;
    }
    void put_text(const std::string& target, const std::string& name, std::string_view text) {
        put(target, name, bytes_of(text));
    }
    int count() const { return count_; }

private:
    fs::path root_;
    int count_ = 0;
};

// ---- sample content: small, deterministic, and shaped for the methods that will carry it

Bytes text_bytes(std::size_t size, unsigned seed) {
    // The phrase is 48 bytes long, so the text repeats with that period and gives the match finder
    // of deflate something to find. Each step of `seed` moves the start by 7: seed 1 begins at
    // "hive keeps", seed 2 at "eps every".
    static constexpr std::string_view WORDS = "the archive keeps every byte of the folder tree ";
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(WORDS[(i + seed * 7) % WORDS.size()]);
    return out;
}

// Little-endian 16-bit samples of a slow wave: small deltas, the shape of the delta16 methods.
Bytes wave_bytes(std::size_t words, int step) {
    // The result holds two bytes per sample, so `words` samples give twice as many bytes; callers
    // that want an odd length cut a byte off afterwards.
    Bytes out;
    int value = 1000;
    for (std::size_t i = 0; i < words; ++i) {
        // Eight steps up are followed by eight down, so the value is back at 1000 after 16 samples
        // and does not drift. With step 3 the first sample is 1003 and the peak is 1024.
        value += (i % 16 < 8) ? step : -step;
        // The low byte goes first: 1003 is 0x03EB and is stored as EB 03.
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return out;
}

// Mixes a slow ramp, whose value holds for nine positions, with a scattered byte at each fifth
// position, so the data is neither constant nor pure noise.
Bytes mixed_bytes(std::size_t size) {
    Bytes out(size);
    // The start value is fixed and the unsigned arithmetic wraps by definition, so a given size
    // yields the same bytes on each run.
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = 0; i < size; ++i) {
        // The state advances at each position, not just where it is used, so the byte at index 5
        // comes from the sixth state and not from the second.
        state = state * 1664525u + 1013904223u;
        out[i] = (i % 5 == 0) ? static_cast<std::uint8_t>(state >> 24) : static_cast<std::uint8_t>(i / 9);
    }
    return out;
}

// The encoded form of a payload method without chunk context.
Bytes encode_with(const ZlibApi& zlib, std::string_view method, ByteView bytes) {
    // STORE has no coding step: the encoded stream is the chunk itself, and its encoded and
    // logical sizes are equal.
    if (method == PAYLOAD_METHOD_STORE) return Bytes(bytes.begin(), bytes.end());
    if (method == PAYLOAD_METHOD_RLE) return rle_encode(bytes);
    // RANGE0 and LZ_RANGE are both raw deflate streams and differ here in the strategy alone:
    // Huffman-only codes literals without looking for matches, the default strategy also uses
    // repeats.
    if (method == PAYLOAD_METHOD_RANGE0) return deflate_raw(zlib, bytes, DEFLATE_STRATEGY_HUFFMAN_ONLY);
    if (method == PAYLOAD_METHOD_LZ_RANGE) return deflate_raw(zlib, bytes, DEFLATE_STRATEGY_DEFAULT);
    // The methods from here on rearrange the bytes first and deflate the result, so a decoder has
    // to inflate first and undo the rearrangement second.
    if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE)
        return deflate_raw(zlib, byte_shuffle(bytes, SHUFFLE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
    if (method == PAYLOAD_METHOD_BYTEPLANE2_RANGE)
        return deflate_raw(zlib, byte_shuffle(bytes, BYTEPLANE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
    // The flag selects the zigzag form of the deltas: false here, true for the method below. The
    // two outputs are not interchangeable, so flag and method name have to stay paired.
    if (method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE)
        return deflate_raw(zlib, delta16_byteplane(bytes, false), DEFLATE_STRATEGY_DEFAULT);
    if (method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE)
        return deflate_raw(zlib, delta16_byteplane(bytes, true), DEFLATE_STRATEGY_DEFAULT);
    // DELTA_BASE_RESIDUAL ends here as well, because it needs the bytes of a base chunk; the
    // builder encodes those residuals itself with encode_delta_residual.
    fail("no seed encoder for " + std::string(method));
}

// ---- an archive must validate and restore before it becomes a seed

void prove_archive(const std::string& name, ByteView image) {
    // Takes the image through the reader's three stages: parse the container, build the index,
    // decode the files. A failure at any of them is reported with the name of the archive.
    try {
        const LoadedArchive archive = read_archive_image(image);
        const ArchiveIndex index = build_archive_index(archive);
        const std::string dataset =
            decode_archive_files(archive, index, "/nonexistent/vurn_seed_output", false, nullptr);
        // A decode that runs to the end is not enough: the digest of what was restored must also
        // equal the one the archive records. The check sits inside the try so that a mismatch is
        // reported with the archive's name too.
        if (dataset != archive.sha256_original) fail("restored dataset digest differs");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_seeds: seed archive %s does not restore: %s\n", name.c_str(), error.what());
        // Ends the whole run at once with status 1. Seeds put before this one stay on disk, so
        // after a failure the folder may be partly filled.
        std::exit(1);
    }
}

// ---- checkpointed archives (JSON and compact manifests)

struct ChunkedArchive {
    // The tables both manifest writers take as input; the same plan is written once as JSON and
    // once in the compact form.
    Json plan;
    std::vector<PayloadStreamRecord> streams;
    // The encoded bytes of `streams` joined in their order with nothing between them. Reordering
    // one without the other would part the manifest from its payload.
    Bytes payload;
    std::string dataset_sha;
    std::string plan_hash;
};

// Collects the rows, streams and file contents of one archive. A file's chunks have to be added
// before its file row, because a chunk row names its file by the number of file rows present at
// that moment. A delta base has to be added before the chunks that refer to it.
class ChunkedBuilder {
public:
    explicit ChunkedBuilder(const ZlibApi& zlib) : zlib_(zlib) {}

    // A file cut into chunks of `chunk_size` bytes, their methods taken in turn from `methods`.
    void add_file(const std::string& path, const Bytes& bytes, std::size_t chunk_size,
                  const std::vector<std::string_view>& methods) {
        // Takes the first path component, so "docs/readme.txt" gives "docs", and "." for a path
        // without a slash. This differs from folder_of further down, which keeps the whole parent
        // path.
        const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.find('/'));
        std::vector<std::uint64_t> ids;
        // The last chunk takes what is left: 300 bytes cut by 64 give four chunks of 64 and one of
        // 44. Empty content gives no chunk at all, just a file row with an empty id list.
        // `chunk_size` must not be zero, or the loop would not advance.
        for (std::size_t at = 0, k = 0; at < bytes.size(); at += chunk_size, ++k) {
            const Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + chunk_size)));
            // `methods` must not be empty when there are bytes to cut, since its size is the
            // divisor here.
            const std::string_view method = methods[k % methods.size()];
            ids.push_back(add_chunk(path, at, chunk, std::string(method), encode_with(zlib_, method, chunk), {}));
        }
        add_file_row(path, bytes, ids, folder);
    }

    // A file restored from delta residuals, each chunk against the one before it on the chain,
    // the first against `base_id`, so restoring it walks a chain of bases.
    void add_delta_file(const std::string& path, const Bytes& bytes, std::size_t chunk_size, std::uint64_t base_id) {
        std::vector<std::uint64_t> ids;
        // Holds the id of the chunk the next residual is taken against. It starts outside this
        // file and then follows the chain.
        std::uint64_t base = base_id;
        for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
            const Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + chunk_size)));
            // The base is looked up among the plain bytes kept by add_chunk, and an unknown id
            // throws out_of_range. Base and chunk may differ in length: the last chunk of a
            // 150-byte file cut by 64 has 22 bytes and is set against one of 64.
            const Bytes residual = encode_delta_residual(chunk_bytes_.at(base), chunk, zlib_);
            // The new id becomes the base of the next round. Starting from base 0, new chunks 9,
            // 10 and 11 form the chain 0, 9, 10, 11, so restoring chunk 11 needs the three before
            // it.
            base = add_chunk(path, at, chunk, std::string(PAYLOAD_METHOD_DELTA_BASE_RESIDUAL), residual, base);
            ids.push_back(base);
        }
        add_file_row(path, bytes, ids, "delta");
    }

    // Delta chunks that each copy their base whole (a residual that changes nothing): `chained` in a
    // chain on a root chunk of `root_size` zero bytes and `fanned` more on the root itself, under one
    // file that records `recorded` bytes: all of them, or far fewer than the chunks hold.
    void add_fan_out_file(const std::string& path, std::size_t root_size, std::size_t chained, std::size_t fanned,
                          std::size_t recorded) {
        const Bytes root(root_size, 0);
        const std::string digest = sha256_hex_bytes(root);
        // One residual serves all the links, because each delta chunk has the same content as the
        // root. For the same reason they share one digest.
        const Bytes residual = encode_delta_residual(root, root, zlib_);
        std::vector<std::uint64_t> ids{add_chunk_rows(path, 0, root_size, digest, std::string(PAYLOAD_METHOD_LZ_RANGE),
                                                      encode_with(zlib_, PAYLOAD_METHOD_LZ_RANGE, root), {})};
        const std::string delta(PAYLOAD_METHOD_DELTA_BASE_RESIDUAL);
        for (std::size_t i = 0; i < chained + fanned; ++i) {
            // With 8 chained and 8 fanned in a fresh builder, chunks 1 to 8 each build on the
            // chunk before, and chunks 9 to 16 all build on chunk 0.
            const std::uint64_t base = i < chained ? ids.back() : ids.front();
            // Goes to add_chunk_rows directly, so the plain bytes are not kept in chunk_bytes_;
            // with 73 chunks of 32 MiB that map would grow past 2 GiB in this program itself. The
            // offset lays the chunks end to end: the first delta chunk starts at `root_size`.
            ids.push_back(add_chunk_rows(path, ids.size() * root_size, root_size, digest, delta, residual, base));
        }
        // The content is capped at what the chunks hold, so the file's digest and the dataset
        // digest cover `recorded` zero bytes at most, however much the chunks would decode to.
        add_file_row(path, Bytes(std::min(recorded, ids.size() * root_size), 0), ids, "fan");
        // Sets the declared size apart from the content: if `recorded` exceeds what the chunks
        // hold, the row states the larger figure while the digest covers the shorter content.
        json_as_object(files_.back())["size"] = Json(recorded);
    }

    // Derives the checkpoint and support tables and copies the collected ones, leaving the builder
    // as it was. The fixed member lists name chunks 0, 1 and 2, so at least three chunks must have
    // been added.
    ChunkedArchive finish() {
        ChunkedArchive out;
        JsonArray checkpoints;
        // One checkpoint per file, with the file's id as its own. This is what makes the
        // `checkpoint_id` written into the chunk rows resolve.
        for (const Json& row : files_) {
            checkpoints.push_back(Json(JsonObject{{"checkpoint_id", json_at(row, "file_id")},
                                                  {"member_chunk_ids", json_at(row, "chunk_ids")},
                                                  {"scope_key", json_at(row, "path")},
                                                  {"scope_type", Json("file")}}));
        }
        // The folder checkpoint takes the first id after the file ones: with five files those are
        // 0 to 4 and this one is 5.
        checkpoints.push_back(Json(JsonObject{{"checkpoint_id", Json(files_.size())},
                                              {"member_chunk_ids", json_array_from_u64s({0, 1})},
                                              {"scope_key", Json("docs")},
                                              {"scope_type", Json("folder")}}));
        // The first row fills in the full set of fields, the second leaves most of them out, so
        // the writers meet a complete and a sparse support. Chunk rows refer to support 0.
        JsonArray supports{Json(JsonObject{{"canonical_medoid_chunk_id", Json(0)},
                                           {"content_family", Json("text")},
                                           {"decode_complexity_cost", Json(8)},
                                           {"estimated_gain", Json(100)},
                                           {"folder_layer", Json("docs")},
                                           {"member_chunk_ids", json_array_from_u64s({0, 2})},
                                           {"metadata_cost", Json(80)},
                                           {"pressure_score", Json(-3.25)},
                                           {"selected", Json(true)},
                                           {"selected_method_candidate", Json("DELTA_BASE_RESIDUAL")},
                                           {"support_family_id", Json("delta_similar_chunks")},
                                           {"support_id", Json(0)}}),
                          Json(JsonObject{{"canonical_medoid_chunk_id", Json(1)},
                                          {"member_chunk_ids", json_array_from_u64s({1})},
                                          {"support_id", Json(1)}})};
        // The plan hash is stored in the plan and returned beside it as well; both come from
        // plan_hash(), so the two copies agree.
        out.plan = Json(JsonObject{
            {"canonical_archive", Json(JsonObject{{"compression_plan_hash", Json(plan_hash())}})},
            {"checkpoint_table", Json(std::move(checkpoints))},
            {"chunk_plan", Json(chunk_plan_)},
            {"file_table", Json(files_)},
            {"probe_summary", Json(probes_)},
            {"support_cut_table", Json(std::move(supports))}});
        out.streams = streams_;
        for (const PayloadStreamRecord& record : streams_)
            out.payload.insert(out.payload.end(), record.encoded_bytes.begin(), record.encoded_bytes.end());
        // Computed over the plain files by path, not over chunks or payload. This is the digest
        // prove_archive compares the restored files with.
        out.dataset_sha = compute_dataset_sha256(dataset_);
        out.plan_hash = plan_hash();
        return out;
    }

private:
    // The digest of a fixed text rather than of the plan, which contains this value itself and so
    // could not be hashed around it without special handling.
    static std::string plan_hash() { return sha256_hex_string("fuzz seed plan"); }

    std::uint64_t add_chunk(const std::string& path, std::size_t offset, const Bytes& chunk, const std::string& method,
                            Bytes encoded, std::optional<std::uint64_t> base) {
        const std::uint64_t id =
            add_chunk_rows(path, offset, chunk.size(), sha256_hex_bytes(chunk), method, std::move(encoded), base);
        // Keeps the plain bytes under the id so that a later delta file can use this chunk as its
        // base.
        chunk_bytes_[id] = chunk;
        return id;
    }

    // The plan rows and stream of a chunk whose bytes are known only by their size and digest.
    std::uint64_t add_chunk_rows(const std::string& path, std::size_t offset, std::size_t size,
                                 const std::string& digest, const std::string& method, Bytes encoded,
                                 std::optional<std::uint64_t> base) {
        // The next free index serves as both chunk id and stream id, so ids run from 0 without
        // gaps and the two numberings stay the same.
        const std::uint64_t id = streams_.size();
        const std::string family = method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL ? "delta" : "text";
        // The file row does not exist yet, so files_.size() is the index it is about to get. A
        // chunk without a base carries null there, and so does `support_id` except for chunks 0,
        // 3, 6 and so on, which point at support 0.
        chunk_plan_.push_back(Json(JsonObject{{"base_chunk_id", base ? Json(*base) : Json()},
                                              {"checkpoint_id", Json(files_.size())},
                                              {"chunk_id", Json(id)},
                                              {"method", Json(method)},
                                              {"payload_stream_id", Json(id)},
                                              {"pressure_source", Json("file_checkpoint_individual_best")},
                                              {"support_id", id % 3 == 0 ? Json(0) : Json()}}));
        // The scores are constants, not measurements of the chunk. Offset, path, size and digest
        // do describe it and have to match the stream record below.
        probes_.push_back(Json(JsonObject{{"ascii_utf8_score", Json(0.875)},
                                          {"byte_entropy", Json(4.5)},
                                          {"chunk_id", Json(id)},
                                          {"content_family", Json(family)},
                                          {"cross_file_similarity", Json(0.0)},
                                          {"folder_layer", Json("layer")},
                                          {"metadata_cost_estimate", Json(24)},
                                          {"numeric_csv_like_score", Json(0.125)},
                                          {"offset", Json(offset)},
                                          {"path", Json(path)},
                                          {"repetition_score", Json(0.5)},
                                          {"sha256", Json(digest)},
                                          {"similarity_to_previous_chunks", Json(0.25)},
                                          {"size", Json(size)},
                                          {"zero_run_score", Json(0.0)}}));
        PayloadStreamRecord record;
        record.payload_stream_id = id;
        record.chunk_id = id;
        record.method = method;
        record.encoded_bytes = std::move(encoded);
        // This is the size after decoding. For a delta chunk it is the length of the chunk that is
        // restored, not of the residual that is stored.
        record.uncompressed_logical_byte_count = size;
        record.decoded_sha256 = digest;
        record.base_chunk_id = base;
        streams_.push_back(std::move(record));
        return id;
    }

    void add_file_row(const std::string& path, const Bytes& bytes, const std::vector<std::uint64_t>& ids,
                      const std::string& folder) {
        // The row's id is read before the row is appended, so the first file gets 0. Size and
        // digest come from `bytes`, the content the chunks are meant to add up to.
        files_.push_back(Json(JsonObject{
            {"chunk_ids", json_array_from_u64s(ids)},
            {"file_id", Json(files_.size())},
            {"metadata_flags", Json(JsonObject{{"family", Json("text")}, {"folder_layer", Json(folder)}})},
            {"path", Json(path)},
            {"path_hash", Json(sha256_hex_string(path))},
            {"sha256", Json(sha256_hex_bytes(bytes))},
            {"size", Json(bytes.size())}}));
        // Keyed by path: adding the same path again would replace this content while both rows
        // stayed in the file table, so paths must be distinct.
        dataset_[path] = bytes;
    }

    // Held by reference: the binding has to outlive the builder.
    const ZlibApi& zlib_;
    JsonArray files_;
    JsonArray chunk_plan_;
    JsonArray probes_;
    std::vector<PayloadStreamRecord> streams_;
    // Filled by add_chunk alone; fan-out chunks are absent and cannot serve as a base for
    // add_delta_file.
    std::map<std::uint64_t, Bytes> chunk_bytes_;
    DatasetFiles dataset_;
};

ChunkedArchive make_chunked_archive(const ZlibApi& zlib) {
    ChunkedBuilder builder(zlib);
    // The order decides which methods the readme below meets: its five chunks take the first five,
    // STORE to BYTE_SHUFFLE_RANGE. The two delta16 methods are carried by the wave file.
    const std::vector<std::string_view> all_methods = {
        PAYLOAD_METHOD_STORE,         PAYLOAD_METHOD_RLE,
        PAYLOAD_METHOD_RANGE0,        PAYLOAD_METHOD_LZ_RANGE,
        PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, PAYLOAD_METHOD_BYTEPLANE2_RANGE,
        PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE};
    const Bytes readme = text_bytes(300, 1);
    builder.add_file("docs/readme.txt", readme, 64, all_methods);  // chunks 0..4
    // The 160 bytes fit in one chunk of 200, so this file is chunk 5: a run of 90 followed by a
    // run of 70.
    Bytes runs(90, 'a');
    runs.insert(runs.end(), 70, 'b');
    builder.add_file("docs/runs.txt", runs, 200, {PAYLOAD_METHOD_RLE});
    // 61 samples make 122 bytes, cut into 48, 48 and 26, so each of the three methods gets one
    // chunk, numbered 6 to 8.
    builder.add_file("data/wave.pcm", wave_bytes(61, 3), 48,
                     {PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE,
                      PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE});
    // The first half of the readme with one byte changed in each of the first two chunks: position
    // 10 lies in 0..63 and position 100 in 64..127.
    Bytes edited(readme.begin(), readme.begin() + 150);
    edited[10] = 'X';
    edited[100] = 'Y';
    // Base 0 is the first chunk of the readme. It was added above, and its bytes are still in the
    // builder.
    builder.add_delta_file("data/readme_edit.txt", edited, 64, 0);
    // A file of no bytes adds a row without chunks, a case a reader has to restore without
    // touching the payload.
    builder.add_file("empty.txt", Bytes{}, 64, {PAYLOAD_METHOD_STORE});
    return builder.finish();
}

// A delta fan-out under a file that declares all it restores, and one under a file that declares a
// single byte. The first restores. The second must be refused before its chunks are decoded: a
// reader that decoded them and kept every base would hold 2.3 GiB, past the fuzz memory limit.
ChunkedArchive make_fan_out_archive(const ZlibApi& zlib, bool declared) {
    ChunkedBuilder builder(zlib);
    if (declared) {
        // One root, 8 chained and 8 fanned chunks are 17 chunks of 4096 bytes, and the file
        // declares all 69632 of them.
        builder.add_fan_out_file("fan/declared.bin", 4096, 8, 8, 17 * 4096);
    } else {
        // One root and 72 links of 32 MiB each come to 73 * 32 = 2336 MiB of decoded chunks under
        // a file of one byte. The archive stays small, since the root is zeros and the links copy
        // it.
        builder.add_fan_out_file("fan/one_byte.bin", std::size_t{32} << 20, 72, 0, 1);
    }
    return builder.finish();
}

Bytes json_manifest_of(const ChunkedArchive& archive) {
    // The payload offset depends on the length of the manifest, which itself states offsets: a
    // number growing from 999 to 1000 makes the text a byte longer and moves the payload again.
    // The writer is therefore passed as a callback that can be run for a new offset.
    const auto converged = converge_manifest_offsets([&](std::uint64_t offset) {
        return write_json_manifest(archive.plan, archive.streams, offset, archive.dataset_sha, archive.plan_hash);
    });
    return bytes_of(converged.manifest);
}

// ---- bundle archives (every manifest version)

struct BundleFile {
    std::string path;
    Bytes bytes;
};

// One payload stream: the members are joined in this order and the whole is encoded with `method`.
// There must be at least one member, since the stream takes its folder and extension from the
// first.
struct BundleStreamPlan {
    std::string route;
    std::string method;
    std::vector<BundleFile> members;
};

// The whole parent path: "a/b/c.txt" gives "a/b", and a path without a slash gives ".".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string extension_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the dot is compared with the
    // start of the name. A dot in a folder does not count: in "a.b/c" the dot is at 1, the name
    // starts at 4, and the extension is empty.
    return dot == std::string::npos || dot < path.rfind('/') + 1 ? "" : path.substr(dot);
}

std::vector<BundleStreamPlan> bundle_stream_plans() {
    // Eight streams, one for each method encode_with knows. The first ends with an empty member,
    // and the members at the root or in differing folders and extensions keep the per-file fields
    // from simply repeating those of the stream.
    return {
        {"small_file_bundle",
         "LZ_RANGE",
         {{"src/main.c", text_bytes(120, 2)},
          {"src/util.h", text_bytes(45, 3)},
          {"README", text_bytes(30, 4)},
          {"src/empty.c", {}}}},
        {"small_file_bundle", "STORE", {{"notes/a.txt", text_bytes(20, 5)}, {"notes/b.txt", text_bytes(21, 6)}}},
        {"small_file_passthrough", "ZIGZAG_DELTA16_BYTEPLANE_RANGE", {{"media/wave.pcm", wave_bytes(80, 5)}}},
        {"small_file_passthrough", "DELTA16_BYTEPLANE_RANGE", {{"media/ramp.pcm", wave_bytes(33, 1)}}},
        {"small_file_passthrough", "BYTEPLANE2_RANGE", {{"media/table.bin", mixed_bytes(90)}}},
        {"small_file_passthrough", "RLE", {{"logs/zeros.log", Bytes(300, 0)}}},
        {"small_file_passthrough", "BYTE_SHUFFLE_RANGE", {{"data/records.bin", mixed_bytes(77)}}},
        {"small_file_passthrough", "RANGE0", {{"data/huffman.txt", text_bytes(140, 8)}}},
    };
}

struct BundleArchive {
    Bytes manifest;
    Bytes payload;
    std::string dataset_sha;
    std::string plan_hash;
};

// Builds the manifest input and the payload in one pass over the stream plans. The string table,
// the dataset digest and the manifest itself have to wait until the pass is done, because they
// depend on all the files.
BundleArchive make_bundle_archive(const ZlibApi& zlib, const P7BManifestOptions& options) {
    P7BManifestInput input;
    input.options = options;
    input.compression_plan_hash = sha256_hex_string("fuzz seed bundle plan");
    input.path_table_bytes = 321;
    input.file_table_bytes = 654;
    // An ordered set drops repeats and fixes the order of the string table. The empty string and
    // "." sort before the other texts, so they get indexes 0 and 1.
    std::set<std::string> texts{"", "."};
    DatasetFiles dataset;
    BundleArchive out;
    // Runs on across streams and is not reset, so a file index is unique in the archive and equals
    // the file's place in input.files.
    std::uint64_t file_index = 0;
    const std::vector<BundleStreamPlan> plans = bundle_stream_plans();
    for (std::uint64_t s = 0; s < plans.size(); ++s) {
        const BundleStreamPlan& plan = plans[s];
        P7BManifestStream stream;
        stream.index = s;
        stream.folder = folder_of(plan.members.front().path);
        stream.extension = extension_of(plan.members.front().path);
        stream.scope_key = plan.route + ":" + stream.folder;
        stream.route = plan.route;
        Bytes joined;
        for (const BundleFile& member : plan.members) {
            P7BManifestFile file;
            file.index = file_index++;
            file.path = member.path;
            file.folder = folder_of(member.path);
            file.extension = extension_of(member.path);
            // The family alternates by stream, and the reason differs for each stream, so the
            // tables hold both repeated and distinct texts.
            file.content_family = s % 2 == 0 ? "text" : "binary";
            file.route = plan.route;
            file.reason = "seed_reason_" + std::to_string(s);
            file.original_size = member.bytes.size();
            file.data_sha256 = sha256_hex_bytes(member.bytes);
            // The bare file name goes into the table next to the full path and the folder, so a
            // path can be written whole or as folder and name.
            const std::size_t slash = member.path.rfind('/');
            for (const std::string& text : {file.path, file.folder, file.extension, file.content_family, file.route,
                                            file.reason, member.path.substr(slash == std::string::npos ? 0 : slash + 1)})
                texts.insert(text);
            input.files.push_back(file);
            input.stream_of_path[member.path] = s;
            stream.members.push_back(file.index);
            // Recorded before the member is appended, so it is the start of the member. In the
            // first stream the offsets are 0, 120, 165 and 195, the last being the empty file at
            // the very end.
            stream.member_offsets[member.path] = joined.size();
            joined.insert(joined.end(), member.bytes.begin(), member.bytes.end());
            dataset[member.path] = member.bytes;
        }
        // The scope key is made for the stream and belongs to no file, so the loop over the
        // members has not collected it.
        for (const std::string& text : {stream.folder, stream.extension, stream.scope_key, stream.route})
            texts.insert(text);
        // The method is applied once to the joined members. A member has no encoded range of its
        // own and is found by its offset in the decoded stream.
        const Bytes encoded = encode_with(zlib, plan.method, joined);
        stream.payload.method = plan.method;
        stream.payload.encoded_size = encoded.size();
        stream.payload.original_size = joined.size();
        stream.payload.decoded_sha256 = sha256_hex_bytes(joined);
        out.payload.insert(out.payload.end(), encoded.begin(), encoded.end());
        input.payload_stream_ids[s] = s;
        // The stream is moved from here, so everything read from it has to come before this line.
        input.streams.push_back(std::move(stream));
    }
    // Indexes are given out only now: a text added later could sort between two others and shift
    // those behind it. The size is read before the append, so it is the text's own position.
    for (const std::string& text : texts) {
        input.string_index[text] = input.string_table.size();
        input.string_table.push_back(text);
    }
    out.dataset_sha = compute_dataset_sha256(dataset);
    input.sha256_original = out.dataset_sha;
    out.plan_hash = input.compression_plan_hash;
    // The same input is written again for each offset tried; the payload has already been built
    // and does not depend on the result.
    out.manifest =
        converge_manifest_offsets([&](std::uint64_t offset) { return write_p7b_manifest(input, offset); }).manifest;
    return out;
}

// Version 1 is version 2 without the flags varint; only readers still meet it.
Bytes as_version_one(const Bytes& version_two) {
    // The reads that follow are there to move the cursor over the fields before the flags; their
    // values are dropped. They have to match the field order of the version 2 layout exactly.
    std::uint64_t cursor = P7B_MAGIC_SIZE;
    read_uvarint(version_two, cursor);       // version
    read_packed_bytes(version_two, cursor);  // dataset digest
    read_packed_bytes(version_two, cursor);  // plan hash
    for (int field = 0; field < 3; ++field) read_uvarint(version_two, cursor);
    // Marks where the flags begin. Reading them moves the cursor past their end, so the bytes
    // between the two positions are exactly what is left out of the copy.
    const std::uint64_t flags_at = cursor;
    // Non-zero flags change how the rest is to be read, and version 1 has no place to say so; only
    // a manifest without them can be turned into version 1.
    if (read_uvarint(version_two, cursor) != 0) fail("version 1 seeds need a manifest without flags");
    Bytes out(version_two.begin(), version_two.begin() + static_cast<std::ptrdiff_t>(flags_at));
    out.insert(out.end(), version_two.begin() + static_cast<std::ptrdiff_t>(cursor), version_two.end());
    // The version follows the magic directly and a small number takes one varint byte, so it can
    // be overwritten in place without moving anything.
    out[P7B_MAGIC_SIZE] = static_cast<std::uint8_t>(P7B_VERSION_LEGACY);
    return out;
}

// ---- hostile archives: the bundle manifest as JSON with one member changed, resealed

using Mutation = std::function<void(Json&)>;

// Returns a reference into the manifest, so an assignment through it changes the document itself.
// The index is not checked here: the manifest must have more than `i` files.
JsonObject& file_entry(Json& manifest, std::size_t i) {
    return json_as_object(json_as_array(json_at(manifest, "file_table"))[i]);
}

// Each entry alters one spot of the manifest in place and leaves the rest consistent, so a seed
// stands for one kind of refusal. The too long path, for example, has 5 + 245 + 4 = 254
// characters.
std::vector<std::pair<std::string, Mutation>> hostile_mutations() {
    return {
        {"unknown_method_id",
         [](Json& m) {
             json_as_object(json_as_array(json_at(m, "payload_stream_directory"))[0])["method_id"] = "UNKNOWN_METHOD";
         }},
        {"wrong_sha", [](Json& m) { file_entry(m, 0)["file_sha256"] = std::string(64, '0'); }},
        {"duplicate_path",
         [](Json& m) { file_entry(m, 1)["canonical_path"] = file_entry(m, 0)["canonical_path"]; }},
        {"absolute_path", [](Json& m) { file_entry(m, 0)["canonical_path"] = "C:/x/y/p10_escape.txt"; }},
        {"path_traversal", [](Json& m) { file_entry(m, 0)["canonical_path"] = "../p10_escape.txt"; }},
        {"windows_reserved_name", [](Json& m) { file_entry(m, 0)["canonical_path"] = "safe/CON.txt"; }},
        {"too_long_path",
         [](Json& m) { file_entry(m, 0)["canonical_path"] = "long/" + std::string(245, 'a') + ".txt"; }},
        {"wrong_bundle_offset", [](Json& m) { file_entry(m, 0)["bundle_offset"] = 999999999; }},
        {"empty_file_sha_guard", [](Json& m) { file_entry(m, 0)["original_file_size"] = 0; }},
        {"delta_self_base",
         [](Json& m) {
             // Turns the first stream into a delta whose base is chunk 0, a loop for a reader that
             // follows bases without checking for one.
             JsonObject& stream = json_as_object(json_as_array(json_at(m, "payload_stream_directory"))[0]);
             stream["method_id"] = "DELTA_BASE_RESIDUAL";
             stream["base_chunk_id"] = 0;
         }},
    };
}

Bytes resealed_image(const LoadedArchive& archive, const Json& manifest) {
    // The container is built anew around the changed manifest, with both digests taken from that
    // manifest, so header and manifest agree and the reader gets as far as the change. The flags
    // are 0 because the manifest is now JSON, whatever form the archive had before.
    return build_container_image(bytes_of(json_serialize(manifest)), archive.payload_bytes,
                                 json_as_string(json_at(manifest, "sha256_original")),
                                 json_as_string(json_at(manifest, "compression_plan_hash")), 0);
}

// ---- inputs of the payload-decoder target

Bytes payload_input(fuzz::PayloadOperation operation, std::uint64_t expected, std::uint8_t parameter, ByteView data) {
    // A header of five bytes comes before the data: the operation, the expected size in three
    // bytes with the low one first, and the parameter. A size of 340 is 0x000154 and is stored as
    // 54 01 00; sizes of 2^24 or more would lose their upper bits.
    Bytes out{static_cast<std::uint8_t>(operation), static_cast<std::uint8_t>(expected),
              static_cast<std::uint8_t>(expected >> 8), static_cast<std::uint8_t>(expected >> 16), parameter};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void write_payload_seeds(SeedFolder& seeds, const ZlibApi& zlib) {
    using Op = fuzz::PayloadOperation;
    const std::string target = "fuzz_payload_decoders";
    const Bytes text = text_bytes(200, 9);
    const Bytes wave = wave_bytes(60, 4);
    // 119 bytes, so the last one has no partner for a 16-bit sample and the decoders have to
    // handle a tail.
    const Bytes odd_wave(wave.begin(), wave.end() - 1);
    Bytes runs(40, 'x');
    runs.insert(runs.end(), 300, 'y');
    seeds.put(target, "rle", payload_input(Op::rle, runs.size(), 0, rle_encode(runs)));
    seeds.put(target, "range0", payload_input(Op::range0, text.size(), 0, encode_with(zlib, "RANGE0", text)));
    seeds.put(target, "lz_range", payload_input(Op::lz_range, text.size(), 0, encode_with(zlib, "LZ_RANGE", text)));
    // The target differs from the base in one byte, runs past the 100 bytes of the base, and ends
    // in 30 new bytes, so the residual has to express a change and growth.
    Bytes target_text = text;
    target_text[3] = '!';
    target_text.resize(230, 'z');
    Bytes delta(text.begin(), text.begin() + 100);  // the base: the first `parameter` bytes
    // Has to be computed while `delta` still holds the base alone; the next line appends the
    // residual to it, giving base and residual in one input.
    const Bytes residual = encode_delta_residual(delta, target_text, zlib);
    delta.insert(delta.end(), residual.begin(), residual.end());
    seeds.put(target, "delta_residual", payload_input(Op::delta_residual, target_text.size(), 100, delta));
    // One link of a delta fan-out: a residual that copies its base whole.
    Bytes link(text.begin(), text.begin() + 200);
    // As above, the residual is taken before `link` grows. Base and target are the same 200 bytes,
    // hence 200 as both expected size and parameter.
    const Bytes copy = encode_delta_residual(link, link, zlib);
    link.insert(link.end(), copy.begin(), copy.end());
    seeds.put(target, "delta_fan_out_link", payload_input(Op::delta_residual, 200, 200, link));
    seeds.put(target, "byte_shuffle",
              payload_input(Op::byte_shuffle, odd_wave.size(), 4, encode_with(zlib, "BYTE_SHUFFLE_RANGE", odd_wave)));
    seeds.put(target, "byteplane2",
              payload_input(Op::byteplane2, wave.size(), 0, encode_with(zlib, "BYTEPLANE2_RANGE", wave)));
    seeds.put(target, "delta16",
              payload_input(Op::delta16, odd_wave.size(), 0, encode_with(zlib, "DELTA16_BYTEPLANE_RANGE", odd_wave)));
    seeds.put(target, "zigzag_delta16",
              payload_input(Op::zigzag_delta16, wave.size(), 0,
                            encode_with(zlib, "ZIGZAG_DELTA16_BYTEPLANE_RANGE", wave)));
    seeds.put(target, "not_preconditioned",
              payload_input(Op::not_preconditioned, text.size(), 5, encode_with(zlib, "LZ_RANGE", text)));
    // This input and the next skip deflate and hand the rearranged bytes straight to the inverse
    // step. With a word of 3, the 200 bytes are 66 words and a tail of 2.
    seeds.put(target, "byte_unshuffle", payload_input(Op::byte_unshuffle, text.size(), 3, byte_shuffle(text, 3)));
    // The parameter 1 goes with the `true` passed to delta16_byteplane: the input was made with
    // zigzag deltas.
    seeds.put(target, "undo_delta16", payload_input(Op::undo_delta16, odd_wave.size(), 1,
                                                     delta16_byteplane(odd_wave, true)));
}

// ---- JSON documents and archive paths

void write_json_seeds(SeedFolder& seeds, const ChunkedArchive& chunked) {
    const std::string target = "fuzz_json";
    // The manifest exactly as it stands in an archive; the next seed is the plan alone, without
    // the stream records and digests the writer adds.
    seeds.put(target, "json_manifest", json_manifest_of(chunked));
    seeds.put_text(target, "plan_document", json_serialize(chunked.plan));
    // Holds the eight short escapes, code points of two and three UTF-8 bytes, a surrogate pair
    // and an escaped zero, and uses the same escaped key twice.
    seeds.put_text(target, "escapes",
                   "{\"a\\\"b\":\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20ac\\ud83d\\ude00\\u0000\",\"a\\\"b\":1}");
    // Mixes proper numbers with forms the JSON grammar does not allow (007, .5, 1., 1e) and with
    // limits: the largest unsigned and the smallest signed 64-bit integer, an integer beyond both,
    // and 1e-400, which is too small for a double.
    seeds.put_text(target, "numbers",
                   "[0,-0,1.5,-2.5e-3,1E+20,007,.5,1.,1e,123456789012345678901234567890,1e-400,"
                   "0.1,18446744073709551615,-9223372036854775808,3.0000000001]");
    // Vertical tab and form feed are not whitespace in JSON, unlike the four characters before
    // them.
    seeds.put_text(target, "literals", " \t\r\n\v\f[true,false,null,[],{},[[[{}]]],\"\"] ");
    seeds.put_text(target, "update_list",
                   "{\"updates\":[{\"path\":\"docs/a.txt\",\"data_base64\":\"aGVsbG8=\"},"
                   "{\"path\":\"b/c.bin\",\"data_base64\":\"\"}]}");
    seeds.put_text(target, "nested", std::string(40, '[') + std::string(40, ']'));
    // Update lists the reader takes (escapes, a surrogate pair, padding of one and two) and a few it
    // refuses: a lone surrogate, a repeated key, base64 with two readings.
    seeds.put_text(target, "update_list_escapes",
                   " {\"upd\\u0061tes\" : [{\"data_base64\":\"QUI=\",\"path\":\"d\\/\\u00e9\\ud83d\\ude00\"},"
                   "{\"path\":\"z\",\"data_base64\":\"\\u0051Q==\"}]}\n");
    // The escape is the first half of a surrogate pair with no second half, so it stands for no
    // character.
    seeds.put_text(target, "update_list_lone_surrogate", "{\"updates\":[{\"path\":\"a\\ud800\",\"data_base64\":\"\"}]}");
    seeds.put_text(target, "update_list_repeated_key",
                   "{\"updates\":[{\"path\":\"a\",\"path\":\"b\",\"data_base64\":\"\"}]}");
    // The first value has padding in the middle with more data behind it; the second ends in a
    // digit whose unused low bits are not zero. Decoders differ on both.
    seeds.put_text(target, "update_list_lenient_base64",
                   "{\"updates\":[{\"path\":\"a\",\"data_base64\":\"QQ==QkM=\"},{\"path\":\"b\",\"data_base64\":\"QR==\"}]}");
    // Members the reader walks over, and base64 as encoders wrap and shorten it.
    seeds.put_text(target, "update_list_other_members",
                   "{\"comment\":\"x\",\"v\":[1,-2.5e3,{\"a\":[true,false,null]}],\"updates\":[{\"mode\":\"0644\","
                   "\"path\":\"a\",\"data_base64\":\"QUJD\\nQUJD\\r\\nQQ\",\"t\":{}}]}");
}

void write_path_seeds(SeedFolder& seeds) {
    // Ordinary paths stand beside ones with parent steps, drive letters, reserved names, empty or
    // dot components, and trailing dots or spaces. The last one is built with an explicit length
    // of 8, as the literal would otherwise end at its zero byte.
    const std::vector<std::string> paths = {
        "docs/readme.txt", "a/b/c/d.e.f", "README", "../p10_escape.txt", "C:/x/y/p10_escape.txt", "/etc/passwd",
        "safe/CON.txt", "a//b", "a/./b", "a/b.", "a/b ", "a/b:c", "docs\\a.txt", "com10/console.txt",
        "long/" + std::string(235, 'a'), "...", "x/..", std::string("nul\0byte", 8)};
    // The seeds are numbered because the paths themselves could not serve as file names. The
    // number is the position in the list, so inserting a path renames the seeds after it.
    int n = 0;
    for (const std::string& path : paths) seeds.put_text("fuzz_archive_paths", "path_" + std::to_string(n++), path);
}

void write_seeds(const fs::path& root) {
    SeedFolder seeds(root);
    // One binding serves the whole run; the builders hold a reference to it, so it is created
    // before them.
    const ZlibBinding zlib;

    const ChunkedArchive chunked = make_chunked_archive(zlib);
    // Both manifests describe the same streams, so the two archives below share one payload and
    // differ in manifest and flags.
    const Bytes json_manifest = json_manifest_of(chunked);
    const Bytes compact_manifest =
        write_compact_manifest_converged(chunked.plan, chunked.streams, chunked.dataset_sha, chunked.plan_hash);
    // Proves first and writes second, so an archive that does not restore never reaches the
    // container corpus under this name.
    const auto put_archive = [&](const std::string& name, const Bytes& image) {
        prove_archive(name, image);
        seeds.put("fuzz_container", name + ".vurn", image);
    };
    put_archive("chunked_json",
                build_container_image(json_manifest, chunked.payload, chunked.dataset_sha, chunked.plan_hash, 0));
    // The flag has to match the form of the manifest, since the reader is told by it how to parse
    // the bytes: 0 above for JSON, the compact flag here.
    put_archive("chunked_compact", build_container_image(compact_manifest, chunked.payload, chunked.dataset_sha,
                                                         chunked.plan_hash, MANIFEST_FLAG_COMPACT));
    const ChunkedArchive fan_out = make_fan_out_archive(zlib, true);
    put_archive("delta_fan_out", build_container_image(json_manifest_of(fan_out), fan_out.payload,
                                                       fan_out.dataset_sha, fan_out.plan_hash, 0));
    const ChunkedArchive fan_out_bomb = make_fan_out_archive(zlib, false);
    // Written without prove_archive, which would end the run: this archive is meant to be refused.
    seeds.put("fuzz_container", "hostile_delta_fan_out.vurn",
              build_container_image(json_manifest_of(fan_out_bomb), fan_out_bomb.payload, fan_out_bomb.dataset_sha,
                                    fan_out_bomb.plan_hash, 0));
    seeds.put("fuzz_compact_manifest", "chunked", compact_manifest);
    // The five tables are present but have no rows, the smallest plan handed to the compact writer
    // here. It is stored as a bare manifest, with no payload for an offset to point into.
    const Json empty_plan(JsonObject{{"checkpoint_table", Json(JsonArray{})},
                                     {"chunk_plan", Json(JsonArray{})},
                                     {"file_table", Json(JsonArray{})},
                                     {"probe_summary", Json(JsonArray{})},
                                     {"support_cut_table", Json(JsonArray{})}});
    seeds.put("fuzz_compact_manifest", "empty",
              write_compact_manifest(empty_plan, {}, 0, chunked.dataset_sha, chunked.plan_hash));

    struct Variant {
        std::string name;
        P7BManifestOptions options;
    };
    // The entries start from the default options, which give version 2, and each sets just what
    // its name says. The size has to cover the indexes assigned below.
    std::vector<Variant> variants(6);
    variants[0].name = "bundle_v2";
    variants[1].name = "bundle_v2_raw64";
    variants[1].options.raw64_offsets = true;
    variants[2].name = "bundle_v3";
    variants[2].options.auto_mixed_mode = true;
    variants[3].name = "bundle_v3_whole_paths";
    variants[3].options.auto_mixed_mode = true;
    variants[3].options.path_string_table = false;
    variants[4].name = "bundle_v4";
    variants[4].options.metadata_compaction = true;
    variants[5].name = "bundle_v5";
    variants[5].options.prefix_offset_metadata = true;
    for (const Variant& variant : variants) {
        const BundleArchive bundle = make_bundle_archive(zlib, variant.options);
        // The bare manifest is stored before its archive is proved, so the manifest target gets
        // the same bytes that the container carries.
        seeds.put("fuzz_bundle_manifest", variant.name, bundle.manifest);
        put_archive(variant.name, build_container_image(bundle.manifest, bundle.payload, bundle.dataset_sha,
                                                        bundle.plan_hash, MANIFEST_FLAG_P7B));
        // Compares the whole name, so the raw64 variant does not enter: as_version_one accepts a
        // manifest without flags only.
        if (variant.name == "bundle_v2") {
            // Version 1 keeps its stream offsets as written for version 2; readers never use them.
            const Bytes legacy = as_version_one(bundle.manifest);
            seeds.put("fuzz_bundle_manifest", "bundle_v1", legacy);
            put_archive("bundle_v1", build_container_image(legacy, bundle.payload, bundle.dataset_sha,
                                                           bundle.plan_hash, MANIFEST_FLAG_P7B));
        }
        if (variant.name == "bundle_v3") {
            // The same manifest and payload as the plain version 3 archive, but with both flag
            // bits set, a combination the reader also has to accept.
            const Bytes image = build_container_image(bundle.manifest, bundle.payload, bundle.dataset_sha,
                                                      bundle.plan_hash, MANIFEST_FLAG_P7B | MANIFEST_FLAG_COMPACT);
            put_archive("bundle_v3_flags3", image);
            const LoadedArchive loaded = read_archive_image(image);
            // The unchanged manifest goes through the same resealing as the hostile ones and is
            // proved. This shows that a refusal of those comes from their mutation and not from
            // the resealing.
            put_archive("bundle_v3_as_json", resealed_image(loaded, loaded.manifest));
            seeds.put("fuzz_json", "bundle_manifest_document", bytes_of(json_serialize(loaded.manifest)));
            for (const auto& [name, mutate] : hostile_mutations()) {
                // A fresh copy for each mutation, so the changes do not pile up and the next seed
                // starts from the valid manifest again.
                Json manifest = loaded.manifest;
                mutate(manifest);
                // Not proved, since these are meant to be refused. The payload is still that of
                // the valid archive.
                seeds.put("fuzz_container", "hostile_" + name + ".vurn", resealed_image(loaded, manifest));
            }
        }
    }

    write_payload_seeds(seeds, zlib);
    write_json_seeds(seeds, chunked);
    write_path_seeds(seeds);
    // The count covers the hostile seeds and the bare manifests as well as the proved archives.
    std::printf("make_seeds: %d seeds in %s\n", seeds.count(), root.string().c_str());
}

}  // namespace

// The exit status tells a script what happened: 0 for a full set of seeds, 1 for a failure while
// making them, 2 for a wrong call.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <seed folder>\n");
        return 2;
    }
    // Errors from writing files, encoding or building arrive here. A failed proof does not,
    // because prove_archive prints its own message and exits.
    try {
        write_seeds(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
