// Timing collectors of one archive read and one bundle pack. The reader, index, decoders and
// packers only add to them, and only when a caller passes one; the command side reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vurn {

struct DecodeTiming {
    double archive_open_ms = 0;
    double header_read_ms = 0;
    double manifest_read_ms = 0;
    double manifest_parse_ms = 0;
    double index_build_ms = 0;
    double payload_seek_ms = 0;
    double inflate_ms = 0;
    double bundle_slice_ms = 0;
    double sha_verify_ms = 0;
    double path_safety_ms = 0;
    double file_write_ms = 0;
    double path_lookup_ms = 0;
    double total_decode_ms = 0;
    double total_extract_ms = 0;
    double total_verify_full_ms = 0;
};

inline DecodeTiming init_decode_timing() { return DecodeTiming{}; }

struct PackTiming {
    double scan_ms = 0;
    double path_validation_ms = 0;
    double path_canonicalization_ms = 0;
    double file_read_ms = 0;
    double hash_ms = 0;
    double entropy_sample_ms = 0;
    double autodetect_ms = 0;
    double family_assignment_ms = 0;
    double small_file_bundle_ms = 0;
    double large_text_solid_ms = 0;
    double generic_qdx_ms = 0;
    double store_media_ms = 0;
    double payload_encode_ms = 0;
    double manifest_write_ms = 0;
    double archive_write_ms = 0;
    double checksum_ms = 0;
    double verify_ms = 0;
    double decode_ms = 0;
    double extract_file_ms = 0;
    double total_pack_ms_no_verify = 0;
    double total_pack_ms_full_verify = 0;
    double peak_memory_mb = 0;
    std::map<std::string, double> family_elapsed_ms;
    std::map<std::string, std::uint64_t> family_file_count;
    std::map<std::string, std::uint64_t> family_input_bytes;
    std::map<std::string, std::uint64_t> family_archive_bytes;
};

using MonotonicClock = std::chrono::steady_clock;

// Milliseconds between two monotonic time points, as nanoseconds / 10^6.
inline double elapsed_ms(MonotonicClock::time_point start, MonotonicClock::time_point end) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

inline double elapsed_ms(MonotonicClock::time_point start) { return elapsed_ms(start, MonotonicClock::now()); }

}  // namespace vurn
