// The one in-memory document type: manifests, plans, reports and update lists are all `Json`.
// Holds the value with its builders and accessors, the compact writer (keys in byte order) and
// the recursive-descent reader, whose failure texts are the archive reader's as well.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "format/memory_refusal.hpp"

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

// The key of an object member, in 16 bytes: a key of up to 15 bytes is held inline, a longer one
// that the manifests use points at its constant text, and any other is copied to the heap. A
// large manifest holds millions of members, so a key costs no allocation in the common cases.
class JsonKey {
public:
    JsonKey() noexcept { set_inline_size(0); }
    JsonKey(std::string_view text);
    JsonKey(const std::string& text) : JsonKey(std::string_view(text)) {}
    JsonKey(const char* text) : JsonKey(std::string_view(text)) {}
    JsonKey(const JsonKey& other) : JsonKey(other.view()) {}
    JsonKey(JsonKey&& other) noexcept;
    JsonKey& operator=(const JsonKey& other);
    JsonKey& operator=(JsonKey&& other) noexcept;
    ~JsonKey() { release(); }

    std::string_view view() const noexcept {
        if (tag() <= INLINE_CAPACITY)
            return {reinterpret_cast<const char*>(bytes_), static_cast<std::size_t>(INLINE_CAPACITY - tag())};
        return pointed_view();
    }
    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size() == 0; }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }

    // Byte order, the bytes compared as unsigned values (char_traits<char>). One form only, so
    // that a key compares with another key, a string or a literal without ambiguity.
    friend bool operator==(const JsonKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const JsonKey& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::ostream& operator<<(std::ostream& out, const JsonKey& key);

private:
    static constexpr std::size_t INLINE_CAPACITY = 15;
    // The last byte tells the form: 0 to 15 is an inline key's spare room (15 minus its size).
    static constexpr unsigned char SHARED_TAG = 0x40;  // points at a constant text
    static constexpr unsigned char OWNED_TAG = 0x41;   // points at its own heap copy

    unsigned char tag() const noexcept { return bytes_[INLINE_CAPACITY]; }
    void set_inline_size(std::size_t size) noexcept {
        bytes_[INLINE_CAPACITY] = static_cast<unsigned char>(INLINE_CAPACITY - size);
    }
    std::string_view pointed_view() const noexcept;
    void set_pointer(const char* text, std::size_t size, unsigned char tag) noexcept;
    void release() noexcept;

    // Inline: the key's bytes. Otherwise: the text's address, then its size in 7 bytes.
    unsigned char bytes_[INLINE_CAPACITY + 1];
};

using JsonMember = std::pair<JsonKey, Json>;

// An object's members in one array sorted by key (byte order, no key twice): the subset of the
// std::map interface the code uses, at a fraction of the memory of a tree of nodes. Lookups take
// any string form without building a string. Inserting before the end moves the later members,
// so objects are meant to be records of modest size or to be built in key order; the reader and
// the list constructor sort once instead.
class JsonObject {
public:
    using key_type = JsonKey;
    using mapped_type = Json;
    using value_type = JsonMember;
    using size_type = std::size_t;
    using iterator = std::vector<JsonMember>::iterator;
    using const_iterator = std::vector<JsonMember>::const_iterator;

    JsonObject() noexcept = default;
    // A repeated key keeps its first value, as std::map's list constructor does.
    JsonObject(std::initializer_list<JsonMember> members);
    // Takes members in any order; a repeated key keeps the value that came first.
    static JsonObject from_members(std::vector<JsonMember> members);

    // Defined below Json, which the members need complete.
    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept;
    const_iterator cend() const noexcept;
    size_type size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;
    void reserve(size_type count);

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
    // std::out_of_range, as std::map::at, when the key is absent.
    Json& at(std::string_view key);
    const Json& at(std::string_view key) const;
    Json& operator[](std::string_view key);

    // Inserts only when the key is absent; the value is left untouched otherwise.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
    // The hint is ignored: the end is checked first anyway, which is where sorted input goes.
    template <class... Args>
    iterator try_emplace(const_iterator hint, std::string_view key, Args&&... args);
    template <class Value>
    std::pair<iterator, bool> emplace(std::string_view key, Value&& value);
    template <class Value>
    std::pair<iterator, bool> insert_or_assign(std::string_view key, Value&& value);

    // Moves every member of source whose key this object lacks; the others stay in source.
    void merge(JsonObject& source);
    void merge(JsonObject&& source) { merge(source); }

    size_type erase(std::string_view key);
    iterator erase(const_iterator position);

    friend bool operator==(const JsonObject& a, const JsonObject& b);

private:
    // Where the key is or would go, and whether it is there.
    std::pair<iterator, bool> locate(std::string_view key);

    std::vector<JsonMember> members_;
};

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

// ---- JsonObject members that need Json complete

inline JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }
inline JsonObject::const_iterator JsonObject::cbegin() const noexcept { return members_.cbegin(); }
inline JsonObject::const_iterator JsonObject::cend() const noexcept { return members_.cend(); }
inline JsonObject::size_type JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline void JsonObject::clear() noexcept { members_.clear(); }
inline void JsonObject::reserve(size_type count) { members_.reserve(count); }
inline JsonObject::iterator JsonObject::erase(const_iterator position) { return members_.erase(position); }

inline std::pair<JsonObject::iterator, bool> JsonObject::locate(std::string_view key) {
    // Members are mostly added in key order: try the end before searching.
    if (members_.empty() || members_.back().first < key) return {members_.end(), false};
    const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                     [](const JsonMember& member, std::string_view k) { return member.first < k; });
    return {it, it != members_.end() && it->first == key};
}

inline bool JsonObject::contains(std::string_view key) const {
    return const_cast<JsonObject*>(this)->locate(key).second;
}

template <class... Args>
std::pair<JsonObject::iterator, bool> JsonObject::try_emplace(std::string_view key, Args&&... args) {
    const auto [it, found] = locate(key);
    if (found) return {it, false};
    return {members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
}

template <class... Args>
JsonObject::iterator JsonObject::try_emplace(const_iterator, std::string_view key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...).first;
}

template <class Value>
std::pair<JsonObject::iterator, bool> JsonObject::emplace(std::string_view key, Value&& value) {
    return try_emplace(key, std::forward<Value>(value));
}

template <class Value>
std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string_view key, Value&& value) {
    const auto [it, found] = locate(key);
    if (found) {
        it->second = Json(std::forward<Value>(value));
        return {it, false};
    }
    return {members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Value>(value))),
            true};
}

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
// json_as_u64 of the member: fails as json_at and json_as_u64 do.
std::uint64_t json_get_u64(const Json& object, std::string_view key);
std::uint64_t json_get_u64_or(const Json& object, std::string_view key, std::uint64_t fallback);
std::vector<std::uint64_t> json_to_u64s(const Json& array);

// ---- writer
// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF; a surrogate as its own three bytes).
void append_utf8(std::string& out, std::uint32_t point);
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

// A whole document from text the caller keeps alive (no copy of the text). A document nested
// deeper than JSON_MAX_DEPTH fails with `too_deep`: the caller says whose fault that is (a damaged
// manifest, a user's list), since the reader's own text belongs to no exit class. Every reader
// draws what the document holds from the run's memory budget as it builds it (a byte of text can
// become forty of nodes), and ends the run naming `what` when the next node does not fit.
Json parse_json_text(std::string_view text, std::string_view too_deep = MSG_JSON_NESTING_TOO_DEEP,
                     std::string_view what = READING_A_JSON_DOCUMENT);
Json parse_json_bytes(ByteView bytes, std::string_view too_deep = MSG_JSON_NESTING_TOO_DEEP,
                      std::string_view what = READING_A_JSON_DOCUMENT);
// "cannot open file: " + path when the file cannot be read.
Json load_json_file(const std::filesystem::path& path);

}  // namespace vurn
