// The future-version copy of a golden bundle archive and the test that readers refuse it.
#include "harness/future_manifest_archive.hpp"

#include <exception>

#include "commands/exit_codes.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

constexpr std::uint64_t BUNDLE_MAGIC_BYTES = 8;

}  // namespace

Bytes with_bundle_manifest_version(ByteView manifest, std::uint64_t version) {
    // The cursor starts just past the magic, and the varint reader moves it to the first byte
    // after the old version, which is where the unchanged tail begins.
    std::uint64_t cursor = BUNDLE_MAGIC_BYTES;
    read_uvarint(manifest, cursor);  // the old version, skipped
    Bytes changed(manifest.begin(), manifest.begin() + BUNDLE_MAGIC_BYTES);
    // The new varint may differ in length from the old one (99 takes one byte, 200 takes two), so
    // the manifest is rebuilt around it rather than patched in place.
    put_uvarint(changed, version);
    changed.insert(changed.end(), manifest.begin() + static_cast<std::ptrdiff_t>(cursor), manifest.end());
    return changed;
}

bool future_manifest_version_refused(const std::filesystem::path& golden_archive,
                                     const std::filesystem::path& future_archive, std::uint64_t version) {
    try {
        const LoadedArchive golden = read_archive_timed(golden_archive);
        const Bytes manifest = with_bundle_manifest_version(golden.manifest_bytes, version);
        write_container(future_archive, manifest, golden.payload_bytes, golden.sha256_original,
                        golden.compression_plan_hash, MANIFEST_FLAG_P7B);
        // Only the exception matters here, so the archive read is dropped. Getting past this line
        // means the reader accepted the version, and the function ends in false.
        read_archive_timed(future_archive);
    } catch (const std::exception& failure) {
        return exit_code_for_error(failure) == static_cast<int>(ExitCode::unsupported_format);
    }
    return false;
}

}  // namespace vurn
