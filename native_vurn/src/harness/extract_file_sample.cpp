// The single-file restore check. Only the restore and the write of each sample are timed; the
// index, the read-back and the comparison lie outside the measured span.
#include "harness/extract_file_sample.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/family_breakdown.hpp"
#include "format/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"

namespace vurn {

bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder, double* elapsed_total_ms) {
    const ArchiveIndex index = build_archive_index(archive);
    const std::vector<const Json*> samples = pick_family_examples(archive.manifest, EXTRACT_FILE_SAMPLE_LIMIT);
    bool all_ok = true;
    double total = 0;
    for (const Json* entry : samples) {
        const std::string& canonical_path = json_as_string_ref(json_at(*entry, "canonical_path"));
        const auto start = MonotonicClock::now();
        const Bytes restored = decode_archive_file(archive, index, *entry);
        // The flat name holds no separator and no drive, so the sample lands inside the folder;
        // it replaces whatever is there (a planted link included) rather than writing through it.
        const std::filesystem::path target = folder / sanitize_file_name(canonical_path);
        std::filesystem::create_directories(folder);
        write_report_text(target, std::string_view(reinterpret_cast<const char*>(restored.data()), restored.size()));
        total += elapsed_ms(start);
        if (all_ok) {
            all_ok = sha256_hex_bytes(read_file_bytes(target)) == json_as_string_ref(json_at(*entry, "file_sha256"));
        }
    }
    if (elapsed_total_ms != nullptr) *elapsed_total_ms = total;
    return all_ok;
}

}  // namespace vurn
