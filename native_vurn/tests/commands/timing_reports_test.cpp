// The performance report document and file, the thousandths conversion, and the decode timing
// fields of the CSV rows.
#include "commands/timing_reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {
namespace {

// The value is multiplied by 1000 and the fraction dropped: 1.2345 becomes 1234.5 and then 1234.
// Negative numbers, NaN and 1e300 have no unsigned 64-bit equivalent, and a bare cast of them is
// undefined in C++, so the first two must come out as 0 and the last as the largest value.
TEST(ToQ1000, TruncatesAndClampsToTheUnsignedRange) {
    EXPECT_EQ(to_q1000(1.2345), 1234u);
    // 0.0009 scales to 0.9, which tells truncation from rounding: rounding would give 1.
    EXPECT_EQ(to_q1000(0.0009), 0u);
    EXPECT_EQ(to_q1000(2.0), 2000u);
    EXPECT_EQ(to_q1000(0.0), 0u);
    EXPECT_EQ(to_q1000(-3.5), 0u);
    EXPECT_EQ(to_q1000(std::nan("")), 0u);
    EXPECT_EQ(to_q1000(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(FormatFixed3, PrintsThreeDecimals) {
    EXPECT_EQ(format_fixed3(0), "0.000");
    EXPECT_EQ(format_fixed3(22.8394), "22.839");
    EXPECT_EQ(format_fixed3(1.0005e6), "1000500.000");
    // The length check shows that a huge value is neither cut off nor switched to exponent
    // notation, so a formatter with a short fixed buffer would fail here.
    EXPECT_EQ(format_fixed3(1e300).size(), 305u);  // 301 integer digits, point, three decimals
}

TEST(WriteDecodeTimingFields, WritesFourteenValuesWithoutPathLookup) {
    std::ostringstream fresh;
    write_decode_timing_fields(fresh, init_decode_timing());
    std::string expected = "0.000";
    // The first value has no comma before it, so the loop starts at 1 and adds 13 more to reach
    // 14.
    for (int i = 1; i < 14; ++i) expected += ",0.000";
    EXPECT_EQ(fresh.str(), expected);

    // Three different non-zero values mark columns 1, 12 and 14, so a shifted or swapped column
    // changes the text. The lookup time of 99 must appear nowhere.
    DecodeTiming timing = init_decode_timing();
    timing.archive_open_ms = 1.5;
    timing.path_lookup_ms = 99;  // not part of the row
    timing.total_decode_ms = 2.25;
    // The row rounds this to 1234.568, whereas to_q1000 truncates.
    timing.total_verify_full_ms = 1234.56789;
    std::ostringstream out;
    write_decode_timing_fields(out, timing);
    EXPECT_EQ(out.str(), "1.500,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,2.250,0.000,1234.568");
    // The header names the same 14 columns.
    EXPECT_EQ(std::count(DECODE_TIMING_CSV_HEADER.begin(), DECODE_TIMING_CSV_HEADER.end(), ','), 13);
    // The stream keeps the notation for what follows.
    out << ',' << 0.5;
    // Without the fixed three-decimal format left on the stream, 0.5 would print as 0.5. Callers
    // that append their own numbers to the row rely on this.
    EXPECT_TRUE(out.str().ends_with(",0.500"));
}

// Each hash repeats a letter of its own, so a report that mixes up two of them is noticed. The
// archive path here differs from the one the tests pass to the report, which shows that the report
// prints its argument.
PackResult sample_result() {
    PackResult result;
    result.archive_path = "out/a.vurn";
    result.decoded_sha256 = std::string(64, 'a');
    result.semantic_plan_hash = std::string(64, 'b');
    result.container_bytes_hash = std::string(64, 'c');
    result.archive_bytes = 3000;
    result.payload_bytes = 2500;
    result.manifest_bytes = 372;
    return result;
}

// The four family maps have different keys on purpose. A family with a file count and input bytes
// gets an object even without a time, while one that has only elapsed time and archive bytes gets
// none.
TEST(PackPerfReport, HasThirtyMembersInByteOrderAndOneObjectPerFamily) {
    PackTiming timing = init_pack_timing();
    timing.scan_ms = 1.2345;
    timing.verify_ms = 7;
    timing.total_pack_ms_full_verify = 20;
    timing.total_pack_ms_no_verify = 13;
    timing.peak_memory_mb = 12.5;
    // A bundle family with its streams' time and bytes, and a family with no stream time.
    timing.family_file_count = {{"small_file_bundle", 10}, {"generic_qdx", 2}};
    timing.family_input_bytes = {{"small_file_bundle", 2 * 1024 * 1024}, {"generic_qdx", 100}};
    timing.family_elapsed_ms = {{"small_file_bundle", 500.0}, {"small_file_passthrough", 3.0}};
    timing.family_archive_bytes = {{"small_file_bundle", 4096}, {"small_file_passthrough", 77}};

    // The path holds a backslash and a dot-dot part to show that it is reported as given: only
    // JSON escaping is applied, with no separator change or normalisation.
    const std::string text = json_serialize(pack_perf_report_json("out\\dir/../a.vurn", sample_result(), timing));
    const Json report = parse_json_text(text);
    const JsonObject& members = json_as_object(report);
    const std::vector<std::string> expected_keys = {
        "archive_bytes", "archive_path", "archive_write_ms_q1000", "autodetect_ms_q1000", "checksum_ms_q1000",
        "container_bytes_hash", "decode_ms_q1000", "decoded_sha256", "entropy_sample_ms_q1000",
        "extract_file_ms_q1000", "families", "family_assignment_ms_q1000", "file_read_ms_q1000",
        "generic_qdx_ms_q1000", "hash_ms_q1000", "large_text_solid_ms_q1000", "manifest_bytes",
        "manifest_write_ms_q1000", "path_canonicalization_ms_q1000", "path_validation_ms_q1000", "payload_bytes",
        "payload_encode_ms_q1000", "peak_memory_mb_q1000", "scan_ms_q1000", "semantic_plan_hash",
        "small_file_bundle_ms_q1000", "store_media_ms_q1000", "total_pack_ms_full_verify_q1000",
        "total_pack_ms_no_verify_q1000", "verify_ms_q1000"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : members) keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);
    EXPECT_TRUE(text.starts_with("{\"archive_bytes\":3000,\"archive_path\":\"out\\\\dir/../a.vurn\","));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(json_as_u64(json_at(report, "scan_ms_q1000")), 1234u);
    // Members ending in _q1000 carry thousandths whatever their unit, so 12.5 MB is written as
    // 12500.
    EXPECT_EQ(json_as_u64(json_at(report, "peak_memory_mb_q1000")), 12500u);
    EXPECT_EQ(json_as_u64(json_at(report, "total_pack_ms_no_verify_q1000")), 13000u);
    EXPECT_EQ(json_as_u64(json_at(report, "entropy_sample_ms_q1000")), 0u);
    EXPECT_EQ(json_as_string(json_at(report, "container_bytes_hash")), std::string(64, 'c'));

    const JsonArray& families = json_as_array(json_at(report, "families"));
    ASSERT_EQ(families.size(), 2u);  // stream-only routes have no object
    // generic_qdx has files and bytes but no elapsed time. Both rates are then 0, since there is
    // no time to divide by.
    EXPECT_EQ(json_serialize(families[0]),
              "{\"archive_bytes\":0,\"elapsed_ms_q1000\":0,\"family_name\":\"generic_qdx\",\"file_count\":2,"
              "\"files_per_second_q1000\":0,\"input_bytes\":100,\"mbps_q1000\":0}");
    // 2 MiB in 0.5 s is 4 MiB/s; 10 files in 0.5 s is 20 files/s.
    EXPECT_EQ(json_serialize(families[1]),
              "{\"archive_bytes\":4096,\"elapsed_ms_q1000\":500000,\"family_name\":\"small_file_bundle\","
              "\"file_count\":10,\"files_per_second_q1000\":20000,\"input_bytes\":2097152,\"mbps_q1000\":4000}");
}

TEST(PackPerfReport, EmptyTimingGivesZerosAndNoFamilies) {
    const Json report = pack_perf_report_json("a.vurn", sample_result(), init_pack_timing());
    EXPECT_EQ(json_as_object(report).size(), 30u);
    EXPECT_TRUE(json_as_array(json_at(report, "families")).empty());
    EXPECT_EQ(json_as_u64(json_at(report, "verify_ms_q1000")), 0u);
}

// The report goes out as a pack's side file: made with its missing folders, held, then put in place.
TEST(WritePackPerfReport, CreatesParentFoldersAndWritesTheCompactText) {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // and the removal clears anything left under the same name.
    const auto root = std::filesystem::temp_directory_path() / ("vurn_perf_report_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto path = root / "deep" / "perf.json";
    {
        // The inner block ends the PendingFile's lifetime before the result is read back. The
        // bytes must be written before put_in_place gives them their final name.
        PendingFile file(path);
        const std::string text = pack_perf_report_text("x/a.vurn", sample_result(), init_pack_timing());
        // The view only points into text, so text has to outlive the write.
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        file.write_whole(ByteSpans(&bytes, 1));
        file.put_in_place();
    }
    const Bytes written = read_file_bytes(path);
    // The bytes on disk must equal the compact JSON exactly, so an added final newline would fail.
    EXPECT_EQ(std::string(written.begin(), written.end()),
              json_serialize(pack_perf_report_json("x/a.vurn", sample_result(), init_pack_timing())));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vurn
