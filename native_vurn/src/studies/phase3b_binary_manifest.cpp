// Phase 3B: two packs of one plan, their matrix rows and summary, then the two checks.
#include "studies/phase3b_binary_manifest.hpp"

#include <iostream>
#include <sstream>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_packs.hpp"
#include "platform/report_text.hpp"

namespace vurn {
namespace fs = std::filesystem;

// Packs one dataset with one oracle plan under two manifest encodings and reports what the
// encoding changes. The two pack results feed a pair of matrix rows, the size reduction and two
// equality flags. The flags are worked out before the reports and enforced after them, so a
// failing run still leaves its matrix and summary. The JSON pack is the baseline throughout:
// reductions and plan-hash matches are measured against it.
double manifest_reduction_pct(std::uint64_t json_manifest_bytes, std::uint64_t compact_manifest_bytes) {
    if (json_manifest_bytes == 0) return 0.0;
    // Division is in double, as 250 / 1000 in integers would be 0. With 1000 JSON and 250 compact
    // bytes the result is 75; a compact manifest of 1200 bytes gives -20, so a growth shows as a
    // negative reduction.
    return (1.0 - static_cast<double>(compact_manifest_bytes) / static_cast<double>(json_manifest_bytes)) * 100.0;
}

// Each row carries both packs' manifest sizes beside its own, so either row can be read alone.
// row_pack has to be the pack that manifest_mode names; nothing here checks that.
void write_phase3b_matrix_row(std::ostream& out, const CheckpointedPackResult& json_pack,
                              const CheckpointedPackResult& compact_pack, std::string_view manifest_mode,
                              const CheckpointedPackResult& row_pack) {
    // Overhead is everything but payload, relative to payload: a 1500-byte archive with 1000
    // payload bytes gives 0.500000. Converting before subtracting keeps the unsigned sizes from
    // wrapping, and an empty payload yields 0 instead of a division by zero.
    const double overhead =
        row_pack.payload_bytes == 0
            ? 0.0
            : (static_cast<double>(row_pack.total_archive_bytes) - static_cast<double>(row_pack.payload_bytes)) /
                  static_cast<double>(row_pack.payload_bytes);
    // The decode cell compares with the fixture digest, while the check that ends the phase
    // compares the two packs with each other.
    out << "3B," << manifest_mode << "," << row_pack.archive_path.generic_string() << "," << row_pack.decoded_sha256
        << "," << row_pack.semantic_plan_hash << "," << row_pack.container_bytes_hash << ","
        << json_pack.manifest_bytes << "," << compact_pack.manifest_bytes << "," << row_pack.manifest_bytes << ","
        << row_pack.payload_bytes << "," << row_pack.total_archive_bytes << "," << CONTAINER_HEADER_FOOTER_BYTES << ","
        << format_fixed(overhead, 6) << "," << bool_text(row_pack.semantic_plan_hash == json_pack.semantic_plan_hash)
        << "," << bool_text(row_pack.decoded_sha256 == FIXTURE_DATASET_DIGEST) << ",native_binary_manifest_compaction\n";
}

void run_phase3b_binary_manifest(const fs::path& input, const fs::path& output, const fs::path& oracle_plan) {
    make_output_folder(output);
    const CheckpointedPackResult json_pack =
        pack_checkpointed_with_oracle_plan(input, output / PHASE3B_JSON_ARCHIVE, oracle_plan,
                                           std::string(MANIFEST_MODE_JSON), VerifyMode::Full, false, false);
    const CheckpointedPackResult compact_pack =
        pack_checkpointed_with_oracle_plan(input, output / PHASE3B_COMPACT_ARCHIVE, oracle_plan,
                                           std::string(MANIFEST_MODE_COMPACT), VerifyMode::Full, false, false);
    // Formatted once and used for both summary and console, so the two show the same three
    // decimals.
    const std::string reduction =
        format_fixed(manifest_reduction_pct(json_pack.manifest_bytes, compact_pack.manifest_bytes), 3);
    const bool plan_hash_kept = json_pack.semantic_plan_hash == compact_pack.semantic_plan_hash;
    const bool digest_kept = json_pack.decoded_sha256 == compact_pack.decoded_sha256;

    const fs::path matrix = output / PHASE3B_MATRIX_FILE;
    std::ostringstream rows;
    rows << PHASE3B_MATRIX_HEADER << "\n";
    // The JSON pack serves as baseline and row here, so this row's plan-hash cell is true by
    // construction; the compact row below holds the real comparison.
    write_phase3b_matrix_row(rows, json_pack, compact_pack, MANIFEST_MODE_JSON, json_pack);
    write_phase3b_matrix_row(rows, json_pack, compact_pack, MANIFEST_MODE_COMPACT, compact_pack);
    write_report_text(matrix, rows.str());

    const fs::path summary = output / PHASE3B_SUMMARY_FILE;
    std::string text = "# Native VURN Phase 3B Binary Manifest Compaction\n\n";
    text +=
        "Status: native compact-varint manifest writer/reader roundtripped the same checkpointed QDX semantic "
        "plan.\n\n";
    text += "- json manifest bytes: `" + std::to_string(json_pack.manifest_bytes) + "`\n";
    text += "- compact manifest bytes: `" + std::to_string(compact_pack.manifest_bytes) + "`\n";
    text += "- manifest reduction: `" + reduction + "%`\n";
    text += "- semantic plan hash preserved: `" + std::string(bool_text(plan_hash_kept)) + "`\n";
    text += "- decoded SHA preserved: `" + std::string(bool_text(digest_kept)) + "`\n\n";
    text += "Interpretation: this is a container compaction result only. It changes physical archive bytes, not the "
            "QDX plan.\n";
    write_report_text(summary, text);

    // The plan hash is tested first, so when both values differ this message is the one raised.
    if (!plan_hash_kept) fail(std::string(MSG_COMPACT_CHANGED_PLAN_HASH));
    if (!digest_kept) fail(std::string(MSG_COMPACT_DECODE_SHA_MISMATCH));
    std::cout << "phase3b_ok=true\n"
              << "manifest_reduction_pct=" << reduction << "\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
