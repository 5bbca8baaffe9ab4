// The sample single-file extraction check. The index is built once for all samples; the timed span
// of each sample is its restore and its write, not the read-back.
#include "harness/extract_file_sample.hpp"

#include <string>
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
    const std::vector<const Json*> samples = pick_family_examples(archive.manifest, EXTRACT_FILE_SAMPLE_FAMILIES);
    bool all_ok = true;
    double total = 0;
    for (const Json* entry : samples) {
        const std::string& path = json_as_string_ref(json_at(*entry, manifest_key::canonical_path));
        const auto start = MonotonicClock::now();
        const Bytes bytes = decode_archive_file(archive, index, *entry);
        // One flat name: no separator or drive is left, so the sample cannot leave the folder, and a
        // link already at that name is replaced, never written through.
        const std::filesystem::path target = folder / sanitize_file_name(path);
        std::filesystem::create_directories(folder);
        write_report_bytes(target, bytes);
        total += elapsed_ms(start);
        if (all_ok) {
            all_ok = sha256_hex_bytes(read_file_bytes(target)) ==
                     json_as_string_ref(json_at(*entry, manifest_key::file_sha256));
        }
    }
    if (elapsed_ms_out != nullptr) *elapsed_ms_out = total;
    return all_ok;
}

}  // namespace vurn
