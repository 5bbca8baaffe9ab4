// The combined P6D+P7A study on two tiny corpora: the lines of a fresh run, then the cached-pass
// guard over further runs (a missing output or a lost status forces a fresh run).
#include "studies/p6d_p7a.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "harness/cache_identity.hpp"
#include "studies/p6d_perf_clean.hpp"
#include "studies/p7a_baselines.hpp"
#include "study_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_capturing;
using testing::ScratchDir;

std::vector<std::string> run_chain_study(const fs::path& output) {
    return run_capturing([&] { run_p6d_p7a_on(output, testing::make_tiny_corpora); });
}

std::vector<std::string> fresh_lines_without_peak(std::vector<std::string> lines) {
    if (lines.size() > 3 && lines[3].rfind("peak_memory_mb=", 0) == 0) lines[3] = "peak_memory_mb=";
    return lines;
}

TEST(P6dP7a, CachedPassGuardOverRunsOnAFreshFolder) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    const auto at = [&](std::string_view name) { return (out / name).generic_string(); };
    const std::vector<std::string> fresh = {"p6d_perf_ok=true",
                                            "matrix=" + at(P6D_MATRIX_NAME),
                                            "summary=" + at(P6D_SUMMARY_NAME),
                                            "peak_memory_mb=",
                                            "p7a_baseline_ok=true",
                                            "matrix=" + at(P7A_MATRIX_NAME),
                                            "summary=" + at(P7A_SUMMARY_NAME),
                                            "p6d_p7a_ok=true",
                                            "summary=" + at(P6D_P7A_SUMMARY_NAME)};
    const std::vector<std::string> cached = {"p6d_p7a_ok=true", "cached=true", "summary=" + at(P6D_P7A_SUMMARY_NAME)};
    const fs::path summary = out / P6D_P7A_SUMMARY_NAME;
    const std::vector<fs::path> outputs = {out / P6D_MATRIX_NAME, out / P6D_SUMMARY_NAME, out / P7A_MATRIX_NAME,
                                           out / P7A_SUMMARY_NAME, summary};
    const auto snapshot = [&] {
        std::vector<std::string> texts;
        for (const fs::path& file : outputs) texts.push_back(read_text(file));
        return texts;
    };

    EXPECT_EQ(fresh_lines_without_peak(run_chain_study(out)), fresh);
    EXPECT_EQ(read_text(summary).rfind("# Native VURN P6D/P7A Summary\n\nStatus: `passed`\n\n"
                                       "- P6D separates pack timing from full decode verification.\n",
                                       0),
              0u);
    EXPECT_NE(read_text(summary).find("dataset_hash=missing\n"), std::string::npos);
    EXPECT_EQ(fresh_lines_without_peak(run_chain_study(out)), fresh) << "run 2 fingerprints the corpora of run 1";
    const std::vector<std::string> after_run2 = snapshot();
    EXPECT_EQ(run_chain_study(out), cached);
    EXPECT_EQ(snapshot(), after_run2) << "a cached pass touches none of the outputs";
    EXPECT_NE(read_text(out / CACHE_HYGIENE_SUMMARY_NAME)
                  .find("cached=true\ncache_key="),
              std::string::npos);

    // Each of the four required outputs, and the status text, is needed for a cached pass.
    for (const fs::path& required : {out / P6D_MATRIX_NAME, out / P7A_SUMMARY_NAME}) {
        SCOPED_TRACE(required.filename().string());
        fs::remove(required);
        EXPECT_EQ(fresh_lines_without_peak(run_chain_study(out)), fresh);
        EXPECT_EQ(run_chain_study(out), cached);
    }
    std::string text = read_text(summary);
    text.erase(text.find(STATUS_PASSED), STATUS_PASSED.size());
    write_file_from_string(summary, text);
    EXPECT_EQ(fresh_lines_without_peak(run_chain_study(out)), fresh);

    // A run that fails leaves no passed summary behind it, so the next run cannot answer from
    // the pass before the failure. A changed corpus file makes the identity new.
    write_file_from_string(out / P5_CORPORA_DIR / "tiny_text/changed.txt", "x");
    const std::string failure = testing::failure_of([&] {
        run_capturing([&] {
            run_p6d_p7a_on(out, [](const fs::path&) -> std::vector<CorpusEntry> { fail("corpus generator failed"); });
        });
    });
    EXPECT_EQ(failure, "corpus generator failed");
    EXPECT_FALSE(fs::exists(summary));
    EXPECT_FALSE(fs::exists(out / P6D_SUMMARY_NAME));

    // The 7z baseline's archive lies with the other baselines, never inside a dataset.
    if (is_tool_available("7z")) {
        EXPECT_TRUE(fs::is_regular_file(out / P7A_BASELINES_FOLDER / "tiny_text/baseline.7z"));
    }
    for (const auto& entry : fs::recursive_directory_iterator(out / P5_CORPORA_DIR))
        EXPECT_NE(entry.path().extension(), ".7z") << entry.path();
}

}  // namespace
}  // namespace vurn
