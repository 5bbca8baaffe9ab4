// CI gate rows, the self-test gate and the common run of a CI command.
#include "harness/ci_gates.hpp"

#include <chrono>
#include <exception>
#include <iostream>

#include "commands/command_dispatch.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/timing.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_helpers.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

std::string one_line(std::string_view message) {
    std::string line(message);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

}  // namespace

void run_ci_gate(CiRunState& state, std::string_view gate_name, const CiGateCall& gate) {
    const auto start = MonotonicClock::now();
    try {
        gate();
    } catch (const std::exception& failure) {
        state.passed = false;
        state.rows.push_back(std::string(gate_name) + ",failed," + format_fixed(elapsed_ms(start), 6) + "," +
                             one_line(failure.what()));
        return;
    }
    state.rows.push_back(std::string(gate_name) + ",passed," + format_fixed(elapsed_ms(start), 6));
}

void run_self_test() { run_self_test_checks(); }

void run_ci_command(const CiCommandTexts& texts, const fs::path& input, const fs::path& output,
                    const fs::path& oracle_plan, std::span<const CiGate> gates) {
    const auto start = MonotonicClock::now();
    make_output_folder(output);
    const std::string parameters =
        std::string(texts.gates_parameter) + ";oracle_plan=" + oracle_plan.generic_string();
    const CacheIdentity identity = make_cache_identity(texts.command, input, parameters);
    const fs::path summary = output / texts.summary_name;
    remove_stale_summary(summary);

    CiRunState state;
    for (const CiGate& gate : gates) run_ci_gate(state, gate.name, gate.run);

    std::string text = std::string(texts.title) + "\n\n";
    text += std::string(state.passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += std::string(texts.paragraph) + "\n\n";
    text += "```csv\n" + std::string(CI_GATE_TABLE_HEADER) + "\n";
    for (const std::string& row : state.rows) text += row + "\n";
    text += "```\n\n";
    text += "total_elapsed_ms=" + format_fixed(elapsed_ms(start), 3) + "\n";
    text += cache_identity_section(identity, false, texts.cache_reason);
    put_text_in_place(summary, text);
    write_cache_hygiene_summary(output, identity, false, texts.cache_reason);

    if (!state.passed) fail(std::string(texts.failure_message));
    std::cout << texts.ok_line << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
