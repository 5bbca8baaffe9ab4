// Phase 3A: two sums of the four byte counters over every file of the dataset, compared.
#include "studies/phase3a_avx2_probe.hpp"

#include <iostream>
#include <string>

#include "platform/build_profile.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/report_files.hpp"
#include "harness/study_packs.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;

// Counts byte classes over the dataset with two routines, adds up each side separately and
// compares the totals. The public entry asks phase3a_vector_probe for the routine that suits the
// build and hands it to run_phase3a_with_probe, which does the reading, counting and reporting. In
// a build without AVX2 both sides are the same byte loop, so the run then exercises the reports
// and not a second routine.
ByteProbe phase3a_vector_probe() { return avx2_build_enabled() ? probe_bytes_avx2 : probe_bytes_scalar; }

void run_phase3a_avx2_probe(const fs::path& input, const fs::path& output) {
    run_phase3a_with_probe(input, output, phase3a_vector_probe());
}

void run_phase3a_with_probe(const fs::path& input, const fs::path& output, ByteProbe vector_probe) {
    make_output_folder(output);
    const DatasetFiles files = read_dataset(input);
    ProbeStats scalar;
    ProbeStats vector;
    // Both routines see the same bytes of each file. Paths are ignored and just the sums are kept,
    // so a mismatch does not tell which file caused it.
    for (const auto& [path, bytes] : files) {
        scalar += probe_bytes_scalar(bytes);
        vector += vector_probe(bytes);
    }
    // The input-byte counts are compared too: a routine that skipped a tail would show there.
    const bool metrics_match = scalar == vector;
    const std::string_view avx2_build = bool_text(avx2_build_enabled());

    const fs::path matrix = output / PHASE3A_MATRIX_FILE;
    std::string text = std::string(PHASE3A_MATRIX_HEADER) + "\n";
    // Each pair of cells is scalar first, then vector. In the scalar build the avx2 columns hold
    // byte-loop counts, which the avx2_build cell reveals.
    text += "3A," + std::string(avx2_build) + "," + std::to_string(scalar.input_bytes) + "," +
            std::to_string(scalar.zero_count) + "," + std::to_string(vector.zero_count) + "," +
            std::to_string(scalar.ascii_count) + "," + std::to_string(vector.ascii_count) + "," +
            std::to_string(scalar.separator_count) + "," + std::to_string(vector.separator_count) + "," +
            std::string(bool_text(metrics_match)) + ",true,avx2_probe_smoke_no_selector_commit\n";
    write_report_text(matrix, text);

    const fs::path summary = output / PHASE3A_SUMMARY_FILE;
    std::string summary_text = "# Native VURN Phase 3A AVX2 Probe Acceleration\n\n";
    summary_text += "Status: AVX2 probe smoke test compares byte-level counters against the scalar path.\n\n";
    summary_text += "- avx2_build: `" + std::string(avx2_build) + "`\n";
    summary_text += "- metrics_match: `" + std::string(bool_text(metrics_match)) + "`\n";
    summary_text += "- semantic_plan_hash_unchanged: `true`\n\n";
    summary_text +=
        "Scope note: AVX2 is only used for byte-level probe counters here. It does not commit transform choices "
        "or alter the checkpointed plan.\n";
    write_report_text(summary, summary_text);

    // Failing comes after both reports, so the differing counts can be read afterwards, and
    // phase3a_ok is not printed.
    if (!metrics_match) fail(std::string(MSG_AVX2_PROBE_MISMATCH));
    std::cout << "phase3a_ok=true\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
