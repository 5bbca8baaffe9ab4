// Chunk table: cuts files (in path-hash order, so no schedule reaches an identifier) into
// fixed-size chunks and measures each one. Only the last 32 chunks of each family and the last
// 64 overall are ever compared, so the probe pass grows linearly with the dataset.
#include "planner/chunk_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>

#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/byte_probes.hpp"
#include "planner/chunk_similarity.hpp"
#include "planner/content_families.hpp"

namespace vurn {
namespace {

// Zero runs shorter than this add nothing to chunk_zero_run_score.
constexpr std::uint64_t ZERO_RUN_MIN = 4;
constexpr std::uint64_t SMALL_CHUNK_LIMIT = 128;
constexpr std::uint64_t SMALL_CHUNK_METADATA = 48;
constexpr std::uint64_t CHUNK_METADATA = 32;

// Byte classes of the numeric/CSV score: numeric-like, line feed, field separator.
constexpr std::uint8_t NUMERIC_LIKE = 1;
// Each class has its own bit, so one byte can belong to two classes. chunk_numeric_csv_like_score
// shifts by 1 and 2 to read these bits, so the values and the shifts must change together.
constexpr std::uint8_t LINE_FEED = 2;
constexpr std::uint8_t FIELD_SEPARATOR = 4;

// Evaluated at compile time. Line feeds and separators also carry the numeric bit, giving 3 and 5,
// so the layout of a table of numbers does not lower its score; unlisted bytes stay 0.
constexpr std::array<std::uint8_t, 256> make_numeric_classes() {
    std::array<std::uint8_t, 256> table{};
    for (int v = '0'; v <= '9'; ++v) table[v] = NUMERIC_LIKE;
    for (const char c : {'\r', ' ', '+', '-', '.', ':', 'E', 'e'}) table[static_cast<std::uint8_t>(c)] = NUMERIC_LIKE;
    table['\n'] = NUMERIC_LIKE | LINE_FEED;
    for (const char c : {'\t', ',', ';'}) table[static_cast<std::uint8_t>(c)] = NUMERIC_LIKE | FIELD_SEPARATOR;
    return table;
}

constexpr std::array<std::uint8_t, 256> NUMERIC_CLASSES = make_numeric_classes();

// One file to cut. A non-null owner is released once the file's chunks hold their copies.
struct FileRef {
    // Points into the caller's rows, which must neither move nor change while the refs are in use.
    const std::string* path = nullptr;
    ByteView bytes;
    Bytes* owner = nullptr;
    // Empty until chunk_and_probe_refs fills it, and moved out into the PlanFile after the sort.
    std::string path_hash;
};

// The last `capacity` chunk positions, oldest first.
class ChunkWindow {
public:
    // The capacity must be at least 1, since push would otherwise pop from an empty deque.
    explicit ChunkWindow(std::size_t capacity) : capacity_(capacity) {}
    void push(std::size_t position) {
        if (positions_.size() == capacity_) positions_.pop_front();
        positions_.push_back(position);
    }
    const std::deque<std::size_t>& positions() const { return positions_; }

private:
    std::size_t capacity_;
    std::deque<std::size_t> positions_;
};

// Fills the five features that depend on this chunk's bytes alone; the two similarities need the
// windows and are set by the caller. The entropy and text scores are rounded here, while the other
// three functions round their own results.
void probe_chunk(PlanChunk& chunk, ByteView bytes) {
    chunk.byte_entropy = round_plan_feature(byte_entropy(bytes));
    chunk.repetition_score = chunk_repetition_score(bytes);
    chunk.zero_run_score = chunk_zero_run_score(bytes);
    chunk.ascii_utf8_score = bytes.empty() ? 0.0 : round_plan_feature(ascii_utf8_score(bytes));
    chunk.numeric_csv_like_score = chunk_numeric_csv_like_score(bytes);
}

PlanTable chunk_and_probe_refs(std::vector<FileRef>& refs, std::uint64_t chunk_size) {
    // Hashing before the sort costs one digest per file instead of two per comparison.
    for (FileRef& ref : refs) ref.path_hash = sha256_hex_string(*ref.path);
    std::sort(refs.begin(), refs.end(), [](const FileRef& a, const FileRef& b) {
        if (a.path_hash != b.path_hash) return a.path_hash < b.path_hash;
        return *a.path < *b.path;
    });

    PlanTable table;
    table.files.reserve(refs.size());
    std::size_t chunk_count = 0;
    for (const FileRef& ref : refs) {
        const std::uint64_t size = ref.bytes.size();
        // Rounds up without adding to the size: 10 bytes in chunks of 4 give 9 / 4 + 1 = 3. An
        // empty file is handled apart because 0 - 1 would wrap, and it counts as 1 to match the
        // single chunk the loop below makes for it.
        chunk_count += size == 0 ? 1 : static_cast<std::size_t>((size - 1) / chunk_size + 1);
    }
    table.chunks.reserve(chunk_count);

    // The windows live across files, so a chunk is compared with earlier files of its family too.
    // References into a std::map survive later insertions, which keeps family_window valid.
    std::map<std::string, ChunkWindow> family_windows;
    ChunkWindow cross_window(PLAN_CROSS_WINDOW);

    for (FileRef& ref : refs) {
        PlanFile file;
        file.file_id = table.files.size();
        file.path = *ref.path;
        file.path_hash = std::move(ref.path_hash);
        file.size = ref.bytes.size();
        file.sha256 = sha256_hex_bytes(ref.bytes);
        file.family = classify_content_family(file.path, ref.bytes);
        file.folder_layer = parent_folder_of(file.path);
        ChunkWindow& family_window =
            family_windows.try_emplace(file.family, PLAN_FAMILY_WINDOW).first->second;

        std::uint64_t offset = 0;
        // The body runs before the test so that an empty file still gets one chunk, with offset 0
        // and size 0.
        do {
            const std::uint64_t length = std::min(chunk_size, file.size - offset);
            const ByteView bytes = ref.bytes.subspan(offset, length);
            PlanChunk chunk;
            chunk.chunk_id = table.chunks.size();
            chunk.file_id = file.file_id;
            chunk.path = file.path;
            chunk.offset = offset;
            chunk.size = length;
            chunk.sha256 = sha256_hex_bytes(bytes);
            chunk.key_hash = plan_chunk_key_hash(file.path, offset);
            probe_chunk(chunk, bytes);

            double family_best = 0.0;
            // This chunk enters the windows only after both scans, so it is never compared with
            // itself. Earlier chunks of the same file do count here, unlike in the cross-file
            // scan.
            for (const std::size_t earlier : family_window.positions()) {
                family_best = std::max(family_best, chunk_byte_similarity(bytes, table.chunks[earlier].bytes));
            }
            chunk.similarity_to_previous_chunks = round_plan_feature(family_best);
            double cross_best = 0.0;
            for (const std::size_t earlier : cross_window.positions()) {
                const PlanChunk& other = table.chunks[earlier];
                // Skipped chunks still hold their places, so from the 65th chunk of a file on, the
                // window holds only that file's chunks and the cross-file similarity is 0.
                if (other.path == chunk.path) continue;
                cross_best = std::max(cross_best, chunk_byte_similarity(bytes, other.bytes));
            }
            chunk.cross_file_similarity = round_plan_feature(cross_best);
            chunk.metadata_cost_estimate = chunk_metadata_cost_estimate(file.path, length);
            chunk.content_family = file.family;
            chunk.folder_layer = file.folder_layer;
            // Later comparisons read this copy, not the file's buffer, which may be released once
            // the file is done.
            chunk.bytes.assign(bytes.begin(), bytes.end());

            file.chunk_ids.push_back(chunk.chunk_id);
            // Both pushes must come before push_back, while the table's size is still this chunk's
            // index.
            family_window.push(table.chunks.size());
            cross_window.push(table.chunks.size());
            table.chunks.push_back(std::move(chunk));
            offset += length;
        } while (offset < file.size);

        table.files.push_back(std::move(file));
        // Swapping with a temporary frees the buffer at once, where clear() could keep its
        // capacity. The view in ref.bytes dangles from here on and must not be read again.
        if (ref.owner != nullptr) Bytes().swap(*ref.owner);
    }
    return table;
}

}  // namespace

// nearbyint follows the current rounding mode, so ties go to even only under the default one.
// 0.1234567 becomes 123456.7, then 123457, then 0.123457.
double round_plan_feature(double value) { return std::nearbyint(value * 1000000.0) / 1000000.0; }

// The zero byte keeps path and offset apart: without it, path "a" at offset 11 and path "a1" at
// offset 1 would hash the same text.
std::string plan_chunk_key_hash(std::string_view path, std::uint64_t offset) {
    std::string key(path);
    key.push_back('\0');
    key += std::to_string(offset);
    return sha256_hex_string(key);
}

// Blends the share of equal neighbours with the share of the most frequent byte. For "aaab" that
// is 0.35 * 2/3 + 0.65 * 3/4, rounded to 0.720833.
double chunk_repetition_score(ByteView bytes) {
    const std::uint64_t length = bytes.size();
    if (length == 0) return 0.0;
    std::array<std::uint64_t, 256> counts{};
    std::uint64_t adjacent = 0;
    ++counts[bytes[0]];
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        ++counts[bytes[i]];
        adjacent += bytes[i] == bytes[i - 1] ? 1u : 0u;
    }
    const std::uint64_t most = *std::max_element(counts.begin(), counts.end());
    // A single byte has no pairs; the floor of 1 avoids a division by zero, and such a chunk
    // scores 0.65.
    const double pairs = static_cast<double>(std::max<std::uint64_t>(length - 1, 1));
    const double score = 0.35 * static_cast<double>(adjacent) / pairs +
                         0.65 * static_cast<double>(most) / static_cast<double>(length);
    return round_plan_feature(std::min(score, 1.0));
}

// Gives the share of bytes lying in long zero runs. Of 8 bytes holding a run of five zeros, a one
// and two more zeros, only the five count, giving 0.625.
double chunk_zero_run_score(ByteView bytes) {
    if (bytes.empty()) return 0.0;
    std::uint64_t counted = 0;
    std::uint64_t run = 0;
    for (const std::uint8_t b : bytes) {
        if (b == 0) {
            ++run;
            continue;
        }
        if (run >= ZERO_RUN_MIN) counted += run;
        run = 0;
    }
    // A run that reaches the end of the chunk has no nonzero byte after it to close it, so it is
    // counted here.
    if (run >= ZERO_RUN_MIN) counted += run;
    return round_plan_feature(static_cast<double>(counted) / static_cast<double>(bytes.size()));
}

double chunk_numeric_csv_like_score(ByteView bytes) {
    if (bytes.empty()) return 0.0;
    std::uint64_t numeric = 0, line_feeds = 0, separators = 0;
    for (const std::uint8_t b : bytes) {
        const std::uint8_t c = NUMERIC_CLASSES[b];
        numeric += c & NUMERIC_LIKE;
        line_feeds += (c >> 1) & 1u;
        separators += (c >> 2) & 1u;
    }
    double score = static_cast<double>(numeric) / static_cast<double>(bytes.size());
    // The bonus needs at least two rows and two separators. "a,1\nb,2\n" has 6 numeric-like bytes
    // of 8, so 0.75 rises to 0.95.
    if (line_feeds >= 2 && separators >= 2) score += 0.2;
    return round_plan_feature(std::min(score, 1.0));
}

// A 40-byte path costs 10 + 48 = 58 for a 100-byte chunk and 10 + 32 = 42 for one of 128 bytes,
// since the limit itself counts as large.
std::uint64_t chunk_metadata_cost_estimate(std::string_view path, std::uint64_t chunk_size) {
    return path.size() / 4 + (chunk_size < SMALL_CHUNK_LIMIT ? SMALL_CHUNK_METADATA : CHUNK_METADATA);
}

PlanTable chunk_and_probe_files(const std::vector<DatasetEntry>& entries, std::uint64_t chunk_size) {
    std::vector<FileRef> refs;
    refs.reserve(entries.size());
    for (const DatasetEntry& entry : entries) refs.push_back(FileRef{&entry.path, entry.bytes, nullptr, {}});
    return chunk_and_probe_refs(refs, chunk_size);
}

PlanTable chunk_and_probe_owned_files(std::vector<DatasetEntry>&& entries, std::uint64_t chunk_size) {
    std::vector<FileRef> refs;
    refs.reserve(entries.size());
    // Passing the buffer as owner is what makes the shared routine release it. The rows are
    // cleared only after that call, because the refs point into them.
    for (DatasetEntry& entry : entries) refs.push_back(FileRef{&entry.path, entry.bytes, &entry.bytes, {}});
    PlanTable table = chunk_and_probe_refs(refs, chunk_size);
    entries.clear();
    return table;
}

}  // namespace vurn
