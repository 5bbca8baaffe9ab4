// The one in-memory document type: manifests, plans, reports and update lists are all `Json`.
// Holds the value with its builders and accessors, the compact writer (keys in byte order) and
// the recursive-descent reader, whose failure texts are the archive reader's as well.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/bytes.hpp"

namespace vurn {

// ---- failure texts (each is the whole message unless it ends in ": ")
inline constexpr std::string_view MSG_BAD_VARIANT_ACCESS = "bad variant access";
inline constexpr std::string_view MSG_MISSING_JSON_KEY = "missing JSON key: ";
inline constexpr std::string_view MSG_UNEXPECTED_JSON_END = "unexpected JSON end";
inline constexpr std::string_view MSG_TRAILING_JSON_INPUT = "trailing JSON input";
inline constexpr std::string_view MSG_EXPECTED_JSON_ARRAY = "expected JSON array";
inline constexpr std::string_view MSG_EXPECTED_JSON_ARRAY_COMMA = "expected JSON array comma";
inline constexpr std::string_view MSG_EXPECTED_JSON_OBJECT = "expected JSON object";
inline constexpr std::string_view MSG_EXPECTED_JSON_OBJECT_COLON = "expected JSON object colon";
inline constexpr std::string_view MSG_EXPECTED_JSON_OBJECT_COMMA = "expected JSON object comma";
inline constexpr std::string_view MSG_EXPECTED_JSON_STRING = "expected JSON string";
inline constexpr std::string_view MSG_UNTERMINATED_JSON_STRING = "unterminated JSON string";
inline constexpr std::string_view MSG_BAD_JSON_ESCAPE = "bad JSON escape";
inline constexpr std::string_view MSG_BAD_UNICODE_ESCAPE = "bad unicode escape";
inline constexpr std::string_view MSG_UNSUPPORTED_JSON_ESCAPE = "unsupported JSON escape";
inline constexpr std::string_view MSG_JSON_NESTING_TOO_DEEP = "JSON nesting too deep";
// The Windows runtime's texts for failed decimal conversions, raised by hand on every platform.
inline constexpr std::string_view MSG_INVALID_STOD_ARGUMENT = "invalid stod argument";
inline constexpr std::string_view MSG_STOD_OUT_OF_RANGE = "stod argument out of range";

// Arrays and objects nested deeper than this fail to read; what the system writes nests a few levels.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

struct Json;
using JsonArray = std::vector<Json>;
// std::string orders through char_traits<char>, i.e. by bytes as unsigned values. The comparator
// is transparent, so a lookup by std::string_view (the manifest key constants) builds no string.
using JsonObject = std::map<std::string, Json, std::less<>>;

// Kind codes in the order of the variant's alternatives.
enum class JsonKind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct Json {
    using Value = std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject>;
    Value value;

    Json() noexcept : value(nullptr) {}
    Json(std::nullptr_t) noexcept : value(nullptr) {}
    Json(bool b) noexcept : value(b) {}
    Json(double d) noexcept : value(d) {}
    // Integers travel as the nearest double; bool keeps its own constructor above.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Json(T n) noexcept : value(static_cast<double>(n)) {}
    Json(std::string s) noexcept : value(std::move(s)) {}
    Json(std::string_view s) : value(std::string(s)) {}
    // Without this a string literal would silently become a bool.
    Json(const char* s) : value(std::string(s)) {}
    Json(JsonArray a) noexcept : value(std::move(a)) {}
    Json(JsonObject o) noexcept : value(std::move(o)) {}

    JsonKind kind() const noexcept { return static_cast<JsonKind>(value.index()); }
    bool is_null() const noexcept { return value.index() == 0; }
    bool is_bool() const noexcept { return value.index() == 1; }
    bool is_number() const noexcept { return value.index() == 2; }
    bool is_string() const noexcept { return value.index() == 3; }
    bool is_array() const noexcept { return value.index() == 4; }
    bool is_object() const noexcept { return value.index() == 5; }

    friend bool operator==(const Json&, const Json&) = default;
};

// ---- builders (never fail)
Json json_null();
Json json_from_array(JsonArray items);
Json json_from_object(JsonObject members);
Json json_from_string(std::string text);
Json json_from_u64(std::uint64_t value);
Json json_from_i64(std::int64_t value);
Json json_array_from_u64s(std::span<const std::uint64_t> values);
Json json_array_from_u64s(std::initializer_list<std::uint64_t> values);

// ---- accessors ("bad variant access" on a wrong kind)
const JsonArray& json_as_array(const Json& value);
JsonArray& json_as_array(Json& value);
const JsonObject& json_as_object(const Json& value);
JsonObject& json_as_object(Json& value);
std::string json_as_string(const Json& value);
// No copy: a view of the string held by the value.
const std::string& json_as_string_ref(const Json& value);
bool json_as_bool(const Json& value);
double json_as_number(const Json& value);
// Truncates toward zero; negatives wrap modulo 2^64; NaN and out-of-range values give 2^63.
std::uint64_t json_as_u64(const Json& value);
std::uint64_t json_number_to_u64(double number);
// "missing JSON key: " + key when the object lacks the key.
const Json& json_at(const Json& object, std::string_view key);
Json& json_at(Json& object, std::string_view key);
bool json_contains(const Json& object, std::string_view key);
std::uint64_t json_get_u64_or(const Json& object, std::string_view key, std::uint64_t fallback);
std::vector<std::uint64_t> json_to_u64s(const Json& array);

// ---- writer
std::string json_serialize(const Json& value);
// Appends to out, so large documents are built in one buffer.
void json_serialize_to(std::string& out, const Json& value);
std::string json_quote_string(std::string_view text);
void json_quote_string_to(std::string& out, std::string_view text);
// The text json_serialize writes for a number.
std::string json_number_text(double number);
void json_number_text_to(std::string& out, double number);

// ---- reader
struct JsonParser {
    std::string text;
    std::size_t pos = 0;
    std::size_t depth = 0;  // arrays and objects currently open
};

JsonParser json_parser_init(std::string text);
Json parse_json_document(JsonParser& parser);
Json parse_json_value(JsonParser& parser);
Json parse_json_object(JsonParser& parser);
Json parse_json_array(JsonParser& parser);
std::string parse_json_string(JsonParser& parser);
double parse_json_number(JsonParser& parser);
bool expect_json_char(JsonParser& parser, char expected);

// A whole document from text the caller keeps alive (no copy of the text).
Json parse_json_text(std::string_view text);
Json parse_json_bytes(ByteView bytes);
// "cannot open file: " + path when the file cannot be read.
Json load_json_file(const std::filesystem::path& path);

}  // namespace vurn
