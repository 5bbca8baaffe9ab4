// What the refactor gates share. The archive re-check reads the archive once: the safe verify
// restores from the archive already read instead of reading the file a second time.
#include "harness/refactor_gate_checks.hpp"

#include <iostream>
#include <string>

#include "commands/verify_commands.hpp"
#include "platform/error.hpp"
#include "harness/cache_identity.hpp"
#include "harness/extract_file_sample.hpp"
#include "harness/report_files.hpp"
#include "platform/report_text.hpp"

namespace vurn {

std::filesystem::path golden_archive_path(const std::filesystem::path& output, std::string_view name) {
    return output / P14_GOLDEN_ARCHIVES_DIR / name;
}

bool restores_to_header_digest(const LoadedArchive& archive, const std::filesystem::path& archive_path) {
    // The folder only anchors the path checks, as in the no-write verify command; it is never made.
    const std::string decoded = verify_decoded_no_write(archive, archive_path.parent_path() / VERIFY_NO_WRITE_VIRTUAL);
    return decoded == archive.sha256_original;
}

bool recheck_archive(const std::filesystem::path& archive_path, const std::filesystem::path& sample_folder) {
    if (!path_exists(archive_path)) return false;
    const LoadedArchive archive = read_archive_timed(archive_path);
    if (!restores_to_header_digest(archive, archive_path)) return false;
    return check_extract_file_sample(archive, sample_folder);
}

std::string gate_summary_text(std::string_view heading, bool passed, std::string_view sentence,
                              const std::filesystem::path& matrix) {
    std::string text = std::string(heading) + "\n\n";
    text += std::string(passed ? STATUS_PASSED : STATUS_FAILED) + "\n\n";
    text += std::string(sentence) + "\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + matrix.generic_string() + "`\n";
    return text;
}

void finish_gate(const std::filesystem::path& summary, std::string_view summary_text, bool passed,
                 std::string_view failure_message, std::string_view ok_line, const std::filesystem::path& matrix) {
    write_report_text(summary, summary_text);
    if (!passed) fail(std::string(failure_message));
    std::cout << ok_line << "\n"
              << "matrix=" << report_path_text(matrix) << "\n"
              << "summary=" << report_path_text(summary) << "\n";
}

}  // namespace vurn
