// Reading the numbers, families and stream methods of a read archive's manifest for the size and
// metadata analyses. A manifest may come from outside the program (a JSON archive), so every
// number taken as an unsigned integer is proved to be one before it is converted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "format/byte_encodings.hpp"
#include "format/family_breakdown.hpp"  // file_entry_family
#include "format/json.hpp"
#include "format/manifest_fields.hpp"  // the checked number reads and their failure

namespace vurn {

// How many bytes the varint of a value takes.
inline std::uint64_t varint_bytes(std::uint64_t value) { return static_cast<std::uint64_t>(varint_encoded_size(value)); }

// The family, method or profile name of whatever a manifest does not say.
inline constexpr std::string_view UNKNOWN_NAME = "unknown";

// What the studies read as the selection reason of a file entry that records none.
inline constexpr std::string_view SELECTION_REASON_MISSING = "missing";

// a + b, or the corrupt number failure naming key when the sum passes 2^64 - 1.
std::uint64_t manifest_checked_add(std::uint64_t a, std::uint64_t b, std::string_view key);

// a - b as a signed difference (held at the int64 limits, which no file size reaches).
std::int64_t signed_size_difference(std::uint64_t a, std::uint64_t b);

// floor(a * b / c) without an intermediate overflow; 0 when c is 0.
std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// file_entry_family, the family a file entry is counted under, is the one in family_breakdown.hpp.

// The label the inspect checks give a file whose bundle stream is not in the directory.
inline constexpr std::string_view MISSING_STREAM_NAME = "missing_stream";

// The method that a file entry's bytes are stored with, as the reports name it: "chunked" for an
// entry without "bundle_payload_stream_id", else the "method_id" of the first stream with that id,
// `missing_name` ("unknown" unless given) when there is none. Built once per manifest so naming
// every file stays linear; the stream directory is looked up only when the first bundle entry
// asks for it.
class StreamMethodLookup {
public:
    explicit StreamMethodLookup(const Json& manifest, std::string_view missing_name = UNKNOWN_NAME)
        : manifest_(manifest), missing_name_(missing_name) {}
    std::string method_of(const Json& file_entry);

private:
    const Json& manifest_;
    std::string_view missing_name_;
    bool built_ = false;
    std::map<std::uint64_t, const Json*> streams_;
};

}  // namespace vurn
