// The CI gate runner: a CI command runs a fixed list of gates, each timed and recorded as one
// row even when it fails, writes its summary (gate table, total time, cache identity) and the
// cache hygiene summary, and only then fails or prints its success lines. The gate lists that
// name studies belong to the CI studies themselves; this unit holds what every CI command shares.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

// Gate names of the CI commands.
inline constexpr std::string_view GATE_SELF_TEST = "self_test_sha256_rle";
inline constexpr std::string_view GATE_GOLDEN_REGRESSION = "golden_regression";
inline constexpr std::string_view GATE_P5_P6_STRESS = "p5_p6_stress";
inline constexpr std::string_view GATE_P6D_P7A = "p6d_p7a";
inline constexpr std::string_view GATE_P7B_SMALL_FILES = "p7b_small_files";
inline constexpr std::string_view GATE_P7B_REAL = "p7b_real";
inline constexpr std::string_view GATE_P7B_SOLID = "p7b_solid";

inline constexpr std::string_view CI_GATE_TABLE_HEADER = "gate,status,elapsed_ms,notes";

// The rows of the gates run so far, in run order, whether all of them passed, and the first
// failure that was a refusal of the user's input, paths or memory (exit class 1 or 3, or any
// std::bad_alloc), kept whole so the command can end with it.
struct CiRunState {
    std::vector<std::string> rows;
    bool passed = true;
    std::exception_ptr refusal;
};

// A gate holds the arguments of what it runs; it fails by throwing.
using CiGateCall = std::function<void()>;

struct CiGate {
    std::string_view name;
    CiGateCall run;
};

// Runs the gate and appends "<name>,passed,<ms>" or "<name>,failed,<ms>,<message>" (six
// decimals, no CSV quoting; line breaks in the message become spaces so a message cannot add
// rows). A failure of the standard exception family clears the pass flag and is not passed on;
// anything else ends the run at once.
void run_ci_gate(CiRunState& state, std::string_view gate_name, const CiGateCall& gate);

// The self-test gate: SHA-256 of "abc" and a small RLE decode, without printing.
void run_self_test();

// What differs between the CI commands.
struct CiCommandTexts {
    std::string_view command;          // the command-line flag, also the cache-identity command
    std::string_view gates_parameter;  // the parameter text before ";oracle_plan=<plan>"
    std::string_view summary_name;
    std::string_view title;
    std::string_view paragraph;
    std::string_view cache_reason;
    std::string_view failure_message;
    std::string_view ok_line;
};

inline constexpr CiCommandTexts CI_FAST_TEXTS{
    "--run-ci-fast",
    "gates=self_test,golden_regression",
    "native_vurn_ci_fast_summary.md",
    "# Native VURN CI Fast",
    "CI-fast runs short sanity checks and the golden regression gate. Long corpus, baseline, P7B-real, and "
    "P7B-solid sweeps are reserved for `--run-ci-full`.",
    "ci_fast_always_executes_short_gates",
    "CI fast failed",
    "ci_fast_ok=true",
};

inline constexpr CiCommandTexts CI_FULL_TEXTS{
    "--run-ci-full",
    "gates=golden,p5p6,p6dp7a,p7b,p7breal,p7bsolid",
    "native_vurn_ci_full_summary.md",
    "# Native VURN CI Full",
    "CI-full runs the long regression gates. Individual gates may return cached pass summaries when their fresh "
    "output matrices and passed summary already exist, which keeps shell wrappers from timing out after a "
    "completed gate.",
    "ci_full_orchestration_executed_long_gates_or_valid_cache_hits",
    "CI full failed",
    "ci_full_ok=true",
};

// One CI command: creates the output folder, takes the cache identity of the input folder and
// "<gates_parameter>;oracle_plan=<plan>", removes its old summary, runs every gate in order,
// writes the summary and the hygiene summary, then ends with the first gate's refusal (its own
// message and exit class, as the study run alone ends), else fails with the failure message when
// a gate failed, else prints the ok line and "summary=<path>".
void run_ci_command(const CiCommandTexts& texts, const std::filesystem::path& input,
                    const std::filesystem::path& output, const std::filesystem::path& oracle_plan,
                    std::span<const CiGate> gates);

}  // namespace vurn
