// Archive size attribution: exact totals, estimated manifest tables capped at the manifest.
#include "harness/size_attribution.hpp"

#include <algorithm>
#include <set>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "harness/manifest_values.hpp"
#include "platform/path_status.hpp"

namespace vurn {
namespace {

// The field each name of SIZE_COMPONENT_NAMES stands for, in the same order.
constexpr std::array<std::uint64_t ArchiveSizeAttribution::*, SIZE_COMPONENT_NAMES.size()> SIZE_COMPONENT_FIELDS = {
    &ArchiveSizeAttribution::bundle_header_bytes,   &ArchiveSizeAttribution::checksum_footer_bytes,
    &ArchiveSizeAttribution::family_table_bytes,    &ArchiveSizeAttribution::file_table_bytes,
    &ArchiveSizeAttribution::method_metadata_bytes, &ArchiveSizeAttribution::offset_table_bytes,
    &ArchiveSizeAttribution::path_table_bytes,      &ArchiveSizeAttribution::payload_bytes,
    &ArchiveSizeAttribution::unknown_or_unattributed_bytes,
};


std::uint64_t checked_input_total(const JsonArray& file_table) {
    std::uint64_t total = 0;
    for (const Json& entry : file_table) {
        // The sizes come from the manifest and nothing here bounds their sum, so the addition goes
        // through the checked helper; a plain + would wrap silently.
        total = manifest_checked_add(total, manifest_u64(entry, manifest_key::original_file_size),
                                     manifest_key::original_file_size);
    }
    return total;
}

// Each distinct family name once: its bytes plus the varint of its length.
std::uint64_t family_table_estimate(const JsonArray& file_table) {
    std::set<std::string> families;
    for (const Json& entry : file_table) families.insert(file_entry_family(entry));
    std::uint64_t total = 0;
    // The families text, text and json count as two names of four bytes, each with a one-byte
    // length, so the estimate is 10.
    for (const std::string& name : families) total += name.size() + varint_bytes(name.size());
    return total;
}

std::uint64_t bundle_offset_varint_bytes(const JsonArray& file_table) {
    std::uint64_t total = 0;
    for (const Json& entry : file_table) {
        // Entries without an offset add nothing. The sum serves twice: as the offset table's own
        // estimate and as the part taken out of the stored file table estimate.
        if (json_contains(entry, manifest_key::bundle_offset)) {
            total += varint_bytes(manifest_u64(entry, manifest_key::bundle_offset));
        }
    }
    return total;
}

}  // namespace

std::string get_manifest_profile_name(const Json& manifest) {
    const JsonObject& members = json_as_object(manifest);
    // Presence alone decides: an empty selected profile is returned as it stands and the variant
    // is not looked at.
    if (const auto found = members.find(manifest_key::selected_profile); found != members.end()) {
        return json_as_string(found->second);
    }
    if (const auto found = members.find(manifest_key::variant); found != members.end()) {
        return json_as_string(found->second);
    }
    return std::string(UNKNOWN_NAME);
}

ManifestTableEstimate cap_tables_at_manifest(ManifestTableEstimate tables, std::uint64_t manifest_bytes) {
    // Taking the excess back from the method table first, the offset table last, leaves exactly
    // what handing the manifest's bytes out in the opposite order leaves; this form cannot overflow
    // however large the stored estimates are.
    std::uint64_t budget = manifest_bytes;
    // The pointers refer to the by-value copy, so the caller's estimates stay untouched. With 100
    // manifest bytes and offset 10, family 20, path 50, file 40, bundle 24 and method 42, the
    // first three are kept, file gets the remaining 20, and bundle and method end at 0.
    for (std::uint64_t* table : {&tables.offset_table_bytes, &tables.family_table_bytes, &tables.path_table_bytes,
                                 &tables.file_table_bytes, &tables.bundle_header_bytes, &tables.method_metadata_bytes}) {
        *table = std::min(*table, budget);
        // The table was just limited to the budget, so this subtraction can't go below zero. Once
        // the budget is 0, every later table becomes 0.
        budget -= *table;
    }
    return tables;
}

ArchiveSizeAttribution attribute_manifest_size(const std::string& profile_name,
                                               const std::filesystem::path& archive_path, const Json& manifest,
                                               std::uint64_t manifest_bytes, std::uint64_t payload_bytes,
                                               std::uint64_t total_archive_bytes) {
    ArchiveSizeAttribution result;
    result.profile_name = profile_name;
    result.archive_path = archive_path;
    result.manifest_version = manifest_u64_or(manifest, manifest_key::version, 0);
    result.selected_profile = get_manifest_profile_name(manifest);
    const JsonArray& file_table = json_as_array(json_at(manifest, manifest_key::file_table));
    result.total_input_bytes = checked_input_total(file_table);
    result.total_archive_bytes = total_archive_bytes;
    result.payload_bytes = payload_bytes;
    result.manifest_bytes = manifest_bytes;
    // The container overhead lies outside the manifest, so it takes no part in the cap and is
    // added to the total separately.
    result.checksum_footer_bytes = CONTAINER_OVERHEAD_ATTRIBUTED_BYTES;

    ManifestTableEstimate tables;
    // Stored estimates are preferred. Without them the path and file tables are guessed from the
    // number of files, and the offset table stays 0.
    if (json_contains(manifest, manifest_key::p7b_tables)) {
        const Json& stored = json_at(manifest, manifest_key::p7b_tables);
        tables.path_table_bytes = manifest_u64_or(stored, manifest_key::path_table_bytes_estimate, 0);
        const std::uint64_t file_estimate = manifest_u64_or(stored, manifest_key::file_table_bytes_estimate, 0);
        tables.offset_table_bytes = bundle_offset_varint_bytes(file_table);
        // The offsets are counted as a table of their own, so they are taken out of the file
        // estimate to avoid counting them twice: 300 with 40 of offsets leaves 260. An estimate
        // that is not larger is kept whole, as 30 - 40 would wrap.
        tables.file_table_bytes = file_estimate > tables.offset_table_bytes
                                      ? file_estimate - tables.offset_table_bytes
                                      : file_estimate;
    } else {
        const std::uint64_t entries = file_table.size();
        // The shares of the manifest keep many files in a small manifest from claiming all of it.
        // With 100 files and 4000 manifest bytes, paths get min(1600, 1000) = 1000 and file rows
        // min(4800, 1333) = 1333.
        tables.path_table_bytes = std::min(PATH_ESTIMATE_BYTES_PER_FILE * entries, manifest_bytes / 4);
        tables.file_table_bytes = std::min(FILE_ROW_ESTIMATE_BYTES_PER_FILE * entries, manifest_bytes / 3);
    }
    tables.family_table_bytes = family_table_estimate(file_table);
    // A manifest without a bundle table is expected to have a checkpoint table, whose entries
    // count half as much: 10 bundles give 240 bytes, 10 checkpoints 120.
    if (json_contains(manifest, manifest_key::bundle_table)) {
        tables.bundle_header_bytes =
            BUNDLE_HEADER_BYTES_PER_ENTRY * json_as_array(json_at(manifest, manifest_key::bundle_table)).size();
    } else {
        tables.bundle_header_bytes =
            CHECKPOINT_HEADER_BYTES_PER_ENTRY * json_as_array(json_at(manifest, manifest_key::checkpoint_table)).size();
    }
    // The stream directory is read whichever table was found above. Three streams give 126 bytes.
    tables.method_metadata_bytes =
        METHOD_METADATA_BYTES_PER_STREAM *
        json_as_array(json_at(manifest, manifest_key::payload_stream_directory)).size();

    // The cap has to come before the fields are copied and summed. Uncapped estimates could claim
    // more than the manifest holds, and the parts would no longer add up to it.
    tables = cap_tables_at_manifest(tables, manifest_bytes);
    result.path_table_bytes = tables.path_table_bytes;
    result.file_table_bytes = tables.file_table_bytes;
    result.family_table_bytes = tables.family_table_bytes;
    result.offset_table_bytes = tables.offset_table_bytes;
    result.bundle_header_bytes = tables.bundle_header_bytes;
    result.method_metadata_bytes = tables.method_metadata_bytes;

    // The capped tables never exceed the manifest, so this sum cannot overflow.
    const std::uint64_t claimed = result.path_table_bytes + result.file_table_bytes + result.family_table_bytes +
                                  result.offset_table_bytes + result.bundle_header_bytes +
                                  result.method_metadata_bytes + result.alignment_padding_bytes;
    // What the tables leave over fills the manifest up exactly, because the padding stays 0 and
    // the capped tables never pass the manifest.
    result.unknown_or_unattributed_bytes = manifest_bytes > claimed ? manifest_bytes - claimed : 0;
    // Claimed and unclaimed bytes together equal the manifest, so the total depends only on exact
    // lengths and a poor table estimate can't shift it. A manifest of 1000 and a payload of 5000
    // give 1000 + 5000 + 228 = 6228.
    result.attributed_bytes_total =
        claimed + result.unknown_or_unattributed_bytes + result.checksum_footer_bytes + payload_bytes;
    // The difference is signed because the file can be larger or smaller than its parts. Against a
    // total of 6228, a file of 6238 bytes gives 10 and one of 6220 gives -8.
    result.attribution_error_bytes = signed_size_difference(total_archive_bytes, result.attributed_bytes_total);
    return result;
}

ArchiveSizeAttribution attribute_archive_size(const std::string& profile_name,
                                              const std::filesystem::path& archive_path, const LoadedArchive& archive) {
    // Validate the manifest before touching the file, as the steps read it first.
    (void)json_as_object(archive.manifest);
    return attribute_archive_size(profile_name, archive_path, archive, file_size_at(archive_path));
}

ArchiveSizeAttribution attribute_archive_size(const std::string& profile_name,
                                              const std::filesystem::path& archive_path, const LoadedArchive& archive,
                                              std::uint64_t file_bytes) {
    (void)json_as_object(archive.manifest);
    // Both section lengths are those of the raw bytes kept with the archive, not of the parsed
    // manifest, whose size in memory says nothing about the file.
    return attribute_manifest_size(profile_name, archive_path, archive.manifest, archive.manifest_bytes.size(),
                                   archive.payload_bytes.size(), file_bytes);
}

std::uint64_t size_component_bytes(const ArchiveSizeAttribution& attribution, std::string_view name) {
    for (std::size_t i = 0; i < SIZE_COMPONENT_NAMES.size(); ++i) {
        // The shared index ties a name to its field, so both arrays must change together and keep
        // the same order. The field array takes its size from the names, so a name added without a
        // field still compiles and leaves a null member pointer at the end.
        if (SIZE_COMPONENT_NAMES[i] == name) return attribution.*SIZE_COMPONENT_FIELDS[i];
    }
    // An unknown name looks the same as a component with no bytes, so a misspelled name goes
    // unnoticed here.
    return 0;
}

std::string largest_size_component(const ArchiveSizeAttribution& attribution) {
    // SIZE_COMPONENT_NAMES is in byte order, so a strictly-greater test keeps the first on ties.
    std::string_view best = SIZE_COMPONENT_NAMES.front();
    // The search starts from the first component's own bytes, so an attribution with nothing but
    // zeros still names a component, "bundle_header". The loop meets that component again without
    // effect.
    std::uint64_t best_bytes = size_component_bytes(attribution, best);
    for (std::string_view name : SIZE_COMPONENT_NAMES) {
        const std::uint64_t bytes = size_component_bytes(attribution, name);
        if (bytes > best_bytes) {
            best = name;
            best_bytes = bytes;
        }
    }
    return std::string(best);
}

void sort_components_by_bytes(std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
    // The comparison must stay strict, as the sort requires; >= would call equal elements ordered
    // both ways. a 5, b 9, c 5 becomes b, a, c.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& left, const auto& right) { return left.second > right.second; });
}

}  // namespace vurn
