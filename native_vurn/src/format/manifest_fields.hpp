// Checked reads of a manifest document's numbers and texts. A manifest may come from outside the
// program, so a number taken as an unsigned integer is proved to be one before it is converted,
// and a text that a report prints is proved to hold no control character before anyone prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "platform/report_text.hpp"

namespace vurn {

// "corrupt" keeps both failures in the archive-corruption exit class.
inline constexpr std::string_view MSG_CORRUPT_MANIFEST_NUMBER = "corrupt manifest number: ";  // + key
inline constexpr std::string_view MSG_CORRUPT_MANIFEST_TEXT = "corrupt manifest text: ";      // + key

std::string corrupt_manifest_number_message(std::string_view key);
std::string corrupt_manifest_text_message(std::string_view key);

// True when the number is finite, whole, not negative and below 2^64.
bool is_manifest_u64(double number);

// The value as an unsigned integer; the Json kind error when it is not a number, the corrupt
// number failure (naming key) when it is negative, fractional, NaN or too large.
std::uint64_t manifest_u64_value(const Json& value, std::string_view key);
// object[key] read as above; "missing JSON key: " + key when absent.
std::uint64_t manifest_u64(const Json& object, std::string_view key);
std::uint64_t manifest_u64_or(const Json& object, std::string_view key, std::uint64_t fallback);

// The corrupt text failure naming key when the text holds a control character (`has_control_byte`
// of the report text rules): printed, one could end a report line early and start a forged one,
// or steer the terminal.
void require_plain_manifest_text(std::string_view text, std::string_view key);

// A binary manifest stores each text once and lets any number of records refer to it, and its
// reader copies the text into every record's entry: a few hundred bytes of strings referred to by
// every record would rebuild into a document many gigabytes large. Its readers therefore charge
// every text they copy against this budget, in bytes: so many per manifest byte, plus an allowance
// that keeps small manifests clear of it. A record of the writers takes a few bytes or more and
// refers to a few texts of at most an archive path's length each (240 bytes), so no manifest they
// write comes near the bound.
inline constexpr std::uint64_t MANIFEST_TEXT_BYTES_PER_MANIFEST_BYTE = 64;
inline constexpr std::uint64_t MANIFEST_TEXT_BYTES_ALLOWANCE = std::uint64_t{1} << 20;
std::uint64_t manifest_text_budget(std::uint64_t manifest_size);

// Refuses a document whose printed texts hold a control byte: the manifest's encoding, variant and
// profile names, each file's digest, family, selected family and selection reason, each stream's
// method and each bundle's support family. Members of another kind, or missing, are left to the
// readers, which fail on them as before; the canonical path has rules of its own.
void check_manifest_texts(const Json& manifest);

}  // namespace vurn
