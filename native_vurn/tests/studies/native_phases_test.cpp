// The native phases: the byte-counter comparison of phase 3A (vector against byte loop, and its
// failure path), the manifest reduction of 3B, and whole runs on the committed fixture: the five
// phases passing, a reference plan with another hash (2B reports 0/8 and still passes), a wrong
// input folder, and outside plan numbers that fail their range check in 2D.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/build_profile.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "planner/byte_probes.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "studies/native_phases.hpp"
#include "studies/phase2b_schedule_qa.hpp"
#include "studies/phase2d_parity.hpp"
#include "studies/phase3a_avx2_probe.hpp"
#include "studies/phase3b_binary_manifest.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_text;
using testing::run_native;
using testing::ScratchDir;

// Every byte value, the high half above all: a vector compare on signed bytes would count 0x80-0xFF
// as below 0x20 and call them control bytes.
Bytes probe_pattern(std::size_t length, std::uint8_t start) {
    Bytes bytes(length);
    // The sum wraps modulo 256, and because 7 is odd, 256 successive positions visit all 256 byte
    // values. Starting at 0xF9, the second byte is already 0x00 (249 + 7 = 256). Shorter patterns
    // hold only part of the range, so the caller tries several starts.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
    return bytes;
}

TEST(Phase3A, VectorCountersEqualTheByteLoopAtEveryLengthAndByteValue) {
    // An AVX2 register holds 32 bytes, so these lengths sit at and around one full register, where
    // a wrong tail loop would drop or recount bytes.
    std::vector<std::size_t> lengths = {0, 1, 31, 32, 33};
    // Lengths 64 to 97 give two full 32-byte blocks followed by all tail lengths from 0 to 31,
    // then 96 and 97 as the step into a third block.
    for (std::size_t k = 0; k <= 33; ++k) lengths.push_back(64 + k);
    lengths.push_back(4096 + 17);
    for (const std::size_t length : lengths) {
        // From 0x80 the first 19 bytes stay in the high half (0x80 + 18 * 7 = 0xFE) and the
        // twentieth wraps to 0x05, so a short input is all high bytes and a longer one mixes both
        // halves.
        for (const std::uint8_t start : {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0xF9}}) {
            const Bytes bytes = probe_pattern(length, start);
            // The cast to int makes a failure print the start as a number; a std::uint8_t would be
            // streamed as a character.
            EXPECT_TRUE(probe_bytes_avx2(bytes) == probe_bytes_scalar(bytes)) << length << " from " << int(start);
        }
    }
    Bytes high(200);
    // The remainder is taken before the addition, so 200 bytes run through 0x80-0xFF once and then
    // again from 0x80 to 0xC7, never leaving the high half.
    for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<std::uint8_t>(0x80 + i % 128);
    const ProbeStats counted = probe_bytes_avx2(high);
    // Fixed expected counts catch a mistake that both counters share, which comparing them with
    // each other would let through.
    EXPECT_EQ(counted.ascii_count, 0u);
    EXPECT_EQ(counted.zero_count, 0u);
    EXPECT_TRUE(counted == probe_bytes_scalar(high));
}

// Stands in for the vector counter: it takes the byte loop's result and adds one separator, so
// exactly one metric disagrees. Empty input is left alone and still matches.
ProbeStats miscounting_probe(ByteView bytes) {
    ProbeStats stats = probe_bytes_scalar(bytes);
    if (!bytes.empty()) stats.separator_count += 1;
    return stats;
}

TEST(Phase3A, EmptyInputMatchesAndAMismatchFailsAfterBothReports) {
    ScratchDir scratch;
    fs::create_directories(scratch / "empty");
    run_phase3a_avx2_probe(scratch / "empty", scratch / "out");
    const auto rows = lines_of(read_text(scratch / "out" / PHASE3A_MATRIX_FILE));
    // A header and one data row. The assertion is fatal because the next check indexes rows[1].
    ASSERT_EQ(rows.size(), 2u);
    // The build text is spliced in because it comes from the build, while the rest of the row is
    // fixed: all counts are zero for an empty folder.
    EXPECT_EQ(rows[1], std::string("3A,") + avx2_build_text() +
                           ",0,0,0,0,0,0,0,true,true,avx2_probe_smoke_no_selector_commit");

    write_text_file(scratch / "data" / "a.txt", "a,b;c\n");
    // The probe is passed in as an argument, so the mismatch path can be reached although the real
    // counters agree.
    EXPECT_EQ(testing::failure_of([&] { run_phase3a_with_probe(scratch / "data", scratch / "bad", miscounting_probe); }),
              MSG_AVX2_PROBE_MISMATCH);
    // The byte loop finds 3 separators in the file and the miscounting probe reports 4. Finding
    // both numbers here, and the false match in the summary, shows that the reports were written
    // before the failure was raised.
    EXPECT_NE(read_text(scratch / "bad" / PHASE3A_MATRIX_FILE).find(",3,4,false,true,"), std::string::npos);
    EXPECT_NE(read_text(scratch / "bad" / PHASE3A_SUMMARY_FILE).find("- metrics_match: `false`"), std::string::npos);
}

TEST(Phase3B, ManifestReductionIsPrintedWithThreeDecimals) {
    // A first size of zero would otherwise be a division by zero; the result is defined as 0.
    EXPECT_EQ(manifest_reduction_pct(0, 10), 0.0);
    EXPECT_EQ(manifest_reduction_pct(200, 100), 50.0);
    EXPECT_EQ(manifest_reduction_pct(100, 100), 0.0);
}

TEST(NativePhases, AllFivePhasesPassOnTheCommittedFixture) {
    ScratchDir scratch;
    const fs::path output = scratch / "out";
    const testing::ProgramRun run = run_native(
        scratch, {"--run-native-phases", "--input", "experiments/06_vurn_archive/fixture", "--output", output.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto out = lines_of(run.out);
    std::vector<std::string> oks;
    // Keeps the success lines and the two figures in printed order. A phase that reports anything
    // other than true drops out, so the comparison below fails on a missing, extra or reordered
    // line.
    for (const std::string& line : out) {
        if (line.find("_ok=true") != std::string::npos || line.rfind("unique_plan_hashes=", 0) == 0 ||
            line.rfind("manifest_reduction_pct=", 0) == 0) {
            oks.push_back(line);
        }
    }
    EXPECT_EQ(oks, (std::vector<std::string>{"phase2b_ok=true", "phase2c_ok=true", "unique_plan_hashes=5",
                                             "phase2d_ok=true", "phase3a_ok=true", "phase3b_ok=true",
                                             "manifest_reduction_pct=89.744", "native_phase2b_3b_ok=true"}));
    EXPECT_NE(read_text(output / PHASE2B_SUMMARY_FILE).find("- stable semantic plan hashes: 8/8\n"),
              std::string::npos);
    const auto phase2b = lines_of(read_text(output / PHASE2B_MATRIX_FILE));
    // A header and eight rows, the same eight that the summary counts as 8/8.
    ASSERT_EQ(phase2b.size(), 9u);
    for (std::size_t i = 1; i < phase2b.size(); ++i) {
        EXPECT_NE(phase2b[i].find(",true,true,oracle_plan_scalar_schedule_writer"), std::string::npos) << phase2b[i];
    }
    const auto phase2d = lines_of(read_text(output / PHASE2D_MATRIX_FILE));
    ASSERT_EQ(phase2d.size(), 3u);
    EXPECT_NE(phase2d[2].find(",19,46,true,true,native_oracle_plan_writer"), std::string::npos);
    EXPECT_NE(read_text(output / PHASE3A_MATRIX_FILE).find(",true,true,avx2_probe_smoke_no_selector_commit"),
              std::string::npos);
    const auto phase3b = lines_of(read_text(output / PHASE3B_MATRIX_FILE));
    ASSERT_EQ(phase3b.size(), 3u);
    EXPECT_NE(phase3b[2].find(",87985,228,"), std::string::npos);
    // These files are checked for presence only.
    for (const char* name : {"native_vurn_phase2c_greedy_matrix.csv", "native_vurn_phase2c_greedy_summary.md",
                             "native_vurn_phase2d_python_parity_summary.md",
                             "native_vurn_phase3a_avx2_probe_summary.md",
                             "native_vurn_phase3b_binary_manifest_summary.md", "native_vurn_phase2b_3b_summary.md"}) {
        EXPECT_TRUE(fs::is_regular_file(output / name)) << name;
    }
}

// The frozen plan with one canonical member replaced.
fs::path altered_plan(const ScratchDir& scratch, const std::string& key, Json value) {
    Json plan = load_json_file(testing::FROZEN_PLAN_PATH);
    // Edits the loaded plan in place, so the other members keep their frozen values and a case
    // differs from the good plan in one field.
    json_as_object(json_at(plan, "canonical_archive"))[key] = std::move(value);
    // The key is part of the file name, so plans altered at different keys can coexist in one
    // scratch folder; a second plan for the same key would overwrite the first.
    const fs::path path = scratch / (key + "_plan.json");
    write_text_file(path, json_serialize(plan));
    return path;
}

TEST(NativePhases, OutsidePlanCasesAreResultsOrClearFailures) {
    ScratchDir scratch;
    // Has the length of a SHA-256 in hex, so it differs from a real hash only in value.
    const std::string other_hash(64, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exit_code;
        std::string expected;  // a line of standard output on success, the error line on failure
    };
    const std::string fixture = testing::FIXTURE_PATH.string();
    write_text_file(scratch / "other_data" / "file.txt", "not the fixture\n");
    // The whole table is built before the first run, so all altered plans exist by then. The two
    // bad sizes isolate one rule apiece: 1.5 is positive but not whole, -3.0 is whole but
    // negative. Separate output folders keep o1 intact for the checks after the loop.
    const Case cases[] = {
        {"another plan hash, same dataset: 2B reports 0/8 and passes",
         {"--phase2b-schedule-qa", "--input", fixture, "--output", (scratch / "o1").string(), "--oracle-plan",
          altered_plan(scratch, "compression_plan_hash", Json(other_hash)).string()},
         0,
         "phase2b_ok=true"},
        {"wrong input folder",
         {"--phase2b-schedule-qa", "--input", (scratch / "other_data").string(), "--output",
          (scratch / "o2").string()},
         5,
         "error=input dataset sha does not match oracle support_cut_plan.json"},
        {"a fractional payload size in the plan",
         {"--phase2d-parity", "--input", fixture, "--output", (scratch / "o3").string(), "--oracle-plan",
          altered_plan(scratch, "payload_bytes", Json(1.5)).string()},
         1,
         "error=oracle plan requires a non-negative integer at canonical_archive.payload_bytes"},
        {"a negative manifest size in the plan",
         {"--phase2d-parity", "--input", fixture, "--output", (scratch / "o4").string(), "--oracle-plan",
          altered_plan(scratch, "manifest_bytes", Json(-3.0)).string()},
         1,
         "error=oracle plan requires a non-negative integer at canonical_archive.manifest_bytes"},
    };
    for (const Case& c : cases) {
        const testing::ProgramRun run = run_native(scratch, c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.out << run.err;
        const std::string& stream = c.exit_code == 0 ? run.out : run.err;
        // The appended newline ties the match to the end of a line, so a longer message that
        // merely starts with the expected text does not pass.
        EXPECT_NE(stream.find(c.expected + "\n"), std::string::npos) << c.name << "\n" << stream;
    }
    EXPECT_NE(read_text(scratch / "o1" / PHASE2B_SUMMARY_FILE).find("- stable semantic plan hashes: 0/8\n"),
              std::string::npos);
    // Here npos is the wanted result: no row may carry true in the last flag before the writer's
    // name, the flag that the fixture run above expects to be true in all eight rows.
    EXPECT_EQ(read_text(scratch / "o1" / PHASE2B_MATRIX_FILE).find(",true,oracle_plan_scalar"), std::string::npos);
}

}  // namespace
}  // namespace vurn
