// Family breakdown of a manifest document. Every file entry is read before any stream entry,
// so a damaged file entry is the failure reported.
#include "format/family_breakdown.hpp"

#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/manifest_fields.hpp"

namespace vurn {

// Sums a manifest by family and picks example files. File entries give bytes and counts per family
// and record which families use each bundle stream; the stream directory is then joined to that
// record by stream id to add payload bytes and methods. Both the sums and the examples name
// families through this one function, so their keys agree.
std::string file_entry_family(const Json& file_entry) {
    static const std::string unknown = "unknown";
    return metadata_flag_or(file_entry, manifest_key::selected_family,
                            metadata_flag_or(file_entry, manifest_key::family, unknown));
}

// A stream's encoded size goes in full to each family with a file in it: 1000 bytes shared by two
// families add 1000 to both, so the payload sums can exceed the real total.
FamilyBreakdown build_family_breakdown(const Json& manifest) {
    FamilyBreakdown breakdown;
    std::map<std::uint64_t, std::set<std::string>> families_by_stream;

    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        std::string family = file_entry_family(entry);
        breakdown.bytes_by_family[family] += manifest_u64(entry, manifest_key::original_file_size);
        breakdown.files_by_family[family] += 1;
        if (json_contains(entry, manifest_key::bundle_payload_stream_id)) {
            // The set keeps a family once per stream however many of its files are there, so the
            // stream's bytes are not added twice to it. The move comes after the last use of the
            // name.
            families_by_stream[manifest_u64(entry, manifest_key::bundle_payload_stream_id)].insert(
                std::move(family));
        }
    }

    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::payload_stream_directory))) {
        const std::uint64_t id = manifest_u64(entry, manifest_key::payload_stream_id);
        const std::string& method = json_as_string_ref(json_at(entry, manifest_key::method_id));
        const std::uint64_t encoded = manifest_u64(entry, manifest_key::encoded_byte_count);
        const auto members = families_by_stream.find(id);
        // Skips streams that no file entry names, but only after their fields have been read.
        if (members == families_by_stream.end()) continue;
        for (const std::string& family : members->second) {
            breakdown.payload_bytes_by_family[family] += encoded;
            breakdown.methods_by_family[family].insert(method);
        }
    }

    for (const auto& [family, bytes] : breakdown.bytes_by_family) {
        // Matches parts of the name, and a family that fits several of the words still adds its
        // bytes once. These are original file sizes, not encoded ones.
        const bool stored = family.find("store") != std::string::npos ||
                            family.find("compressed") != std::string::npos ||
                            family.find("entropy") != std::string::npos;
        if (stored) breakdown.store_bytes += bytes;
    }
    return breakdown;
}

// With families A, A, B and a limit of 2, the first and third entries are returned and the rest
// stay unread. The manifest must outlive the pointers.
std::vector<const Json*> pick_family_examples(const Json& manifest, std::uint64_t limit) {
    std::vector<const Json*> examples;
    std::set<std::string> seen;
    for (const Json& entry : json_as_array(json_at(manifest, manifest_key::file_table))) {
        if (!seen.insert(file_entry_family(entry)).second) continue;
        examples.push_back(&entry);
        if (examples.size() >= limit) break;
    }
    return examples;
}

}  // namespace vurn
