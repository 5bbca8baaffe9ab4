// Verify commands. All proving is done by the reader and the restorer, which check every digest
// before anything is written; these functions only choose the target, time and report.
#include "commands/verify_commands.hpp"

#include <iostream>
#include <utility>

#include "commands/timing_reports.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "platform/error.hpp"
#include "platform/private_folder.hpp"
#include "format/sha256.hpp"

namespace vurn {

std::filesystem::path verify_scratch_folder(const std::filesystem::path& archive_path, std::string_view prefix) {
    const std::string digest = sha256_hex_string(archive_path.generic_string());
    return folder_beside(archive_path) / (std::string(prefix) + digest.substr(0, VERIFY_SCRATCH_HASH_CHARS));
}

void run_verify_full(const std::filesystem::path& archive_path) {
    const LoadedArchive archive = read_archive_timed(archive_path, nullptr, ManifestForm::bundle_tables);
    // This run's own, under a name no other check uses, and held: whatever appears at its name
    // meanwhile is never written through. A failure takes the folder with it.
    PrivateFolder scratch(verify_scratch_folder(archive_path, VERIFY_EXTRACT_PREFIX), PrivateFolder::Use::scratch);
    const ArchiveIndex index = build_archive_index(archive);
    const std::string decoded = decode_archive_files_into(archive, index, scratch);
    scratch.remove();
    std::cout << "verify_ok=true\n"
              << "decoded_sha256=" << decoded << "\n"
              << "compression_plan_hash=" << archive.compression_plan_hash << "\n";
}

void run_verify_no_write(const std::filesystem::path& archive_path) {
    DecodeTiming timing = init_decode_timing();
    const LoadedArchive archive = read_archive_timed(archive_path, &timing, ManifestForm::bundle_tables);
    const std::filesystem::path target = verify_scratch_folder(archive_path, VERIFY_NO_WRITE_PREFIX);
    const std::string decoded = verify_decoded_no_write(archive, target, &timing);
    std::cout << "verify_ok=true\n"
              << "verify_mode=full-no-write\n"
              << "decoded_sha256=" << decoded << "\n"
              << "compression_plan_hash=" << archive.compression_plan_hash << "\n"
              << "total_verify_full_ms=" << format_fixed3(timing.total_verify_full_ms) << "\n";
}

std::string verify_decoded_no_write(const LoadedArchive& archive, const std::filesystem::path& target,
                                    DecodeTiming* timing) {
    const ArchiveIndex index = build_archive_index(archive, timing);
    return decode_archive_files(archive, index, target, false, timing);
}

double time_verify_no_write_virtual(const std::filesystem::path& archive_path, std::string* decoded_sha256,
                                    DecodeTiming* timing) {
    const auto start = MonotonicClock::now();
    const LoadedArchive archive = read_archive_timed(archive_path, timing);
    const std::filesystem::path target = archive_path.parent_path() / VERIFY_NO_WRITE_VIRTUAL;
    std::string decoded = verify_decoded_no_write(archive, target, timing);
    const double elapsed = elapsed_ms(start);
    if (timing) timing->total_verify_full_ms = elapsed;
    if (decoded_sha256) *decoded_sha256 = std::move(decoded);
    return elapsed;
}

}  // namespace vurn
