// Decoders of chunks, streams, files and whole archives. A whole restore proves every stream,
// every file and the dataset digest first and writes only afterwards; restored files are views
// into the verified chunk and stream caches, so nothing decoded is copied before it is written.
#include "format/archive_decoders.hpp"

#include <cstdio>
#include <deque>
#include <iostream>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "platform/hardware.hpp"
#include "format/deflate.hpp"
#include "format/error.hpp"
#include "format/extract_targets.hpp"
#include "format/file_io.hpp"
#include "format/payload_methods.hpp"
#include "format/restore_writer.hpp"
#include "format/sha256.hpp"

namespace vurn {
namespace {

using Clock = MonotonicClock;

void add_time(DecodeTiming* timing, double DecodeTiming::*field, Clock::time_point start) {
    if (timing) timing->*field += elapsed_ms(start);
}

bool is_payload_method(std::string_view method) {
    return method == PAYLOAD_METHOD_STORE || method == PAYLOAD_METHOD_RLE || method == PAYLOAD_METHOD_RANGE0 ||
           method == PAYLOAD_METHOD_LZ_RANGE || method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL ||
           method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE || method == PAYLOAD_METHOD_BYTEPLANE2_RANGE ||
           method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE || method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

bool is_preconditioned(std::string_view method) {
    return method == PAYLOAD_METHOD_BYTEPLANE2_RANGE || method == PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE ||
           method == PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE;
}

std::uint64_t declared_size(const Json& stream_entry) {
    return json_as_u64(json_at(stream_entry, manifest_key::uncompressed_logical_byte_count));
}

std::string stream_id_text(const Json& stream_entry) {
    return std::to_string(json_as_u64(json_at(stream_entry, manifest_key::payload_stream_id)));
}

// Run pairs expand up to 127 times; the total is known from the pairs alone, so an oversized
// stream is refused before anything is allocated.
Bytes decode_rle_within(ByteView pairs, const Json& stream_entry) {
    if (pairs.size() % 2 == 0) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < pairs.size(); i += 2) total += pairs[i];
        if (total > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
    }
    return rle_decode(pairs);
}

// Every method that needs no chunk context. Returns false for a name it does not decode.
bool decode_without_context(std::string_view method, ByteView encoded, const Json& stream_entry, const ZlibApi& api,
                            Bytes& out) {
    if (method == PAYLOAD_METHOD_STORE) {
        out.reserve(encoded.size());
        advise_huge_pages(out.data(), out.capacity());
        out.assign(encoded.begin(), encoded.end());
    } else if (method == PAYLOAD_METHOD_RLE) {
        out = decode_rle_within(encoded, stream_entry);
    } else if (method == PAYLOAD_METHOD_RANGE0 || method == PAYLOAD_METHOD_LZ_RANGE) {
        out = inflate_raw(api, encoded, declared_size(stream_entry));
    } else if (method == PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE) {
        const Json& flags = json_at(stream_entry, manifest_key::method_specific_flags);
        static_cast<void>(json_as_object(flags));  // must be an object even when both members are absent
        const std::uint64_t original_size = json_contains(flags, manifest_key::original_size)
                                                ? json_as_u64(json_at(flags, manifest_key::original_size))
                                                : declared_size(stream_entry);
        // The flags come from the manifest too: they may not raise the stream's own size cap.
        if (original_size > declared_size(stream_entry))
            fail(std::string(MSG_STREAM_EXCEEDS_DECLARED) + stream_id_text(stream_entry));
        const std::uint64_t word_size = json_contains(flags, manifest_key::word_size)
                                            ? json_as_u64(json_at(flags, manifest_key::word_size))
                                            : SHUFFLE_WORD_SIZE;
        out = decode_byte_shuffle_range(encoded, original_size, word_size, api);
    } else if (is_preconditioned(method)) {
        out = decode_preconditioned(method, encoded, declared_size(stream_entry), api);
    } else {
        return false;
    }
    return true;
}

void verify_decoded(ByteView bytes, const Json& stream_entry, const std::string& failure, DecodeTiming* timing) {
    const auto start = Clock::now();
    if (sha256_hex_bytes(bytes) != json_as_string_ref(json_at(stream_entry, manifest_key::decoded_sha256)))
        fail(failure);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

// One link of a delta base chain, held between finding it and decoding it.
struct ChainLink {
    std::uint64_t chunk_id = 0;
    const Json* stream = nullptr;
    std::string_view method;
    ByteView encoded;
    Clock::time_point decode_start;
};

// Decodes a chunk and every uncached base below it, bottom up, without recursion: a chain of
// deltas may be as long as the chunk table. Failures come in the order a recursive decoder
// would meet them. Returns the verified bytes held by the cache.
const Bytes& decode_chunk_cached(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                                 ChunkCache& cache, DecodeTiming* timing) {
    if (const auto cached = cache.find(chunk_id); cached != cache.end()) return cached->second;

    std::vector<ChainLink> chain;
    std::deque<ZlibBinding> bindings;  // one per link, held until that link is decoded
    std::unordered_set<std::uint64_t> on_chain;
    const Bytes* base_bytes = nullptr;
    std::uint64_t current = chunk_id;
    for (;;) {
        if (!chain.empty()) {
            if (const auto cached = cache.find(current); cached != cache.end()) {
                base_bytes = &cached->second;
                break;
            }
        }
        const auto chunk = index.chunks.find(current);
        if (chunk == index.chunks.end()) fail(std::string(MSG_CHUNK_MISSING_FROM_INDEX) + std::to_string(current));
        const std::uint64_t stream_id = json_as_u64(json_at(*chunk->second, manifest_key::payload_stream_id));
        const auto stream = index.streams.find(stream_id);
        if (stream == index.streams.end()) fail(std::string(MSG_STREAM_MISSING_FOR_CHUNK) + std::to_string(current));
        const Json& stream_entry = *stream->second;
        ChainLink link;
        link.chunk_id = current;
        link.stream = &stream_entry;
        link.method = json_as_string_ref(json_at(stream_entry, manifest_key::method_id));
        link.encoded = slice_payload_stream(archive, index, stream_entry, timing);
        bindings.emplace_back();
        link.decode_start = Clock::now();
        on_chain.insert(current);
        if (link.method != PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
            if (!is_payload_method(link.method)) fail(std::string(MSG_UNSUPPORTED_METHOD) + std::string(link.method));
            chain.push_back(link);
            break;
        }
        const Json& base = json_at(stream_entry, manifest_key::base_chunk_id);
        if (base.is_null()) fail(MSG_DELTA_MISSING_BASE);
        const std::uint64_t base_id = json_as_u64(base);
        if (on_chain.count(base_id)) fail(std::string(MSG_DELTA_BASE_CYCLE) + std::to_string(base_id));
        chain.push_back(link);
        current = base_id;
    }

    for (std::size_t i = chain.size(); i-- > 0;) {
        const ChainLink& link = chain[i];
        const ZlibApi& api = bindings.back().api();
        Bytes decoded;
        if (link.method == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
            decoded = apply_delta_residual(*base_bytes, link.encoded, declared_size(*link.stream), api);
        } else {
            decode_without_context(link.method, link.encoded, *link.stream, api, decoded);
        }
        // Like a recursive decoder, a delta's span covers the decoding of its base chain too.
        add_time(timing, &DecodeTiming::inflate_ms, link.decode_start);
        verify_decoded(decoded, *link.stream, std::string(MSG_CHUNK_SHA_MISMATCH) + std::to_string(link.chunk_id),
                       timing);
        bindings.pop_back();
        base_bytes = &cache.emplace(link.chunk_id, std::move(decoded)).first->second;
    }
    return *base_bytes;
}

// The bytes of a file as views into verified caches, cut to its recorded size.
struct FileView {
    std::vector<ByteView> pieces;
    std::uint64_t size = 0;
};

void cut_to_original_size(FileView& file, const Json& file_entry) {
    std::uint64_t remaining = json_as_u64(json_at(file_entry, manifest_key::original_file_size));
    std::size_t kept = 0;
    file.size = 0;
    for (; kept < file.pieces.size() && remaining > 0; ++kept) {
        ByteView& piece = file.pieces[kept];
        if (piece.size() > remaining) piece = piece.first(remaining);
        remaining -= piece.size();
        file.size += piece.size();
    }
    // Pieces behind the cut hold no bytes of the file; empty ones inside it are harmless.
    file.pieces.resize(kept);
}

Sha256Digest digest_of(const FileView& file) {
    Sha256Context context;
    for (const ByteView piece : file.pieces) sha256_update(context, piece.data(), piece.size());
    return sha256_final(context);
}

void verify_file(const FileView& file, const Json& file_entry, const std::string& path, Sha256Digest& digest,
                 DecodeTiming* timing) {
    const auto start = Clock::now();
    digest = digest_of(file);
    if (to_hex(digest.data(), digest.size()) != json_as_string_ref(json_at(file_entry, manifest_key::file_sha256)))
        fail(std::string(MSG_FILE_SHA_MISMATCH) + path);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);
}

void append_chunk_views(const LoadedArchive& archive, const ArchiveIndex& index, const Json& file_entry,
                        ChunkCache& cache, FileView& file, DecodeTiming* timing) {
    for (const Json& id : json_as_array(json_at(file_entry, manifest_key::chunk_ids))) {
        const Bytes& chunk = decode_chunk_cached(archive, index, json_as_u64(id), cache, timing);
        file.pieces.emplace_back(chunk);
    }
}

// The file's slice of its decoded bundle stream; false when the slice does not lie inside it.
bool bundle_slice(ByteView stream, const Json& file_entry, ByteView& slice) {
    const std::uint64_t offset = json_as_u64(json_at(file_entry, manifest_key::bundle_offset));
    const std::uint64_t size = json_as_u64(json_at(file_entry, manifest_key::bundle_size));
    if (offset > stream.size() || size > stream.size() - offset) return false;
    slice = stream.subspan(offset, size);
    return true;
}

struct RestoredFile {
    FileView view;
    Sha256Digest digest{};
    std::filesystem::path target;
};

// Same bytes as compute_dataset_sha256 hashes, fed from the file digests already computed, so
// no restored byte is hashed twice.
std::string dataset_digest(const std::map<std::string, RestoredFile>& files) {
    Sha256Context context;
    Bytes record;
    for (const auto& [path, file] : files) {
        record.clear();
        put_u32le(record, static_cast<std::uint32_t>(path.size()));
        record.insert(record.end(), path.begin(), path.end());
        put_u64le(record, file.view.size);
        record.insert(record.end(), file.digest.begin(), file.digest.end());
        sha256_update(context, record.data(), record.size());
    }
    const Sha256Digest digest = sha256_final(context);
    return to_hex(digest.data(), digest.size());
}

// Without this a write stage could fail half way (a file where a folder must go) after every
// check had passed, or write two verified files to one place, the later silently winning.
void require_writable_targets(const std::map<std::string, RestoredFile>& files) {
    std::map<std::string, const std::string*> path_of_target;
    for (const auto& [path, file] : files) {
        if (!path_of_target.emplace(file.target.generic_string(), &path).second)
            fail(std::string(MSG_TARGET_SHARED) + path);
    }
    for (const auto& [target, path] : path_of_target) {
        const std::string below = target + "/";
        const auto next = path_of_target.lower_bound(below);
        if (next != path_of_target.end() && next->first.starts_with(below))
            fail(std::string(MSG_TARGET_FILE_AND_FOLDER) + *path);
    }
}

// Every file goes to a temporary name beside its target, through folder handles that never follow
// a link; only when all are written are they renamed into place. Any failure removes them all.
void write_restored_files(const std::filesystem::path& output_root, const std::map<std::string, RestoredFile>& files) {
    if (files.empty()) return;
    run_restore_write_hook();
    RestoreWriter writer(output_root);
    for (const auto& entry : files) {
        const RestoredFile& restored = entry.second;
        RestoreWriter::File& file = writer.begin(restored.target);
        for (const ByteView piece : restored.view.pieces) file.write(piece);
        file.finish();
    }
    writer.commit();
}

}  // namespace

Bytes decode_chunk(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                   ChunkCache& chunk_cache, DecodeTiming* timing) {
    return decode_chunk_cached(archive, index, chunk_id, chunk_cache, timing);
}

Bytes decode_stream(const LoadedArchive& archive, const ArchiveIndex& index, const Json& stream_entry,
                    DecodeTiming* timing) {
    const ZlibBinding binding;
    const std::string& method = json_as_string_ref(json_at(stream_entry, manifest_key::method_id));
    const ByteView encoded = slice_payload_stream(archive, index, stream_entry, timing);
    const auto start = Clock::now();
    Bytes decoded;
    if (!decode_without_context(method, encoded, stream_entry, binding, decoded))
        fail(std::string(MSG_STREAM_NEEDS_CHUNK_CONTEXT) + method);
    add_time(timing, &DecodeTiming::inflate_ms, start);
    verify_decoded(decoded, stream_entry, std::string(MSG_STREAM_SHA_MISMATCH) + stream_id_text(stream_entry), timing);
    return decoded;
}

Bytes decode_archive_file(const LoadedArchive& archive, const ArchiveIndex& index, const Json& file_entry,
                          DecodeTiming* timing) {
    const std::string& path = json_as_string_ref(json_at(file_entry, manifest_key::canonical_path));
    auto start = Clock::now();
    validate_archive_path(path);
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    ChunkCache cache;
    Bytes stream_bytes;
    FileView file;
    if (json_contains(file_entry, manifest_key::bundle_payload_stream_id)) {
        const auto stream =
            index.streams.find(json_as_u64(json_at(file_entry, manifest_key::bundle_payload_stream_id)));
        if (stream == index.streams.end()) fail(std::string(MSG_BUNDLE_STREAM_MISSING) + path);
        stream_bytes = decode_stream(archive, index, *stream->second, timing);
        start = Clock::now();
        ByteView slice;
        if (!bundle_slice(stream_bytes, file_entry, slice)) fail(std::string(MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE) + path);
        file.pieces.push_back(slice);
        add_time(timing, &DecodeTiming::bundle_slice_ms, start);
    } else {
        append_chunk_views(archive, index, file_entry, cache, file, timing);
    }
    cut_to_original_size(file, file_entry);
    Sha256Digest digest;
    verify_file(file, file_entry, path, digest, timing);

    Bytes bytes;
    bytes.reserve(file.size);
    for (const ByteView piece : file.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

std::string decode_archive_files(const LoadedArchive& archive, const ArchiveIndex& index,
                                 const std::filesystem::path& output_dir, bool write_files, DecodeTiming* timing) {
    const auto total_start = Clock::now();
    ChunkCache chunk_cache;
    std::map<std::uint64_t, Bytes> stream_cache;
    std::map<std::string, RestoredFile> restored;
    ExtractTargets targets(canonical_output_root(output_dir));

    for (const Json& file_entry : json_as_array(json_at(archive.manifest, manifest_key::file_table))) {
        const std::string& path = json_as_string_ref(json_at(file_entry, manifest_key::canonical_path));
        auto start = Clock::now();
        const auto [slot, inserted] = restored.try_emplace(path);
        if (!inserted) fail(std::string(MSG_DUPLICATE_ARCHIVE_PATH) + path);
        RestoredFile& file = slot->second;
        file.target = targets.resolve(path);
        add_time(timing, &DecodeTiming::path_safety_ms, start);

        if (json_contains(file_entry, manifest_key::bundle_payload_stream_id)) {
            const std::uint64_t stream_id = json_as_u64(json_at(file_entry, manifest_key::bundle_payload_stream_id));
            auto cached = stream_cache.find(stream_id);
            if (cached == stream_cache.end()) {
                const auto stream = index.streams.find(stream_id);
                if (stream == index.streams.end()) fail(std::string(MSG_BUNDLE_STREAM_MISSING) + path);
                cached = stream_cache.emplace(stream_id, decode_stream(archive, index, *stream->second, timing)).first;
            }
            start = Clock::now();
            ByteView slice;
            if (!bundle_slice(cached->second, file_entry, slice))
                fail(std::string(MSG_BUNDLE_FILE_SLICE_OUTSIDE) + path);
            file.view.pieces.push_back(slice);
            add_time(timing, &DecodeTiming::bundle_slice_ms, start);
        } else {
            append_chunk_views(archive, index, file_entry, chunk_cache, file.view, timing);
        }
        cut_to_original_size(file.view, file_entry);
        verify_file(file.view, file_entry, path, file.digest, timing);
    }

    auto start = Clock::now();
    require_writable_targets(restored);
    add_time(timing, &DecodeTiming::path_safety_ms, start);

    start = Clock::now();
    const std::string digest = dataset_digest(restored);
    if (digest != json_as_string_ref(json_at(archive.manifest, manifest_key::sha256_original)))
        fail(MSG_DATASET_SHA_MISMATCH);
    add_time(timing, &DecodeTiming::sha_verify_ms, start);

    if (write_files) {
        start = Clock::now();
        write_restored_files(targets.root(), restored);
        add_time(timing, &DecodeTiming::file_write_ms, start);
    }
    if (timing) {
        const double total = elapsed_ms(total_start);
        timing->total_decode_ms += total;
        (write_files ? timing->total_extract_ms : timing->total_verify_full_ms) += total;
    }
    return digest;
}

std::string decode_loaded_archive(const LoadedArchive& archive, const std::filesystem::path& output_dir) {
    const ArchiveIndex index = build_archive_index(archive);
    return decode_archive_files(archive, index, output_dir, true);
}

double extract_archive_to_dir(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                              std::string* dataset_sha) {
    return extract_archive_to_dir_timed(archive_path, output_dir, dataset_sha, nullptr);
}

double extract_archive_to_dir_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                                    std::string* dataset_sha, DecodeTiming* timing) {
    // An existing output folder is never emptied: it may hold a user's files. Nothing is
    // written there before the whole archive has been proven (paths, file and dataset digests).
    const auto call_start = Clock::now();
    const auto start = Clock::now();
    const LoadedArchive archive = read_archive_timed(archive_path, timing);
    const ArchiveIndex index = build_archive_index(archive, timing);
    std::string digest = decode_archive_files(archive, index, output_dir, true, timing);
    const double elapsed = elapsed_ms(start);
    if (dataset_sha) *dataset_sha = std::move(digest);
    if (timing) {
        const double whole_call = elapsed_ms(call_start);
        timing->total_decode_ms = whole_call;
        timing->total_extract_ms = whole_call;
    }
    return elapsed;
}

void extract_file_command(const std::filesystem::path& archive_path, const std::string& archive_entry_path,
                          const std::filesystem::path& output_path) {
    const LoadedArchive archive = read_archive(archive_path);
    const ArchiveIndex index = build_archive_index(archive);
    const Json* entry = lookup_indexed_file(index, archive_entry_path);
    if (!entry) fail(std::string(MSG_PATH_NOT_IN_ARCHIVE) + archive_entry_path);
    const Bytes bytes = decode_archive_file(archive, index, *entry);

    if (output_path.generic_string() == "-") {
        std::cout.flush();
        // An empty file has no buffer at all; fwrite must not see its null pointer.
        const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        if (!written || std::fflush(stdout) != 0)
            fail(std::string(MSG_CANNOT_WRITE_FILE) + "-");
        return;
    }
    std::filesystem::path target = output_path;
    if (std::filesystem::is_directory(output_path)) {
        const std::size_t slash = archive_entry_path.rfind('/');
        const std::string name = slash == std::string::npos ? archive_entry_path : archive_entry_path.substr(slash + 1);
        const std::filesystem::path root = canonical_output_root(output_path);
        target = resolve_extract_target_under(root, name);
        run_restore_write_hook();
        RestoreWriter writer(root);
        RestoreWriter::File& file = writer.begin(target);
        file.write(bytes);
        file.finish();
        writer.commit();
    } else {
        ReplacingFile file(target);
        file.write(bytes);
        file.commit();
    }
    std::cout << "extract_file_ok=true\n"
              << "path=" << archive_entry_path << "\n"
              << "output=" << target.generic_string() << "\n"
              << "sha256=" << sha256_hex_bytes(bytes) << "\n";
    std::cout.flush();
}

}  // namespace vurn
