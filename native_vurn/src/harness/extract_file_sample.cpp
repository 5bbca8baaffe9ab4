// The sample single-file extraction check. Each sample lands under one flat name inside the
// folder, so no canonical path can lead outside it; the file is replaced, never written through a
// link left at that name.
#include "harness/extract_file_sample.hpp"

#include <string>
#include <string_view>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/family_breakdown.hpp"
#include "format/file_io.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"

namespace vurn {

bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed) {
    const ArchiveIndex index = build_archive_index(archive);
    bool all_ok = true;
    double total = 0.0;
    for (const Json* entry : pick_family_examples(archive.manifest, EXTRACT_SAMPLE_LIMIT)) {
        const std::string& path = json_as_string_ref(json_at(*entry, "canonical_path"));
        const auto start = MonotonicClock::now();
        const Bytes restored = decode_archive_file(archive, index, *entry);
        const std::filesystem::path target = folder / sanitize_file_name(path);
        std::filesystem::create_directories(folder);
        write_report_text(target, std::string_view(reinterpret_cast<const char*>(restored.data()), restored.size()));
        total += elapsed_ms(start);
        if (all_ok) all_ok = sha256_hex_bytes(read_file_bytes(target)) == json_as_string_ref(json_at(*entry, "file_sha256"));
    }
    if (elapsed != nullptr) *elapsed = total;
    return all_ok;
}

}  // namespace vurn
