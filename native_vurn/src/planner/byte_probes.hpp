// Byte probes: byte-class counters (scalar and 32-byte vector), entropy, positional similarity,
// the text/UTF-8 score and the median file size. probe_files_parallel is the program's only
// concurrent code; every function returns the same result in the AVX2 and the scalar build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.hpp"
#include "format/dataset.hpp"

namespace vurn {

struct ProbeStats {
    std::uint64_t input_bytes = 0;
    std::uint64_t zero_count = 0;
    std::uint64_t ascii_count = 0;      // TAB, LF, CR and 0x20..0x7E
    std::uint64_t separator_count = 0;  // TAB, LF, space , : ; |

    ProbeStats& operator+=(const ProbeStats& other) {
        input_bytes += other.input_bytes;
        zero_count += other.zero_count;
        ascii_count += other.ascii_count;
        separator_count += other.separator_count;
        return *this;
    }
    bool operator==(const ProbeStats&) const = default;
};

ProbeStats probe_bytes_scalar(ByteView bytes);

// Counts 32 bytes at a time with vector compares when this is the AVX2 build and the CPU has
// AVX2; otherwise counts with the scalar rule. Equal to probe_bytes_scalar for every buffer.
ProbeStats probe_bytes_avx2(ByteView bytes);

// True when probe_bytes_avx2 really runs the vector kernel (AVX2 build on an AVX2 CPU).
bool probe_avx2_kernel_active();

// Counts files start, start + stride, start + 2 * stride, ... of the list; the body of one task
// of probe_files_parallel. A stride of 0 counts the file at start alone.
ProbeStats probe_files_worker(std::size_t start, std::size_t stride, const std::vector<ByteView>& files);

// Sums the counters of every file; with threads >= 2 and two or more files, counts with
// min(files, threads, hardware threads) asynchronous tasks. The sums equal the serial count.
ProbeStats probe_files_parallel(const DatasetFiles& files, std::int32_t threads);

// Shannon entropy in bits per byte, 0..8; 0 for an empty buffer.
double byte_entropy(ByteView bytes);

// Equal positions over the longer length, 0..1; 0 when either buffer is empty.
double byte_similarity(ByteView a, ByteView b);

// Share of text bytes, plus 0.1 when the buffer is structurally valid UTF-8, capped at 1.
double ascii_utf8_score(ByteView bytes);

double median_file_size(const DatasetFiles& files);
// The same median of a list of sizes.
double median_of_sizes(std::vector<std::uint64_t> sizes);

}  // namespace vurn
