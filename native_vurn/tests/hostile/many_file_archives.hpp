// Archives of hundreds of thousands of small files, written straight from their records so that a
// test can make one in a second or two: a bundle manifest, a compact (chunked) manifest, and either
// resealed as JSON. Their peaks under the readers are what the memory tests compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "format/byte_encodings.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/dataset.hpp"
#include "format/sha256.hpp"
#include "vurn/manifest.hpp"

namespace vurn::testing {

// The path of the i-th file: a hundred folders, so paths have a folder part and names repeat.
inline std::string many_file_path(std::size_t i) {
    return "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
}

// The bytes of the i-th file: a few dozen bytes that differ from file to file.
inline std::string many_file_text(std::size_t i) { return "file " + std::to_string(i) + " of many\n"; }

// A compact manifest of `files` files, each one chunk of its own STORE stream, in a container:
// the archive `--pack` writes in its compact mode, at any size. Texts are stored once, sorted.
inline void write_many_file_compact(const std::filesystem::path& archive, std::size_t files) {
    DatasetFiles dataset;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string text = many_file_text(i);
        dataset.emplace(many_file_path(i), Bytes(text.begin(), text.end()));
    }
    // Paths, "", ".", "text": sorted, the writer's order. Every path sorts after the three.
    Bytes manifest(COMPACT_MANIFEST_MAGIC, COMPACT_MANIFEST_MAGIC + 8);
    put_uvarint(manifest, 1);
    const std::string original = compute_dataset_sha256(dataset);
    const std::string plan_hash = sha256_hex_string("many file plan");
    put_packed_bytes(manifest, hex_to_bytes(original));
    put_packed_bytes(manifest, hex_to_bytes(plan_hash));
    put_uvarint(manifest, 0);
    put_uvarint(manifest, 3 + dataset.size());
    put_packed_string(manifest, "");
    put_packed_string(manifest, ".");
    put_packed_string(manifest, "text");
    for (const auto& [path, bytes] : dataset) put_packed_string(manifest, path);
    constexpr std::uint64_t FOLDER = 1;
    constexpr std::uint64_t FAMILY = 2;

    const auto put_digest = [&](ByteView bytes) {
        const Sha256Digest digest = sha256_raw(bytes);
        manifest.insert(manifest.end(), digest.begin(), digest.end());
    };
    // Files in path order: file i is chunk i of stream i.
    put_uvarint(manifest, dataset.size());
    std::uint64_t id = 0;
    for (const auto& [path, bytes] : dataset) {
        put_uvarint(manifest, id);
        put_uvarint(manifest, 3 + id);
        put_uvarint(manifest, bytes.size());
        put_digest(bytes);
        const std::uint64_t chunk = id;
        put_uvarint(manifest, 1);
        put_id_list(manifest, std::span(&chunk, 1));
        put_uvarint(manifest, FAMILY);
        put_uvarint(manifest, FOLDER);
        ++id;
    }
    put_uvarint(manifest, dataset.size());
    id = 0;
    for (const auto& [path, bytes] : dataset) {
        put_uvarint(manifest, id);
        put_svarint(manifest, id == 0 ? 0 : 1);  // file id delta
        put_svarint(manifest, 0);                // offset delta
        put_uvarint(manifest, bytes.size());
        put_digest(bytes);
        put_uvarint(manifest, FAMILY);
        put_uvarint(manifest, FOLDER);
        manifest.push_back(0);  // STORE
        put_uvarint(manifest, id);
        put_uvarint(manifest, 0);   // no support
        put_uvarint(manifest, id);  // checkpoint
        put_uvarint(manifest, 0);   // no base
        ++id;
    }
    put_uvarint(manifest, 0);  // supports
    put_uvarint(manifest, 0);  // checkpoints
    put_uvarint(manifest, dataset.size());
    Bytes payload;
    id = 0;
    for (const auto& [path, bytes] : dataset) {
        put_uvarint(manifest, id);
        manifest.push_back(0);  // STORE
        put_uvarint(manifest, bytes.size());
        put_uvarint(manifest, bytes.size());
        put_digest(bytes);
        put_uvarint(manifest, payload.size());
        put_uvarint(manifest, 0);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        ++id;
    }
    write_container(archive, manifest, payload, original, plan_hash, MANIFEST_FLAG_COMPACT);
}

// A binary manifest cut behind the fields in front of its string table (a bundle manifest behind
// its flags, a compact one behind its delta estimate), then a string count of `strings` and as
// many empty strings: every declared string is there, one zero byte each, and nothing follows.
inline Bytes string_table_bomb(ByteView manifest, std::size_t strings) {
    const bool bundle = std::equal(manifest.begin(), manifest.begin() + 8, P7B_MANIFEST_MAGIC);
    std::uint64_t cursor = 8;
    const std::uint64_t version = read_uvarint(manifest, cursor);
    read_packed_bytes(manifest, cursor);
    read_packed_bytes(manifest, cursor);
    // Bundle: threshold, path-table and file-table bytes, and from version 2 on the flags.
    // Compact: the delta estimate alone.
    const int varints = bundle ? (version >= 2 ? 4 : 3) : 1;
    for (int i = 0; i < varints; ++i) read_uvarint(manifest, cursor);
    Bytes bomb(manifest.begin(), manifest.begin() + static_cast<std::ptrdiff_t>(cursor));
    put_uvarint(bomb, strings);
    bomb.resize(bomb.size() + strings, 0);
    return bomb;
}

}  // namespace vurn::testing
