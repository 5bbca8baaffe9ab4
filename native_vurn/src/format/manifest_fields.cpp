// Checked reads of manifest numbers and texts, shared by every reader of a manifest document.
#include "format/manifest_fields.hpp"

#include <cmath>
#include <limits>

#include "format/archive_manifest_keys.hpp"
#include "platform/error.hpp"

namespace vurn {
namespace {

// 2^64 as a double: the first whole number that no longer fits an unsigned 64-bit integer.
constexpr double MANIFEST_U64_LIMIT = 18446744073709551616.0;

// A null result covers both an object without the key and a value that is not an object at all, so
// callers need one test for the two. Otherwise the pointer refers into the document itself and is
// good only while that object is not changed.
const Json* member_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const JsonObject& members = json_as_object(object);
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

void check_text_member(const Json& object, std::string_view key) {
    const Json* value = member_of(object, key);
    if (value && value->is_string()) require_plain_manifest_text(json_as_string_ref(*value), key);
}

// Each entry of the table, when the document has it as an array.
template <class Check>
void for_each_entry(const Json& manifest, std::string_view table, Check check) {
    // A missing table, or one that is not an array, counts as having no entries.
    const Json* entries = member_of(manifest, table);
    if (!entries || !entries->is_array()) return;
    for (const Json& entry : json_as_array(*entries)) check(entry);
}

}  // namespace

std::string corrupt_manifest_number_message(std::string_view key) {
    return std::string(MSG_CORRUPT_MANIFEST_NUMBER).append(key);
}

std::string corrupt_manifest_text_message(std::string_view key) {
    return std::string(MSG_CORRUPT_MANIFEST_TEXT).append(key);
}

std::uint64_t manifest_text_budget(std::uint64_t manifest_size) {
    // The product is tested by division before it is formed, because an unsigned overflow would
    // wrap to a tiny budget. Past the bound the result sticks at the largest value. A manifest of
    // 1000 bytes gets 64000 + 1048576 = 1112576.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (manifest_size > (max - MANIFEST_TEXT_BYTES_ALLOWANCE) / MANIFEST_TEXT_BYTES_PER_MANIFEST_BYTE) return max;
    return manifest_size * MANIFEST_TEXT_BYTES_PER_MANIFEST_BYTE + MANIFEST_TEXT_BYTES_ALLOWANCE;
}

// The upper comparison is strict because 2^64 itself does not fit; the largest double that passes
// is 2^64 - 2048. NaN and the infinities fail, 0.5 fails on its floor, and -0.0 passes and
// converts to 0.
bool is_manifest_u64(double number) {
    return std::isfinite(number) && number >= 0.0 && number < MANIFEST_U64_LIMIT && std::floor(number) == number;
}

std::uint64_t manifest_u64_value(const Json& value, std::string_view key) {
    const double number = json_as_number(value);
    // This has to come before the cast: converting a double outside the target's range is
    // undefined behaviour in C++.
    if (!is_manifest_u64(number)) fail(corrupt_manifest_number_message(key));
    return static_cast<std::uint64_t>(number);
}

std::uint64_t manifest_u64(const Json& object, std::string_view key) {
    return manifest_u64_value(json_at(object, key), key);
}

// The fallback stands in for an absent key only. A member that is present but null, negative or
// fractional still fails, so damage is not hidden behind a default.
std::uint64_t manifest_u64_or(const Json& object, std::string_view key, std::uint64_t fallback) {
    const JsonObject& members = json_as_object(object);
    const auto found = members.find(key);
    return found == members.end() ? fallback : manifest_u64_value(found->second, key);
}

void require_plain_manifest_text(std::string_view text, std::string_view key) {
    if (has_control_byte(text)) fail(corrupt_manifest_text_message(key));
}

// Stops at the first offending text, and the failure names its key but not the entry it was found
// in.
void check_manifest_texts(const Json& manifest) {
    check_text_member(manifest, manifest_key::manifest_encoding);
    check_text_member(manifest, manifest_key::variant);
    check_text_member(manifest, manifest_key::selected_profile);
    for_each_entry(manifest, manifest_key::file_table, [](const Json& entry) {
        check_text_member(entry, manifest_key::file_sha256);
        const Json* flags = member_of(entry, manifest_key::metadata_flags);
        // Leaves the lambda for this entry only; the walk goes on with the next file.
        if (!flags) return;
        check_text_member(*flags, manifest_key::family);
        check_text_member(*flags, manifest_key::selected_family);
        check_text_member(*flags, manifest_key::selection_reason);
    });
    for_each_entry(manifest, manifest_key::payload_stream_directory,
                   [](const Json& entry) { check_text_member(entry, manifest_key::method_id); });
    for_each_entry(manifest, manifest_key::bundle_table,
                   [](const Json& entry) { check_text_member(entry, manifest_key::support_family); });
}

}  // namespace vurn
