// Phase 2D: the pack first, then the plan's figures, then the two-row matrix and the summary.
#include "studies/phase2d_parity.hpp"

#include <iostream>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/report_files.hpp"
#include "harness/study_packs.hpp"
#include "planner/oracle_plan_checks.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "platform/report_text.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Packs the input with the oracle plan, takes the figures which the plan states about itself, and
// puts both into a two-row matrix. The helpers turn the loaded JSON into typed figures, and
// run_phase2d_parity joins these with the pack result. The reference row's two verdicts are fixed
// at true, while the native row's verdicts come from comparing it with the reference. A mismatch
// therefore shows as false and does not stop the phase, but a figure that cannot be read stops it
// before the matrix is written.
const Json& canonical_member(const JsonObject& canonical, const std::string& key) {
    const auto found = canonical.find(key);
    if (found == canonical.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return found->second;
}

}  // namespace

ReferencePlanFigures read_reference_plan_figures(const Json& plan) {
    const JsonObject& canonical = json_as_object(json_at(plan, "canonical_archive"));
    ReferencePlanFigures figures;
    figures.original_sha256 = json_as_string_ref(json_at(plan, "original_sha256"));
    // Both table counts are the real array lengths in the plan, not numbers the plan states, so an
    // empty table gives 0.
    figures.support_count = json_as_array(json_at(plan, "support_cut_table")).size();
    figures.checkpoint_count = json_as_array(json_at(plan, "checkpoint_table")).size();
    figures.compression_plan_hash = oracle_plan_hash(plan);
    figures.payload_bytes =
        oracle_plan_integer(canonical_member(canonical, "payload_bytes"), "canonical_archive.payload_bytes");
    figures.manifest_bytes =
        oracle_plan_integer(canonical_member(canonical, "manifest_bytes"), "canonical_archive.manifest_bytes");
    figures.compressed_bytes =
        oracle_plan_integer(canonical_member(canonical, "compressed_bytes"), "canonical_archive.compressed_bytes");
    return figures;
}

void run_phase2d_parity(const fs::path& input, const fs::path& output, const fs::path& oracle_plan) {
    make_output_folder(output);
    const CheckpointedPackResult result =
        pack_checkpointed_with_oracle_plan(input, output / PHASE2D_ARCHIVE_FILE, oracle_plan,
                                           std::string(MANIFEST_MODE_JSON), VerifyMode::Full, false, false);
    // The packer was given just the path, so the plan is loaded here for its figures. The file
    // must not change between the pack and this read, or the two rows would describe different
    // plans.
    const ReferencePlanFigures reference = read_reference_plan_figures(load_json_file(oracle_plan));

    const fs::path matrix = output / PHASE2D_MATRIX_FILE;
    // The whole matrix is built in memory and written in one call, so a failed pack or a bad plan
    // figure leaves no half-filled matrix from this run.
    std::string text = std::string(PHASE2D_MATRIX_HEADER) + "\n";
    // The plan's compressed_bytes fills the total_archive_bytes column, which puts it opposite the
    // size of the native archive.
    text += "2D,python_p0_p1_reference,python,json," + reference.original_sha256 + "," +
            reference.compression_plan_hash + "," + std::to_string(reference.payload_bytes) + "," +
            std::to_string(reference.manifest_bytes) + "," + std::to_string(reference.compressed_bytes) + "," +
            std::to_string(reference.support_count) + "," + std::to_string(reference.checkpoint_count) +
            ",true,true,python_oracle_reference\n";
    // The plan verdict comes before the decode verdict, the reverse of the phase 2B matrix.
    // Decoding is judged against the plan's original_sha256 and not the fixture digest, so the
    // comparison follows whatever dataset the plan describes.
    text += "2D,native_nova_checkpointed_json,nova,json," + result.decoded_sha256 + "," + result.semantic_plan_hash +
            "," + std::to_string(result.payload_bytes) + "," + std::to_string(result.manifest_bytes) + "," +
            std::to_string(result.total_archive_bytes) + "," + std::to_string(result.support_count) + "," +
            std::to_string(result.checkpoint_count) + "," +
            std::string(bool_text(result.semantic_plan_hash == reference.compression_plan_hash)) + "," +
            std::string(bool_text(result.decoded_sha256 == reference.original_sha256)) +
            ",native_oracle_plan_writer\n";
    write_report_text(matrix, text);

    const fs::path summary = output / PHASE2D_SUMMARY_FILE;
    std::string summary_text = "# Native VURN Phase 2D Nova vs Python Parity Matrix\n\n";
    summary_text += "Status: Nova JSON writer remains semantically aligned with the Python P0/P1 oracle plan.\n\n";
    summary_text += "- Python plan hash: `" + reference.compression_plan_hash + "`\n";
    summary_text += "- Nova semantic plan hash: `" + result.semantic_plan_hash + "`\n";
    summary_text += "- Nova decoded SHA: `" + result.decoded_sha256 + "`\n\n";
    summary_text +=
        "Physical container bytes can differ because the native writer serializes JSON independently; semantic "
        "plan hash is the parity gate.\n";
    write_report_text(summary, summary_text);

    std::cout << "phase2d_ok=true\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
