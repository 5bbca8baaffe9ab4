// What the stages of decoding an archive share, kept in one place: the decoding of one payload
// stream (stream_decoding.cpp), the checks of a file cut from a stream, and the jobs, stream units
// and context of a whole restore that the stream restores (file_restore.cpp, piecewise_restore.cpp),
// the restore driver (archive_restore.cpp) and the single-file extract (file_extract.cpp) pass on.
// Internal to the format library: callers include archive_decoders.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/deflate.hpp"
#include "format/sha256.hpp"
#include "platform/extract_targets.hpp"
#include "platform/restore_writer.hpp"

namespace vurn::decoding {

// A stream or file of less than this is held undrawn: a run holds many such small things without
// drawing, and a run under a budget of a few kilobytes (an edit of a small archive in the tests)
// still decodes them. Each such holding is one stream or one file, so this bounds nothing that
// grows with the archive.
constexpr std::uint64_t UNDRAWN_HOLDING_BYTES = std::uint64_t{1} << 20;

using Clock = MonotonicClock;

inline void add_time(DecodeTiming* timing, double DecodeTiming::*field, Clock::time_point start) {
    if (timing) timing->*field += elapsed_ms(start);
}

inline std::uint64_t declared_size(ManifestStreamRef stream_entry) { return stream_entry.declared_size(); }

inline std::string stream_id_text(ManifestStreamRef stream_entry) { return std::to_string(stream_entry.id()); }

// ---- one payload stream (stream_decoding.cpp)

bool is_payload_method(std::string_view method);
// Every method that needs no chunk context. Returns false for a name it does not decode.
bool decode_without_context(std::string_view method, ByteView encoded, ManifestStreamRef stream_entry,
                            const ZlibApi& api, Bytes& out);
void verify_decoded(ByteView bytes, const Json& stream_entry, const std::string& failure, DecodeTiming* timing);
// Fails with the stream's mismatch message unless the digest is the one its entry declares.
void check_stream_digest(const Sha256Digest& digest, ManifestStreamRef stream_entry);
// Adds a decoding to the totals of decode_work_so_far.
void count_decoding(std::uint64_t encoded, std::uint64_t decoded);

// Numbers of the manifest read without failing (0 or empty for anything else); only for
// scheduling, never for decoding, so a malformed entry still fails where the decoder reads it.
std::uint64_t peek_u64(const Json& entry, std::string_view key);
std::uint64_t peek_declared_size(ManifestStreamRef stream);
std::string peek_method(ManifestStreamRef stream);

// A stream decoded whole, its decoded bytes drawn into `draw` first; the caller holds the draw as
// long as it holds the bytes. A size the entry cannot give draws nothing: the decoder refuses it.
Bytes decode_stream_drawn(const LoadedArchive& archive, const ArchiveIndex& index, ManifestStreamRef stream,
                          DecodeTiming* timing, MemoryDraw& draw);

// A byte buffer that grows without zero-filling: every byte it hands out is written by a decoder
// before anything reads it, so clearing pages first would only double the memory traffic.
class RawBuffer {
public:
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    // At least `size` bytes, the first `keep` of them kept.
    void grow(std::size_t size, std::size_t keep) {
        if (size <= size_) return;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (keep > 0) std::memcpy(bigger.get(), data_.get(), std::min(keep, size_));
        data_ = std::move(bigger);
        size_ = size;
    }
    void release() {
        data_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// The inflate buffer a worker keeps from stream to stream; one grown past this is given back.
constexpr std::size_t SCRATCH_KEPT = std::size_t{8} << 20;
// The same bytes and failures as inflate_raw, in the worker's scratch buffer (valid until the
// worker's next stream); trim_inflate_scratch gives back a buffer grown past what is kept.
ByteView inflate_into_scratch(const ZlibApi& api, ByteView encoded, std::uint64_t declared);
void trim_inflate_scratch();

// ---- a file cut from a decoded stream (stream_decoding.cpp)

// The bytes of a file as views into verified caches, cut to its recorded size.
struct FileView {
    std::vector<ByteView> pieces;
    std::uint64_t size = 0;
};
void cut_to_original_size(FileView& file, ManifestFileRef file_entry);
Sha256Digest digest_of(const FileView& file);
// Fails with the file's mismatch message unless the digest is the one its entry records.
void check_file_digest(const Sha256Digest& digest, ManifestFileRef file_entry, const std::string& path);
void verify_file(const FileView& file, ManifestFileRef file_entry, const std::string& path, Sha256Digest& digest,
                 DecodeTiming* timing);
// The file's slice of its decoded bundle stream; false when the slice does not lie inside it.
bool bundle_slice(ByteView stream, ManifestFileRef file_entry, ByteView& slice);

// ---- a whole restore: bundle streams decoded in parallel, files streamed to temporary names

// Streams of a method that decodes front to back and larger than this are decoded, hashed and
// written a piece at a time, never held whole.
constexpr std::uint64_t WHOLE_STREAM_LIMIT = std::uint64_t{32} << 20;
inline std::atomic<std::uint64_t> whole_stream_limit{WHOLE_STREAM_LIMIT};
constexpr std::size_t PIECE_SIZE = std::size_t{4} << 20;
// Decoded bytes that the workers of one restore may hold at once (a larger stream runs alone).
constexpr std::uint64_t DECODE_BUDGET = std::uint64_t{192} << 20;

// Members below this many run on the unit's own thread: too few to be worth handing out.
constexpr std::size_t PARALLEL_MEMBERS_MIN = 4;

// Whether a method decodes front to back, so that a large stream of it can go a piece at a time.
bool decodes_in_pieces(std::string_view method);

void add_timing(DecodeTiming& into, const DecodeTiming& from);

// Bytes held by the workers at once, at most the budget (or one unit larger than it, alone).
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
    std::uint64_t acquire(std::uint64_t bytes) {
        bytes = std::min(bytes, limit_);
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return used_ + bytes <= limit_; });
        used_ += bytes;
        return bytes;
    }
    void release(std::uint64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        ready_.notify_all();
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
};

// Where the bytes of one restored file go.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual void write(ByteView bytes) = 0;
    virtual void finish() = 0;
};

class WriterSink final : public FileSink {
public:
    WriterSink(RestoreWriter& writer, const std::string& target) : file_(writer.begin(target)) {}
    void write(ByteView bytes) override { file_.write(bytes); }
    void finish() override { file_.finish(); }

private:
    RestoreWriter::File& file_;
};

// One file of a restore and everything learnt about it. Errors are kept, not thrown, so the
// restore can report the first in manifest order whatever order the workers finished in.
struct FileJob {
    ManifestFileRef entry;
    const std::string* path = nullptr;
    std::string target;  // canonical, "/"-separated
    std::size_t unit = SIZE_MAX;  // bundle stream unit, or SIZE_MAX for a chunked file
    Sha256Digest digest{};
    std::uint64_t size = 0;
    std::exception_ptr error;        // a check of this file failed
    std::exception_ptr write_error;  // it could not be written (reported after every check)
    // Set by workers; the sink of a file being written.
    std::unique_ptr<FileSink> sink;
};

// One bundle stream and its members in manifest order.
struct StreamUnit {
    std::uint64_t stream_id = 0;
    ManifestStreamRef stream;  // none: the index has no such stream
    std::vector<std::size_t> members;
    std::exception_ptr error;  // the stream itself failed
    DecodeTiming* timing = nullptr;  // while it is restored: where its phases are timed
};

// What every worker of one restore shares.
struct RestoreContext {
    const LoadedArchive& archive;
    const ArchiveIndex& index;
    std::vector<FileJob>& jobs;
    // Opens the sink of a file; null when nothing is to be written.
    std::function<std::unique_ptr<FileSink>(FileJob&)> open_sink;
    const char* slice_failure;  // the wording of an out-of-bounds slice
    std::atomic<bool> doomed{false};  // the restore will fail: write nothing more
    // A quarter of the run's budget at most, so the chunked files decoded beside the streams keep
    // room for their bases.
    DecodeBudget budget{std::min(DECODE_BUDGET, std::max(MemoryBudget::run().limit() / 4, PIECE_SIZE))};
    // The phases of every unit, each unit's added as it ends: a record kept per unit would take
    // more memory than the manifest's tables when an archive holds a million small streams.
    std::mutex timing_mutex{};
    DecodeTiming timing{};
};

// Writes a verified file through its sink; a failure is kept as the file's write error.
void write_job(RestoreContext& context, FileJob& job, const std::vector<ByteView>& pieces, DecodeTiming& timing);
// One bundle stream's members restored: decoded whole (file_restore.cpp) or, when it is large and
// decodes front to back, a piece at a time (piecewise_restore.cpp); each unit keeps its failures.
void restore_unit(RestoreContext& context, StreamUnit& unit);
void restore_unit_in_pieces(RestoreContext& context, StreamUnit& unit);
// The files of a restore that are restored from chunks.
std::vector<ManifestFileRef> chunked_files_of(const std::vector<FileJob>& jobs);
// A chunked file decoded, hashed and written a chunk at a time; its failures are thrown.
void restore_chunked_file(RestoreContext& context, FileJob& job, ChunkedFileDecoder& chunks, DecodeTiming* timing,
                          DecodeTiming& write_timing);

// ---- paths (archive_restore.cpp)

// An archive path checked by the path rules, as it stands.
const std::string& checked_path(const std::string& archive_path);
// The target of an archive path in a held output folder: the path rules first, then where the
// folder's handle leads it.
std::string target_in_folder(ExtractTargets& targets, const std::string& archive_path);

}  // namespace vurn::decoding
