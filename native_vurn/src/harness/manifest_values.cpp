// Checked sums of manifest numbers and the per-file method of the analyses.
#include "harness/manifest_values.hpp"

#include <cstdint>

#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

// The __extension__ mark keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Wide = unsigned __int128;

}  // namespace

std::uint64_t manifest_checked_add(std::uint64_t a, std::uint64_t b, std::string_view key) {
    // Compares against the room left above a, since UINT64_MAX - a cannot wrap while a + b could.
    if (b > UINT64_MAX - a) fail(corrupt_manifest_number_message(key));
    return a + b;
}

std::int64_t signed_size_difference(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(INT64_MAX);
    // The smaller value is always taken from the larger, so the unsigned subtraction never wraps,
    // and the gap is tested before the cast: 3 and 5 give -2.
    if (a >= b) return a - b > LIMIT ? INT64_MAX : static_cast<std::int64_t>(a - b);
    return b - a > LIMIT ? INT64_MIN : -static_cast<std::int64_t>(b - a);
}

std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    if (c == 0) return 0;
    // The 128-bit product holds any two 64-bit factors. The quotient is sure to fit back when b <=
    // c, as for a share of a total.
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b / c);
}

std::string StreamMethodLookup::method_of(const Json& file_entry) {
    const JsonObject& entry = json_as_object(file_entry);
    const auto stream_id = entry.find(manifest_key::bundle_payload_stream_id);
    if (stream_id == entry.end()) return std::string(CHUNKED_METHOD);
    const std::uint64_t id = manifest_u64_value(stream_id->second, manifest_key::bundle_payload_stream_id);
    if (!built_) {
        for (const Json& stream : json_as_array(json_at(manifest_, manifest_key::payload_stream_directory))) {
            // The map points into the manifest, which must outlive this object and stay unchanged
            // between calls.
            streams_.emplace(manifest_u64(stream, manifest_key::payload_stream_id), &stream);  // first one wins
        }
        // A flag rather than a test for an empty map, so an empty directory is not walked again
        // for each file.
        built_ = true;
    }
    const auto found = streams_.find(id);
    if (found == streams_.end()) return std::string(missing_name_);
    return json_as_string(json_at(*found->second, manifest_key::method_id));
}

}  // namespace vurn
