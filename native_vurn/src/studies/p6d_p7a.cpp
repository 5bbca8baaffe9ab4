// The combined P6D+P7A study and its cached-pass guard.
#include "studies/p6d_p7a.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "corpora/corpus_lists.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "platform/report_text.hpp"
#include "studies/p6d_perf_clean.hpp"
#include "studies/p7a_baselines.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view P6D_P7A_CACHED_REASON = "matched_existing_p6d_p7a_summary_and_matrices";
constexpr std::string_view P6D_P7A_FRESH_REASON = "fresh_p6d_p7a_run_completed";

}  // namespace

void run_p6d_p7a(const fs::path& output) { run_p6d_p7a_on(output, make_p5_corpora); }

void run_p6d_p7a_on(const fs::path& output, const CorpusListMaker& make_corpora) {
    const fs::path summary = output / P6D_P7A_SUMMARY_NAME;
    const std::vector<fs::path> required = {output / P6D_MATRIX_NAME, output / P6D_SUMMARY_NAME,
                                            output / P7A_MATRIX_NAME, output / P7A_SUMMARY_NAME};
    // Taken before either study regenerates the corpora: it fingerprints what the last run left.
    const CacheIdentity identity = make_cache_identity(P6D_P7A_COMMAND, output / P5_CORPORA_DIR, P6D_P7A_PARAMETERS);
    // A run that fails half-way must not leave the last run's passed summary beside its new
    // outputs (with unchanged corpora it would answer the next run as a cached pass), so a fresh
    // run begins by removing it. The output folder itself is created by the perf-clean study.
    if (start_cached_study(output, summary, required, identity, P6D_P7A_CACHED_REASON) == CachedStudyStart::cached_pass) {
        print_study_ok_lines("p6d_p7a_ok", true, {{"summary", summary}});
        return;
    }
    run_p6d_perf_clean_on(output, make_corpora);
    run_p7a_baselines_on(output, make_corpora);

    std::string text = "# Native VURN P6D/P7A Summary\n\n";
    text += std::string(STATUS_PASSED) + "\n\n";
    text += "- P6D separates pack timing from full decode verification.\n";
    text += "- P7A records fair baselines without adding new VURN compression methods.\n";
    text += "- No ZIP superiority claim is made.\n";
    text += cache_identity_section(identity, false, P6D_P7A_FRESH_REASON);
    write_report_text(summary, text);
    std::cout << "p6d_p7a_ok=true\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
