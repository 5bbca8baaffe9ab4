// Reports of the two timing records: the JSON performance report of a pack-folder run and the
// 14 decode timings as one comma-separated run of a CSV row. Reals travel as integer
// thousandths ("_q1000") so the report reads the same on every platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "format/timing.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn {

// The CSV header matching write_decode_timing_fields.
inline constexpr std::string_view DECODE_TIMING_CSV_HEADER =
    "archive_open_ms,header_read_ms,manifest_read_ms,manifest_parse_ms,index_build_ms,payload_seek_ms,"
    "inflate_ms,bundle_slice_ms,sha_verify_ms,path_safety_ms,file_write_ms,total_decode_ms,total_extract_ms,"
    "total_verify_full_ms";

inline PackTiming init_pack_timing() { return PackTiming{}; }

// value * 1000 truncated toward zero; values that are not positive give 0, values past the
// 64-bit range the largest count.
std::uint64_t to_q1000(double value);

// Milliseconds (or any real) in fixed notation with three decimals, as report lines print them.
std::string format_fixed3(double value);

// The report document: 30 members, families in key byte order.
Json pack_perf_report_json(const std::filesystem::path& archive_path, const PackResult& result,
                           const PackTiming& timing);

// The report's file text: pack_perf_report_json, compact.
std::string pack_perf_report_text(const std::filesystem::path& archive_path, const PackResult& result,
                                  const PackTiming& timing);

// The 14 values in header order, three decimals, comma-separated, no line end. The stream is
// left in fixed notation with three decimals.
void write_decode_timing_fields(std::ostream& out, const DecodeTiming& timing);

}  // namespace vurn
