// Representative files of an archive's families and their stored methods.
#include "harness/representative_files.hpp"

#include <limits>

#include "format/archive_manifest_keys.hpp"
#include "format/family_breakdown.hpp"
#include "harness/manifest_values.hpp"

namespace vurn {

std::vector<const Json*> family_representatives(const Json& manifest) {
    return pick_family_examples(manifest, std::numeric_limits<std::uint64_t>::max());
}

std::string indexed_file_method(const ArchiveIndex& index, const Json& file_entry) {
    // The key is tested before it is read, so an entry without a stream id counts as chunked and
    // is not treated as an error.
    if (!json_contains(file_entry, manifest_key::bundle_payload_stream_id)) return std::string(CHUNKED_METHOD);
    const std::uint64_t stream_id = manifest_u64(file_entry, manifest_key::bundle_payload_stream_id);
    const auto stream = index.streams.find(stream_id);
    if (stream == index.streams.end()) return std::string(CHUNKED_METHOD);
    // The index refers to the stream's JSON by pointer, so whatever owns that JSON must still be
    // alive when this runs.
    return json_as_string(json_at(*stream->second, manifest_key::method_id));
}

}  // namespace vurn
