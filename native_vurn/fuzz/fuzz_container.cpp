// Fuzz target of the archive reader: the container checks, the manifest reader the flags select,
// the index, and a no-write restore of every file when the archive validates. Footer digests are
// recomputed on a second pass, so mutations of the manifest and payload get past the checksums and
// reach the manifest readers, the index and the decoders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <variant>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "format/family_breakdown.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "fuzz_support.hpp"
#include "vurn/manifest.hpp"

namespace {

using namespace vurn;

// Never created: a no-write restore only anchors its target checks there.
const std::filesystem::path OUTPUT_DIR = "/nonexistent/vurn_fuzz_output";

// Single-file restores to try per archive, beyond the whole restore.
constexpr std::size_t MAX_SINGLE_FILE_DECODES = 16;

const Json* member_of(const Json& object, const char* key) {
    const auto* members = std::get_if<JsonObject>(&object.value);
    if (members == nullptr) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

std::uint64_t number_or_zero(const Json* value) {
    if (value == nullptr || !value->is_number()) return 0;
    return json_number_to_u64(std::get<double>(value->value));
}

// True when a restore may not decode past the fuzz bounds. A bundle stream costs its own declared
// size; chunks cost only what the files restored from them declare (a file's chunks must add up to
// it, and every delta base must be a chunk of such a file), so chunk streams are not counted: one
// that claims gigabytes must still be refused within the bounds. Entries of the wrong shape count
// as zero: the decoders refuse them on their own, and that refusal is worth reaching.
bool restore_is_bounded(const Json& manifest) {
    const Json* files = member_of(manifest, "file_table");
    const Json* directory = member_of(manifest, "payload_stream_directory");
    if (files == nullptr || !files->is_array()) return true;
    std::uint64_t total = 0;
    std::set<std::uint64_t> bundle_streams;
    for (const Json& entry : std::get<JsonArray>(files->value)) {
        if (const Json* stream = member_of(entry, "bundle_payload_stream_id")) {
            bundle_streams.insert(number_or_zero(stream));
            continue;
        }
        total += std::min(number_or_zero(member_of(entry, "original_file_size")), fuzz::MAX_RESTORE_BYTES + 1);
        if (total > fuzz::MAX_RESTORE_BYTES) return false;
    }
    if (directory == nullptr || !directory->is_array()) return true;
    for (const Json& entry : std::get<JsonArray>(directory->value)) {
        if (!bundle_streams.count(number_or_zero(member_of(entry, "payload_stream_id")))) continue;
        std::uint64_t size = number_or_zero(member_of(entry, "uncompressed_logical_byte_count"));
        if (const Json* flags = member_of(entry, "method_specific_flags"))
            size = std::max(size, number_or_zero(member_of(*flags, "original_size")));
        if (size > fuzz::MAX_STREAM_BYTES) return false;
        total += size;
        if (total > fuzz::MAX_RESTORE_BYTES) return false;
    }
    return true;
}

// The readers of list, inspect and the family reports take the manifest document as it is.
void read_reports(const Json& manifest, const ArchiveIndex& index) {
    fuzz::accepts([&] { build_family_breakdown(manifest); });
    fuzz::accepts([&] { pick_family_examples(manifest, 4); });
    fuzz::accepts([&] { sum_original_file_sizes(manifest); });
    for (const auto& item : index.files) {
        const Json& entry = *item.second;
        fuzz::accepts([&] { get_file_method(manifest, entry); });
        fuzz::accepts([&] { metadata_flag_or(entry, "selected_family", "unknown"); });
        fuzz::accepts([&] { lookup_indexed_file(index, std::string(item.first)); });
    }
}

void read_and_restore(ByteView image) {
    fuzz::accepts([&] {
        const LoadedArchive archive = read_archive_image(image);
        const ArchiveIndex index = build_archive_index(archive);
        read_reports(archive.manifest, index);
        if (!restore_is_bounded(archive.manifest)) return;
        const bool restored = fuzz::accepts([&] {
            const std::string dataset = decode_archive_files(archive, index, OUTPUT_DIR, false, nullptr);
            fuzz::require(dataset == archive.sha256_original, "restore returned another dataset digest");
        });
        // The single-file road has its own slice check and no shared caches, yet every file of an
        // archive that restores whole must restore alone as well.
        std::size_t tried = 0;
        for (const auto& entry : index.files) {
            if (tried++ == MAX_SINGLE_FILE_DECODES) break;
            const bool single = fuzz::accepts([&] { decode_archive_file(archive, index, *entry.second, nullptr); });
            fuzz::require(single || !restored, "a file of a restorable archive does not restore alone");
        }
    });
}

// Writes the manifest and payload digests the footer should hold; false when the lengths do not
// describe a body inside the image or the digests were right already.
bool repair_footer_digests(ByteView image, Bytes& repaired) {
    if (image.size() < MIN_ARCHIVE_SIZE) return false;
    const std::uint64_t size = image.size();
    const std::uint64_t manifest_size = read_u64le_at(image, 13);
    const std::uint64_t payload_size = read_u64le_at(image, 21);
    if (manifest_size > size || payload_size > size) return false;
    if (CONTAINER_HEADER_SIZE + manifest_size + payload_size + CONTAINER_FOOTER_SIZE > size) return false;
    const std::uint64_t payload_at = CONTAINER_HEADER_SIZE + manifest_size;
    const std::uint64_t footer_at = payload_at + payload_size;
    const Sha256Digest manifest_digest = sha256_raw(image.subspan(CONTAINER_HEADER_SIZE, manifest_size));
    const Sha256Digest payload_digest = sha256_raw(image.subspan(payload_at, payload_size));
    repaired.assign(image.begin(), image.end());
    std::copy(manifest_digest.begin(), manifest_digest.end(), repaired.begin() + static_cast<std::ptrdiff_t>(footer_at + 7));
    std::copy(payload_digest.begin(), payload_digest.end(), repaired.begin() + static_cast<std::ptrdiff_t>(footer_at + 39));
    return !std::equal(repaired.begin(), repaired.end(), image.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView image = vurn::fuzz::input_view(data, size);
    read_and_restore(image);
    vurn::Bytes repaired;
    if (repair_footer_digests(image, repaired)) read_and_restore(repaired);
    return 0;
}
