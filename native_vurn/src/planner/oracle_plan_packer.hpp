// The oracle-plan packer of the checkpointed variant ("checkpointed_qdx"): packs a folder exactly
// as a support-cut plan document prescribes (each chunk's byte range, method, stream and delta
// base), writes a JSON or compact manifest and the container, proves the archive by the requested
// verify mode, and writes the phase-2A pack matrix and summary beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "format/text_fields.hpp"
#include "platform/bytes.hpp"
#include "format/container.hpp"
#include "format/dataset.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"

namespace vurn {

// Folders beside the archive that the verify modes full-no-write (only anchors the path checks,
// never created) and full (the copy restored in a folder of the run's own takes this name once it
// passed, in place of an earlier one) use.
inline constexpr std::string_view PACK_VERIFY_NO_WRITE_FOLDER = "nova_pack_verify_no_write";
inline constexpr std::string_view PACK_VERIFY_DECODED_FOLDER = "nova_pack_verify_decoded";

inline constexpr std::string_view PHASE2A_MATRIX_FILE = "native_vurn_phase2a_pack_matrix.csv";
inline constexpr std::string_view PHASE2A_SUMMARY_FILE = "native_vurn_phase2a_summary.md";
// The golden fixture (experiments/06_vurn_archive/fixture, made by tools/make_golden_fixture):
// its dataset digest, and the plan hash of its frozen reference plan
// (experiments/06_vurn_archive/raw/support_cut_plan.json), against which the matrix's last
// column compares.
inline constexpr std::string_view FIXTURE_DATASET_DIGEST =
    "7e0a567a25db1fe0220ea470ceccc0e8c52624318755c5a0bd27caf122099bf8";
inline constexpr std::string_view FIXTURE_PLAN_DIGEST =
    "ded0ad5cc233d31ef6c45c6531cf72cbac8bfdcbd67678ba12c1fa85120dc103";

inline constexpr std::string_view MANIFEST_MODE_JSON = "json";
inline constexpr std::string_view MANIFEST_MODE_COMPACT = "compact";
inline constexpr std::string_view MANIFEST_MODE_BINARY = "binary";  // the compact manifest too

inline constexpr std::string_view MSG_ORACLE_DATASET_MISMATCH =
    "input dataset sha does not match oracle support_cut_plan.json";
inline constexpr std::string_view MSG_ORACLE_MISSING_FILE = "input missing file required by oracle plan: ";  // + path
inline constexpr std::string_view MSG_ORACLE_CHUNK_OUTSIDE_FILE = "oracle chunk outside input file: ";      // + path
inline constexpr std::string_view MSG_DELTA_CHUNK_MISSING_BASE = "delta chunk missing base id";
inline constexpr std::string_view MSG_UNSUPPORTED_PACK_METHOD = "unsupported pack method: ";      // + method
inline constexpr std::string_view MSG_UNSUPPORTED_MANIFEST_MODE = "unsupported manifest mode: ";  // + mode
inline constexpr std::string_view MSG_SELF_DECODE_NO_WRITE_FAILED = "self-decode no-write verification failed";
inline constexpr std::string_view MSG_SELF_DECODE_FAILED = "self-decode verification failed";

struct CheckpointedPackResult {
    std::filesystem::path archive_path;  // as given
    std::string decoded_sha256;          // dataset digest of the packed folder
    std::string semantic_plan_hash;      // the plan's own hash, written into the archive
    std::string container_bytes_hash;    // SHA-256 of the archive file as written
    std::uint64_t payload_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t total_archive_bytes = 0;  // the archive file's size on disk
    std::uint64_t support_count = 0;        // rows of the plan's support_cut_table
    std::uint64_t checkpoint_count = 0;     // rows of the plan's checkpoint_table
};

inline CheckpointedPackResult init_checkpointed_pack_result() { return CheckpointedPackResult{}; }

// Milliseconds of the pack's stages; the packer only writes them.
struct CheckpointedPackPerf {
    double setup_ms = 0;           // dataset read and digest, plan load and checks, deflate binding
    double payload_encode_ms = 0;  // encoding every chunk and joining the payload
    double manifest_write_ms = 0;
    double archive_write_ms = 0;
    double checksum_ms = 0;  // hashing the written archive
    double verify_ms = 0;    // verify modes 1 to 3 only
    double total_ms = 0;     // the whole call, reports and printing included
};

inline CheckpointedPackPerf init_checkpointed_pack_perf() { return CheckpointedPackPerf{}; }

// Packs dataset_dir into archive_path as the plan file prescribes. manifest_mode is "json",
// "compact" or "binary". The plan is checked before anything is cut or written; the archive is
// written through a temporary file. With print_report the report lines go to standard output
// once everything has succeeded.
CheckpointedPackResult pack_checkpointed_with_oracle_plan(const std::filesystem::path& dataset_dir,
                                                          const ArchiveDestination& archive,
                                                          const std::filesystem::path& plan_path,
                                                          const std::string& manifest_mode, VerifyMode verify_mode,
                                                          bool write_report, bool print_report,
                                                          CheckpointedPackPerf* perf = nullptr);

// The bytes [offset, offset + size) of the file a probe row names, as a view into the dataset.
ByteView slice_oracle_chunk(const Json& probe_row, const DatasetFiles& dataset);

// The phase-2A pack matrix and summary, in `folder` (the current folder when empty). A report
// file that cannot be opened is skipped.
void write_phase2a_reports(const std::filesystem::path& folder, const CheckpointedPackResult& result);
// The same two reports as paths in `folder` and their texts, for a pack that places them itself.
struct Phase2aReport {
    std::filesystem::path path;
    std::string text;
};
std::vector<Phase2aReport> phase2a_reports(const std::filesystem::path& folder, const CheckpointedPackResult& result);

// The report lines of a pack, as printed with print_report.
std::string oracle_pack_report_lines(const CheckpointedPackResult& result, VerifyMode verify_mode);

}  // namespace vurn
