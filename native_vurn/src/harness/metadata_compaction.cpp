// Metadata compaction estimate and the store-class guard.
#include "harness/metadata_compaction.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "harness/manifest_values.hpp"
#include "planner/content_families.hpp"

namespace vurn {
namespace {


// A plain range test does not depend on the locale and accepts negative char values, for which
// std::isdigit is undefined.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view file_name_of(std::string_view path) {
    // Either slash ends a folder, so paths in both styles work. A path that ends in a slash gives
    // an empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::uint64_t serialized_string_set_size(const std::set<std::string>& texts) {
    // The set {"a", "bc"} takes 1 byte for the count, 2 for "a" and 3 for "bc", 6 in all. An empty
    // set still costs the byte of its count.
    std::uint64_t total = varint_bytes(texts.size());
    for (const std::string& text : texts) total += varint_bytes(text.size()) + text.size();
    return total;
}

std::string file_name_stem(std::string_view path) {
    const std::string_view name = file_name_of(path);
    // Digits go before the extension is cut, so only those at the very end of the name are
    // dropped: "data.001" becomes "data." and then "data", while "module12.js" keeps its 12.
    // "2024" and ".gitignore" are left with nothing and fall back to the whole name.
    std::string_view stem = name;
    while (!stem.empty() && is_ascii_digit(stem.back())) stem.remove_suffix(1);
    if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    return std::string(stem.empty() ? name : stem);
}

MetadataCompactionEstimate estimate_metadata_compaction(const Json& manifest,
                                                        const ArchiveSizeAttribution& attribution) {
    // Sets, because the string table stores each distinct text once: a thousand files in one
    // folder pay for its name a single time.
    std::set<std::string> folders;
    std::set<std::string> extensions;
    std::set<std::string> stems;
    std::uint64_t row_bytes = 0;
    std::map<std::uint64_t, std::vector<std::uint64_t>> offsets_by_stream;

    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        const std::string& path = json_as_string_ref(json_at(entry, manifest_key::canonical_path));
        folders.insert(parent_folder_of(path));
        extensions.insert(lower_extension(path));
        stems.insert(file_name_stem(path));
        // A 300-byte file in stream 5 costs 35 fixed bytes, 2 for its size and 1 for the stream
        // id, 38 in all. A file without a stream pays no id.
        row_bytes += FILE_ROW_FIXED_BYTES + varint_bytes(manifest_u64(entry, manifest_key::original_file_size));
        if (json_contains(entry, manifest_key::bundle_payload_stream_id)) {
            const std::uint64_t stream_id = manifest_u64(entry, manifest_key::bundle_payload_stream_id);
            row_bytes += varint_bytes(stream_id);
            offsets_by_stream[stream_id].push_back(manifest_u64(entry, manifest_key::bundle_offset));
        }
    }

    const std::uint64_t string_bytes =
        serialized_string_set_size(stems) + serialized_string_set_size(extensions) + serialized_string_set_size(folders);
    std::uint64_t offset_bytes = 0;
    for (auto& [stream_id, offsets] : offsets_by_stream) {
        // Sorting keeps each difference below from going under zero, which would wrap to a huge
        // unsigned value and count as a varint of full length.
        std::sort(offsets.begin(), offsets.end());
        std::uint64_t previous = 0;
        for (const std::uint64_t offset : offsets) {
            // Offsets 0, 1000 and 1100 are counted as the gaps 0, 1000 and 100, taking 1 + 2 + 1
            // bytes. A repeated offset has gap 0 and costs one byte.
            offset_bytes += varint_bytes(offset - previous);
            previous = offset;
        }
    }

    MetadataCompactionEstimate estimate;
    estimate.path_table_bytes_after = std::min(string_bytes, attribution.path_table_bytes);
    estimate.file_table_bytes_after = std::min(row_bytes, attribution.file_table_bytes);
    estimate.offset_table_bytes_after = std::min(offset_bytes, attribution.offset_table_bytes);
    // The attributed tables are capped at the manifest and the estimate is bounded by the rows in
    // memory, so neither sum can overflow.
    const std::uint64_t before =
        attribution.path_table_bytes + attribution.file_table_bytes + attribution.offset_table_bytes;
    // Uses the uncapped sizes, so a table that would grow eats into the savings of the others:
    // three tables of 100 that become 150, 50 and 50 save 50, although the capped fields add up to
    // 200.
    const std::uint64_t after = string_bytes + row_bytes + offset_bytes;
    estimate.bytes_saved_estimate = after < before ? before - after : 0;
    // A saving as large as the whole archive or larger is not applied, which also keeps the
    // subtraction from wrapping: 1000 bytes with 200 saved give 800, with 1000 saved they stay
    // 1000.
    estimate.archive_bytes_after = estimate.bytes_saved_estimate < attribution.total_archive_bytes
                                       ? attribution.total_archive_bytes - estimate.bytes_saved_estimate
                                       : attribution.total_archive_bytes;
    return estimate;
}

bool is_store_class_name(std::string_view name) {
    // The match is on any part of the name, so "precompressed" counts, and so would a new family
    // name that merely contains "store".
    return name.find("store") != std::string_view::npos || name.find("entropy") != std::string_view::npos ||
           name.find("compressed") != std::string_view::npos;
}

bool all_files_store_class(const Json& manifest) {
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table)))
        if (!is_store_class_name(file_entry_family(entry))) return false;
    return true;
}

// Equals the size of the file table exactly when all_files_store_class is true, as both apply the
// same test to the same family.
std::uint64_t count_store_class_files(const Json& manifest) {
    std::uint64_t count = 0;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        if (is_store_class_name(file_entry_family(entry))) ++count;
    }
    return count;
}

}  // namespace vurn
