// The index/inspect refactor gate. Nothing restored is written: each representative is decoded
// into memory and compared with its recorded digest.
#include "studies/p19r_index_inspect.hpp"

#include <set>
#include <string>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "harness/cache_identity.hpp"
#include "harness/refactor_gate_checks.hpp"
#include "harness/study_files.hpp"
#include "studies/p18r_container.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view P19R_SUMMARY_HEADING = "# Native VURN P19R Archive Index / Inspect Helpers Refactor";
constexpr std::string_view P19R_SUMMARY_SENTENCE =
    "P19R validates the archive-index and inspect/list/why/extract-file lookup seam. Public UX and manifest semantics "
    "are unchanged.";

}  // namespace

// Reads the golden archive once, then uses that loaded copy for the index, the single-file
// restores and the final whole-archive check.
void run_p19r_index_inspect_refactor(const fs::path& output) {
    make_output_folder(output);
    if (!has_passed_outputs(output / P18R_SUMMARY_NAME, {output / P18R_MATRIX_NAME}))
        fail(std::string(MSG_P19R_NEEDS_P18R));

    const fs::path matrix_path = output / P19R_MATRIX_NAME;
    const fs::path summary_path = output / P19R_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P19R_MATRIX_HEADER);
    bool gate_ok = true;

    // No existence test first: a missing golden archive ends the run with the reader's message.
    const fs::path golden = golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    const LoadedArchive archive = read_archive_timed(golden);
    // The index and the picked entries are used together with the loaded archive, so the archive
    // must outlive the loop.
    const ArchiveIndex index = build_archive_index(archive);
    std::set<std::string> families_seen;
    for (const Json* entry : pick_family_examples(archive.manifest, P19R_REPRESENTATIVES)) {
        // This is a reference to the string inside the manifest, not a copy, so it is valid only
        // while the archive is loaded and unchanged.
        const std::string& path = json_as_string_ref(json_at(*entry, manifest_key::canonical_path));
        const std::string family = file_entry_family(*entry);
        // The lookup result is kept apart from the decoding, so a path missing from the index
        // fails the row even if the bytes restore correctly.
        const bool found = index.files.contains(path);
        const Bytes bytes = decode_archive_file(archive, index, *entry);
        // The digests are compared as hexadecimal text, so the recorded one must use the same
        // letter case as sha256_hex_bytes.
        const bool sha_ok = sha256_hex_bytes(bytes) == json_as_string_ref(json_at(*entry, manifest_key::file_sha256));
        families_seen.insert(family);
        // The two flags can differ: a matching digest with a path missing from the index gives
        // true for sha_ok and false for passed.
        matrix.add_row(csv_row({"representative_lookup_extract", path, family, "why_list_extract_file",
                                bool_text(sha_ok), bool_text(found && sha_ok), "archive_index_lookup_preserved"}));
        gate_ok = gate_ok && found && sha_ok;
    }

    // This runs even after a failed representative, so the matrix always gets its whole-archive
    // row if nothing throws.
    const bool verify_ok = restores_to_header_digest(archive, golden);
    matrix.add_row("verify_safe," + golden.generic_string() + ",all,verify_safe,true," + std::string(bool_text(verify_ok)) +
                   ",verify_behavior_preserved");

    // If no representative is picked, the loop never runs and gate_ok keeps its initial true.
    // Requiring a seen family stops such an empty check from passing.
    const bool passed = gate_ok && verify_ok && !families_seen.empty();
    finish_gate(summary_path, gate_summary_text(P19R_SUMMARY_HEADING, passed, P19R_SUMMARY_SENTENCE, matrix_path), passed,
                MSG_P19R_FAILED, "p19r_index_inspect_refactor_ok=true", matrix_path);
}

}  // namespace vurn
