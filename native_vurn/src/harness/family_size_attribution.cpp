// Family size attribution: per-family counts, booked payload and shares of the manifest tables.
#include "harness/family_size_attribution.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "harness/manifest_values.hpp"

namespace vurn {
namespace {

// Sums for one family, filled in three passes: the file table, the bundle table, then the stream
// directory. path_chars is only a weight for sharing out the path table and never appears in a
// row, while the offset, header and payload bytes are reported as counted.
struct FamilyTally {
    std::uint64_t file_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t path_chars = 0;
    std::uint64_t offset_bytes = 0;
    std::uint64_t bundle_header_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::set<std::string> methods;
};

// The set is already sorted and free of duplicates, so the text does not depend on file order:
// files using "b", "a" and "b" give "a+b". A family known only from the bundle table has no
// methods and gets an empty text.
std::string join_methods(const std::set<std::string>& methods) {
    std::string joined;
    for (const std::string& method : methods) {
        if (!joined.empty()) joined += '+';
        joined += method;
    }
    return joined;
}

}  // namespace

std::vector<FamilyAttributionRow> attribute_family_sizes(const std::string& profile_name, const Json& manifest,
                                                         const ArchiveSizeAttribution& attribution) {
    // The ordered map fixes the row order, and its operator[] creates a family at first mention,
    // in the bundle pass as well as the file pass.
    std::map<std::string, FamilyTally> families;
    std::map<std::uint64_t, std::string> stream_family;
    std::uint64_t total_path_chars = 0;
    StreamMethodLookup methods(manifest);

    const JsonArray& file_table = json_as_array(json_at(manifest, manifest_key::file_table));
    for (const Json& entry : file_table) {
        std::string family = file_entry_family(entry);
        const std::uint64_t path_chars = json_as_string_ref(json_at(entry, manifest_key::canonical_path)).size();
        const std::uint64_t size = manifest_u64(entry, manifest_key::original_file_size);
        FamilyTally& tally = families[family];
        tally.file_count += 1;
        // Sizes come from the manifest and may be arbitrary numbers, so a sum past 2^64 - 1 fails
        // as a corrupt number instead of wrapping to a small total.
        tally.input_bytes = manifest_checked_add(tally.input_bytes, size, manifest_key::original_file_size);
        tally.path_chars += path_chars;
        total_path_chars += path_chars;
        if (json_contains(entry, manifest_key::bundle_offset)) {
            // Counts what this offset really takes as a varint, so offset 5 adds one byte and
            // offset 300 adds two. Entries without an offset add nothing.
            tally.offset_bytes += varint_encoded_size(manifest_u64(entry, manifest_key::bundle_offset));
        }
        tally.methods.insert(methods.method_of(entry));
        if (json_contains(entry, manifest_key::bundle_payload_stream_id)) {
            // The last file in manifest order that names a stream decides its family.
            stream_family[manifest_u64(entry, manifest_key::bundle_payload_stream_id)] = std::move(family);
        }
    }

    if (json_contains(manifest, manifest_key::bundle_table)) {
        for (const Json& bundle : json_as_array(json_at(manifest, manifest_key::bundle_table))) {
            const JsonObject& members = json_as_object(bundle);
            const auto support = members.find(manifest_key::support_family);
            const std::string family = support == members.end() ? std::string(UNKNOWN_NAME) : json_as_string(support->second);
            // A support family that no file belongs to gets its own entry here, so it yields a row
            // with a file count of 0 and also raises family_count, which makes the even split
            // below smaller for every family.
            families[family].bundle_header_bytes += BUNDLE_HEADER_BYTES_PER_ENTRY;
        }
    }

    // Payload of streams no file names is booked to "unknown", which only shows when such a
    // family exists already.
    std::uint64_t unknown_payload = 0;
    for (const Json& stream : json_as_array(json_at(manifest, manifest_key::payload_stream_directory))) {
        const std::uint64_t id = manifest_u64(stream, manifest_key::payload_stream_id);
        const std::uint64_t encoded = manifest_u64(stream, manifest_key::encoded_byte_count);
        const auto owner = stream_family.find(id);
        std::uint64_t* booked = &unknown_payload;
        // The owner was entered by the file pass, so this lookup finds an existing tally and adds
        // no row. A stream shared by files of several families is booked whole to one of them,
        // never split.
        if (owner != stream_family.end()) booked = &families[owner->second].payload_bytes;
        *booked = manifest_checked_add(*booked, encoded, manifest_key::encoded_byte_count);
    }
    if (const auto unknown = families.find(std::string(UNKNOWN_NAME)); unknown != families.end()) {
        unknown->second.payload_bytes =
            manifest_checked_add(unknown->second.payload_bytes, unknown_payload, manifest_key::encoded_byte_count);
    }

    // This is zero only when the map is empty, and then the row loop, which divides by it, does
    // not run.
    const std::uint64_t family_count = families.size();
    const std::uint64_t file_count = file_table.size();
    std::vector<FamilyAttributionRow> rows;
    rows.reserve(families.size());
    for (const auto& [name, tally] : families) {
        FamilyAttributionRow row;
        row.profile_name = profile_name;
        row.family_name = name;
        row.method = join_methods(tally.methods);
        row.file_count = tally.file_count;
        row.input_bytes = tally.input_bytes;
        row.payload_bytes = tally.payload_bytes;
        // Shared by path length and rounded down: a 100-byte path table and 30 of 90 path
        // characters give 33. Three such families add up to 99, so the shares may fall short of
        // the table. When all paths are empty the share is 0.
        row.path_table_bytes = multiply_divide(attribution.path_table_bytes, tally.path_chars, total_path_chars);
        const std::uint64_t file_share = multiply_divide(attribution.file_table_bytes, tally.file_count, file_count);
        row.offset_table_bytes = tally.offset_bytes;
        row.bundle_header_bytes = tally.bundle_header_bytes;
        // The family and method tables are split evenly whatever the family's size, so 10 bytes
        // over 3 families give 3 each. The file table goes by file count, and the headers and
        // offsets are the family's own counted bytes.
        row.metadata_bytes = attribution.family_table_bytes / family_count +
                             attribution.method_metadata_bytes / family_count + file_share +
                             row.bundle_header_bytes + row.offset_table_bytes + row.path_table_bytes;
        row.archive_bytes_estimated =
            manifest_checked_add(row.metadata_bytes, row.payload_bytes, manifest_key::encoded_byte_count);
        row.notes = std::string(FAMILY_ATTRIBUTION_NOTES);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<FamilyAttributionRow> attribute_family_sizes(const std::string& profile_name,
                                                         const LoadedArchive& archive,
                                                         const ArchiveSizeAttribution& attribution) {
    return attribute_family_sizes(profile_name, archive.manifest, attribution);
}

void sort_family_rows_by_metadata_bytes(std::vector<FamilyAttributionRow>& rows) {
    // The comparison must stay a strict "greater than". With ">=" two equal rows would each come
    // before the other, which breaks the ordering std::stable_sort requires and the kept order of
    // ties.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& left, const auto& right) { return left.metadata_bytes > right.metadata_bytes; });
}

void sort_family_rows_by_payload_bytes(std::vector<FamilyAttributionRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& left, const auto& right) { return left.payload_bytes > right.payload_bytes; });
}

}  // namespace vurn
