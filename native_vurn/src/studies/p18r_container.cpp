// The container refactor gate. A missing archive is a failed row, not an error; an archive that is
// there but does not read, restore or sample ends the run with the reader's own message.
#include "studies/p18r_container.hpp"

#include <exception>
#include <string>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "harness/cache_identity.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/refactor_gate_checks.hpp"
#include "harness/report_files.hpp"
#include "studies/p17r_path_safety.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// How many bytes the truncation case cuts off: the cut falls inside the 103-byte footer.
constexpr std::size_t TRUNCATED_BYTES = 32;
constexpr std::uint8_t HEADER_DAMAGE_MASK = 0x55;

// The five archives in the order they are read: the release candidate's compact-v1, p7b-v2, p9-v3
// and negative-guarded archives, then the metadata-writer study's p9-v4 archive.
std::vector<fs::path> archives_to_read(const fs::path& output) {
    return {golden_archive_path(output, GOLDEN_COMPACT_V1_NAME), golden_archive_path(output, GOLDEN_P7B_BUNDLE_V2_NAME),
            golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME),
            golden_archive_path(output, GOLDEN_NEGATIVE_GUARDED_NAME), output / P17A_EXPERIMENTAL_P9_V4_ARCHIVE};
}

// Read, safe verify, and the sample extraction for an archive with at least one file.
bool archive_case_ok(const fs::path& archive_path, const fs::path& sample_folder) {
    if (!path_exists(archive_path)) return false;
    const LoadedArchive archive = read_archive_timed(archive_path);
    if (!restores_to_header_digest(archive, archive_path)) return false;
    if (json_as_array(json_at(archive.manifest, manifest_key::file_table)).empty()) return false;
    return check_extract_file_sample(archive, sample_folder);
}

constexpr std::string_view P18R_SUMMARY_HEADING = "# Native VURN P18R Container Read/Write Helpers Refactor";
constexpr std::string_view P18R_SUMMARY_SENTENCE =
    "P18R keeps the binary layout unchanged and validates compact-v1, p7b-v2, p9-v3, negative guarded, and p9-v4 "
    "experimental read paths. Container helper declarations live in the container module; main orchestration remains "
    "behavior-preserving.";

}  // namespace

void run_p18r_corruption_case(const fs::path& output, StudyCsv& matrix, bool& gate_ok, std::string_view case_id,
                              ByteView corrupted) {
    const fs::path copy = output / P18R_CORRUPT_DIR / (std::string(case_id) + ".vurn");
    make_output_folder(copy.parent_path());
    write_report_bytes(copy, corrupted);
    bool refused = false;
    try {
        static_cast<void>(read_archive_timed(copy));
    } catch (const std::exception&) {
        refused = true;
    }
    matrix.add_row(std::string(case_id) + "," + copy.generic_string() + ",false,false,false,false,true," +
                   std::string(bool_text(refused)) + ",expected_clean_corruption_failure");
    gate_ok = gate_ok && refused;
}

void run_p18r_container_refactor(const fs::path& output) {
    make_output_folder(output);
    if (!has_passed_outputs(output / P17R_SUMMARY_NAME, {output / P17R_MATRIX_NAME}))
        fail(std::string(MSG_P18R_NEEDS_P17R));

    const fs::path matrix_path = output / P18R_MATRIX_NAME;
    const fs::path summary_path = output / P18R_SUMMARY_NAME;
    StudyCsv matrix(matrix_path, P18R_MATRIX_HEADER);
    bool gate_ok = true;
    for (const fs::path& archive : archives_to_read(output)) {
        const std::string case_id = archive.stem().string();
        const bool ok = archive_case_ok(archive, output / P18R_EXTRACT_DIR / case_id);
        const std::string flag(bool_text(ok));
        matrix.add_row(case_id + "," + archive.generic_string() + "," + flag + ",true,true," + flag + ",false," + flag +
                       ",container_read_dispatch_validation");
        gate_ok = gate_ok && ok;
    }

    const fs::path golden = golden_archive_path(output, GOLDEN_P9_AUTO_MIXED_V3_NAME);
    if (path_exists(golden)) {
        Bytes bytes = read_file_bytes(golden);
        // A golden archive that no longer validates ends the run here, before any copy is made.
        static_cast<void>(read_archive_image(bytes));
        Bytes damaged_header = bytes;
        if (!damaged_header.empty()) damaged_header[0] = static_cast<std::uint8_t>(damaged_header[0] ^ HEADER_DAMAGE_MASK);
        run_p18r_corruption_case(output, matrix, gate_ok, "corrupt_header", damaged_header);
        if (bytes.size() > TRUNCATED_BYTES) bytes.resize(bytes.size() - TRUNCATED_BYTES);
        run_p18r_corruption_case(output, matrix, gate_ok, "truncated_payload", bytes);
    }

    finish_gate(summary_path, gate_summary_text(P18R_SUMMARY_HEADING, gate_ok, P18R_SUMMARY_SENTENCE, matrix_path), gate_ok,
                MSG_P18R_FAILED, "p18r_container_refactor_ok=true", matrix_path);
}

}  // namespace vurn
