// The native phases runner and its fixed summary, which reports no result of its own.
#include "studies/native_phases.hpp"

#include <iostream>
#include <string>

#include "platform/file_io.hpp"
#include "harness/report_files.hpp"
#include "platform/report_text.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;

void run_native_phases(const fs::path& input, const fs::path& output, const fs::path& oracle_plan) {
    // Through the table, so each phase starts as its own command does.
    const StudyArguments arguments{input, output, oracle_plan};
    for (const std::string_view phase : NATIVE_PHASE_STUDIES) run_listed_study(phase, arguments);

    const fs::path summary = output / NATIVE_PHASES_SUMMARY_FILE;
    const std::string text =
        "# Native VURN Phase 2B-3B Summary\n\n"
        "Completed native follow-up phases:\n\n"
        "- Phase 2B: scalar schedule QA in oracle-plan writer mode.\n"
        "- Phase 2C: native greedy event-local negative control.\n"
        "- Phase 2D: Nova vs Python semantic parity matrix.\n"
        "- Phase 3A: AVX2 byte-level probe smoke test.\n"
        "- Phase 3B: compact-varint binary manifest compaction.\n\n"
        "The checkpointed QDX claim remains semantic and schedule-discipline focused. No ZIP superiority claim is "
        "made.\n";
    write_report_text(summary, text);
    std::cout << "native_phase2b_3b_ok=true\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
