// The golden regression: runs the P4 study, judges its outputs against values frozen for the
// fixture, restores the no-oracle archive with the program's decoder and with the independent
// reference decoder, freezes the artefacts into "golden", and writes a gate matrix and a summary
// before it passes or fails. Only six checks decide; the greedy control and the plan-hash rows
// are shown but never decide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>

namespace vurn {

inline constexpr std::uint64_t GOLDEN_SUPPORT_COUNT = 19;
inline constexpr std::uint64_t GOLDEN_CHECKPOINT_COUNT = 46;
inline constexpr std::string_view GOLDEN_METHOD_COUNTS =
    "BYTE_SHUFFLE_RANGE=4;DELTA_BASE_RESIDUAL=8;LZ_RANGE=74;RANGE0=2;STORE=12";
inline constexpr std::uint64_t GOLDEN_COMPACT_ARCHIVE_BYTES = 87985;

inline constexpr std::string_view GOLDEN_FOLDER = "golden";
inline constexpr std::string_view GOLDEN_MATRIX_FILE = "golden_regression_matrix.csv";
inline constexpr std::string_view GOLDEN_SUMMARY_FILE = "golden_regression_summary.md";
inline constexpr std::string_view GOLDEN_NOVA_DECODED_FOLDER = "golden_nova_decoded";
inline constexpr std::string_view GOLDEN_PYTHON_DECODED_FOLDER = "golden_python_decoded";
inline constexpr std::string_view GOLDEN_PYTHON_LOG = "golden_python_decode.log";
inline constexpr std::string_view GOLDEN_MATRIX_HEADER = "gate,expected,actual,passed,notes";
inline constexpr std::string_view GOLDEN_PYTHON_DECODE_FAILED = "python_decode_failed";
inline constexpr std::string_view MSG_GOLDEN_REGRESSION_FAILED = "golden regression failed";

// The nine check results of one run.
struct GoldenChecks {
    bool probe_parity = false;
    bool selector_parity = false;
    bool program_decode = false;
    bool reference_decode = false;
    bool schedule_stability = false;
    bool greedy_control = false;  // shown, never decides
    bool plan_hash = false;       // shown, never decides
    bool decoded_digest = false;  // equals program_decode
    bool archive_size = false;
};

// Passed exactly when probe parity, selector parity, both decodes, schedule stability and the
// archive size hold.
bool golden_regression_passed(const GoldenChecks& checks);

// Creates the destination's parent folders and copies over any file there (a link there is
// replaced, never followed); a missing source is skipped.
void copy_file_if_exists(const std::filesystem::path& source, const std::filesystem::path& destination);

// The source's first line and every later line holding "greedy_event_local", each ended by LF.
void filter_greedy_rows(const std::filesystem::path& source, const std::filesystem::path& destination);

void write_gate_matrix_row(std::ostream& out, std::string_view gate, std::string_view expected,
                           std::string_view actual, bool passed, std::string_view notes);

void run_golden_regression(const std::filesystem::path& input, const std::filesystem::path& output,
                           const std::filesystem::path& oracle_plan);

}  // namespace vurn
