// Byte probes: class counters, entropy, similarity, text score and median size. The vector
// counter is compiled only into the AVX2 build and chosen at run time by the CPU; every result
// is bit-identical to the scalar rule, so the two builds never disagree.
#include "planner/byte_probes.hpp"
#include "planner/chunk_similarity.hpp"
#include "platform/hardware.hpp"
#include "platform/thread_pool.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#ifndef VURN_AVX2_BUILD
#error "VURN_AVX2_BUILD is not set for this unit: add it to the profile units in CMakeLists.txt"
#endif
#if VURN_AVX2_BUILD
#include <immintrin.h>
#endif

namespace vurn {
namespace {

// Measures raw bytes: class counts for one buffer or a whole dataset, entropy, a text score and a
// median size. Class counting goes through probe_bytes_avx2, which hands whole 32-byte blocks to
// the vector kernel when it can and the rest to the table-driven scalar loop; both add into the
// same ProbeStats. The dataset count spreads files over pool tasks and adds up their separate
// sums. The text score builds on the class counts, while entropy keeps its own histogram.
constexpr std::uint8_t CLASS_ZERO = 1;
constexpr std::uint8_t CLASS_TEXT = 2;
constexpr std::uint8_t CLASS_SEPARATOR = 4;

// DEL and all bytes from 0x80 up are not text, so a multi-byte UTF-8 character lowers the text
// count. The vector kernel spells out the same rule by hand, so a change here must be made there
// too.
constexpr bool is_text_byte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E); }

// CR is text but not a separator, which is why the vector kernel handles it apart from TAB and LF.
constexpr bool is_separator_byte(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x20 || b == ',' || b == ':' || b == ';' || b == '|';
}

constexpr std::array<std::uint8_t, 256> make_class_table() {
    std::array<std::uint8_t, 256> table{};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        table[v] = static_cast<std::uint8_t>((b == 0 ? CLASS_ZERO : 0) | (is_text_byte(b) ? CLASS_TEXT : 0) |
                                             (is_separator_byte(b) ? CLASS_SEPARATOR : 0));
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = make_class_table();

// Adds to the counters instead of setting them, so it can finish a buffer the vector kernel began.
// input_bytes is left to the caller.
void count_classes_scalar(const std::uint8_t* data, std::size_t length, ProbeStats& stats) {
    std::uint64_t zeros = 0, text = 0, separators = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = BYTE_CLASSES[data[i]];
        // The shifts rely on the class values 1, 2 and 4, so each term is 0 or 1. A space has
        // class 6 and adds 0 zeros, 1 text byte and 1 separator.
        zeros += c & CLASS_ZERO;
        text += (c >> 1) & 1u;
        separators += (c >> 2) & 1u;
    }
    stats.zero_count += zeros;
    stats.ascii_count += text;
    stats.separator_count += separators;
}

#if VURN_AVX2_BUILD
// Sum of the 32 byte lanes.
__attribute__((target("avx2"))) inline std::uint64_t sum_lanes(__m256i counters) {
    // The sum of absolute differences against zero adds each group of eight bytes into its own
    // 64-bit lane, at most 8 * 255 = 2040, so nothing overflows before the four lanes are added.
    const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
}

// Per-lane byte counters grow by one per block (a true mask is -1, so subtracting it adds 1) and
// are folded into 64-bit sums before any lane can pass 255.
__attribute__((target("avx2"))) std::size_t count_classes_avx2(const std::uint8_t* data, std::size_t length,
                                                               ProbeStats& stats) {
    // Only whole blocks are counted, and the return value tells the caller where the tail starts:
    // 100 bytes make 3 blocks, 96 is returned and 4 bytes remain.
    const std::size_t blocks = length / 32;
    const __m256i zero = _mm256_setzero_si256();
    // Both range bounds are exclusive because the compare is a strict greater-than: above 0x1F and
    // below 0x7F means 0x20..0x7E.
    const __m256i below_text = _mm256_set1_epi8(0x1F);
    const __m256i del = _mm256_set1_epi8(0x7F);
    const __m256i tab = _mm256_set1_epi8(0x09);
    const __m256i lf = _mm256_set1_epi8(0x0A);
    const __m256i cr = _mm256_set1_epi8(0x0D);
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i comma = _mm256_set1_epi8(',');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i semicolon = _mm256_set1_epi8(';');
    const __m256i bar = _mm256_set1_epi8('|');

    std::size_t block = 0;
    while (block < blocks) {
        // A lane that matches in every block reaches exactly 255 after 255 blocks, and one more
        // would wrap it to 0. So 600 blocks are counted in runs of 255, 255 and 90.
        const std::size_t run_end = block + std::min<std::size_t>(255, blocks - block);
        __m256i zeros = zero, text = zero, separators = zero;
        for (; block < run_end; ++block) {
            // The unaligned load lets the buffer start at any address.
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + block * 32));
            const __m256i is_zero = _mm256_cmpeq_epi8(v, zero);
            // Signed compares put 0x80..0xFF below 0x1F, outside the printable range.
            const __m256i printable = _mm256_and_si256(_mm256_cmpgt_epi8(v, below_text), _mm256_cmpgt_epi8(del, v));
            const __m256i tab_or_lf = _mm256_or_si256(_mm256_cmpeq_epi8(v, tab), _mm256_cmpeq_epi8(v, lf));
            const __m256i is_text = _mm256_or_si256(_mm256_or_si256(printable, tab_or_lf), _mm256_cmpeq_epi8(v, cr));
            const __m256i is_separator = _mm256_or_si256(
                _mm256_or_si256(tab_or_lf, _mm256_cmpeq_epi8(v, space)),
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, comma), _mm256_cmpeq_epi8(v, colon)),
                                _mm256_or_si256(_mm256_cmpeq_epi8(v, semicolon), _mm256_cmpeq_epi8(v, bar))));
            zeros = _mm256_sub_epi8(zeros, is_zero);
            text = _mm256_sub_epi8(text, is_text);
            separators = _mm256_sub_epi8(separators, is_separator);
        }
        stats.zero_count += sum_lanes(zeros);
        stats.ascii_count += sum_lanes(text);
        stats.separator_count += sum_lanes(separators);
    }
    return blocks * 32;
}

#endif

}  // namespace

ProbeStats probe_bytes_scalar(ByteView bytes) {
    ProbeStats stats;
    stats.input_bytes = bytes.size();
    count_classes_scalar(bytes.data(), bytes.size(), stats);
    return stats;
}

bool probe_avx2_kernel_active() {
#if VURN_AVX2_BUILD
    // Being compiled in is not enough: the same binary may run on a CPU without AVX2, where the
    // kernel's instructions would fault.
    return cpu_has_avx2();
#else
    return false;
#endif
}

ProbeStats probe_bytes_avx2(ByteView bytes) {
#if VURN_AVX2_BUILD
    if (cpu_has_avx2()) {
        ProbeStats stats;
        stats.input_bytes = bytes.size();
        const std::size_t done = count_classes_avx2(bytes.data(), bytes.size(), stats);
        // For a buffer under 32 bytes done is 0 and the scalar loop counts all of it.
        count_classes_scalar(bytes.data() + done, bytes.size() - done, stats);
        return stats;
    }
#endif
    return probe_bytes_scalar(bytes);
}

ProbeStats probe_files_worker(std::size_t start, std::size_t stride, const std::vector<ByteView>& files) {
    ProbeStats total;
    // Handled apart because the loop below would never advance with a stride of 0.
    if (stride == 0) {
        if (start < files.size()) total += probe_bytes_avx2(files[start]);
        return total;
    }
    // Compare with what remains rather than adding, so a huge stride cannot wrap past the end.
    for (std::size_t i = start; i < files.size(); ) {
        total += probe_bytes_avx2(files[i]);
        // i is below the size here, so the subtraction cannot wrap. With 7 files and a stride of
        // 3, start 1 counts files 1 and 4, then stops because 3 files remain, counting file 4
        // itself.
        if (files.size() - i <= stride) break;
        i += stride;
    }
    return total;
}

ProbeStats probe_files_parallel(const DatasetFiles& files, std::int32_t threads) {
    ProbeStats total;
    // The test for fewer than two threads comes before the cast, which would turn a negative count
    // into a huge one. An empty dataset gives 0 tasks and takes the serial path below.
    std::size_t tasks = threads < 2 ? 1 : std::min(files.size(), static_cast<std::size_t>(threads));
    tasks = std::min(tasks, usable_cpu_count());
    if (tasks < 2) {
        for (const auto& [path, bytes] : files) total += probe_bytes_avx2(bytes);
        return total;
    }

    // The worker strides by position, so the files are first put into an indexable list.
    std::vector<ByteView> views;
    views.reserve(files.size());
    for (const auto& [path, bytes] : files) views.emplace_back(bytes);

    // On the pool, whose threads are charged to the run's budget; each task keeps its own sum,
    // added in task order so the total is always formed the same way.
    std::vector<ProbeStats> sums(tasks);
    // With the task number as start and the task count as stride, each file is counted exactly
    // once. Every task writes only its own slot, so no lock is needed, but all tasks must have
    // finished when parallel_for returns because the sums are read next.
    parallel_for(tasks, [&](std::size_t i) { sums[i] = probe_files_worker(i, tasks, views); });
    for (const ProbeStats& sum : sums) total += sum;
    return total;
}

// Sums -p * log2(p) over the byte values that occur. Two values, each filling half the buffer,
// give 0.5 + 0.5 = 1 bit per byte. The terms are added in byte-value order, since another order
// could change the last bits of the result.
double byte_entropy(ByteView bytes) {
    if (bytes.empty()) return 0.0;
    // Four interleaved tables keep successive equal bytes from stalling on one counter.
    std::array<std::array<std::uint64_t, 256>, 4> partial{};
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    for (; length - i >= 4; i += 4) {
        ++partial[0][bytes[i]];
        ++partial[1][bytes[i + 1]];
        ++partial[2][bytes[i + 2]];
        ++partial[3][bytes[i + 3]];
    }
    // The last one to three bytes may go to any table, as the four are added together below.
    for (; i < length; ++i) ++partial[0][bytes[i]];

    const double total = static_cast<double>(length);
    double entropy = 0.0;
    for (int v = 0; v < 256; ++v) {
        const std::uint64_t count = partial[0][v] + partial[1][v] + partial[2][v] + partial[3][v];
        // An absent value must be skipped: log2(0) is minus infinity, and multiplied by 0 it would
        // turn the sum into NaN.
        if (count == 0) continue;
        const double p = static_cast<double>(count) / total;
        const double term = std::log2(p) * p;
        entropy = entropy - term;
    }
    return entropy;
}

double byte_similarity(ByteView a, ByteView b) { return chunk_byte_similarity(a, b); }

namespace {

bool is_continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Structural UTF-8 only: lead bytes and continuation counts; overlong forms, surrogates and
// values above U+10FFFF pass.
bool is_structural_utf8(ByteView bytes) {
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        // Plain ASCII runs, the common case in text, are skipped eight bytes at a time.
        if (length - i >= 8) {
            // memcpy reads the word without any alignment demand. The mask tests the top bit of
            // each byte, so byte order does not matter.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t b = bytes[i];
        std::size_t continuation = 0;
        if (b <= 0x7F) {
            continuation = 0;
        } else if (b >= 0xC0 && b <= 0xDF) {
            continuation = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            continuation = 2;
        } else if (b >= 0xF0 && b <= 0xF7) {
            continuation = 3;
        } else {
            // Reached by a continuation byte in lead position and by 0xF8..0xFF.
            return false;
        }
        // A sequence cut off by the end of the buffer fails here, before the loop could read past
        // it: a buffer ending in 0xE2 0x82 has 1 byte left where 2 are needed.
        if (length - i - 1 < continuation) return false;
        for (std::size_t k = 1; k <= continuation; ++k) {
            if (!is_continuation(bytes[i + k])) return false;
        }
        i += continuation + 1;
    }
    return true;
}

}  // namespace

double ascii_utf8_score(ByteView bytes) {
    if (bytes.empty()) return 0.0;
    const ProbeStats stats = probe_bytes_avx2(bytes);
    double score = static_cast<double>(stats.ascii_count) / static_cast<double>(bytes.size());
    // Eight ASCII letters and one two-byte character score 0.8 + 0.1 = 0.9. Pure ASCII text would
    // reach 1.1, hence the cap. Control bytes are valid UTF-8 too, so a buffer of zeros still
    // scores 0.1.
    if (is_structural_utf8(bytes)) score += 0.1;
    return std::min(score, 1.0);
}

double median_file_size(const DatasetFiles& files) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& [path, bytes] : files) sizes.push_back(bytes.size());
    return median_of_sizes(std::move(sizes));
}

// Takes the list by value, so sorting does not disturb a caller's copy.
double median_of_sizes(std::vector<std::uint64_t> sizes) {
    if (sizes.empty()) return 0.0;
    std::sort(sizes.begin(), sizes.end());
    const std::size_t n = sizes.size();
    if (n % 2 == 1) return static_cast<double>(sizes[n / 2]);
    // Each size is converted before the addition, so the sum cannot wrap in 64 bits. Sizes 1, 2, 4
    // and 8 give (2 + 4) * 0.5 = 3.
    return (static_cast<double>(sizes[n / 2 - 1]) + static_cast<double>(sizes[n / 2])) * 0.5;
}

}  // namespace vurn
