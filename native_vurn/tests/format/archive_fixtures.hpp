// Small archive builders for the container, index and decoder tests: a manifest document made
// stream by stream (every payload method, chunked files and bundle members) and a bundle manifest
// through its writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "../test_support.hpp"
#include "format/archive_decoders.hpp"
#include "format/bundle_manifest_writer.hpp"
#include "format/container.hpp"
#include "format/dataset.hpp"
#include "format/deflate.hpp"
#include "platform/error.hpp"
#include "format/json.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn::testing {

// Deterministic bytes that compress somewhat (a repeated phrase with a counter).
inline Bytes sample_bytes(std::size_t size, unsigned seed) {
    // The phrase index i % 12 covers exactly the 12 visible characters. The added shift changes
    // only every 97 bytes and stays in 0 to 6, so 'v' (118) reaches at most 124 and nothing wraps.
    // With seed 0, byte 0 is 'v' and byte 97, where i % 12 is 1, is 'u' + 1. Seeds that are equal
    // modulo 7 give the same bytes, so use seeds 0 to 6 when contents must differ.
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>("vurn-sample-"[i % 12] + (i / 97 + seed) % 7);
    return out;
}

// Builds a manifest document and its payload one stream at a time. Chunk ids and stream ids
// are handed out in order from 0.
class ArchiveBuilder {
public:
    // Read each time a manifest is built, so a test can replace it at any point before that.
    std::string plan_hash = sha256_hex_string("test plan");

    // Appends one directory row and its encoded bytes. Nothing checks that `encoded` really
    // decodes to `decoded`; the caller vouches for the pair, and the digest and logical size are
    // taken from `decoded`.
    std::uint64_t add_stream(std::string method, ByteView encoded, ByteView decoded, Json base = nullptr,
                             Json flags = JsonObject{}) {
        // The id is the row's position in the table, which is what lets stream_at() find a stream
        // by its id.
        const std::uint64_t id = streams_.size();
        JsonObject entry;
        entry["base_chunk_id"] = std::move(base);
        entry["byte_length"] = encoded.size();
        // Taken before the payload grows, so it is where this stream will start. Streams of 100
        // and 40 bytes get offsets 0 and 100, and the payload ends at 140.
        entry["byte_offset"] = payload_.size();
        entry["decoded_sha256"] = sha256_hex_bytes(decoded);
        entry["encoded_byte_count"] = encoded.size();
        entry["method_id"] = std::move(method);
        entry["method_specific_flags"] = std::move(flags);
        entry["payload_stream_id"] = id;
        entry["uncompressed_logical_byte_count"] = decoded.size();
        streams_.emplace_back(std::move(entry));
        payload_.insert(payload_.end(), encoded.begin(), encoded.end());
        return id;
    }

    // The stream of `bytes` encoded with `method` (any method but DELTA_BASE_RESIDUAL).
    std::uint64_t add_encoded_stream(const std::string& method, ByteView bytes) {
        const ZlibBinding zlib;
        if (method == "STORE") return add_stream(method, bytes, bytes);
        if (method == "RLE") return add_stream(method, rle_encode(bytes), bytes);
        // This and LZ_RANGE both produce raw deflate data; only the strategy passed to the encoder
        // differs.
        if (method == "RANGE0")
            return add_stream(method, deflate_raw(zlib, bytes, DEFLATE_STRATEGY_HUFFMAN_ONLY), bytes);
        if (method == "LZ_RANGE") return add_stream(method, deflate_raw(zlib, bytes, DEFLATE_STRATEGY_DEFAULT), bytes);
        if (method == "BYTE_SHUFFLE_RANGE") {
            // The one method here that records flags: the shuffle width of 4 goes into the row
            // beside the unshuffled size. The other shuffled and delta methods leave the flags
            // object empty.
            JsonObject flags{{"original_size", Json(bytes.size())}, {"word_size", Json(4)}};
            return add_stream(method, deflate_raw(zlib, byte_shuffle(bytes, 4), 0), bytes, nullptr, std::move(flags));
        }
        if (method == "BYTEPLANE2_RANGE")
            return add_stream(method, deflate_raw(zlib, byte_shuffle(bytes, 2), 0), bytes);
        if (method == "DELTA16_BYTEPLANE_RANGE")
            return add_stream(method, deflate_raw(zlib, delta16_byteplane(bytes, false), 0), bytes);
        if (method == "ZIGZAG_DELTA16_BYTEPLANE_RANGE")
            return add_stream(method, deflate_raw(zlib, delta16_byteplane(bytes, true), 0), bytes);
        // ADD_FAILURE marks the test as failed but does not stop it, so execution goes on with the
        // 0 returned below, which adds no stream.
        ADD_FAILURE() << "no encoder for " << method;
        return 0;
    }

    // Several chunks may name the same stream, and the id is not checked against the directory.
    // The base stays null here even for delta chunks, whose base is recorded in the stream row
    // instead.
    std::uint64_t add_chunk(std::uint64_t stream_id) {
        const std::uint64_t id = chunks_.size();
        JsonObject entry;
        entry["base_chunk_id"] = nullptr;
        entry["chunk_id"] = id;
        entry["payload_stream_id"] = stream_id;
        chunks_.emplace_back(std::move(entry));
        return id;
    }

    // Chunk and stream ids drift apart once a bundle is added: after a bundle takes stream 0, the
    // first chunk is chunk 0 on stream 1.
    std::uint64_t add_chunk(const std::string& method, ByteView bytes) {
        return add_chunk(add_encoded_stream(method, bytes));
    }

    // A DELTA_BASE_RESIDUAL chunk restoring `target` from the chunk `base_id` (whose bytes are `base`).
    std::uint64_t add_delta_chunk(std::uint64_t base_id, ByteView base, ByteView target) {
        const ZlibBinding zlib;
        // The recorded base is a chunk id, not a stream id. `base` must equal the decoded bytes of
        // that chunk, since the residual is computed against it and no check is made here.
        const std::uint64_t stream =
            add_stream("DELTA_BASE_RESIDUAL", encode_delta_residual(base, target, zlib), target, Json(base_id));
        return add_chunk(stream);
    }

    // The ids must be listed in file order and their decoded bytes must join up to `bytes`,
    // because size and digest are taken from `bytes` alone.
    void add_chunked_file(const std::string& path, ByteView bytes, const std::vector<std::uint64_t>& chunk_ids) {
        JsonObject entry;
        entry["canonical_path"] = path;
        entry["chunk_ids"] = json_array_from_u64s(chunk_ids);
        entry["file_id"] = files_.size();
        entry["file_sha256"] = sha256_hex_bytes(bytes);
        entry["metadata_flags"] = JsonObject{{"family", Json("text")}, {"folder_layer", Json(".")}};
        entry["original_file_size"] = bytes.size();
        files_.emplace_back(std::move(entry));
        // Keeps a copy for the dataset digest. Adding a path twice leaves two rows in the file
        // table but only the later contents here.
        dataset_[path] = Bytes(bytes.begin(), bytes.end());
    }

    // A file split into chunks of `chunk_size` bytes, each with its own stream.
    void add_file(const std::string& path, ByteView bytes, const std::string& method = "LZ_RANGE",
                  std::size_t chunk_size = 4096) {
        std::vector<std::uint64_t> ids;
        // The last chunk takes what remains: 10000 bytes at 4096 give 4096, 4096 and 1808. An
        // empty file gets no chunks and an empty id list. `chunk_size` must not be zero, or `at`
        // would never advance.
        for (std::size_t at = 0; at < bytes.size(); at += chunk_size)
            ids.push_back(add_chunk(method, bytes.subspan(at, std::min(chunk_size, bytes.size() - at))));
        add_chunked_file(path, bytes, ids);
    }

    // The offset counts decoded bytes of the stream, not encoded ones. The member is located by
    // offset and size, so its chunk list stays empty.
    void add_bundle_file(const std::string& path, std::uint64_t stream_id, std::uint64_t offset, ByteView bytes) {
        JsonObject entry;
        entry["bundle_id"] = stream_id;
        entry["bundle_offset"] = offset;
        entry["bundle_payload_stream_id"] = stream_id;
        entry["bundle_size"] = bytes.size();
        entry["canonical_path"] = path;
        entry["chunk_ids"] = JsonArray{};
        entry["file_id"] = files_.size();
        entry["file_sha256"] = sha256_hex_bytes(bytes);
        entry["metadata_flags"] = JsonObject{{"family", Json("small")}, {"selected_family", Json("small_text")}};
        entry["original_file_size"] = bytes.size();
        files_.emplace_back(std::move(entry));
        dataset_[path] = Bytes(bytes.begin(), bytes.end());
    }

    // One bundle stream holding all the given files back to back.
    std::uint64_t add_bundle(const std::vector<std::pair<std::string, Bytes>>& members,
                             const std::string& method = "LZ_RANGE") {
        Bytes joined;
        for (const auto& member : members) joined.insert(joined.end(), member.second.begin(), member.second.end());
        // Encoded before any file row is written, because each row needs the stream id.
        const std::uint64_t stream = add_encoded_stream(method, joined);
        std::uint64_t offset = 0;
        // Members of 5, 0 and 7 bytes get offsets 0, 5 and 5; an empty member shares its offset
        // with the one after it.
        for (const auto& member : members) {
            add_bundle_file(member.first, stream, offset, member.second);
            offset += member.second.size();
        }
        return stream;
    }

    // Copies the tables, so the builder can keep growing and the returned document can be edited
    // without affecting it.
    Json manifest() const {
        Json doc = manifest_skeleton();
        JsonObject& object = json_as_object(doc);
        object["chunk_table"] = chunks_;
        object["file_table"] = files_;
        object["payload_stream_directory"] = streams_;
        return doc;
    }

    // Every top-level key but the three tables.
    Json manifest_skeleton() const {
        JsonObject doc;
        doc["checkpoint_table"] = JsonArray{};
        doc["compression_plan_hash"] = plan_hash;
        doc["format"] = "VURN-QDX";
        doc["no_delta_estimated_payload_bytes"] = 0;
        doc["sha256_decoded"] = "";
        // Computed from the files added so far, so files added later need a newly built document.
        doc["sha256_original"] = compute_dataset_sha256(dataset_);
        doc["support_cut_table"] = JsonArray{};
        doc["variant"] = "checkpointed_qdx";
        doc["version"] = 1;
        return doc;
    }

    const Bytes& payload() const { return payload_; }
    const DatasetFiles& dataset() const { return dataset_; }

    LoadedArchive loaded() const { return loaded_with(manifest()); }

    // As loaded(), moving the tables out instead of copying them (for very large tables); the
    // builder is spent afterwards.
    LoadedArchive take_loaded() {
        // The payload and dataset are not moved out: loaded_with() still copies the payload, so
        // only the table copies are saved.
        Json doc = manifest_skeleton();
        JsonObject& object = json_as_object(doc);
        object["chunk_table"] = std::move(chunks_);
        object["file_table"] = std::move(files_);
        object["payload_stream_directory"] = std::move(streams_);
        return loaded_with(std::move(doc));
    }

    // An archive in memory with any document, as the reader would have produced it.
    LoadedArchive loaded_with(Json doc) const {
        LoadedArchive archive;
        // Both digests are read out of the document before it is moved into the archive below.
        // They follow any edits a test made to it, and both keys must be present as strings.
        archive.sha256_original = json_as_string(json_at(doc, "sha256_original"));
        archive.decoded_sha_guard = archive.sha256_original;
        archive.compression_plan_hash = json_as_string(json_at(doc, "compression_plan_hash"));
        archive.manifest = std::move(doc);
        archive.payload_bytes = payload_;
        return archive;
    }

    void write(const std::filesystem::path& path) const { write_with(path, manifest()); }

    // A valid container around any document: header digests follow the document.
    void write_with(const std::filesystem::path& path, const Json& doc) const {
        // Only the document can vary; the payload written is the builder's own, even if the rows
        // were edited to disagree with it.
        const std::string text = json_serialize(doc);
        write_container(path, bytes_of(text), payload_, json_as_string(json_at(doc, "sha256_original")),
                        json_as_string(json_at(doc, "compression_plan_hash")), 0);
    }

private:
    // In these three tables a row's index is its id and the size is the next id, so rows are only
    // ever appended.
    JsonArray files_;
    JsonArray chunks_;
    JsonArray streams_;
    // Encoded streams back to back with no gaps, in id order.
    Bytes payload_;
    DatasetFiles dataset_;
};

// Returns a reference into `doc`, so tests edit rows in place. It is valid only while `doc` lives,
// and `i` must be inside the table. Digests are not recomputed after an edit.
inline JsonObject& file_at(Json& doc, std::size_t i) {
    return json_as_object(json_as_array(json_at(doc, "file_table"))[i]);
}
inline JsonObject& chunk_at(Json& doc, std::size_t i) {
    return json_as_object(json_as_array(json_at(doc, "chunk_table"))[i]);
}
inline JsonObject& stream_at(Json& doc, std::size_t i) {
    return json_as_object(json_as_array(json_at(doc, "payload_stream_directory"))[i]);
}

// A bundle manifest (flags 2) of the given files, all in one STORE stream, with its payload.
struct BundleArchive {
    Bytes manifest;
    Bytes payload;
    std::string sha256_original;
    std::string plan_hash;
};

// Any method other than "STORE" is deflated with the default strategy and recorded under the name
// given, so the name has to suit such data; LZ_RANGE is the one ArchiveBuilder pairs with that
// strategy.
inline BundleArchive make_bundle_archive(const DatasetFiles& files, const std::string& method = "STORE") {
    BundleArchive out;
    out.sha256_original = compute_dataset_sha256(files);
    out.plan_hash = sha256_hex_string("bundle plan");
    P7BManifestInput input;
    input.options.path_string_table = false;  // every name is a whole path, every folder "."
    input.sha256_original = out.sha256_original;
    input.compression_plan_hash = out.plan_hash;
    P7BManifestStream stream;
    stream.scope_key = "bundle:.";
    stream.folder = ".";
    stream.extension = ".txt";
    stream.route = "small_file_bundle";
    Bytes joined;
    // A set, so a path that equals one of the fixed texts, or is shared by two uses, takes only
    // one slot in the string table.
    std::set<std::string> texts{"", ".", ".txt", "text", "small_file_bundle", "reason", "bundle:."};
    std::uint64_t index = 0;
    for (const auto& [path, data] : files) {
        P7BManifestFile file;
        file.index = index;
        file.path = path;
        file.folder = ".";
        file.extension = ".txt";
        file.content_family = "text";
        file.route = "small_file_bundle";
        file.reason = "reason";
        file.original_size = data.size();
        file.data_sha256 = sha256_hex_bytes(data);
        input.files.push_back(file);
        input.stream_of_path[path] = 0;
        stream.members.push_back(index);
        // Recorded before the bytes are appended: files of 3 and 4 bytes start at 0 and 3.
        stream.member_offsets[path] = joined.size();
        joined.insert(joined.end(), data.begin(), data.end());
        texts.insert(path);
        ++index;
    }
    const ZlibBinding zlib;
    // `joined` is copied rather than moved for STORE, since its size and digest are still needed
    // below.
    out.payload = method == "STORE" ? joined : deflate_raw(zlib, joined, DEFLATE_STRATEGY_DEFAULT);
    stream.payload.method = method;
    stream.payload.encoded_size = out.payload.size();
    stream.payload.original_size = joined.size();
    stream.payload.decoded_sha256 = sha256_hex_bytes(joined);
    // push_back stores a copy, so the stream must be completely filled in by this point.
    input.streams.push_back(stream);
    input.payload_stream_ids[0] = 0;
    for (const std::string& text : texts) {
        // The index is the table size before the push, so each text maps to the slot it is about
        // to occupy.
        input.string_index[text] = input.string_table.size();
        input.string_table.push_back(text);
    }
    out.manifest = write_p7b_manifest(input, CONTAINER_HEADER_SIZE);
    return out;
}

}  // namespace vurn::testing
