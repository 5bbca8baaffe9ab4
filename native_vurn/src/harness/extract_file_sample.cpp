// Sample single-file restores, written flat into the caller's folder and read back.
#include "harness/extract_file_sample.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/family_breakdown.hpp"
#include "format/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"

namespace vurn {

bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_ms_out) {
    const ArchiveIndex index = build_archive_index(archive);
    bool all_ok = true;
    double total_ms = 0;
    bool folder_made = false;
    for (const Json* entry : pick_family_examples(archive.manifest, EXTRACT_FILE_SAMPLE_LIMIT)) {
        const std::string& path = json_as_string_ref(json_at(*entry, manifest_key::canonical_path));
        const auto start = MonotonicClock::now();
        const Bytes restored = decode_archive_file(archive, index, *entry);
        // The flat name has no separator and no drive, so the sample never leaves the folder; it
        // is put in place by a rename, so a link already at that name is replaced, not followed.
        const std::filesystem::path target = folder / sanitize_file_name(path);
        if (!folder_made) {
            std::filesystem::create_directories(folder);
            folder_made = true;
        }
        write_report_text(target, std::string_view(reinterpret_cast<const char*>(restored.data()), restored.size()));
        total_ms += elapsed_ms(start);
        if (all_ok) {
            all_ok = sha256_hex_bytes(read_file_bytes(target)) ==
                     json_as_string_ref(json_at(*entry, manifest_key::file_sha256));
        }
    }
    if (elapsed_ms_out != nullptr) *elapsed_ms_out = total_ms;
    return all_ok;
}

}  // namespace vurn
