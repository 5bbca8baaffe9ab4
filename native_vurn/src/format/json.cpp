// Json value, compact writer and recursive-descent reader. The reader works on a view of the
// text so a manifest can be parsed in place; JsonParser wraps it for callers that own the text.
// Number texts and failure messages are fixed here, since manifests and plan hashes depend on them.
#include "format/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <ostream>
#include <system_error>
#include <type_traits>
#include <utility>

#include "format/archive_manifest_keys.hpp"
#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/memory_tracker.hpp"

namespace vurn {

// Vectors of Json grow by moving their elements only when the move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<Json>);
static_assert(std::is_nothrow_move_assignable_v<Json>);
static_assert(sizeof(JsonKey) == 16);

// ---- JsonKey

namespace {

constexpr std::size_t POINTER_SIZE = sizeof(const char*);
constexpr std::size_t SIZE_BYTES = 7;  // a pointed-at key's size, little-endian

static_assert(POINTER_SIZE + SIZE_BYTES <= 15);

const std::string_view* find_long_key(std::string_view text) {
    const auto& keys = manifest_key::long_keys;
    const auto it = std::lower_bound(keys.begin(), keys.end(), text);
    return it != keys.end() && *it == text ? &*it : nullptr;
}

}  // namespace

JsonKey::JsonKey(std::string_view text) {
    if (text.size() <= INLINE_CAPACITY) {
        if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
        set_inline_size(text.size());
    } else if (const std::string_view* shared = find_long_key(text)) {
        set_pointer(shared->data(), shared->size(), SHARED_TAG);
    } else {
        char* copy = new char[text.size()];
        std::memcpy(copy, text.data(), text.size());
        set_pointer(copy, text.size(), OWNED_TAG);
    }
}

JsonKey::JsonKey(JsonKey&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_inline_size(0);
}

JsonKey& JsonKey::operator=(const JsonKey& other) {
    if (this != &other) *this = JsonKey(other);
    return *this;
}

JsonKey& JsonKey::operator=(JsonKey&& other) noexcept {
    if (this != &other) {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.set_inline_size(0);
    }
    return *this;
}

std::string_view JsonKey::pointed_view() const noexcept {
    const char* text = nullptr;
    std::memcpy(&text, bytes_, POINTER_SIZE);
    std::size_t size = 0;
    for (std::size_t i = SIZE_BYTES; i-- > 0;) size = (size << 8) | bytes_[POINTER_SIZE + i];
    return {text, size};
}

void JsonKey::set_pointer(const char* text, std::size_t size, unsigned char tag) noexcept {
    std::memcpy(bytes_, &text, POINTER_SIZE);
    for (std::size_t i = 0; i < SIZE_BYTES; ++i) {
        bytes_[POINTER_SIZE + i] = static_cast<unsigned char>(size & 0xFF);
        size >>= 8;
    }
    bytes_[INLINE_CAPACITY] = tag;
}

void JsonKey::release() noexcept {
    if (tag() == OWNED_TAG) delete[] view().data();
    set_inline_size(0);
}

std::ostream& operator<<(std::ostream& out, const JsonKey& key) { return out << key.view(); }

// ---- JsonObject

JsonObject::JsonObject(std::initializer_list<JsonMember> members)
    : JsonObject(from_members(std::vector<JsonMember>(members))) {}

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    const auto key_less = [](const JsonMember& a, const JsonMember& b) { return a.first.view() < b.first.view(); };
    // Written documents arrive sorted without repeats; anything else is sorted once, stably, so
    // that of a repeated key the first value is the one kept.
    if (std::adjacent_find(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) {
            return !(a.first.view() < b.first.view());
        }) != members.end()) {
        std::stable_sort(members.begin(), members.end(), key_less);
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const JsonMember& a, const JsonMember& b) { return a.first.view() == b.first.view(); }),
                      members.end());
    }
    JsonObject object;
    object.members_ = std::move(members);
    return object;
}

JsonObject::iterator JsonObject::find(std::string_view key) {
    const auto [it, found] = locate(key);
    return found ? it : members_.end();
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const {
    return const_cast<JsonObject*>(this)->find(key);
}

Json& JsonObject::at(std::string_view key) {
    const auto it = find(key);
    if (it == members_.end()) throw std::out_of_range("map::at");
    return it->second;
}

const Json& JsonObject::at(std::string_view key) const { return const_cast<JsonObject*>(this)->at(key); }

Json& JsonObject::operator[](std::string_view key) { return try_emplace(key).first->second; }

JsonObject::size_type JsonObject::erase(std::string_view key) {
    const auto it = find(key);
    if (it == members_.end()) return 0;
    members_.erase(it);
    return 1;
}

void JsonObject::merge(JsonObject& source) {
    std::vector<JsonMember> merged;
    std::vector<JsonMember> left;
    merged.reserve(members_.size() + source.members_.size());
    auto mine = members_.begin();
    auto theirs = source.members_.begin();
    while (mine != members_.end() || theirs != source.members_.end()) {
        if (theirs == source.members_.end() || (mine != members_.end() && mine->first < theirs->first.view())) {
            merged.push_back(std::move(*mine++));
        } else if (mine == members_.end() || theirs->first < mine->first.view()) {
            merged.push_back(std::move(*theirs++));
        } else {
            merged.push_back(std::move(*mine++));
            left.push_back(std::move(*theirs++));
        }
    }
    members_ = std::move(merged);
    source.members_ = std::move(left);
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

void append_utf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

namespace {

constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four bytes of a \u escape. Only four hexadecimal digits are accepted. A run that a
// hexadecimal integer conversion would reject outright (no digit after optional blanks and a
// sign) keeps that conversion's message; anything else malformed is a bad escape.
unsigned read_unicode_unit(std::string_view four) {
    unsigned unit = 0;
    bool all_hex = true;
    for (char c : four) {
        const int v = hex_digit_value(c);
        if (v < 0) {
            all_hex = false;
            break;
        }
        unit = unit * 16 + static_cast<unsigned>(v);
    }
    if (all_hex) return unit;
    std::size_t i = 0;
    while (i < four.size() && is_json_space(four[i])) ++i;
    if (i < four.size() && (four[i] == '+' || four[i] == '-')) ++i;
    if (i < four.size() && hex_digit_value(four[i]) >= 0) fail_with(MSG_BAD_UNICODE_ESCAPE);
    fail_with(MSG_INVALID_STOUL_ARGUMENT);
}

// What a document under construction holds. The allocator counts the nodes against the run's
// budget under a scope that names the document; this count refuses, before the allocator need,
// a document that alone would pass the budget, with the text it had before counting moved to the
// allocator.
class NodeAccount {
public:
    // A whole document's reader names it for the allocator; a reader of one rule leaves the
    // naming to its caller (it is made per rule, and a scope costs a lock).
    NodeAccount(std::string_view what, bool names_the_document) : what_(what) {
        if (names_the_document) scope_.emplace(std::string(what));
    }

    void add(std::uint64_t bytes) {
        held_ += bytes;
        if (held_ > checked_) grow();
    }

    // A vector's buffer moved from `before` to `after` elements of `size` bytes.
    void add_growth(std::size_t before, std::size_t after, std::size_t size) {
        if (after > before) add(static_cast<std::uint64_t>(after - before) * size + HEAP_BLOCK_BYTES);
    }

    // A full vector doubles on its next push, and for that moment holds its old buffer and the
    // new one: the new one is drawn before it is made, and the old one counted off once it is
    // gone. The draw keeps the highest count, so it never falls below what was held at once.
    // Returns the capacity before the push.
    template <class Items>
    std::size_t before_push(const Items& items) {
        const std::size_t room = items.capacity();
        if (items.size() == room) add_growth(0, room == 0 ? 1 : 2 * room, sizeof(typename Items::value_type));
        return room;
    }

    template <class Items>
    void after_push(const Items& items, std::size_t room) {
        if (items.capacity() != room && room != 0)
            held_ -= std::min<std::uint64_t>(held_, room * sizeof(typename Items::value_type) + HEAP_BLOCK_BYTES);
    }

    // An object key: one longer than a key holds inline is a heap copy (a few of the manifest's own
    // keys are not, and are counted all the same).
    void add_key(std::size_t size) {
        if (size > INLINE_KEY_BYTES) add(size + HEAP_BLOCK_BYTES);
    }

    // A string kept in the document: its heap buffer, when it has one.
    void add_string(const std::string& text) {
        if (text.capacity() > SHORT_STRING_CAPACITY) add(text.capacity() + 1 + HEAP_BLOCK_BYTES);
    }

private:
    static constexpr std::uint64_t DRAW_STEP = std::uint64_t{4} << 20;
    // The first megabyte of a document is not checked: like every small holding of a run it is
    // not worth the budget's lock.
    static constexpr std::uint64_t UNDRAWN_BYTES = std::uint64_t{1} << 20;
    static constexpr std::size_t SHORT_STRING_CAPACITY = 15;  // held inside the string itself
    static constexpr std::size_t INLINE_KEY_BYTES = sizeof(JsonKey) - 1;
    // What the allocator keeps beside each block.
    static constexpr std::uint64_t HEAP_BLOCK_BYTES = 16;

    // Checked a step at a time: the budget is sized under a lock.
    void grow() {
        MemoryBudget& budget = MemoryBudget::run();
        if (held_ > budget.limit()) fail(not_enough_memory_for(what_, budget.available()));
        checked_ = held_ + DRAW_STEP;
    }

    std::string_view what_;
    std::uint64_t held_ = 0;
    std::uint64_t checked_ = UNDRAWN_BYTES;
    std::optional<MemoryScope> scope_;
};

class Reader {
public:
    Reader(std::string_view text, std::size_t pos, std::size_t depth,
           std::string_view too_deep = MSG_JSON_NESTING_TOO_DEEP, std::string_view what = READING_A_JSON_DOCUMENT,
           bool names_the_document = false)
        : text_(text), pos_(pos), depth_(depth), too_deep_(too_deep), account_(what, names_the_document) {}

    std::size_t pos() const { return pos_; }
    std::size_t depth() const { return depth_; }

    void skip_space() {
        while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
    }

    bool expect(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    Json document() {
        Json result = value();
        skip_space();
        if (pos_ != text_.size()) fail_with(MSG_TRAILING_JSON_INPUT);
        return result;
    }

    Json value() {
        skip_space();
        if (pos_ >= text_.size()) fail_with(MSG_UNEXPECTED_JSON_END);
        switch (text_[pos_]) {
            case '"': {
                std::string text = string();
                account_.add_string(text);
                return Json(std::move(text));
            }
            case '{': return object();
            case '[': return array();
            case 't':
                if (text_.substr(pos_, 4) == "true") {
                    pos_ += 4;
                    return Json(true);
                }
                break;
            case 'f':
                if (text_.substr(pos_, 5) == "false") {
                    pos_ += 5;
                    return Json(false);
                }
                break;
            case 'n':
                if (text_.substr(pos_, 4) == "null") {
                    pos_ += 4;
                    return Json();
                }
                break;
            default: break;
        }
        return Json(number());
    }

    double number() {
        skip_space();
        const std::size_t start = pos_;
        const std::size_t size = text_.size();
        if (pos_ < size && text_[pos_] == '-') ++pos_;
        while (pos_ < size && is_digit(text_[pos_])) ++pos_;
        if (pos_ < size && text_[pos_] == '.') {
            ++pos_;
            while (pos_ < size && is_digit(text_[pos_])) ++pos_;
        }
        if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            while (pos_ < size && is_digit(text_[pos_])) ++pos_;
        }
        // from_chars takes the longest convertible prefix, as a decimal conversion would ("1e+"
        // reads as 1); the position still stays behind the whole span.
        double result = 0.0;
        const char* first = text_.data() + start;
        const auto [ptr, ec] =
            std::from_chars(first, text_.data() + pos_, result, std::chars_format::general);
        (void)ptr;
        if (ec == std::errc::invalid_argument) fail_with(MSG_INVALID_STOD_ARGUMENT);
        if (ec == std::errc::result_out_of_range) fail_with(MSG_STOD_OUT_OF_RANGE);
        return result;
    }

    std::string string() {
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '"') fail_with(MSG_EXPECTED_JSON_STRING);
        ++pos_;
        std::string out;
        const std::size_t size = text_.size();
        for (;;) {
            // Copy plain runs in one piece; most strings hold no escape at all.
            const std::size_t run_start = pos_;
            while (pos_ < size && text_[pos_] != '"' && text_[pos_] != '\\') ++pos_;
            out.append(text_.data() + run_start, pos_ - run_start);
            if (pos_ >= size) fail_with(MSG_UNTERMINATED_JSON_STRING);
            if (text_[pos_++] == '"') return out;
            if (pos_ >= size) fail_with(MSG_BAD_JSON_ESCAPE);
            const char escape = text_[pos_++];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    if (size - pos_ < 4) fail_with(MSG_BAD_UNICODE_ESCAPE);
                    append_utf8(out, read_unicode_unit(text_.substr(pos_, 4)));
                    pos_ += 4;
                    break;
                }
                default: fail_with(MSG_UNSUPPORTED_JSON_ESCAPE);
            }
        }
    }

    Json array() {
        if (!expect('[')) fail_with(MSG_EXPECTED_JSON_ARRAY);
        enter();
        JsonArray& items = scratch_at(item_scratch_);
        if (!expect(']')) {
            for (;;) {
                const std::size_t room = account_.before_push(items);
                items.push_back(value());
                account_.after_push(items, room);
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                if (pos_ >= text_.size() || text_[pos_] != ',') fail_with(MSG_EXPECTED_JSON_ARRAY_COMMA);
                ++pos_;
            }
        }
        --depth_;
        return Json(take_exact(items, account_));
    }

    Json object() {
        if (!expect('{')) fail_with(MSG_EXPECTED_JSON_OBJECT);
        enter();
        std::vector<JsonMember>& members = scratch_at(member_scratch_);
        if (!expect('}')) {
            for (;;) {
                JsonKey key = object_key();
                skip_space();
                if (pos_ >= text_.size() || text_[pos_] != ':') fail_with(MSG_EXPECTED_JSON_OBJECT_COLON);
                ++pos_;
                // A repeated key is read in full and dropped by from_members below.
                const std::size_t room = account_.before_push(members);
                members.emplace_back(std::move(key), value());
                account_.after_push(members, room);
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                if (pos_ >= text_.size() || text_[pos_] != ',') fail_with(MSG_EXPECTED_JSON_OBJECT_COMMA);
                ++pos_;
            }
        }
        --depth_;
        return Json(JsonObject::from_members(take_exact(members, account_)));
    }

private:
    // Hostile documents of nested brackets must not exhaust the stack.
    void enter() {
        if (depth_ >= JSON_MAX_DEPTH) fail_with(too_deep_);
        ++depth_;
    }

    // A key without escapes is taken straight from the text, without building a string first.
    JsonKey object_key() {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '"') {
            const std::size_t end = text_.find_first_of("\"\\", pos_ + 1);
            if (end != std::string_view::npos && text_[end] == '"') {
                JsonKey key(text_.substr(pos_ + 1, end - pos_ - 1));
                pos_ = end + 1;
                account_key(key);
                return key;
            }
        }
        JsonKey key(string());
        account_key(key);
        return key;
    }

    void account_key(const JsonKey& key) { account_.add_key(key.size()); }

    // The open array or object at the current depth collects its elements in a buffer kept for
    // that depth, so that what the document keeps is sized exactly (a vector grown by doubling
    // holds up to twice the room, and a manifest holds millions of small objects).
    template <class Items>
    Items& scratch_at(std::deque<Items>& levels) {
        while (levels.size() < depth_) levels.emplace_back();
        Items& items = levels[depth_ - 1];
        items.clear();
        return items;
    }

    // The buffer handed over whole was counted as it grew; an exact copy is a block of its own.
    template <class Items>
    static Items take_exact(Items& items, NodeAccount& account) {
        // A buffer nearly full is handed over as it is (the large tables of a manifest).
        if (items.capacity() - items.size() <= items.size() / 8) return std::move(items);
        Items exact;
        account.add_growth(0, items.size(), sizeof(typename Items::value_type));
        exact.reserve(items.size());
        std::move(items.begin(), items.end(), std::back_inserter(exact));
        items.clear();
        return exact;
    }

    std::string_view text_;
    std::size_t pos_;
    std::size_t depth_;
    std::string_view too_deep_;
    std::deque<JsonArray> item_scratch_;
    std::deque<std::vector<JsonMember>> member_scratch_;
    NodeAccount account_;
};

// Runs one grammar rule on a parser; the position moves only when the rule succeeds.
template <class Rule>
auto with_reader(JsonParser& parser, Rule rule) {
    Reader reader(parser.text, parser.pos, parser.depth);
    auto result = rule(reader);
    parser.pos = reader.pos();
    parser.depth = reader.depth();
    return result;
}

void append_u64_digits(std::string& out, std::uint64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

}  // namespace

// ---- builders

Json json_null() { return Json(); }
Json json_from_array(JsonArray items) { return Json(std::move(items)); }
Json json_from_object(JsonObject members) { return Json(std::move(members)); }
Json json_from_string(std::string text) { return Json(std::move(text)); }
Json json_from_u64(std::uint64_t value) { return Json(static_cast<double>(value)); }
Json json_from_i64(std::int64_t value) { return Json(static_cast<double>(value)); }

Json json_array_from_u64s(std::span<const std::uint64_t> values) {
    JsonArray items;
    items.reserve(values.size());
    for (std::uint64_t v : values) items.emplace_back(static_cast<double>(v));
    return Json(std::move(items));
}

Json json_array_from_u64s(std::initializer_list<std::uint64_t> values) {
    return json_array_from_u64s(std::span<const std::uint64_t>(values.begin(), values.size()));
}

// ---- accessors

namespace {
template <class T>
const T& get_kind(const Json& value) {
    const T* p = std::get_if<T>(&value.value);
    if (p == nullptr) fail_with(MSG_BAD_VARIANT_ACCESS);
    return *p;
}
template <class T>
T& get_kind(Json& value) {
    T* p = std::get_if<T>(&value.value);
    if (p == nullptr) fail_with(MSG_BAD_VARIANT_ACCESS);
    return *p;
}
}  // namespace

const JsonArray& json_as_array(const Json& value) { return get_kind<JsonArray>(value); }
JsonArray& json_as_array(Json& value) { return get_kind<JsonArray>(value); }
const JsonObject& json_as_object(const Json& value) { return get_kind<JsonObject>(value); }
JsonObject& json_as_object(Json& value) { return get_kind<JsonObject>(value); }
std::string json_as_string(const Json& value) { return get_kind<std::string>(value); }
const std::string& json_as_string_ref(const Json& value) { return get_kind<std::string>(value); }
bool json_as_bool(const Json& value) { return get_kind<bool>(value); }
double json_as_number(const Json& value) { return get_kind<double>(value); }

std::uint64_t json_number_to_u64(double number) {
    constexpr std::uint64_t OUT_OF_RANGE = std::uint64_t{1} << 63;
    if (std::isnan(number) || number >= TWO_POW_64 || number < -TWO_POW_63) return OUT_OF_RANGE;
    if (number >= 0.0) return static_cast<std::uint64_t>(number);
    // Truncate toward zero as a signed value, then wrap: -1 gives 2^64 - 1.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

std::uint64_t json_as_u64(const Json& value) { return json_number_to_u64(json_as_number(value)); }

const Json& json_at(const Json& object, std::string_view key) {
    const JsonObject& members = json_as_object(object);
    const auto it = members.find(key);
    if (it == members.end()) fail(std::string(MSG_MISSING_JSON_KEY).append(key));
    return it->second;
}

Json& json_at(Json& object, std::string_view key) {
    JsonObject& members = json_as_object(object);
    const auto it = members.find(key);
    if (it == members.end()) fail(std::string(MSG_MISSING_JSON_KEY).append(key));
    return it->second;
}

bool json_contains(const Json& object, std::string_view key) {
    return json_as_object(object).contains(key);
}

std::uint64_t json_get_u64(const Json& object, std::string_view key) { return json_as_u64(json_at(object, key)); }

std::uint64_t json_get_u64_or(const Json& object, std::string_view key, std::uint64_t fallback) {
    const JsonObject& members = json_as_object(object);
    const auto it = members.find(key);
    return it == members.end() ? fallback : json_as_u64(it->second);
}

std::vector<std::uint64_t> json_to_u64s(const Json& array) {
    const JsonArray& items = json_as_array(array);
    std::vector<std::uint64_t> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(json_as_u64(item));
    return out;
}

// ---- writer

void json_number_text_to(std::string& out, double number) {
    // Infinity and NaN have no JSON text; null reads back as "not a number" to any accessor.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    const double rounded = std::round(number);  // half away from zero
    if (std::fabs(number - rounded) < 1e-07) {
        if (std::fabs(rounded) < TWO_POW_63) {
            char buffer[24];
            const auto result =
                std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(rounded));
            out.append(buffer, result.ptr);
            return;
        }
        // Counts stored from unsigned 64-bit values reach up to 2^64; write their exact digits
        // so they read back unchanged instead of overflowing a signed conversion.
        if (std::fabs(rounded) < TWO_POW_64) {
            if (rounded < 0) out.push_back('-');
            append_u64_digits(out, static_cast<std::uint64_t>(std::fabs(rounded)));
            return;
        }
    }
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 12);
    out.append(buffer, result.ptr);
}

std::string json_number_text(double number) {
    std::string out;
    json_number_text_to(out, number);
    return out;
}

void json_quote_string_to(std::string& out, std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        out.push_back('\\');
        switch (c) {
            case 0x08: out.push_back('b'); break;
            case 0x09: out.push_back('t'); break;
            case 0x0A: out.push_back('n'); break;
            case 0x0C: out.push_back('f'); break;
            case 0x0D: out.push_back('r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            default:
                out += "u00";
                out.push_back(HEX_DIGITS[c >> 4]);
                out.push_back(HEX_DIGITS[c & 0x0F]);
                break;
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

std::string json_quote_string(std::string_view text) {
    std::string out;
    json_quote_string_to(out, text);
    return out;
}

void json_serialize_to(std::string& out, const Json& value) {
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += std::get<bool>(value.value) ? "true" : "false"; break;
        case JsonKind::Number: json_number_text_to(out, std::get<double>(value.value)); break;
        case JsonKind::String: json_quote_string_to(out, std::get<std::string>(value.value)); break;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : std::get<JsonArray>(value.value)) {
                if (!first) out.push_back(',');
                first = false;
                json_serialize_to(out, item);
            }
            out.push_back(']');
            break;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : std::get<JsonObject>(value.value)) {
                if (!first) out.push_back(',');
                first = false;
                json_quote_string_to(out, key);
                out.push_back(':');
                json_serialize_to(out, member);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string json_serialize(const Json& value) {
    std::string out;
    json_serialize_to(out, value);
    return out;
}

// ---- reader

JsonParser json_parser_init(std::string text) { return JsonParser{std::move(text), 0, 0}; }

Json parse_json_document(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.document(); });
}
Json parse_json_value(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.value(); });
}
Json parse_json_object(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.object(); });
}
Json parse_json_array(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.array(); });
}
std::string parse_json_string(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.string(); });
}
double parse_json_number(JsonParser& parser) {
    return with_reader(parser, [](Reader& r) { return r.number(); });
}
bool expect_json_char(JsonParser& parser, char expected) {
    return with_reader(parser, [expected](Reader& r) { return r.expect(expected); });
}

Json parse_json_text(std::string_view text, std::string_view too_deep, std::string_view what) {
    Reader reader(text, 0, 0, too_deep, what, true);
    return reader.document();
}

Json parse_json_bytes(ByteView bytes, std::string_view too_deep, std::string_view what) {
    return parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), too_deep,
                           what);
}

Json load_json_file(const std::filesystem::path& path) { return parse_json_bytes(read_file_bytes(path)); }

}  // namespace vurn
