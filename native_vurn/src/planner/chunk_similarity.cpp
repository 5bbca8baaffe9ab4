// Equal-position counting for the planner's similarity windows and clusters. A plan compares
// every chunk with up to 136 others, so the count runs on SSE2 (every x86-64 CPU) and, in the
// AVX2 build on an AVX2 CPU, on 32-byte vectors; both give the scalar loop's integer count.
#include "planner/chunk_similarity.hpp"
#include "platform/hardware.hpp"

#include <algorithm>

#ifndef VURN_AVX2_BUILD
#error "VURN_AVX2_BUILD is not set for this unit: add it to the profile units in CMakeLists.txt"
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if VURN_AVX2_BUILD && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vurn {
namespace {

// Serves as the tail behind the vector loops, or as the whole count when neither of them is
// compiled in.
std::uint64_t count_equal_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint64_t equal = 0;
    for (std::size_t i = 0; i < length; ++i) equal += a[i] == b[i] ? 1u : 0u;
    return equal;
}

#if defined(__SSE2__)
// Lane counters grow by one per equal byte (a true compare is -1) and are folded before any lane
// can pass 255.
std::size_t count_equal_sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t length, std::uint64_t& equal) {
    // Only whole 16-byte blocks are counted here. The return value tells the caller how many bytes
    // are covered: a length of 40 gives 2 blocks and returns 32, leaving 8 bytes for the scalar
    // loop.
    const std::size_t blocks = length / 16;
    const __m128i zero = _mm_setzero_si128();
    std::size_t block = 0;
    while (block < blocks) {
        // A lane gains at most one per block, so 255 blocks is the longest run an unsigned byte
        // can hold without wrapping. With 300 blocks the runs are 255 and 45 long.
        const std::size_t run_end = block + std::min<std::size_t>(255, blocks - block);
        __m128i counters = zero;
        for (; block < run_end; ++block) {
            // The unaligned load is needed because the views may start at any address.
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + block * 16));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + block * 16));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(va, vb));
        }
        // The sum of differences against zero adds up each group of eight lanes into a 64-bit
        // half, at most 8 * 255 = 2040 per half.
        const __m128i sums = _mm_sad_epu8(counters, zero);
        equal += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    return blocks * 16;
}
#endif

#if VURN_AVX2_BUILD && defined(__x86_64__)
// The target attribute lets this one function use AVX2 instructions whatever the unit's own flags
// are, so it may run only after cpu_has_avx2 has said yes.
__attribute__((target("avx2"))) std::size_t count_equal_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                             std::size_t length, std::uint64_t& equal) {
    const std::size_t blocks = length / 32;
    const __m256i zero = _mm256_setzero_si256();
    std::size_t block = 0;
    while (block < blocks) {
        const std::size_t run_end = block + std::min<std::size_t>(255, blocks - block);
        __m256i counters = zero;
        for (; block < run_end; ++block) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + block * 32));
            const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + block * 32));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(va, vb));
        }
        const __m256i sums = _mm256_sad_epu8(counters, zero);
        // The 32 lanes fold into four 64-bit sums, and leaving one out would lose the matches of
        // eight lanes in every block of the run.
        equal += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    }
    return blocks * 32;
}

#endif

}  // namespace

// Each stage starts where the one before it stopped and adds to the same total. For 120 bytes on
// an AVX2 CPU the wide loop takes 96, SSE2 the next 16 and the scalar loop the last 8.
std::uint64_t count_equal_bytes(ByteView a, ByteView b) {
    const std::size_t length = std::min(a.size(), b.size());
    const std::uint8_t* pa = a.data();
    const std::uint8_t* pb = b.data();
    std::uint64_t equal = 0;
    std::size_t done = 0;
#if VURN_AVX2_BUILD && defined(__x86_64__)
    if (cpu_has_avx2()) done = count_equal_avx2(pa, pb, length, equal);
#endif
#if defined(__SSE2__)
    done += count_equal_sse2(pa + done, pb + done, length - done, equal);
#endif
    return equal + count_equal_scalar(pa + done, pb + done, length - done);
}

// Dividing by the longer length makes missing bytes count as differences: 4 bytes that match the
// start of an 8-byte chunk score 0.5. The early return also keeps two empty views from dividing
// zero by zero.
double chunk_byte_similarity(ByteView a, ByteView b) {
    if (a.empty() || b.empty()) return 0.0;
    return static_cast<double>(count_equal_bytes(a, b)) / static_cast<double>(std::max(a.size(), b.size()));
}

}  // namespace vurn
