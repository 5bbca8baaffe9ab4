// Outside archivers beside the program's own archives: ZIP, tar with gzip, tar then zstd or
// brotli, and 7z, each packing a dataset folder, restoring it into a fresh folder and proving the
// restored tree by its dataset digest; plus the run of the independent reference decoder.
// Every tool runs through the process runner with an argument vector (never a shell), its output
// goes to the baseline's log, and each run has a time limit. A tool works in a folder the run made
// for it (platform/tool_folder) and is given names inside it alone: the dataset is copied in
// first, untimed, and the archive, restore, log and side files are moved to the work folder below
// when the baseline is done. A missing tool, a failed or overlong
// run and a wrong restored tree are outcomes recorded in the result; only file-system errors
// while preparing or reading are raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corpora/corpus_primitives.hpp"

namespace vurn {

struct BaselineResult {
    std::string name;
    bool available = false;
    std::filesystem::path archive_path;  // set only when packing succeeded
    std::uint64_t archive_bytes = 0;
    double pack_ms = 0.0;
    double decode_ms = 0.0;
    bool decoded_ok = false;
    std::string notes;  // one fixed tag of the outcome
};

// A generous limit per tool run; a run that passes it is ended and counts as a failed pack or
// restore.
inline constexpr std::chrono::milliseconds OUTSIDE_TOOL_TIME_LIMIT = std::chrono::minutes(10);

// Baseline names and the folder under the output folder where most baselines work.
inline constexpr std::string_view BASELINE_ZIP_DEFLATE = "ZIP_deflate";
inline constexpr std::string_view BASELINE_TAR_GZIP = "tar_gzip";
inline constexpr std::string_view BASELINE_TAR_ZSTD = "tar_zstd";
inline constexpr std::string_view BASELINE_TAR_BROTLI = "tar_brotli";
inline constexpr std::string_view BASELINE_7Z = "7z";
inline constexpr std::string_view P7A_BASELINES_FOLDER = "p7a_baselines";

// Outcome tags. A compressor's tags are "<tool>" + the suffix.
inline constexpr std::string_view NOTES_ZIP_PACK_FAILED = "zip_pack_failed";
inline constexpr std::string_view NOTES_ZIP_PACKED = "powershell_compress_archive_deflate";
inline constexpr std::string_view NOTES_TAR_NOT_AVAILABLE = "tar_not_available";
inline constexpr std::string_view NOTES_TAR_GZIP_PACK_FAILED = "tar_gzip_pack_failed";
inline constexpr std::string_view NOTES_TAR_GZIP_PACKED = "tar_gzip_solid_stream_reference";
inline constexpr std::string_view NOTES_TOOL_OR_TAR_NOT_AVAILABLE_SUFFIX = "_or_tar_not_available";
inline constexpr std::string_view NOTES_TAR_PACK_FAILED = "tar_pack_failed";
inline constexpr std::string_view NOTES_TOOL_PACK_FAILED_SUFFIX = "_pack_failed";
inline constexpr std::string_view NOTES_EXTERNAL_TAR_PREFIX = "external_tar_";
inline constexpr std::string_view NOTES_7Z_NOT_AVAILABLE = "7z_not_available";
inline constexpr std::string_view NOTES_7Z_PACK_FAILED = "7z_pack_failed";
inline constexpr std::string_view NOTES_7Z_PACKED = "external_7z";

// The reference decoder, relative to the current folder (the repository top), run with python3.
inline constexpr std::string_view REFERENCE_DECODER_SCRIPT = "experiments/06_vurn_archive/vurn_qdx_p0_p1.py";

// True when PATH holds an executable file of that name.
bool is_tool_available(std::string_view name);

// The text that stands for the path on a command-processor line: in double quotes, each double
// quote written as backslash + double quote. Text only: nothing here is ever given to a shell.
std::string quote_path_for_cmd(const std::filesystem::path& path);
// The text that stands for the path inside a PowerShell command: in single quotes, each single
// quote doubled. Text only, as above.
std::string quote_path_for_powershell(const std::filesystem::path& path);

// <output>/p7a_baselines/<id>/: "zip -q -r -X ../<zip> ." inside the dataset's copy, then
// "unzip -q -o <zip> -d zip_decoded". Always available: a missing zip is a failed pack.
BaselineResult run_zip_deflate_baseline(const CorpusEntry& corpus, const std::filesystem::path& output,
                                        std::string_view expected_digest,
                                        std::chrono::milliseconds time_limit = OUTSIDE_TOOL_TIME_LIMIT);
// <output>/<folder_name>/<id>/: "tar -czf baseline.tar.gz --force-local -C <copy> ." and "tar -xzf"
// (every tar run keeps its archive name a local file, a colon in it or not).
BaselineResult run_tar_gzip_baseline(const CorpusEntry& corpus, const std::filesystem::path& output,
                                     std::string_view expected_digest, std::string_view folder_name,
                                     std::chrono::milliseconds time_limit = OUTSIDE_TOOL_TIME_LIMIT);
// <output>/p7a_baselines/<id>/: an uncompressed tar, then the compressor ("zstd" gives the zstd
// forms, any other name the brotli forms); restored the same way back.
BaselineResult run_tar_compressor_baseline(const CorpusEntry& corpus, const std::filesystem::path& output,
                                           std::string_view expected_digest, std::string_view tool,
                                           std::chrono::milliseconds time_limit = OUTSIDE_TOOL_TIME_LIMIT);
// <output>/p7a_baselines/<id>/baseline.7z: "7z a -t7z ../<archive> . -y" inside the dataset's
// copy, then "7z x <archive> -o7z_decoded -y".
BaselineResult run_7z_baseline(const CorpusEntry& corpus, const std::filesystem::path& output,
                               std::string_view expected_digest,
                               std::chrono::milliseconds time_limit = OUTSIDE_TOOL_TIME_LIMIT);

// The archive bytes of a baseline that was available, else 0, as the matrices print them.
inline std::uint64_t baseline_bytes_or_zero(const BaselineResult& baseline) {
    return baseline.available ? baseline.archive_bytes : 0;
}

// How much larger (positive) or smaller the archive is than an available baseline, in percent with
// three decimals, as the bundle matrices print it; "0.000" when the baseline made nothing.
std::string baseline_delta_text(const BaselineResult& baseline, std::uint64_t archive_bytes);

// Removes the decode folder, then runs "python3 -I <script> --decode --archive archive.vurn
// --decode-output-dir <decode folder's name>" in a tool folder for the decode folder, with the
// script (REFERENCE_DECODER_SCRIPT, from the current folder) and the archive copied in: the copy
// is what runs, so nobody who can change the folder the script came from changes what runs as
// this user meanwhile. The output goes to the log (replaced) and the decoded tree to the decode
// folder. True when it exits 0 and the log holds "decoded_sha256=" followed by the expected digest.
bool run_python_reference_decode(const std::filesystem::path& archive, const std::filesystem::path& decode_folder,
                                 const std::filesystem::path& log, std::string_view expected_digest,
                                 std::chrono::milliseconds time_limit = OUTSIDE_TOOL_TIME_LIMIT);

}  // namespace vurn
