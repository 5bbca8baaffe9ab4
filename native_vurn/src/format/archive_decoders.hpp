// Restores chunks, payload streams, single files and whole archives from a validated archive,
// proving every stream, file and the dataset digest before anything is used or written.
// Also the extract-to-folder and extract-file roads that the commands and studies call.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "format/archive_index.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "format/timing.hpp"
#include "platform/memory_budget.hpp"

namespace vurn {

inline constexpr char MSG_CHUNK_MISSING_FROM_INDEX[] = "chunk missing from index: ";          // + chunk id
inline constexpr char MSG_STREAM_MISSING_FOR_CHUNK[] = "payload stream missing for chunk: ";  // + chunk id
inline constexpr char MSG_DELTA_MISSING_BASE[] = "delta stream missing base id";
inline constexpr char MSG_UNSUPPORTED_METHOD[] = "unsupported method: ";                     // + method
inline constexpr char MSG_CHUNK_SHA_MISMATCH[] = "payload decoded sha mismatch for chunk ";  // + chunk id
inline constexpr char MSG_STREAM_NEEDS_CHUNK_CONTEXT[] =
    "payload stream decode requires chunk context for method: ";                                        // + method
inline constexpr char MSG_STREAM_SHA_MISMATCH[] = "payload decoded sha mismatch for stream ";           // + stream id
inline constexpr char MSG_BUNDLE_STREAM_MISSING[] = "bundle payload stream missing for file: ";         // + path
inline constexpr char MSG_BUNDLE_FILE_SLICE_OUTSIDE[] = "bundle file slice outside payload: ";          // + path
inline constexpr char MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE[] = "bundle slice outside payload for file: ";  // + path
inline constexpr char MSG_FILE_SHA_MISMATCH[] = "file sha mismatch: ";                                  // + path
inline constexpr char MSG_DATASET_SHA_MISMATCH[] = "global decoded dataset sha mismatch";
inline constexpr char MSG_PATH_NOT_IN_ARCHIVE[] = "path not found in archive: ";  // + path
// A delta base chain that comes back to a chunk still being decoded can never end.
inline constexpr char MSG_DELTA_BASE_CYCLE[] = "corrupt delta base chain at chunk ";  // + chunk id
// A stream that decodes to more bytes than its entry declares is refused as soon as it
// overruns, so a small hostile stream cannot make the reader allocate without bound.
inline constexpr char MSG_STREAM_EXCEEDS_DECLARED[] =
    "corrupt payload stream larger than its declared size: ";  // + stream id
// A file is its chunks laid end to end, so their declared sizes add up to the file's own in every
// archive the packers write. Checked before any chunk is decoded: a file listed as one byte cannot
// make a reader decode gigabytes of chunks only to cut them away.
inline constexpr char MSG_FILE_CHUNK_SIZES[] = "corrupt chunk sizes do not add up to the file size: ";  // + path
// What a chunk's stream declares is what the file sizes were added up from, so the chunk must decode
// to exactly that.
inline constexpr char MSG_CHUNK_SIZE_NOT_DECLARED[] =
    "corrupt chunk size differs from its declared size: ";  // + chunk id
// Every delta base the packers write is a chunk of some file, so what a base costs is part of what
// the files declare. A base outside every file whose chunks add up (unlisted, or listed by a file
// claiming less than its chunks) would cost a reader work that no file accounts for.
inline constexpr char MSG_DELTA_BASE_NOT_IN_A_FILE[] = "corrupt delta base not part of any file: ";  // + chunk id
// Targets that pass every rule one by one yet cannot all be written: a file that is also the
// folder of another (a and a/b), or two paths meeting at one target through a link already in
// the output folder. Refused before anything is written, in the path-safety class.
inline constexpr char MSG_TARGET_FILE_AND_FOLDER[] = "unsafe archive path is both a file and a folder: ";  // + path
inline constexpr char MSG_TARGET_SHARED[] = "unsafe extract target shared by two archive paths: ";      // + path

// Verified decoded bytes of the chunks' payload streams, by payload stream id, shared by one whole
// restore. A stream's entry names everything its decoding reads (its method, its encoded bytes, the
// base chunk of a delta), so every chunk on one stream decodes to the same bytes: a stream that
// several chunks share is decoded once and held once.
using ChunkCache = std::map<std::uint64_t, Bytes>;

// A decoded chunk held for a later use is a choice, not a need: what does not fit in the run's
// memory budget is dropped, oldest first (a chunk used since it was last passed over is kept one
// round longer), and decoded again when it is used. Decoding again is bounded too, to
// REDECODE_FACTOR times what the files declare, each decoding counted at the larger of its stream's
// encoded and decoded sizes (a whole restore then costs at most three times the work of one that
// holds everything), so no archive, honest or not, makes a reader hold or work without bound; past
// either bound the run ends with the budget's refusal. Held chunks are held by their stream, as the
// cache keeps them.
inline constexpr std::uint64_t REDECODE_FACTOR = 2;
struct ChunkHolding {
    MemoryDraw draw;                                // the bytes of every cached chunk
    std::deque<std::uint64_t> order;                // cached stream ids, oldest first (ids since dropped are passed over)
    std::unordered_set<std::uint64_t> referenced;   // used from the cache since last passed over
    std::unordered_set<std::uint64_t> dropped;      // dropped to make room: decoding one of them again is counted
    std::uint64_t redecode_left = 0;                // bytes that may still be decoded a second time
};
// Refusals of a chunk the budget cannot hold: alone, or beside the base its decoding needs, or once
// decoding again has used up its bound. Followed by the chunk id.
inline constexpr std::string_view HOLDING_CHUNK = "holding chunk ";
inline constexpr std::string_view HOLDING_DELTA_BASES = "holding the delta bases of chunk ";
// A bundle stream decoded whole that does not fit beside the others. Followed by the stream id.
inline constexpr std::string_view DECODING_STREAM = "decoding payload stream ";
// One file restored whole in memory, beside what its decoding holds. Followed by the path.
inline constexpr std::string_view RESTORING_FILE = "restoring file ";

Bytes decode_chunk(const LoadedArchive& archive, const ArchiveIndex& index, std::uint64_t chunk_id,
                   ChunkCache& chunk_cache, DecodeTiming* timing = nullptr);

// The chunked files of one archive restored one after another with one chunk cache. A file's chunk
// list is checked whole before its first chunk is decoded (every chunk and its stream known, their
// declared sizes adding up to the file's). Each stream is decoded once and dropped after the last use
// it was counted for (the listings of its chunks, and the delta streams built on them), so a chain of
// deltas costs one link at a time, chunks sharing a stream cost one decoding, and the cache never
// holds a stream no file still needs.
class ChunkedFileDecoder {
public:
    // `files`: every file that will be read through this decoder, in any order.
    ChunkedFileDecoder(const LoadedArchive& archive, const ArchiveIndex& index, std::span<const ManifestFileRef> files,
                       DecodeTiming* timing = nullptr);
    ChunkedFileDecoder(const ChunkedFileDecoder&) = delete;
    ChunkedFileDecoder& operator=(const ChunkedFileDecoder&) = delete;

    // Hands the file's verified chunks to `take`, in file order; `path` names the file in a failure.
    // The file digest is the caller's to check.
    void read(ManifestFileRef file, const std::string& path, const std::function<void(ByteView)>& take);
    // The file's bytes whole (the file digest still unchecked).
    Bytes read_whole(ManifestFileRef file, const std::string& path);

private:
    const LoadedArchive& archive_;
    const ArchiveIndex& index_;
    DecodeTiming* timing_;
    ChunkCache cache_;
    std::unordered_map<std::uint64_t, std::uint64_t> uses_;  // payload stream id -> uses still to come
    ChunkHolding holding_;
};

// A payload stream that needs no chunk context (every method but DELTA_BASE_RESIDUAL).
Bytes decode_stream(const LoadedArchive& archive, const ArchiveIndex& index, const Json& stream_entry,
                    DecodeTiming* timing = nullptr);

// One file alone, with caches of its own; the path rules apply, no output folder is involved.
Bytes decode_archive_file(const LoadedArchive& archive, const ArchiveIndex& index, const Json& file_entry,
                          DecodeTiming* timing = nullptr);

// Every file: decode and verify all in manifest order, then the dataset digest, and only then
// (when write_files) create folders and write the files. Returns the dataset digest.
std::string decode_archive_files(const LoadedArchive& archive, const ArchiveIndex& index,
                                 const std::filesystem::path& output_dir, bool write_files,
                                 DecodeTiming* timing = nullptr);

// The same writing restore into a folder of the program's own, held open since it was made: the
// files are written through its handle, whatever stands at its name meanwhile.
class PrivateFolder;
std::string decode_archive_files_into(const LoadedArchive& archive, const ArchiveIndex& index,
                                      const PrivateFolder& folder, DecodeTiming* timing = nullptr);
// Read, validate and restore into such a folder; returns elapsed milliseconds. The archive is
// read back from where it was written (read_written_archive), named by its read_path.
double extract_archive_into(const ArchiveDestination& archive, const PrivateFolder& folder,
                            std::string* dataset_sha = nullptr);

std::string decode_loaded_archive(const LoadedArchive& archive, const std::filesystem::path& output_dir);

// Read, validate and restore into the output folder (never emptied first: nothing is written
// before the whole archive is proven); returns elapsed milliseconds.
double extract_archive_to_dir(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                              std::string* dataset_sha = nullptr);
double extract_archive_to_dir_timed(const std::filesystem::path& archive_path, const std::filesystem::path& output_dir,
                                    std::string* dataset_sha = nullptr, DecodeTiming* timing = nullptr);

// Bundle streams of the methods decoded front to back (STORE, RLE, RANGE0, LZ_RANGE) that are
// larger than this are decoded, hashed and written a piece at a time; the default is 32 MiB.
// Tests lower it to run the piecewise road on small archives.
void set_whole_stream_limit(std::uint64_t bytes);

// What the decoders of this process have worked through so far, every stream counted each time it
// is decoded: its encoded bytes read and its decoded bytes made. Tests bound a run's decoding work
// with it against what the archive holds.
struct DecodeWork {
    std::uint64_t encoded_bytes = 0;
    std::uint64_t decoded_bytes = 0;
};
DecodeWork decode_work_so_far();

// Restores one file to a path, a folder, or standard output ("-"), and prints its report.
void extract_file_command(const std::filesystem::path& archive_path, const std::string& archive_entry_path,
                          const std::filesystem::path& output_path);

}  // namespace vurn
