// The shared single-file restore proof and its flat, link-safe file writer.
#include "harness/extract_file_sample.hpp"

#include <vector>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "platform/restore_writer.hpp"
#include "format/sha256.hpp"
#include "format/timing.hpp"
#include "harness/report_helpers.hpp"
#include "harness/timing_gate.hpp"

namespace vurn {

// Different paths can share a flat name: "a/b" and "a_b" both become "a_b". The sample check
// therefore reads each file back before it writes the next.
std::string flat_sample_name(std::string_view canonical_path) { return sanitize_file_name(canonical_path); }

void write_file_in_folder(const std::filesystem::path& folder, const std::string& name, ByteView bytes) {
    // A name that is empty, a dot name or holds a separator would leave the folder it names.
    const std::filesystem::path target = folder / name;
    // Tested before the writer is made, so a refused name touches no folder. "a/b" is refused,
    // "a..b" is accepted.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        fail(MSG_CANNOT_WRITE_FILE, target.generic_string());
    // The commit comes last: an exception in any earlier step leaves the writer uncommitted.
    RestoreWriter writer(folder);
    RestoreWriter::File& file = writer.begin(target);
    file.write(bytes);
    file.finish();
    writer.commit();
}

bool check_extract_file_sample(const LoadedArchive& archive, const std::filesystem::path& folder,
                               double* elapsed_ms_out) {
    // Built once for all samples and outside the clock, so the reported time leaves it out.
    const ArchiveIndex index = build_archive_index(archive);
    const std::vector<const Json*> samples = pick_family_examples(archive.manifest, EXTRACT_FILE_SAMPLE_LIMIT);
    bool all_ok = true;
    double total = 0;
    for (const Json* entry : samples) {
        const std::string& path = json_as_string_ref(json_at(*entry, manifest_key::canonical_path));
        const std::string name = flat_sample_name(path);
        const auto restore_and_write = [&] {
            // The clock starts inside the lambda, so time spent before run_timed calls it is not
            // counted; the read-back and hashing below are not counted either.
            const auto start = MonotonicClock::now();
            const Bytes bytes = decode_archive_file(archive, index, *entry);
            write_file_in_folder(folder, name, bytes);
            total += elapsed_ms(start);
        };
        if (elapsed_ms_out != nullptr) {
            run_timed(restore_and_write);
        } else {
            restore_and_write();
        }
        // After the first mismatch all_ok is not assigned again, so a later good sample cannot
        // turn the verdict back to true.
        if (!all_ok) continue;
        const std::string& recorded = json_as_string_ref(json_at(*entry, manifest_key::file_sha256));
        all_ok = sha256_hex_bytes(read_file_bytes(folder / name)) == recorded;
    }
    // Set only after the loop: when a restore or write throws, the caller's value stays unchanged.
    if (elapsed_ms_out != nullptr) *elapsed_ms_out = total;
    return all_ok;
}

}  // namespace vurn
