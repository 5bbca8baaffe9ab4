// Content families: the extension rule, the four fixed extension sets, the content-family
// classifier and the auto-mixed family decision that route every file of a bundle pack.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace vurn {

// Files of unknown kind whose byte entropy lies strictly above this are treated as incompressible.
inline constexpr double HIGH_ENTROPY_BITS = 7.65;

inline constexpr std::string_view FAMILY_TEXT = "text";
inline constexpr std::string_view FAMILY_TEXT_LOG = "text_log";
inline constexpr std::string_view FAMILY_JSON = "json";
inline constexpr std::string_view FAMILY_NUMERIC_CSV = "numeric_csv";
inline constexpr std::string_view FAMILY_SOURCE = "source";
inline constexpr std::string_view FAMILY_RAW_BITMAP = "raw_bitmap";
inline constexpr std::string_view FAMILY_NEGATIVE_CONTROL = "negative_control";
inline constexpr std::string_view FAMILY_HIGH_ENTROPY = "high_entropy";
inline constexpr std::string_view FAMILY_BINARY = "binary";

inline constexpr std::array<std::string_view, 9> CONTENT_FAMILIES = {
    FAMILY_TEXT,       FAMILY_TEXT_LOG,         FAMILY_JSON,         FAMILY_NUMERIC_CSV, FAMILY_SOURCE,
    FAMILY_RAW_BITMAP, FAMILY_NEGATIVE_CONTROL, FAMILY_HIGH_ENTROPY, FAMILY_BINARY};

// Auto-mixed families with their methods and reasons.
inline constexpr std::string_view AUTO_FAMILY_MEDIA_STORE = "already_compressed_or_media_store";
inline constexpr std::string_view AUTO_FAMILY_GUARDED_STORE = "high_entropy_guarded_store";
inline constexpr std::string_view AUTO_FAMILY_SMALL_TEXT_BUNDLE = "small_text_project_bundle";
inline constexpr std::string_view AUTO_FAMILY_LARGE_TEXT_SOLID = "large_text_solid";
inline constexpr std::string_view AUTO_FAMILY_GENERIC_QDX = "generic_qdx";

inline constexpr std::array<std::string_view, 5> AUTO_MIXED_FAMILIES = {
    AUTO_FAMILY_MEDIA_STORE, AUTO_FAMILY_GUARDED_STORE, AUTO_FAMILY_SMALL_TEXT_BUNDLE,
    AUTO_FAMILY_LARGE_TEXT_SOLID, AUTO_FAMILY_GENERIC_QDX};

inline constexpr std::string_view AUTO_METHOD_STORE = "STORE";
inline constexpr std::string_view AUTO_METHOD_P7B_SOLID = "P7B_solid";
inline constexpr std::string_view AUTO_METHOD_LZ_RANGE = "LZ_RANGE";

inline constexpr std::string_view AUTO_REASON_MEDIA_STORE = "precompressed_media_or_compound_extension";
inline constexpr std::string_view AUTO_REASON_GUARDED_STORE = "high_entropy_or_negative_guard";
inline constexpr std::string_view AUTO_REASON_SMALL_TEXT_BUNDLE = "small_text_project_extension_below_threshold";
inline constexpr std::string_view AUTO_REASON_LARGE_TEXT_SOLID = "large_text_like_extension";
inline constexpr std::string_view AUTO_REASON_GENERIC_QDX = "generic_qdx_fallback";

// A folder named (or ending in) "negative" marks its files as negative controls.
inline constexpr std::string_view NEGATIVE_FOLDER_MARK = "negative/";

struct FamilyDecision {
    std::string selected_family;
    std::string selected_method;
    std::string reason;
    bool bundle_eligible = false;
};

// The last "." of the whole path to the end, ASCII letters lower-cased; "" without a dot.
// A dot in a folder name yields an extension holding "/", which matches no set.
std::string lower_extension(std::string_view path);

bool is_text_extension(std::string_view extension);
bool is_structured_text_extension(std::string_view extension);
bool is_precompressed_extension(std::string_view extension);
bool is_project_text_extension(std::string_view extension);

// One of CONTENT_FAMILIES. The entropy of the bytes is computed only for unknown extensions.
std::string classify_content_family(std::string_view path, ByteView bytes);

bool is_text_like(std::string_view content_family, std::string_view extension);

bool is_negative_guarded(std::string_view path, ByteView bytes);
// The same test for a caller that already holds classify_content_family(path, bytes).
bool is_negative_guarded_family(std::string_view path, std::string_view content_family);

FamilyDecision choose_auto_mixed_family(std::string_view path, ByteView bytes, std::uint64_t bundle_threshold);
// The same decision for a caller that already holds classify_content_family(path, bytes);
// it spares the entropy pass where the family already settles it.
FamilyDecision choose_auto_mixed_family(std::string_view path, ByteView bytes, std::uint64_t bundle_threshold,
                                        std::string_view content_family);

}  // namespace vurn
