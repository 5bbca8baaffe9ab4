// Performance report of --perf-report and the decode timing fields of the study CSV rows.
#include "commands/timing_reports.hpp"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <utility>


namespace vurn {
namespace {

// Binary mebibytes, so the mbps figures below are MiB per second, not millions of bytes or bits.
constexpr double MIB = 1024.0 * 1024.0;

// Looks up with find because the map is const and a lookup must not add a key. A missing key gives
// the value-initialized mapped type, which is 0 for the numeric maps used here.
template <typename Map>
typename Map::mapped_type value_or_zero(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

// Joins the per-family maps of the timing record under one name. Example: 5242880 input bytes and
// 10 files in 250 ms are 5 MiB in 0.25 s, so mbps_q1000 is 20000 and files_per_second_q1000 is
// 40000.
Json family_object(const std::string& family, std::uint64_t file_count, const PackTiming& timing) {
    const std::uint64_t input_bytes = value_or_zero(timing.family_input_bytes, family);
    const double elapsed = value_or_zero(timing.family_elapsed_ms, family);
    const double seconds = elapsed / 1000.0;
    // A family with no recorded time gets a rate of 0 instead of a division by zero.
    const double mbps = elapsed > 0 ? (static_cast<double>(input_bytes) / MIB) / seconds : 0.0;
    const double files_per_second = elapsed > 0 ? static_cast<double>(file_count) / seconds : 0.0;
    JsonObject object;
    object["archive_bytes"] = json_from_u64(value_or_zero(timing.family_archive_bytes, family));
    // The rates come from the unrounded time, not from this member. A family that took 0.0004 ms
    // shows 0 here and can still have rates above 0.
    object["elapsed_ms_q1000"] = json_from_u64(to_q1000(elapsed));
    object["family_name"] = family;
    object["file_count"] = json_from_u64(file_count);
    object["files_per_second_q1000"] = json_from_u64(to_q1000(files_per_second));
    object["input_bytes"] = json_from_u64(input_bytes);
    object["mbps_q1000"] = json_from_u64(to_q1000(mbps));
    return json_from_object(std::move(object));
}

}  // namespace

// Truncates, never rounds: 1.2346 gives 1234 and 0.0009 gives 0.
std::uint64_t to_q1000(double value) {
    const double scaled = std::trunc(value * 1000.0);
    if (!(scaled > 0)) return 0;  // also NaN
    // 2^64 as a double; anything at or past it does not fit.
    if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Converting a double outside the integer's range is undefined behaviour, so both checks above
    // must come before this cast. Positive infinity has already become the largest count by then.
    return static_cast<std::uint64_t>(scaled);
}

// Rounds to the third decimal, unlike to_q1000: 1.2346 prints as "1.235" here but travels as 1234
// there. The decimal point follows the C locale in force.
std::string format_fixed3(double value) {
    // The largest double has 309 integer digits; with sign, point and decimals it fits in 320.
    char buffer[320];
    // The length excludes the terminating zero. The longest result is 1 + 309 + 1 + 3 = 314
    // characters, so it stays below the buffer size and the string never reads past the end; a
    // negative length, an encoding failure, gives an empty string.
    const int length = std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

Json pack_perf_report_json(const std::filesystem::path& archive_path, const PackResult& result,
                           const PackTiming& timing) {
    JsonObject report;
    report["archive_path"] = archive_path.generic_string();
    report["decoded_sha256"] = result.decoded_sha256;
    report["semantic_plan_hash"] = result.semantic_plan_hash;
    report["container_bytes_hash"] = result.container_bytes_hash;
    report["archive_bytes"] = json_from_u64(result.archive_bytes);
    report["payload_bytes"] = json_from_u64(result.payload_bytes);
    report["manifest_bytes"] = json_from_u64(result.manifest_bytes);

    // Pairs each member name with its value so that one loop can scale and store them all. A new
    // timing needs a row here, and it changes the member count stated in the header. The peak
    // memory figure is not a time but takes the same route.
    const std::pair<const char*, double> times[] = {
        {"scan_ms", timing.scan_ms},
        {"path_validation_ms", timing.path_validation_ms},
        {"path_canonicalization_ms", timing.path_canonicalization_ms},
        {"file_read_ms", timing.file_read_ms},
        {"hash_ms", timing.hash_ms},
        {"entropy_sample_ms", timing.entropy_sample_ms},
        {"autodetect_ms", timing.autodetect_ms},
        {"family_assignment_ms", timing.family_assignment_ms},
        {"small_file_bundle_ms", timing.small_file_bundle_ms},
        {"large_text_solid_ms", timing.large_text_solid_ms},
        {"generic_qdx_ms", timing.generic_qdx_ms},
        {"store_media_ms", timing.store_media_ms},
        {"payload_encode_ms", timing.payload_encode_ms},
        {"manifest_write_ms", timing.manifest_write_ms},
        {"archive_write_ms", timing.archive_write_ms},
        {"checksum_ms", timing.checksum_ms},
        {"verify_ms", timing.verify_ms},
        {"decode_ms", timing.decode_ms},
        {"extract_file_ms", timing.extract_file_ms},
        {"total_pack_ms_no_verify", timing.total_pack_ms_no_verify},
        {"total_pack_ms_full_verify", timing.total_pack_ms_full_verify},
        {"peak_memory_mb", timing.peak_memory_mb},
    };
    // The suffix is added here, so the names above stay bare: a scan_ms of 12.3456 is stored as
    // scan_ms_q1000 = 12345.
    for (const auto& [name, value] : times) report[std::string(name) + "_q1000"] = json_from_u64(to_q1000(value));

    // One object per family that routed a file; routes that only name streams have none.
    JsonArray families;
    families.reserve(timing.family_file_count.size());
    // The file count map decides which families appear; the other maps are only looked up by its
    // keys, so a family found only in them is left out.
    for (const auto& [family, file_count] : timing.family_file_count)
        families.push_back(family_object(family, file_count, timing));
    report["families"] = json_from_array(std::move(families));
    return json_from_object(std::move(report));
}

std::string pack_perf_report_text(const std::filesystem::path& archive_path, const PackResult& result,
                                  const PackTiming& timing) {
    return json_serialize(pack_perf_report_json(archive_path, result, timing));
}

void write_decode_timing_fields(std::ostream& out, const DecodeTiming& timing) {
    // Fixed notation is needed as well as the precision: without it, 3 would mean significant
    // digits and 1234.5 could print as 1.23e+03 instead of 1234.500.
    out << std::fixed << std::setprecision(3);
    // The order here is tied to DECODE_TIMING_CSV_HEADER by position alone, so a field added or
    // moved in one must be changed in the other, or values land under the wrong column.
    out << timing.archive_open_ms << ',' << timing.header_read_ms << ',' << timing.manifest_read_ms << ','
        << timing.manifest_parse_ms << ',' << timing.index_build_ms << ',' << timing.payload_seek_ms << ','
        << timing.inflate_ms << ',' << timing.bundle_slice_ms << ',' << timing.sha_verify_ms << ','
        << timing.path_safety_ms << ',' << timing.file_write_ms << ',' << timing.total_decode_ms << ','
        << timing.total_extract_ms << ',' << timing.total_verify_full_ms;
}

}  // namespace vurn
