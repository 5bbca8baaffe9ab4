// CI gate rows, the self-test gate and the common run of a CI command.
#include "harness/ci_gates.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <new>
#include <system_error>

#include "commands/command_dispatch.hpp"
#include "commands/exit_codes.hpp"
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

// A refusal of what the user gave or has (a path, a setting, the memory left) rather than a
// gate that found a fault: the user acts on it, so it ends the command as it would end the
// study on its own. Any want of memory counts, whatever layer met it.
bool is_refusal(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        if (system->code() == std::errc::resource_unavailable_try_again || system->code() == std::errc::not_enough_memory)
            return true;
    const int code = exit_code_for_error(failure);
    return code == static_cast<int>(ExitCode::user_input) || code == static_cast<int>(ExitCode::path_safety);
}

}  // namespace

void run_ci_gate(CiRunState& state, std::string_view gate_name, const CiGateCall& gate) {
    const auto start = MonotonicClock::now();
    try {
        gate();
    } catch (const std::exception& failure) {
        state.passed = false;
        if (!state.refusal && is_refusal(failure)) state.refusal = std::current_exception();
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

    if (state.refusal) std::rethrow_exception(state.refusal);
    if (!state.passed) fail(std::string(texts.failure_message));
    std::cout << texts.ok_line << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
